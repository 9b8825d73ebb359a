/*
 * Converts the bodies of TLS 1.0-1.2 handshake messages to typed values and back. A parse function
 * takes the body without its four-byte header, reads it front to back and fails if a field is cut
 * short or bytes are left over. A build function writes its fields into a Writer, then lets
 * messages::withHeader put the type and length in front, which is also where a field too long for
 * its prefix surfaces as an error. No state is kept between calls, and an output argument may be
 * partly filled when a parse fails.
 */
#include "tls/messages/tls12.h"

#include <fmt/format.h>

#include "tls/messages/common.h"
#include "tls/record/handshake_message.h"
#include "tls/record/layer.h"
#include "tls/wire/alert.h"

namespace tls {
using messages::malformed;

// One 5-byte certificate arrives as an 11-byte body: list length 8, certificate length 5, then the
// data. A list of length zero succeeds and leaves certs empty, so the caller has to check for
// that.
Error parseCertificate12(ByteView body, std::vector<Bytes>& certs) {
  Reader r(body), list;
  if (!r.prefixed24(list) || !r.empty()) return malformed("Certificate");
  certs.clear();
  while (!list.empty()) {
    Bytes der;
    // RFC 5246 7.4.2: ASN.1Cert<1..2^24-1>
    if (!list.vec24(der) || der.empty()) return malformed("Certificate");
    certs.push_back(std::move(der));
  }
  return Error();
}

Result<Bytes> buildCertificate12(const std::vector<Bytes>& certs) {
  Writer w;
  {
    // The braces end the Prefixed before withHeader runs, so the list length covers the
    // certificates and nothing else. With no certificates the body is just three zero bytes.
    Prefixed list(w, 3, "the client's certificate list");
    for (const Bytes& der : certs) w.vec24(der, "a client certificate");
  }
  return messages::withHeader(kCertificate, w, "the client's Certificate message");
}

Error parseCertificateStatus(ByteView body, Bytes& ocspResponse) {
  Reader r(body);
  uint8_t statusType = 0;
  // RFC 6066 8: status_type ocsp(1), then OCSPResponse<1..2^24-1>
  if (!r.u8(statusType) || statusType != 1 || !r.vec24(ocspResponse) || ocspResponse.empty() ||
      !r.empty())
    return malformed("CertificateStatus");
  return Error();
}

Error parseEcdheServerKeyExchange(ByteView body, bool withScheme, EcdheServerParams& out) {
  Reader r(body);
  uint8_t curveType = 0;
  // Read apart from the next fields so that a missing byte counts as malformed, while a readable
  // but different curve type gets illegal_parameter.
  if (!r.u8(curveType)) return malformed("ServerKeyExchange");
  // RFC 8422 5.4: only named_curve (3) is allowed.
  if (curveType != 3)
    return Error::withAlert(
        fmt::format("tls: the server's ServerKeyExchange uses curve type {} instead of a named "
                    "curve (3)",
                    curveType),
        kIllegalParameter);
  if (!r.u16(out.group) || !r.vec8(out.point) || out.point.empty())
    return malformed("ServerKeyExchange");
  // Measured before the scheme is read, since the signature covers the parameters but not the
  // scheme. With a 65-byte point this is 1 + 2 + 1 + 65 = 69 bytes.
  size_t paramsLen = body.size() - r.remaining();
  out.paramsRaw.assign(body.begin(), body.begin() + static_cast<std::ptrdiff_t>(paramsLen));
  // Clears what an earlier parse into the same object may have left when no scheme is expected.
  out.scheme = 0;
  if (withScheme && !r.u16(out.scheme)) return malformed("ServerKeyExchange");
  if (!r.vec16(out.signature) || out.signature.empty() || !r.empty())
    return malformed("ServerKeyExchange");
  return Error();
}

Error parseCertificateRequest12(ByteView body, bool withSchemes, CertificateRequest12& out) {
  Reader r(body);
  if (!r.vec8(out.certificateTypes) || out.certificateTypes.empty())
    return malformed("CertificateRequest");
  out.signatureSchemes.clear();
  if (withSchemes) {
    Reader schemes;
    if (!r.prefixed16(schemes) || schemes.remaining() % 2 != 0)
      return malformed("CertificateRequest");
    // The even length checked above means u16 cannot run short here, so its result is not tested.
    while (!schemes.empty()) {
      uint16_t s = 0;
      schemes.u16(s);
      out.signatureSchemes.push_back(s);
    }
  }
  // An empty list of names is accepted, but a name of length zero inside the list is not.
  Reader names;
  if (!r.prefixed16(names) || !r.empty()) return malformed("CertificateRequest");
  out.certificateAuthorities.clear();
  while (!names.empty()) {
    Bytes dn;
    if (!names.vec16(dn) || dn.empty()) return malformed("CertificateRequest");
    out.certificateAuthorities.push_back(std::move(dn));
  }
  return Error();
}

Result<Bytes> buildClientKeyExchangeEcdhe(ByteView point) {
  Writer w;
  w.vec8(point, "the client's ECDHE public key");
  return messages::withHeader(kClientKeyExchange, w, "the ClientKeyExchange message");
}

Result<Bytes> buildClientKeyExchangeRsa(ByteView encryptedPreMaster) {
  Writer w;
  w.vec16(encryptedPreMaster, "the encrypted pre-master secret");
  return messages::withHeader(kClientKeyExchange, w, "the ClientKeyExchange message");
}

Result<Bytes> buildCertificateVerify12(uint16_t scheme, ByteView signature) {
  Writer w;
  // A 256-byte signature gives a 258-byte body without a scheme and 260 bytes with one.
  if (scheme != 0) w.u16(scheme);
  w.vec16(signature, "the client's signature");
  return messages::withHeader(kCertificateVerify, w, "the CertificateVerify message");
}

Result<Bytes> buildFinished12(ByteView verifyData) {
  return handshakeMessage(kFinished, verifyData);
}

// Copies the body as it stands, so any inner length prefixes must already be in it.
Result<Bytes> handshakeMessage(uint8_t type, ByteView body) {
  Writer w;
  w.bytes(body);
  return messages::withHeader(type, w, "the handshake message");
}

}  // namespace tls
