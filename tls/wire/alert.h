#pragma once
// The alert vocabulary (RFC 8446 6, RFC 5246 7.2): levels, descriptions and their
// names, for every layer that fails with an alert or reports one.
#include <cstdint>
#include <string>

namespace tls {

enum AlertLevel : uint8_t { kWarning = 1, kFatal = 2 };

// Alert descriptions (RFC 8446 6, RFC 5246 7.2).
enum AlertDescription : uint8_t {
  kCloseNotify = 0,
  kUnexpectedMessage = 10,
  kBadRecordMac = 20,
  kRecordOverflow = 22,
  kHandshakeFailure = 40,
  kBadCertificate = 42,
  kUnsupportedCertificate = 43,
  kCertificateRevoked = 44,
  kCertificateExpired = 45,
  kCertificateUnknown = 46,
  kIllegalParameter = 47,
  kUnknownCa = 48,
  kAccessDenied = 49,
  kDecodeError = 50,
  kDecryptError = 51,
  kProtocolVersion = 70,
  kInsufficientSecurity = 71,
  kInternalError = 80,
  kInappropriateFallback = 86,
  kUserCanceled = 90,
  kNoRenegotiation = 100,
  kMissingExtension = 109,
  kUnsupportedExtension = 110,
  kUnrecognizedName = 112,
  kBadCertificateStatusResponse = 113,
  kUnknownPskIdentity = 115,
  kCertificateRequired = 116,
  kNoApplicationProtocol = 120,
};

// "bad_certificate", or "unknown alert 0x71" for a value we do not know.
std::string alertName(uint8_t description);
// What the alert usually means, for an operator ("the server rejected ..."); may be empty.
std::string alertHint(uint8_t description);
// What an alert from the server can be its word on: a certificate itself (its
// chain, validity, type or issuer), the server's refusal of the client more
// broadly (no acceptable certificate or parameters, access denied), or neither.
enum class AlertSubject : uint8_t { other, certificate, clientRefusal };
AlertSubject alertSubject(uint8_t description);

}  // namespace tls
