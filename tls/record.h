#pragma once
// The record layer: framing, one read and one write cipher state, queueing of
// written records until a flush, and alerts.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "tls/cipher_state.h"
#include "tls/transport.h"

namespace tls {

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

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

struct Record {
  uint8_t type = 0;
  Bytes payload;  // plaintext
};

class RecordLayer {
 public:
  explicit RecordLayer(std::shared_ptr<Transport> transport);

  // The version written in record headers (the ClientHello's record uses 0x0301).
  void setWriteVersion(uint16_t v) { writeVersion_ = v; }
  // The negotiated version; selects TLS 1.3 record rules (inner type, CCS ignored).
  void setVersion(uint16_t v) { version_ = v; }
  uint16_t version() const { return version_; }

  void setReadCipher(std::unique_ptr<CipherState> c) { readCipher_ = std::move(c); }
  // From the server's application keys on, a TLS 1.3 alert in the clear can only
  // be forged by someone on the path (the server has had its keys since its
  // ServerHello): it is then an unexpected record, not the server's word.
  void refuseClearAlerts() { clearAlertsAllowed_ = false; }
  void setWriteCipher(std::unique_ptr<CipherState> c) { writeCipher_ = std::move(c); }

  // Reads one record and removes its protection. A received alert becomes an error
  // that names it (close_notify: the error "EOF" as isEof recognises), and carries
  // no alert of ours to send. Enforces the record size limits.
  Error readRecord(Record& out);
  // Writes `data` as records of at most 16384 bytes; queued while queueing is on.
  Error writeRecord(uint8_t type, ByteView data);
  // Queueing: records written after startQueueing() are held until flush(), which
  // writes them all in one transport write and ends queueing.
  void startQueueing() { queueing_ = true; }
  bool queueing() const { return queueing_; }
  Error flush();
  // Sends an alert record (queued if queueing, then flushed: the peer learns why).
  Error sendAlert(uint8_t level, uint8_t description);
  // Whether a fatal alert of ours has gone out (so a failure path sends only one).
  bool alertSent() const { return alertSent_; }
  // The server's fatal alert, once one arrived, and the very error readRecord made of it.
  struct ServerAlert {
    uint8_t description = 0;
    Error err;
  };
  const std::optional<ServerAlert>& serverAlert() const { return serverAlert_; }

  Transport& transport() { return *transport_; }

 private:
  std::shared_ptr<Transport> transport_;
  std::unique_ptr<CipherState> readCipher_, writeCipher_;
  uint16_t writeVersion_ = 0x0301;
  uint16_t version_ = 0;
  bool queueing_ = false;
  bool alertSent_ = false;
  std::optional<ServerAlert> serverAlert_;
  bool clearAlertsAllowed_ = true;
  int warningsInARow_ = 0;
  Bytes queue_;
  Bytes inbuf_;
};

// A handshake message as received: the original bytes (header included) for the
// transcript and the certificate-request dump.
struct HandshakeMessage {
  uint8_t type = 0;
  Bytes raw;  // 4-byte header + body
  ByteView body() const { return ByteView(raw).subspan(4); }
};

enum HandshakeType : uint8_t {
  kHelloRequest = 0,
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  kMessageHash = 254,
};

// "ServerKeyExchange", or "message type 0x63" for one we do not know.
std::string handshakeTypeName(uint8_t type);

// Reassembles handshake messages from handshake records (several per record, or
// one across records). A non-handshake record in between is an unexpected_message
// error, except a TLS 1.3 dummy ChangeCipherSpec, which is skipped.
class HandshakeReader {
 public:
  explicit HandshakeReader(RecordLayer& records) : records_(records) {}
  Error next(HandshakeMessage& out);
  // True when bytes of a partial message are buffered (a key change must not split one).
  bool hasBuffered() const { return !buf_.empty(); }

 private:
  RecordLayer& records_;
  Bytes buf_;
};

}  // namespace tls
