#include "tls/record/layer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "platform/limits.h"
#include "tls/record/handshake_reader.h"
#include "tls/wire/version.h"

namespace tls {

namespace {

constexpr size_t kMaxPlaintext = 16384;
// RFC 8446 5.2 allows 256 bytes of expansion, RFC 5246 6.2.3 2048.
constexpr size_t kMaxCiphertext13 = kMaxPlaintext + 256;
constexpr size_t kMaxCiphertext12 = kMaxPlaintext + 2048;

}  // namespace

RecordLayer::RecordLayer(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

namespace {

Error receivedAlert(uint8_t description) {
  std::string name = alertName(description);
  std::string msg = "tls: the server sent ";
  msg += name.rfind("unknown alert", 0) == 0 ? name : "alert " + name;
  msg += " (" + std::to_string(description) + ")";
  std::string hint = alertHint(description);
  if (!hint.empty()) msg += ": " + hint;
  return Error(msg);
}

}  // namespace

Error RecordLayer::readRecord(Record& out) {
  for (int ignored = 0;; ++ignored) {
    // A peer may not keep us busy with records that carry nothing.
    if (ignored > platform::kMaxIgnoredRecordsInARow)
      return Error::withAlert("tls: too many empty or warning records in a row from the server",
                              kUnexpectedMessage);
    // Fill the buffer up to a whole header, then a whole record.
    auto fill = [&](size_t need) -> Error {
      uint8_t chunk[16 * 1024 + 2048 + 5];
      while (inbuf_.size() < need) {
        auto r = transport_->read(chunk);
        if (r.err) {
          if (isEof(r.err) && !inbuf_.empty())
            return Error::wrap("tls: the server closed the connection in the middle of a record",
                               r.err);
          return r.err;
        }
        inbuf_.insert(inbuf_.end(), chunk, chunk + r.value);
      }
      return Error();
    };
    if (Error err = fill(5)) return err;
    uint8_t type = inbuf_[0];
    size_t len = size_t(inbuf_[3]) << 8 | inbuf_[4];
    if (type < kChangeCipherSpec || type > kApplicationData) {
      char buf[160];
      std::snprintf(buf, sizeof buf,
                    "tls: received a record of unknown type %u (first bytes %02x %02x %02x): "
                    "the server may not speak TLS on this port",
                    type, inbuf_[0], inbuf_[1], inbuf_[2]);
      return Error::withAlert(buf, kUnexpectedMessage);
    }
    size_t limit = version_ == kVersionTls13 ? kMaxCiphertext13 : kMaxCiphertext12;
    if (len > limit)  // RFC 8446 5.2, RFC 5246 6.2.3
      return Error::withAlert("tls: the server sent a record of " + std::to_string(len) +
                                  " bytes, more than the protocol allows",
                              kRecordOverflow);
    if (Error err = fill(5 + len)) return err;
    ByteView body(inbuf_.data() + 5, len);
    Bytes plaintext;
    bool tls13 = version_ == kVersionTls13;
    // A TLS 1.3 alert is protected like everything else, but a peer that fails
    // during the handshake may still send it in the clear; report it as what it is.
    bool clearAlert = tls13 && type == kAlert && len == 2 && clearAlertsAllowed_;
    if (readCipher_ && !(tls13 && type == kChangeCipherSpec) && !clearAlert) {
      if (tls13 && type != kApplicationData) {  // RFC 8446 5.2
        inbuf_.erase(inbuf_.begin(), inbuf_.begin() + 5 + len);
        return Error::withAlert("tls: the server sent an unprotected record of type " +
                                    std::to_string(type) + " after keys were established",
                                kUnexpectedMessage);
      }
      Error err = readCipher_->open(type, version_, body, plaintext);
      inbuf_.erase(inbuf_.begin(), inbuf_.begin() + 5 + len);
      if (err) return err.alert() ? err : err.withAlertCode(kBadRecordMac);
      if (tls13 && type == kChangeCipherSpec)  // RFC 8446 5: never protected
        return Error::withAlert("tls: the server sent a protected ChangeCipherSpec record",
                                kUnexpectedMessage);
    } else {
      plaintext.assign(body.begin(), body.end());
      inbuf_.erase(inbuf_.begin(), inbuf_.begin() + 5 + len);
    }
    if (plaintext.size() > kMaxPlaintext)
      return Error::withAlert("tls: the server sent a record whose plaintext exceeds 16384 bytes",
                              kRecordOverflow);
    if (type == kAlert) {
      if (plaintext.size() != 2)
        return Error::withAlert("tls: the server sent a malformed alert record", kDecodeError);
      uint8_t level = plaintext[0], desc = plaintext[1];
      if (desc == kCloseNotify) return eofError();
      // RFC 8446 6: only user_canceled may be ignored in TLS 1.3; before, warnings.
      bool ignorable = tls13 ? desc == kUserCanceled : level == kWarning;
      if (ignorable) continue;
      Error err = receivedAlert(desc);
      serverAlert_ = ServerAlert{desc, err};
      return err;
    }
    if (plaintext.empty() && type != kApplicationData)  // RFC 8446 5.1, RFC 5246 6.2.1
      return Error::withAlert(
          "tls: the server sent an empty record of type " + std::to_string(type),
          kUnexpectedMessage);
    if (plaintext.empty()) continue;
    out.type = type;
    out.payload = std::move(plaintext);
    return Error();
  }
}

Error RecordLayer::writeRecord(uint8_t type, ByteView data) {
  Bytes wire;
  size_t off = 0;
  do {
    size_t n = std::min(kMaxPlaintext, data.size() - off);
    ByteView frag = data.subspan(off, n);
    off += n;
    uint8_t outer = type;
    Bytes body;
    if (writeCipher_) {
      auto sealed = writeCipher_->seal(type, writeVersion_, frag, outer);
      if (sealed.err) return sealed.err;
      body = std::move(sealed.value);
    } else {
      body.assign(frag.begin(), frag.end());
    }
    wire.push_back(outer);
    wire.push_back(uint8_t(writeVersion_ >> 8));
    wire.push_back(uint8_t(writeVersion_));
    wire.push_back(uint8_t(body.size() >> 8));
    wire.push_back(uint8_t(body.size()));
    wire.insert(wire.end(), body.begin(), body.end());
  } while (off < data.size());
  if (queueing_) {
    queue_.insert(queue_.end(), wire.begin(), wire.end());
    return Error();
  }
  return transport_->writeAll(wire);
}

Error RecordLayer::flush() {
  queueing_ = false;
  if (queue_.empty()) return Error();
  Bytes data = std::move(queue_);
  queue_.clear();
  return transport_->writeAll(data);
}

Error RecordLayer::sendAlert(uint8_t level, uint8_t description) {
  if (level == kFatal) alertSent_ = true;
  Error err = writeRecord(kAlert, std::vector<uint8_t>{level, description});
  if (queueing_) {
    Error f = flush();
    if (!err) err = f;
  }
  return err;
}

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
        return Error();
      }
    }
    Record rec;
    if (Error err = records_.readRecord(rec)) {
      if (isEof(err))
        return Error::wrap("tls: the server closed the connection during the handshake (EOF)", err);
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
    return Error::withAlert("tls: the server sent a record of type " + std::to_string(rec.type) +
                                " where a handshake message was expected",
                            kUnexpectedMessage);
  }
}

std::string handshakeTypeName(uint8_t type) {
  switch (type) {
    case kHelloRequest:
      return "HelloRequest";
    case kClientHello:
      return "ClientHello";
    case kServerHello:
      return "ServerHello";
    case kNewSessionTicket:
      return "NewSessionTicket";
    case kEncryptedExtensions:
      return "EncryptedExtensions";
    case kCertificate:
      return "Certificate";
    case kServerKeyExchange:
      return "ServerKeyExchange";
    case kCertificateRequest:
      return "CertificateRequest";
    case kServerHelloDone:
      return "ServerHelloDone";
    case kCertificateVerify:
      return "CertificateVerify";
    case kClientKeyExchange:
      return "ClientKeyExchange";
    case kFinished:
      return "Finished";
    case kCertificateStatus:
      return "CertificateStatus";
    case kKeyUpdate:
      return "KeyUpdate";
    default:
      return fmt::format("message type 0x{:02x}", type);
  }
}

}  // namespace tls
