/*
 * Turns the one-byte description of a TLS alert into text for messages: alertName gives the
 * protocol's name for it and alertHint a sentence for an operator. Both are plain switches over
 * the raw byte, with no state and no dependence on each other, so either may be called alone and
 * with any value from the wire. They differ in the fallback: a byte without a name still yields a
 * text that shows its value, while a byte without a hint yields an empty string.
 */
#include "tls/wire/alert.h"

#include <cstdio>

namespace tls {

namespace {

// Two digits are the minimum width, so 5 gives "0x05". The longest result is four characters and
// the terminating NUL, which fits the buffer.
std::string hex8(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", v);
  return buf;
}

}  // namespace

// The switch is on a uint8_t, not on AlertDescription, so a compiler does not warn when an
// enumerator has no case: a new enumerator needs its case added here by hand, and one in alertHint
// if it deserves a hint.
std::string alertName(uint8_t d) {
  switch (d) {
    case kCloseNotify:
      return "close_notify";
    case kUnexpectedMessage:
      return "unexpected_message";
    case kBadRecordMac:
      return "bad_record_mac";
    // The cases written as numbers have no enumerator in AlertDescription. If one gets an
    // enumerator, replace the number rather than add a second case, since two equal case labels do
    // not compile.
    case 21:
      return "decryption_failed";
    case kRecordOverflow:
      return "record_overflow";
    case 30:
      return "decompression_failure";
    case kHandshakeFailure:
      return "handshake_failure";
    // A leftover of SSL 3.0 that TLS keeps reserved; an old peer may still send it.
    case 41:
      return "no_certificate";
    case kBadCertificate:
      return "bad_certificate";
    case kUnsupportedCertificate:
      return "unsupported_certificate";
    case kCertificateRevoked:
      return "certificate_revoked";
    case kCertificateExpired:
      return "certificate_expired";
    case kCertificateUnknown:
      return "certificate_unknown";
    case kIllegalParameter:
      return "illegal_parameter";
    case kUnknownCa:
      return "unknown_ca";
    case kAccessDenied:
      return "access_denied";
    case kDecodeError:
      return "decode_error";
    case kDecryptError:
      return "decrypt_error";
    case 60:
      return "export_restriction";
    case kProtocolVersion:
      return "protocol_version";
    case kInsufficientSecurity:
      return "insufficient_security";
    case kInternalError:
      return "internal_error";
    case kInappropriateFallback:
      return "inappropriate_fallback";
    case kUserCanceled:
      return "user_canceled";
    case kNoRenegotiation:
      return "no_renegotiation";
    case kMissingExtension:
      return "missing_extension";
    case kUnsupportedExtension:
      return "unsupported_extension";
    // This code and 114 belong to the client certificate URL extension of RFC 6066, and TLS 1.3
    // only reserves them.
    case 111:
      return "certificate_unobtainable";
    case kUnrecognizedName:
      return "unrecognized_name";
    case kBadCertificateStatusResponse:
      return "bad_certificate_status_response";
    case 114:
      return "bad_certificate_hash_value";
    case kUnknownPskIdentity:
      return "unknown_psk_identity";
    case kCertificateRequired:
      return "certificate_required";
    case kNoApplicationProtocol:
      return "no_application_protocol";
  }
  // Reached only when no case matched, as the switch has no default. For example, 5 gives "unknown
  // alert 0x05".
  return "unknown alert " + hex8(d);
}

// The texts are worded for an alert that the server sent; for one the client raised itself they
// would blame the wrong side.
std::string alertHint(uint8_t d) {
  switch (d) {
    case kCloseNotify:
      return "the server closed the connection";
    case kUnexpectedMessage:
      return "the server did not expect the message the client sent (a protocol mismatch)";
    case kBadRecordMac:
      return "a record failed its integrity check (corrupted or tampered traffic)";
    // The alert carries no more than this one code, which cannot tell the two causes apart, so the
    // text offers both.
    case kHandshakeFailure:
      return "the server found no acceptable set of security parameters (versions, cipher "
             "suites, groups or signature schemes), or refused the client certificate";
    case kBadCertificate:
      return "the server rejected the client certificate (its chain, its key usage or its "
             "signature)";
    case kUnsupportedCertificate:
      return "the server does not accept the type of the client certificate or its key";
    case kCertificateRevoked:
      return "the server considers the client certificate revoked";
    case kCertificateExpired:
      return "the client certificate (or one of its issuers) is expired or not yet valid";
    case kCertificateUnknown:
      return "the server could not accept the client certificate (often: not issued by a CA "
             "the server trusts)";
    case kIllegalParameter:
      return "the server found a field of the client's message out of range";
    case kUnknownCa:
      return "the server does not trust the CA that issued the client certificate (check the "
             "server's client-CA file against the client certificate's issuer)";
    case kAccessDenied:
      return "the server accepted the client certificate but denies this identity access";
    case kDecodeError:
      return "the server could not parse a message the client sent";
    // The server checks the client's signature with the public key in the client certificate, so
    // signing with another key fails there even when the certificate itself is acceptable.
    case kDecryptError:
      return "a signature or Finished check failed on the server (often: the client key does "
             "not match the client certificate)";
    case kProtocolVersion:
      return "the server does not support any protocol version the client offered";
    case kInsufficientSecurity:
      return "the server requires stronger parameters than the client offered";
    case kInternalError:
      return "the server hit an internal error unrelated to the client";
    case kInappropriateFallback:
      return "the server detected a version fallback";
    case kUserCanceled:
      return "the server canceled the handshake";
    case kNoRenegotiation:
      return "the server refuses to renegotiate";
    case kMissingExtension:
      return "the server needs an extension the client did not send";
    case kUnsupportedExtension:
      return "the server saw an extension it did not offer or expect";
    case kUnrecognizedName:
      return "the server does not serve the name the client sent in server_name";
    case kBadCertificateStatusResponse:
      return "the server found the certificate status response invalid";
    case kUnknownPskIdentity:
      return "the server does not know the pre-shared key offered";
    // A TLS 1.3 alert. The client can have finished its side of the handshake before it arrives,
    // so it may first show up on a later read.
    case kCertificateRequired:
      return "the server requires a client certificate and got none it accepts";
    case kNoApplicationProtocol:
      return "the server supports none of the offered application protocols";
  }
  // Also the result for some codes that alertName does name, such as 22 (record_overflow), so a
  // caller should test for empty before it adds punctuation around the hint.
  return "";
}

}  // namespace tls
