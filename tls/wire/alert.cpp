/*
 * Turns the one-byte description of a TLS alert into a name, an operator's hint and a subject. The
 * three public functions scan one constant table from the top and differ only in the column they
 * return and in what they give for a code without a row. They share no state that changes, so they
 * can be called in any order and from any thread, and a value the table lacks still gets an
 * answer.
 */
#include "tls/wire/alert.h"

#include <cstdio>

namespace tls {

namespace {

// The value is promoted to int when passed to snprintf, so %02x prints a number and not a
// character. The zero padding keeps the width fixed: 5 gives "0x05", four characters and the
// terminator, which fits the 8 bytes for every uint8_t.
std::string hex8(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", v);
  return buf;
}

// The one alert table: every description the client names, with its usual
// meaning for an operator (empty where a hint would say nothing).
// `subject`: what the alert can be the server's word on (see AlertSubject).
using enum AlertSubject;
// A new row serves all three lookups at once. Rows may stand in any order, but the first match
// wins, so a second row for the same code would never be reached. Codes written as plain numbers
// have no enumerator in alert.h. Name and hint must not be null, because a std::string is built
// from them; use "" for no hint.
constexpr struct {
  uint8_t code;
  const char* name;
  const char* hint;
  // Rows that give only three values get this default. decrypt_error is one of them: its hint
  // covers a failed Finished check as well as a signature, so the alert alone does not point at
  // the certificate.
  AlertSubject subject = other;
} kAlerts[] = {
    {kCloseNotify, "close_notify", "the server closed the connection"},
    {kUnexpectedMessage, "unexpected_message",
     "the server did not expect the message the client sent (a protocol mismatch)"},
    {kBadRecordMac, "bad_record_mac",
     "a record failed its integrity check (corrupted or tampered traffic)"},
    {21, "decryption_failed", ""},
    {kRecordOverflow, "record_overflow", ""},
    {30, "decompression_failure", ""},
    {kHandshakeFailure, "handshake_failure",
     "the server found no acceptable set of security parameters (versions, cipher suites, "
     "groups or signature schemes), or refused the client certificate",
     clientRefusal},
    {41, "no_certificate", ""},
    {kBadCertificate, "bad_certificate",
     "the server rejected the client certificate (its chain, its key usage or its signature)",
     certificate},
    {kUnsupportedCertificate, "unsupported_certificate",
     "the server does not accept the type of the client certificate or its key", certificate},
    {kCertificateRevoked, "certificate_revoked",
     "the server considers the client certificate revoked", certificate},
    {kCertificateExpired, "certificate_expired",
     "the client certificate (or one of its issuers) is expired or not yet valid", certificate},
    {kCertificateUnknown, "certificate_unknown",
     "the server could not accept the client certificate (often: not issued by a CA the server "
     "trusts)",
     certificate},
    {kIllegalParameter, "illegal_parameter",
     "the server found a field of the client's message out of range"},
    {kUnknownCa, "unknown_ca",
     "the server does not trust the CA that issued the client certificate (check the server's "
     "client-CA file against the client certificate's issuer)",
     certificate},
    {kAccessDenied, "access_denied",
     "the server accepted the client certificate but denies this identity access", clientRefusal},
    {kDecodeError, "decode_error", "the server could not parse a message the client sent"},
    {kDecryptError, "decrypt_error",
     "a signature or Finished check failed on the server (often: the client key does not match "
     "the client certificate)"},
    {60, "export_restriction", ""},
    {kProtocolVersion, "protocol_version",
     "the server does not support any protocol version the client offered"},
    {kInsufficientSecurity, "insufficient_security",
     "the server requires stronger parameters than the client offered"},
    {kInternalError, "internal_error", "the server hit an internal error unrelated to the client"},
    {kInappropriateFallback, "inappropriate_fallback", "the server detected a version fallback"},
    {kUserCanceled, "user_canceled", "the server canceled the handshake"},
    {kNoRenegotiation, "no_renegotiation", "the server refuses to renegotiate"},
    {kMissingExtension, "missing_extension",
     "the server needs an extension the client did not send"},
    {kUnsupportedExtension, "unsupported_extension",
     "the server saw an extension it did not offer or expect"},
    {111, "certificate_unobtainable", ""},
    {kUnrecognizedName, "unrecognized_name",
     "the server does not serve the name the client sent in server_name"},
    {kBadCertificateStatusResponse, "bad_certificate_status_response",
     "the server found the certificate status response invalid"},
    {114, "bad_certificate_hash_value", ""},
    {kUnknownPskIdentity, "unknown_psk_identity",
     "the server does not know the pre-shared key offered"},
    {kCertificateRequired, "certificate_required",
     "the server requires a client certificate and got none it accepts", clientRefusal},
    {kNoApplicationProtocol, "no_application_protocol",
     "the server supports none of the offered application protocols"},
};

}  // namespace

std::string alertName(uint8_t d) {
  for (const auto& a : kAlerts)
    if (a.code == d) return a.name;
  // The number stays in the text so that an unlisted alert can still be identified: 5 reads
  // "unknown alert 0x05".
  return "unknown alert " + hex8(d);
}

// An empty result has two causes, a row with an empty hint (21) or no row at all (5), and callers
// cannot tell them apart here.
std::string alertHint(uint8_t d) {
  for (const auto& a : kAlerts)
    if (a.code == d) return a.hint;
  return "";
}

AlertSubject alertSubject(uint8_t d) {
  for (const auto& a : kAlerts)
    if (a.code == d) return a.subject;
  // An unlisted code is never taken as a verdict on a certificate or as a refusal of the client:
  // 48 gives certificate, 40 clientRefusal, 5 other.
  return other;
}

}  // namespace tls
