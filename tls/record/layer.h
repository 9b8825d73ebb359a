#pragma once
// The record layer: framing, one read and one write cipher state, queueing of
// written records until a flush, and alerts.
#include <cstdint>
#include <memory>
#include <optional>

#include "platform/byte_stream.h"
#include "tls/crypto/cipher_state.h"

namespace tls {

// The byte stream under the records (the socket Transport, or memory in tests)
// is platform's; the record layer and the handshake name it and its error tests
// as their own.
using platform::ByteStream;
using platform::eofError;
using platform::isEof;
using platform::isTimeout;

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
  explicit RecordLayer(std::shared_ptr<ByteStream> transport);

  // The version written in record headers (the ClientHello's record uses 0x0301).
  void setWriteVersion(uint16_t v) { writeVersion_ = v; }
  // The negotiated version, set once the ServerHello is accepted; selects TLS 1.3
  // record rules (inner type, CCS ignored), and before TLS 1.3 the version every
  // later record must carry (until then, any record version is read).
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
  // no alert of ours to send. Enforces the record size limits. An empty
  // application_data record is skipped, unless `keepEmpty` asks for it (a record
  // between the fragments of a handshake message is an error even when empty).
  Error readRecord(Record& out, bool keepEmpty = false);
  // How many records that carried nothing (empty ones, ignorable alerts) readRecord
  // has skipped on this connection so far, for a caller that limits what it skips
  // in a row across records of its own kind.
  uint64_t ignoredRecords() const { return ignoredTotal_; }
  // Writes `data` as records of at most 16384 bytes; queued while queueing is on.
  Error writeRecord(uint8_t type, ByteView data);
  // Queueing: records written after startQueueing() are held until flush(), which
  // writes them all in one transport write and ends queueing.
  void startQueueing() { queueing_ = true; }
  bool queueing() const { return queueing_; }
  Error flush();
  // Sends an alert record (queued if queueing, then flushed: the peer learns why).
  Error sendAlert(uint8_t level, uint8_t description);
  // Sends an alert record, with whatever is queued ahead of it, only if the socket
  // takes it at once (Transport::writeAllNow): for a close after the time ran out.
  Error sendAlertNow(uint8_t level, uint8_t description);
  // Whether a fatal alert of ours has gone out (so a failure path sends only one).
  bool alertSent() const { return alertSent_; }
  // The server's fatal alert, once one arrived, and the very error readRecord made of it.
  struct ServerAlert {
    uint8_t description = 0;
    Error err;
  };
  const std::optional<ServerAlert>& serverAlert() const { return serverAlert_; }
  // Whether the server's close_notify has arrived (readRecord's "EOF" then came
  // from it, not from the connection's end).
  bool closeNotifyReceived() const { return closeNotifyReceived_; }
  // True when received bytes not yet returned as a record are held (a record, or
  // the start of one, read from the socket along with an earlier one).
  bool inputBuffered() const { return !inbuf_.empty(); }

 private:
  // The parts of readRecord: reading until `need` bytes are buffered; one record's
  // header, checked, with its body buffered behind it; the protection removed
  // under the version's rules (the record leaves the buffer; under TLS 1.3 `type`
  // becomes the inner content type); the plaintext's own
  // rules, with `ignore` set for a record that carries nothing to return.
  Error fillInput(size_t need);
  // `versionFault`: set, for an alert record of the wrong version (TLS 1.0-1.2),
  // to the version error, which is reported after the alert; any other record of
  // the wrong version is that error itself.
  Error readFrame(uint8_t& type, size_t& len, Error& versionFault);
  Error unprotect(uint8_t& type, size_t len, Bytes& plaintext);
  Error checkPlaintext(uint8_t type, const Bytes& plaintext, bool keepEmpty, bool& ignore);
  // `data` as records of at most 16384 bytes, protected, headers included.
  Result<Bytes> frame(uint8_t type, ByteView data);

  std::shared_ptr<ByteStream> transport_;
  std::unique_ptr<CipherState> readCipher_, writeCipher_;
  uint16_t writeVersion_ = 0x0301;
  uint16_t version_ = 0;
  bool queueing_ = false;
  bool alertSent_ = false;
  std::optional<ServerAlert> serverAlert_;
  bool closeNotifyReceived_ = false;
  bool clearAlertsAllowed_ = true;
  uint64_t ignoredTotal_ = 0;
  Bytes queue_;
  Bytes inbuf_;
};

}  // namespace tls
