#include "tls/record/handshake_reader.h"

#include "platform/limits.h"
#include "tls/wire/alert.h"
#include "tls/wire/version.h"

namespace tls {

namespace {

// Builds the noun phrase for the error in next(): an empty type 23 gives "an empty
// application_data record", while a type without a name here falls back to its number.
std::string recordTypeName(uint8_t type, bool empty) {
  std::string kind = type == kApplicationData    ? "application_data"
                     : type == kChangeCipherSpec ? "change_cipher_spec"
                                                 : "type " + std::to_string(type);
  return std::string(empty ? "an empty " : "a ") + kind + " record";
}

}  // namespace

// Reassembly of handshake messages (RFC 8446 5.1, RFC 5246 6.2.1).
Error HandshakeReader::next(HandshakeMessage& out) {
  int ccsSkipped = 0;
  for (;;) {
    if (buf_.size() >= 4) {
      size_t len = size_t(buf_[1]) << 16 | size_t(buf_[2]) << 8 | buf_[3];
      if (len > platform::kMaxHandshakeMessage)
        return Error::withAlert("tls: the server sent a handshake message of " +
                                    std::to_string(len) + " bytes, more than this client accepts",
                                kUnexpectedMessage);
      if (buf_.size() >= 4 + len) {
        out.type = buf_[0];
        out.raw.assign(buf_.begin(), buf_.begin() + 4 + len);
        buf_.erase(buf_.begin(), buf_.begin() + 4 + len);
        ++received_;
        lastType_ = out.type;
        certificate_ = certificate_ || out.type == kCertificate;
        return Error();
      }
    }
    Record rec;
    // RFC 8446 5.1: no other record, not even an empty one, between the fragments
    // of one handshake message. An alert is still read as the server's alert.
    bool midMessage = !buf_.empty();
    if (Error err = records_.readRecord(rec, midMessage)) {
      if (isEof(err))
        return Error::wrap("tls: the server closed the connection during the handshake (EOF), " +
                               closedWhere() + ", without an alert: the server's log says why",
                           err);
      return err;
    }
    if (rec.type == kHandshake) {
      buf_.insert(buf_.end(), rec.payload.begin(), rec.payload.end());
      continue;
    }
    // RFC 8446 5: a TLS 1.3 peer may send one dummy ChangeCipherSpec; drop it.
    if (rec.type == kChangeCipherSpec && records_.version() == kVersionTls13 &&
        rec.payload.size() == 1 && rec.payload[0] == 1 && buf_.empty() && ccsSkipped++ == 0)
      continue;
    if (midMessage)
      return Error::withAlert("tls: the server sent " +
                                  recordTypeName(rec.type, rec.payload.empty()) +
                                  " between two fragments of its " + handshakeTypeName(buf_[0]) +
                                  " message; no other record may come inside a handshake message",
                              kUnexpectedMessage);
    return Error::withAlert("tls: the server sent a record of type " + std::to_string(rec.type) +
                                " where a handshake message was expected",
                            kUnexpectedMessage);
  }
}

std::string HandshakeReader::closedWhere() const {
  if (!buf_.empty()) return "partway through its " + handshakeTypeName(buf_[0]) + " message";
  if (received_ == 0) return "before its ServerHello, in answer to the ClientHello";
  std::string out = "after its " + handshakeTypeName(lastType_);
  if (!certificate_) out += " and before its Certificate";
  return out;
}

void HandshakeReader::append(ByteView handshakePayload) {
  buf_.insert(buf_.end(), handshakePayload.begin(), handshakePayload.end());
}

// Call repeatedly after append() until got stays false, since one payload may complete several
// messages. No error with got false means more bytes are needed.
Error HandshakeReader::takeBuffered(HandshakeMessage& out, size_t limit, bool& got) {
  got = false;
  if (buf_.size() < 4) return Error();
  size_t len = size_t(buf_[1]) << 16 | size_t(buf_[2]) << 8 | buf_[3];
  // The limit applies to the body alone: with a limit of 1000, out.raw may hold 1004 bytes.
  if (len > limit)
    return Error::withAlert("tls: the server sent a " + handshakeTypeName(buf_[0]) + " of " +
                                std::to_string(len) + " bytes after the handshake, more than " +
                                "this client accepts",
                            kUnexpectedMessage);
  if (buf_.size() < 4 + len) return Error();
  out.type = buf_[0];
  out.raw.assign(buf_.begin(), buf_.begin() + 4 + len);
  buf_.erase(buf_.begin(), buf_.begin() + 4 + len);
  got = true;
  return Error();
}

}  // namespace tls
