#pragma once
// The record layer: framing, one read and one write cipher state, queueing of
// written records until a flush, and alerts.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>

#include "tls/crypto/cipher_state.h"
#include "tls/record/transport.h"
#include "tls/wire/alert.h"

namespace tls {

enum ContentType : uint8_t {
  kChangeCipherSpec = 20,
  kAlert = 21,
  kHandshake = 22,
  kApplicationData = 23,
};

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

}  // namespace tls
