#include "tls/handshake/tls12/request_info.h"

#include <algorithm>

#include "tls/crypto/signature_schemes.h"

namespace tls {

CertificateRequestInfo tls12RequestInfo(const CertificateRequest12& request, uint16_t version) {
  CertificateRequestInfo info;
  info.acceptableCAs = request.certificateAuthorities;
  info.version = version;
  const Bytes& types = request.certificateTypes;
  bool rsa = std::find(types.begin(), types.end(), kCertTypeRsaSign) != types.end();
  bool ecdsa = std::find(types.begin(), types.end(), kCertTypeEcdsaSign) != types.end();
  if (version >= kVersionTls12) {
    for (uint16_t s : request.signatureSchemes) {
      const SchemeInfo* known = schemeInfo(s);
      if (!known) continue;
      bool ecKind = known->alg == SigAlg::ecdsa || known->alg == SigAlg::ed25519;
      if (ecKind ? ecdsa : rsa) info.signatureSchemes.push_back(s);
    }
    return info;
  }
  // RFC 4346 7.4.4 has no algorithm list: RSA signs MD5+SHA-1 and ECDSA SHA-1
  // whatever these say; they only carry the kinds to the chain test.
  if (ecdsa) info.signatureSchemes.insert(info.signatureSchemes.end(), {0x0403, 0x0503, 0x0603});
  if (rsa)
    info.signatureSchemes.insert(info.signatureSchemes.end(), {0x0401, 0x0501, 0x0601, 0x0201});
  return info;
}

}  // namespace tls
