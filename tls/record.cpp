/*
 * Carries TLS records over a Transport, rebuilds handshake messages from them and words the
 * server's alerts for error messages. Incoming bytes collect in inbuf_ until readRecord can take
 * one whole record, open it with the read cipher if one is set, and return it or turn it into an
 * error. HandshakeReader::next joins those payloads in its own buffer, because messages and
 * records need not start or end together. Outgoing data is split, sealed and framed by
 * writeRecord, then sent at once or queued until flush. The ciphers and versions in the
 * RecordLayer apply from the next record read or written, so they must be switched exactly between
 * records.
 */
#include "tls/record.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>

#include "tls/config.h"

namespace tls {

namespace {

// Limits both the fragments writeRecord produces and the plaintext readRecord accepts. The two
// ciphertext limits derived from it are 16640 and 18432 bytes.
constexpr size_t kMaxPlaintext = 16384;
// RFC 8446 5.2 allows 256 bytes of expansion, RFC 5246 6.2.3 2048.
constexpr size_t kMaxCiphertext13 = kMaxPlaintext + 256;
constexpr size_t kMaxCiphertext12 = kMaxPlaintext + 2048;
// A peer may not keep us busy with records that carry nothing.
constexpr int kMaxIgnoredInARow = 16;

std::string hex8(uint8_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02x", v);
  return buf;
}

}  // namespace

// The result is never empty. receivedAlert recognises the fallback by its "unknown alert" prefix,
// so the two must change together.
std::string alertName(uint8_t d) {
  switch (d) {
    case kCloseNotify:
      return "close_notify";
    case kUnexpectedMessage:
      return "unexpected_message";
    case kBadRecordMac:
      return "bad_record_mac";
    case 21:
      return "decryption_failed";
    case kRecordOverflow:
      return "record_overflow";
    case 30:
      return "decompression_failure";
    case kHandshakeFailure:
      return "handshake_failure";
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
  return "unknown alert " + hex8(d);
}

// Explains an alert from the client's point of view. Codes without a case give an empty string,
// which tells receivedAlert to leave the explanation out.
std::string alertHint(uint8_t d) {
  switch (d) {
    case kCloseNotify:
      return "the server closed the connection";
    case kUnexpectedMessage:
      return "the server did not expect the message the client sent (a protocol mismatch)";
    case kBadRecordMac:
      return "a record failed its integrity check (corrupted or tampered traffic)";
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
    case kCertificateRequired:
      return "the server requires a client certificate and got none it accepts";
    case kNoApplicationProtocol:
      return "the server supports none of the offered application protocols";
  }
  return "";
}

RecordLayer::RecordLayer(std::shared_ptr<Transport> transport) : transport_(std::move(transport)) {}

namespace {

// Code 21 has a name but no hint and reads "tls: the server sent alert decryption_failed (21)";
// code 200 has neither and reads "tls: the server sent unknown alert 0xc8 (200)". The error
// carries no alert code of its own, unlike the errors raised for faults found on this side.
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
  // The counter rises with each skipped record and starts again at zero on the next call, so any
  // record that is delivered resets it. The seventeenth skipped record in a row brings it to 17
  // and ends the call with an error.
  for (int ignored = 0;; ++ignored) {
    if (ignored > kMaxIgnoredInARow)
      return Error::withAlert("tls: too many empty or warning records in a row from the server",
                              kUnexpectedMessage);
    // Fill the buffer up to a whole header, then a whole record.
    auto fill = [&](size_t need) -> Error {
      // Large enough for the biggest TLS 1.2 record with its header. A read may also bring in the
      // start of later records; those bytes stay in inbuf_ for the next round.
      uint8_t chunk[16 * 1024 + 2048 + 5];
      // need is the total wanted in inbuf_, not an amount to add, so nothing is read when earlier
      // reads already brought enough.
      while (inbuf_.size() < need) {
        auto r = transport_->read(chunk);
        if (r.err) {
          // The end of the stream between records is passed on as a plain EOF; with part of a
          // record already buffered it is reported as a truncation.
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
    // The length is big-endian: bytes 01 2c give 300. The two version bytes before it are not
    // checked.
    size_t len = size_t(inbuf_[3]) << 8 | inbuf_[4];
    // Done before the length is used, so that a peer speaking another protocol is reported at
    // once. A reply starting with "HTTP/" has type 72 here, and its "P/" would otherwise be taken
    // for a length of 20527.
    if (type < kChangeCipherSpec || type > kApplicationData) {
      char buf[160];
      std::snprintf(buf, sizeof buf,
                    "tls: received a record of unknown type %u (first bytes %02x %02x %02x): "
                    "the server may not speak TLS on this port",
                    type, inbuf_[0], inbuf_[1], inbuf_[2]);
      return Error::withAlert(buf, kUnexpectedMessage);
    }
    // Checked before the body is read, which bounds how much a peer can make inbuf_ hold. Until
    // the version is set to TLS 1.3, the larger limit applies.
    size_t limit = version_ == kVersionTls13 ? kMaxCiphertext13 : kMaxCiphertext12;
    if (len > limit)  // RFC 8446 5.2, RFC 5246 6.2.3
      return Error::withAlert("tls: the server sent a record of " + std::to_string(len) +
                                  " bytes, more than the protocol allows",
                              kRecordOverflow);
    if (Error err = fill(5 + len)) return err;
    // This view points into inbuf_, so the body must be decrypted or copied before the record is
    // erased.
    ByteView body(inbuf_.data() + 5, len);
    Bytes plaintext;
    bool tls13 = version_ == kVersionTls13;
    // A TLS 1.3 alert is protected like everything else, but a peer that fails
    // during the handshake may still send it in the clear; report it as what it is.
    bool clearAlert = tls13 && type == kAlert && len == 2 && clearAlertsAllowed_;
    // Once a read cipher is set, just two kinds of record bypass it, both in TLS 1.3:
    // ChangeCipherSpec, and a two-byte alert while clear alerts are still allowed. Anything else
    // in TLS 1.3 must look like application data on the outside.
    if (readCipher_ && !(tls13 && type == kChangeCipherSpec) && !clearAlert) {
      if (tls13 && type != kApplicationData) {  // RFC 8446 5.2
        inbuf_.erase(inbuf_.begin(), inbuf_.begin() + 5 + len);
        return Error::withAlert("tls: the server sent an unprotected record of type " +
                                    std::to_string(type) + " after keys were established",
                                kUnexpectedMessage);
      }
      // In TLS 1.3, open replaces type with the one found inside the protected record. The checks
      // from here on therefore see the real type.
      Error err = readCipher_->open(type, version_, body, plaintext);
      // Erased before the error is examined, so a record that fails to open does not stay at the
      // front of the buffer.
      inbuf_.erase(inbuf_.begin(), inbuf_.begin() + 5 + len);
      // An alert code chosen by the cipher is kept; bad_record_mac fills in when there is none.
      if (err) return err.alert() ? err : err.withAlertCode(kBadRecordMac);
      if (tls13 && type == kChangeCipherSpec)  // RFC 8446 5: never protected
        return Error::withAlert("tls: the server sent a protected ChangeCipherSpec record",
                                kUnexpectedMessage);
    } else {
      plaintext.assign(body.begin(), body.end());
      inbuf_.erase(inbuf_.begin(), inbuf_.begin() + 5 + len);
    }
    // Needed besides the ciphertext limit, because a record may use its expansion allowance for
    // extra plaintext. It covers unencrypted records as well.
    if (plaintext.size() > kMaxPlaintext)
      return Error::withAlert("tls: the server sent a record whose plaintext exceeds 16384 bytes",
                              kRecordOverflow);
    if (type == kAlert) {
      // An alert must fit in one record by itself; neither split alerts nor several in one record
      // are accepted.
      if (plaintext.size() != 2)
        return Error::withAlert("tls: the server sent a malformed alert record", kDecodeError);
      uint8_t level = plaintext[0], desc = plaintext[1];
      // Must come before the test for ignorable alerts: close_notify may arrive at warning level,
      // and the older versions would then skip it and keep reading.
      if (desc == kCloseNotify) return eofError();
      // RFC 8446 6: only user_canceled may be ignored in TLS 1.3; before, warnings.
      bool ignorable = tls13 ? desc == kUserCanceled : level == kWarning;
      if (ignorable) continue;
      Error err = receivedAlert(desc);
      // Remembers the alert beyond this call's return value. close_notify and ignored alerts do
      // not get this far.
      serverAlert_ = ServerAlert{desc, err};
      return err;
    }
    if (plaintext.empty() && type != kApplicationData)  // RFC 8446 5.1, RFC 5246 6.2.1
      return Error::withAlert(
          "tls: the server sent an empty record of type " + std::to_string(type),
          kUnexpectedMessage);
    // Empty application data is legal, so it is skipped and counted towards the limit on ignored
    // records.
    if (plaintext.empty()) continue;
    out.type = type;
    out.payload = std::move(plaintext);
    return Error();
  }
}

// Data of 40000 bytes becomes records of 16384, 16384 and 7232 bytes. The loop tests its condition
// at the end, so empty data still produces one record.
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
      // seal gets outer so that it can set the type shown in the header, which may differ from the
      // real one. Without a cipher the two are the same.
      auto sealed = writeCipher_->seal(type, writeVersion_, frag, outer);
      // Fragments already framed in wire are dropped here, so nothing from this call reaches the
      // queue or the transport.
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
  // Queued records are already sealed, so changing the write cipher afterwards affects later
  // records and not these.
  if (queueing_) {
    queue_.insert(queue_.end(), wire.begin(), wire.end());
    return Error();
  }
  return transport_->writeAll(wire);
}

// Also ends queueing, so writes after this go straight to the transport until queueing is turned
// on again. The queue is emptied before the write, which means a failed write does not leave the
// data to be sent twice.
Error RecordLayer::flush() {
  queueing_ = false;
  if (queue_.empty()) return Error();
  Bytes data = std::move(queue_);
  queue_.clear();
  return transport_->writeAll(data);
}

Error RecordLayer::sendAlert(uint8_t level, uint8_t description) {
  // Set before the write, so it records that a fatal alert was attempted even if sending fails.
  if (level == kFatal) alertSent_ = true;
  Error err = writeRecord(kAlert, std::vector<uint8_t>{level, description});
  // The alert sits behind the messages already queued and flushing sends them in that order.
  // Without the flush it could wait in the queue after the handshake has been given up. The first
  // error is the one returned.
  if (queueing_) {
    Error f = flush();
    if (!err) err = f;
  }
  return err;
}

// Reassembly of handshake messages (RFC 8446 5.1, RFC 5246 6.2.1).
Error HandshakeReader::next(HandshakeMessage& out) {
  constexpr size_t kMaxMessage = 256 * 1024;
  int ccsSkipped = 0;
  for (;;) {
    // Looks at the buffer before reading, since one record can hold several messages and the rest
    // of them wait here for later calls. Four bytes are enough for the type and the 24-bit length.
    if (buf_.size() >= 4) {
      size_t len = size_t(buf_[1]) << 16 | size_t(buf_[2]) << 8 | buf_[3];
      // Judged from the header alone, so an oversized message is refused before its body is
      // collected.
      if (len > kMaxMessage)
        return Error::withAlert("tls: the server sent a handshake message of " +
                                    std::to_string(len) + " bytes, more than this client accepts",
                                kUnexpectedMessage);
      if (buf_.size() >= 4 + len) {
        out.type = buf_[0];
        // raw keeps the four header bytes, so they have to be left off before the body goes to a
        // parse function. A length field of 12 gives 16 bytes here.
        out.raw.assign(buf_.begin(), buf_.begin() + 4 + len);
        buf_.erase(buf_.begin(), buf_.begin() + 4 + len);
        return Error();
      }
    }
    Record rec;
    if (Error err = records_.readRecord(rec)) {
      // Even a close on a record boundary is a failure at this point, because a handshake message
      // was still expected.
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
    // A ChangeCipherSpec also ends up here if it is the second in this call, interrupts a partly
    // received message or comes in a version before TLS 1.3. In those versions the caller must
    // therefore read it from the record layer, not through this method.
    return Error::withAlert("tls: the server sent a record of type " + std::to_string(rec.type) +
                                " where a handshake message was expected",
                            kUnexpectedMessage);
  }
}

// An unknown type is shown in hexadecimal, such as "message type 0x63" for 99, so the result can
// go into an error message unchecked.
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
