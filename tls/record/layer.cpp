#include "tls/record/layer.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "platform/limits.h"
#include "tls/wire/alert.h"
#include "tls/wire/names.h"
#include "tls/wire/record_size.h"
#include "tls/wire/version.h"

namespace tls {

RecordLayer::RecordLayer(std::shared_ptr<ByteStream> transport)
    : transport_(std::move(transport)) {}

namespace {

// For 42 the text starts "tls: the server sent alert bad_certificate (42)", with the hint after it
// if there is one. An unknown alert's name already contains the word, so "alert" is not put before
// it again.
Error receivedAlert(uint8_t description) {
  std::string name = alertName(description);
  std::string msg = "tls: the server sent ";
  msg += name.rfind("unknown alert", 0) == 0 ? name : "alert " + name;
  msg += " (" + std::to_string(description) + ")";
  std::string hint = alertHint(description);
  if (!hint.empty()) msg += ": " + hint;
  return Error(msg);
}

// "TLS 1.0 (0x0301)", or the bare code point when it names no version.
std::string recordVersionText(uint16_t v) {
  std::string name = versionName(v);
  return name == hex16(v) ? name : fmt::format("{} ({})", name, hex16(v));
}

}  // namespace

Error RecordLayer::readRecord(Record& out, bool keepEmpty) {
  for (int ignored = 0;; ++ignored) {
    // A peer may not keep us busy with records that carry nothing.
    if (ignored > platform::kMaxIgnoredRecordsInARow)
      return Error::withAlert("tls: too many empty or warning records in a row from the server",
                              kUnexpectedMessage);
    uint8_t type = 0;
    size_t len = 0;
    Error versionFault;
    if (Error err = readFrame(type, len, versionFault)) return err;
    Bytes plaintext;
    if (Error err = unprotect(type, len, plaintext)) return versionFault ? versionFault : err;
    bool ignore = false;
    Error err = checkPlaintext(type, plaintext, keepEmpty, ignore);
    if (versionFault) {
      // The server's alert is what the operator needs; the fault in its record
      // comes after it.
      if (!err || !serverAlert_ || !err.sameAs(serverAlert_->err)) return versionFault;
      std::string fault = versionFault.message();
      if (fault.starts_with("tls: ")) fault.erase(0, 5);
      Error both = Error::wrap(err.message() + "; besides, " + fault, err);
      serverAlert_->err = both;
      return both;
    }
    if (err) return err;
    if (ignore) {
      ++ignoredTotal_;
      continue;
    }
    out.type = type;
    out.payload = std::move(plaintext);
    return Error();
  }
}

Error RecordLayer::fillInput(size_t need) {
  uint8_t chunk[kMaxTls12Ciphertext + 5];
  // A read may bring more than was needed; the surplus stays in inbuf_ for later records. On an
  // error the bytes already held stay as well, so a later readRecord starts again from the same
  // header.
  while (inbuf_.size() < need) {
    auto r = transport_->read(chunk);
    if (r.err) {
      // An end of stream with nothing buffered falls on a record boundary and is passed on
      // unchanged.
      if (isEof(r.err) && !inbuf_.empty())
        return Error::wrap("tls: the server closed the connection in the middle of a record",
                           r.err);
      return r.err;
    }
    inbuf_.insert(inbuf_.end(), chunk, chunk + r.value);
  }
  return Error();
}

Error RecordLayer::readFrame(uint8_t& type, size_t& len, Error& versionFault) {
  if (Error err = fillInput(5)) return err;
  type = inbuf_[0];
  len = size_t(inbuf_[3]) << 8 | inbuf_[4];
  if (type < kChangeCipherSpec || type > kApplicationData) {
    char buf[160];
    std::snprintf(buf, sizeof buf,
                  "tls: received a record of unknown type %u (first bytes %02x %02x %02x): "
                  "the server may not speak TLS on this port",
                  type, inbuf_[0], inbuf_[1], inbuf_[2]);
    return Error::withAlert(buf, kUnexpectedMessage);
  }
  // RFC 5246 6.2.1, Appendix E.1: from the ServerHello on, every record carries the
  // negotiated version (TLS 1.0 to 1.2). Before it the field is any 0x03xx a server
  // chooses to send; under TLS 1.3 it is legacy_record_version, which is ignored
  // (RFC 8446 5.1). The protection covers the negotiated version, not this field,
  // so it is checked here.
  uint16_t recordVersion = uint16_t(inbuf_[1] << 8 | inbuf_[2]);
  if (version_ != 0 && version_ != kVersionTls13 && recordVersion != version_) {
    versionFault = Error::withAlert(
        fmt::format("tls: the server sent a record with version {} on a {} connection; every "
                    "record after the ServerHello must carry the negotiated version",
                    recordVersionText(recordVersion), versionName(version_)),
        kProtocolVersion);
    if (type != kAlert) return versionFault;
  }
  size_t limit = version_ == kVersionTls13 ? kMaxTls13Ciphertext : kMaxTls12Ciphertext;
  if (len > limit)  // RFC 8446 5.2, RFC 5246 6.2.3
    return Error::withAlert("tls: the server sent a record of " + std::to_string(len) +
                                " bytes, more than the protocol allows",
                            kRecordOverflow);
  return fillInput(5 + len);
}

Error RecordLayer::unprotect(uint8_t& type, size_t len, Bytes& plaintext) {
  // A view into inbuf_, so it dies when consume erases the record; the plaintext must be copied or
  // opened first.
  ByteView body(inbuf_.data() + 5, len);
  auto consume = [&] { inbuf_.erase(inbuf_.begin(), inbuf_.begin() + 5 + len); };
  bool tls13 = version_ == kVersionTls13;
  // A TLS 1.3 alert is protected like everything else, but a peer that fails
  // during the handshake may still send it in the clear; report it as what it is.
  bool clearAlert = tls13 && type == kAlert && len == 2 && clearAlertsAllowed_;
  // Three cases are passed on as received: no read cipher yet, a TLS 1.3 ChangeCipherSpec, and a
  // two-byte clear alert while those are still allowed.
  if (!readCipher_ || (tls13 && type == kChangeCipherSpec) || clearAlert) {
    plaintext.assign(body.begin(), body.end());
    consume();
    return Error();
  }
  if (tls13 && type != kApplicationData) {  // RFC 8446 5.2
    consume();
    return Error::withAlert("tls: the server sent an unprotected record of type " +
                                std::to_string(type) + " after keys were established",
                            kUnexpectedMessage);
  }
  Error err = readCipher_->open(type, version_, body, plaintext);
  // Consumed before err is looked at, so a record that fails to open leaves the buffer too.
  consume();
  if (err) return err.withDefaultAlert(kBadRecordMac);
  // A ChangeCipherSpec by its outer type has already returned above, so here the type came from
  // inside the protection.
  if (tls13 && type == kChangeCipherSpec)  // RFC 8446 5: never protected
    return Error::withAlert("tls: the server sent a protected ChangeCipherSpec record",
                            kUnexpectedMessage);
  return Error();
}

Error RecordLayer::checkPlaintext(uint8_t type, const Bytes& plaintext, bool keepEmpty,
                                  bool& ignore) {
  bool tls13 = version_ == kVersionTls13;
  if (plaintext.size() > kMaxPlaintext)
    return Error::withAlert("tls: the server sent a record whose plaintext exceeds 16384 bytes",
                            kRecordOverflow);
  if (type == kAlert) {
    if (plaintext.size() != 2)
      return Error::withAlert("tls: the server sent a malformed alert record", kDecodeError);
    uint8_t level = plaintext[0], desc = plaintext[1];
    if (desc == kCloseNotify) {
      closeNotifyReceived_ = true;
      return eofError();
    }
    // RFC 8446 6: only user_canceled may be ignored in TLS 1.3; before, warnings.
    ignore = tls13 ? desc == kUserCanceled : level == kWarning;
    if (ignore) return Error();
    Error err = receivedAlert(desc);
    serverAlert_ = ServerAlert{desc, err};
    return err;
  }
  if (plaintext.empty() && type != kApplicationData)  // RFC 8446 5.1, RFC 5246 6.2.1
    return Error::withAlert("tls: the server sent an empty record of type " + std::to_string(type),
                            kUnexpectedMessage);
  ignore = plaintext.empty() && !keepEmpty;
  return Error();
}

Result<Bytes> RecordLayer::frame(uint8_t type, ByteView data) {
  Bytes wire;
  size_t off = 0;
  // The body runs at least once, so empty data still makes one record. 40000 bytes make three, of
  // 16384, 16384 and 7232 bytes.
  do {
    size_t n = std::min(kMaxPlaintext, data.size() - off);
    ByteView frag = data.subspan(off, n);
    off += n;
    uint8_t outer = type;
    Bytes body;
    if (writeCipher_) {
      auto sealed = writeCipher_->seal(type, writeVersion_, frag, outer);
      // The records framed so far are dropped with the error, so the caller does not send part of
      // the data.
      if (sealed.err) return {Bytes(), sealed.err};
      body = std::move(sealed.value);
    } else {
      body.assign(frag.begin(), frag.end());
    }
    wire.push_back(outer);
    wire.push_back(uint8_t(writeVersion_ >> 8));
    wire.push_back(uint8_t(writeVersion_));
    // The length is that of the sealed body, which can be larger than the n bytes of plaintext.
    wire.push_back(uint8_t(body.size() >> 8));
    wire.push_back(uint8_t(body.size()));
    wire.insert(wire.end(), body.begin(), body.end());
  } while (off < data.size());
  return {std::move(wire), Error()};
}

Error RecordLayer::writeRecord(uint8_t type, ByteView data) {
  auto wire = frame(type, data);
  if (wire.err) return wire.err;
  if (queueing_) {
    queue_.insert(queue_.end(), wire.value.begin(), wire.value.end());
    return Error();
  }
  return transport_->writeAll(wire.value);
}

Error RecordLayer::flush() {
  queueing_ = false;
  if (queue_.empty()) return Error();
  // The queue is emptied before the write, so a failed write is not repeated by a later flush.
  Bytes data = std::move(queue_);
  queue_.clear();
  return transport_->writeAll(data);
}

Error RecordLayer::sendAlert(uint8_t level, uint8_t description) {
  // Set before the attempt, so a write that fails also counts and alertSent() then holds back a
  // second alert.
  if (level == kFatal) alertSent_ = true;
  Error err = writeRecord(kAlert, std::vector<uint8_t>{level, description});
  if (queueing_) {
    // Runs even if writeRecord failed, so records queued earlier still go out; the first error is
    // the one returned.
    Error f = flush();
    if (!err) err = f;
  }
  return err;
}

Error RecordLayer::sendAlertNow(uint8_t level, uint8_t description) {
  if (level == kFatal) alertSent_ = true;
  auto wire = frame(kAlert, std::vector<uint8_t>{level, description});
  if (wire.err) return wire.err;
  // Taken after framing has succeeded, so a sealing error leaves the queue as it was. The queued
  // records go first because they were sealed before the alert, and the peer must open them in
  // that order.
  Bytes data = std::move(queue_);
  queue_.clear();
  queueing_ = false;
  data.insert(data.end(), wire.value.begin(), wire.value.end());
  return transport_->writeAllNow(data);
}

}  // namespace tls
