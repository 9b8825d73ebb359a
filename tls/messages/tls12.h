#pragma once
// Handshake messages of the TLS 1.0-1.2 full handshake (RFC 5246 7.4, RFC 8422 5):
// parsed into typed values over tls::Reader, built with tls::Writer.
#include <cstdint>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "tls/wire/codec.h"

namespace tls {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;

// Certificate: DER certificates, the server's leaf first, as sent.
Error parseCertificate12(ByteView body, std::vector<Bytes>& certs);
// Each build function returns the whole message, or the error of the field that
// did not fit its length prefix.
Result<Bytes> buildCertificate12(const std::vector<Bytes>& certs);

// CertificateStatus (RFC 6066 8): an OCSP response.
Error parseCertificateStatus(ByteView body, Bytes& ocspResponse);

// ServerKeyExchange for ECDHE (RFC 8422 5.4): named curve params and their signature.
struct EcdheServerParams {
  uint16_t group = 0;
  Bytes point;          // the server's public point as sent
  Bytes paramsRaw;      // curve_type .. point: what the signature covers after the randoms
  uint16_t scheme = 0;  // TLS 1.2 only; 0 before
  Bytes signature;
};
// `withScheme`: TLS 1.2, where the signature is preceded by its scheme.
Error parseEcdheServerKeyExchange(ByteView body, bool withScheme, EcdheServerParams& out);

// CertificateRequest (RFC 5246 7.4.4; before TLS 1.2 without the algorithm list).
struct CertificateRequest12 {
  Bytes certificateTypes;
  std::vector<uint16_t> signatureSchemes;     // empty before TLS 1.2
  std::vector<Bytes> certificateAuthorities;  // DER names, in the order received
};
Error parseCertificateRequest12(ByteView body, bool withSchemes, CertificateRequest12& out);

// ClientKeyExchange: the ECDHE point (1-byte prefix) or the encrypted pre-master
// secret (2-byte prefix, RFC 5246 7.4.7.1).
Result<Bytes> buildClientKeyExchangeEcdhe(ByteView point);
Result<Bytes> buildClientKeyExchangeRsa(ByteView encryptedPreMaster);
// CertificateVerify: the scheme precedes the signature from TLS 1.2 on (scheme 0: none).
Result<Bytes> buildCertificateVerify12(uint16_t scheme, ByteView signature);
Result<Bytes> buildFinished12(ByteView verifyData);

// A whole handshake message: type, 24-bit length, body.
Result<Bytes> handshakeMessage(uint8_t type, ByteView body);

}  // namespace tls
