#include "tls/handshake/tls12/request_info.h"

#include <algorithm>

#include "tls/crypto/signature_schemes.h"

namespace tls {

CertificateRequestInfo tls12RequestInfo(const CertificateRequest12& request, uint16_t version) {
  CertificateRequestInfo info;
  info.acceptableCAs = request.certificateAuthorities;
  info.version = version;
  const Bytes& types = request.certificateTypes;
  // A scheme counts when the certificate type its key needs was asked for.
  auto asked = [&](const SchemeInfo& s) {
    return std::find(types.begin(), types.end(), schemeCertType(s)) != types.end();
  };
  if (version >= kVersionTls12) {
    for (uint16_t s : request.signatureSchemes)
      if (const SchemeInfo* known = schemeInfo(s); known && asked(*known))
        info.signatureSchemes.push_back(s);
    return info;
  }
  // RFC 4346 7.4.4 has no algorithm list: RSA signs MD5+SHA-1 and ECDSA SHA-1
  // whatever these say. The offered schemes of the families that sign at this
  // version only carry the asked-for kinds to the chain test.
  for (const SchemeInfo& s : signatureSchemes())
    if (s.offered && familyAllows(s, version) && asked(s)) info.signatureSchemes.push_back(s.id);
  return info;
}

}  // namespace tls
