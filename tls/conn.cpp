#include "tls/conn.h"

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <thread>

#include "platform/limits.h"
#include "platform/transport.h"
#include "tls/handshake/context.h"
#include "tls/handshake/tls13/post_handshake.h"
#include "tls/handshake/tls13/verdict.h"
#include "tls/record/handshake_message.h"
#include "tls/record/layer.h"
#include "tls/wire/alert.h"

namespace tls {

class ConnImpl {
 public:
  ConnImpl(std::shared_ptr<ByteStream> transport, std::shared_ptr<const Config> config)
      : config_(std::move(config)),
        transport_(std::move(transport)),
        records_(transport_),
        reader_(records_) {}

  Error handshake();
  Result<size_t> read(std::span<uint8_t> buf);
  Error write(ByteView data);
  Error close();
  void setDeadline(Conn::Clock::time_point t) {
    userDeadline_.store(t);
    transport_->setReadDeadline(t);
    transport_->setWriteDeadline(t);
  }
  Error closeNotifyAndAwaitVerdict(std::chrono::milliseconds wait, std::chrono::milliseconds limit);
  ConnectionState connectionState() const {
    std::lock_guard<std::mutex> lock(stateMu_);
    return state_;
  }
  const std::shared_ptr<const Config>& config() const { return config_; }

 private:
  // What one record after the handshake was, as far as a reader cares: application
  // data (in pending_), a whole NewSessionTicket, a whole KeyUpdate, or nothing
  // else to tell (part of a message, a HelloRequest answered).
  enum class Got { nothing, data, ticket, keyUpdate };
  // What a read after our close_notify brought, for the verdict.
  TlsVerdict::Signal signalOf(const Error& err, Got got) const;
  // Reads one record after the handshake and acts on it.
  // The one place after the handshake that sends a fatal alert: the one the
  // error of readRecordAndAct names; none once our close_notify has gone out.
  Error readOne(Got& got);
  Error readRecordAndAct(Got& got);
  Error handlePostHandshake(const HandshakeMessage& msg, Got& got);
  Result<size_t> takePending(std::span<uint8_t> buf);
  // A failure that is the server's alert about the client certificate, with what
  // the client can see of the cause added.
  Error explained(const Error& err, const ClientCertRecord& record) const {
    const auto& got = records_.serverAlert();
    if (!got || !err.sameAs(got->err)) return err;
    return explainRefusal(err, got->description, record, *config_);
  }

  std::shared_ptr<const Config> config_;
  std::shared_ptr<ByteStream> transport_;
  RecordLayer records_;
  HandshakeReader reader_;

  std::mutex handshakeMu_;
  bool handshakeRan_ = false;
  Error handshakeErr_;
  std::atomic<bool> complete_{false};
  std::atomic<bool> closed_{false};
  bool closeNotifySent_ = false;  // under writeMu_

  mutable std::mutex stateMu_;
  ConnectionState state_;

  std::mutex readMu_;   // the read side: records_ reads, reader_, pending_, run_
  std::mutex writeMu_;  // the write side: records_ writes
  Bytes pending_;
  size_t pendingOff_ = 0;
  bool awaitingVerdict_ = false;
  bool pendingLost_ = false;  // more data came during the verdict than is kept
  PostHandshakeRun run_;
  std::atomic<Conn::Clock::time_point> userDeadline_{Conn::Clock::time_point::max()};

  // Under TLS 1.3, from the handshake on: tickets and KeyUpdate (RFC 8446 4.6).
  std::unique_ptr<PostHandshake13> post13_;
  uint16_t version_ = 0;
  // Under TLS 1.3 the verdict on the client certificate comes after the handshake.
  ClientCertRecord clientCert_;
};

Error ConnImpl::handshake() {
  std::lock_guard<std::mutex> lock(handshakeMu_);
  if (handshakeRan_) return handshakeErr_;
  handshakeRan_ = true;
  if (closed_.load()) {
    handshakeErr_ = Error("tls: the connection was closed before the handshake");
    return handshakeErr_;
  }
  ConnectionState st;
  HandshakeContext ctx(*config_, records_, reader_, st);
  Error err = runClientHandshake(ctx);
  if (err) {
    err = explained(err, ctx.clientCert);
    // The handshake sent its alert, with whatever was queued before it; what is
    // still queued without one goes out now.
    // The handshake's error is the one to report; a write failing now adds nothing.
    if (records_.queueing()) (void)records_.flush();
  } else {
    st.handshakeComplete = true;
    version_ = ctx.version;
    if (version_ == kVersionTls13) {
      post13_ = std::move(ctx.postHandshake13);
      clientCert_ = std::move(ctx.clientCert);
    }
  }
  st.handshakeRoundTrip = transport_->firstRoundTrip();
  {
    std::lock_guard<std::mutex> l(stateMu_);
    state_ = std::move(st);
  }
  handshakeErr_ = err;
  if (!err) complete_.store(true);
  return err;
}

Error ConnImpl::readOne(Got& got) {
  Error err = readRecordAndAct(got);
  if (err.alert() && !transport_->isShutdown()) {
    std::lock_guard<std::mutex> lock(writeMu_);
    // RFC 8446 6.1: nothing of ours follows our close_notify; after a fatal alert
    // (RFC 8446 6.2) close() sends no close_notify either.
    // Best effort: `err` is returned whether the alert goes out or not.
    if (!closeNotifySent_) (void)records_.sendAlert(kFatal, *err.alert());
    complete_.store(false);
  }
  return err;
}

Error ConnImpl::handlePostHandshake(const HandshakeMessage& msg, Got& got) {
  if (Error err = run_.count(msg.type)) return err;
  if (!post13_) {
    // RFC 5746 4.2, RFC 5246 7.4.1.1: refuse renegotiation with a warning.
    if (msg.type == kHelloRequest && msg.body().empty()) {
      std::lock_guard<std::mutex> lock(writeMu_);
      if (closeNotifySent_) return Error();
      return records_.sendAlert(kWarning, kNoRenegotiation).withoutAlert();
    }
    return Error::withAlert("tls: the server sent handshake message type " +
                                std::to_string(msg.type) + " after the handshake",
                            kUnexpectedMessage);
  }
  PostHandshake13::Outcome out;
  if (Error err = post13_->handle(msg, reader_.hasBuffered(), records_, out)) return err;
  if (out.ticket) got = Got::ticket;
  if (msg.type == kKeyUpdate) got = Got::keyUpdate;
  if (!out.updateRequested) return Error();
  std::lock_guard<std::mutex> lock(writeMu_);
  // RFC 8446 6.1: nothing of ours may follow our close_notify, an answer to the
  // request neither.
  if (closeNotifySent_) return Error();
  return post13_->answerKeyUpdate(records_);
}

Error ConnImpl::readRecordAndAct(Got& got) {
  got = Got::nothing;
  Record rec;
  if (Error err = records_.readRecord(rec)) {
    if (err.alert()) return err;
    return explained(err, clientCert_);
  }
  switch (rec.type) {
    case kApplicationData:
      if (reader_.hasBuffered())  // RFC 8446 5.1: no interleaving within a message
        return Error::withAlert(
            "tls: the server interleaved application data with a handshake message",
            kUnexpectedMessage);
      run_.reset();
      got = Got::data;
      // While the verdict is awaited nobody reads: what is kept for read() is
      // bounded, and past the bound none of it is kept, so that read() cannot
      // return data with a gap in it.
      if (awaitingVerdict_ && (pendingLost_ || pending_.size() - pendingOff_ + rec.payload.size() >
                                                   platform::kMaxDataKeptDuringVerdict)) {
        pendingLost_ = true;
        pending_.clear();
        pendingOff_ = 0;
        return Error();
      }
      pending_.insert(pending_.end(), rec.payload.begin(), rec.payload.end());
      return Error();
    case kHandshake: {
      reader_.append(rec.payload);
      for (;;) {
        HandshakeMessage msg;
        bool whole = false;
        if (Error err = reader_.takeBuffered(msg, platform::kMaxPostHandshakeMessage, whole))
          return err;
        if (!whole) return Error();
        if (Error err = handlePostHandshake(msg, got)) return err;
      }
    }
    default:
      return Error::withAlert("tls: the server sent a record of type " + std::to_string(rec.type) +
                                  " after the handshake",
                              kUnexpectedMessage);
  }
}

Result<size_t> ConnImpl::takePending(std::span<uint8_t> buf) {
  size_t n = std::min(buf.size(), pending_.size() - pendingOff_);
  std::memcpy(buf.data(), pending_.data() + pendingOff_, n);
  pendingOff_ += n;
  if (pendingOff_ == pending_.size()) {
    pending_.clear();
    pendingOff_ = 0;
  }
  return {n, Error()};
}

Result<size_t> ConnImpl::read(std::span<uint8_t> buf) {
  if (Error err = handshake()) return {0, err};
  if (buf.empty()) return {0, Error()};
  std::lock_guard<std::mutex> lock(readMu_);
  while (pending_.size() == pendingOff_) {
    if (pendingLost_)
      return {0, Error(fmt::format("tls: the server sent more than {} bytes of application data "
                                   "while the client awaited its verdict, and they were not kept",
                                   platform::kMaxDataKeptDuringVerdict))};
    Got got;
    if (Error err = readOne(got)) return {0, err};
  }
  return takePending(buf);
}

Error ConnImpl::write(ByteView data) {
  if (Error err = handshake()) return err;
  if (closed_.load()) return Error("tls: use of closed connection");
  std::lock_guard<std::mutex> lock(writeMu_);
  if (closeNotifySent_) return Error("tls: use of closed connection (close_notify sent)");
  return records_.writeRecord(kApplicationData, data);
}

Error ConnImpl::closeNotifyAndAwaitVerdict(std::chrono::milliseconds wait,
                                           std::chrono::milliseconds limit) {
  if (Error err = handshake()) return err;
  {
    std::lock_guard<std::mutex> lock(writeMu_);
    if (closed_.load() || closeNotifySent_) return Error("tls: use of closed connection");
    transport_->setWriteDeadline(Conn::Clock::now() + platform::kCloseNotifyBudget);
    // A failed write is no verdict: a server that has already refused us and gone
    // may have left its alert for us to read.
    (void)records_.sendAlert(kWarning, kCloseNotify);
    transport_->setWriteDeadline(userDeadline_.load());
    closeNotifySent_ = true;
  }
  std::lock_guard<std::mutex> lock(readMu_);
  TlsVerdict verdict(Conn::Clock::now(), wait, limit);
  awaitingVerdict_ = true;
  Error err;
  while (verdict.answer() == TlsVerdict::Answer::notYet) {
    transport_->setReadDeadline(verdict.readUntil(records_.inputBuffered()));
    Got got = Got::nothing;
    err = readOne(got);
    verdict.take(signalOf(err, got), records_.inputBuffered(), Conn::Clock::now());
  }
  awaitingVerdict_ = false;
  transport_->setReadDeadline(userDeadline_.load());
  switch (verdict.answer()) {
    case TlsVerdict::Answer::accepted:
      return Error();
    case TlsVerdict::Answer::unfinished:
      err = Error(
          "tls: after the client's close_notify the server began a record and did not finish "
          "it within the probe's time, so its verdict on the client certificate is unknown "
          "(a stalled link or server: the server's log says whether it refused)");
      break;
    default:  // refused, failed: the read's own error
      break;
  }
  complete_.store(false);
  return err;
}

TlsVerdict::Signal ConnImpl::signalOf(const Error& err, Got got) const {
  using Signal = TlsVerdict::Signal;
  if (!err) {
    switch (got) {
      case Got::ticket:
        return Signal::ticket;
      case Got::keyUpdate:
        return Signal::keyUpdate;
      case Got::data:
        return Signal::applicationData;
      case Got::nothing:
        return Signal::partOfMessage;
    }
  }
  if (records_.serverAlert()) return Signal::alert;
  if (isEof(err)) return records_.closeNotifyReceived() ? Signal::closeNotify : Signal::endOfStream;
  if (platform::isReset(err)) return Signal::reset;
  if (isTimeout(err)) return Signal::waitOver;
  return Signal::fault;
}

Error ConnImpl::close() {
  if (closed_.exchange(true)) return Error();
  Error err;
  if (complete_.load() && !transport_->isShutdown()) {
    // A write stuck in another thread gets the same budget before we give up on
    // close_notify and just shut the socket. The connection's deadline bounds that
    // budget: once it has passed, the lock is tried once and the close_notify goes
    // only if the socket takes it at once.
    // (Polled try_lock rather than a timed mutex, which thread checkers misread.)
    auto until = std::min(Conn::Clock::now() + platform::kCloseNotifyBudget, userDeadline_.load());
    std::unique_lock<std::mutex> lock(writeMu_, std::defer_lock);
    while (!lock.try_lock() && Conn::Clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // After a write that broke off halfway, the peer would read our alert as the
    // rest of a record.
    if (lock.owns_lock() && !closeNotifySent_ && !transport_->writeTorn()) {
      if (Conn::Clock::now() < until) {
        transport_->setWriteDeadline(until);
        err = records_.sendAlert(kWarning, kCloseNotify);
      } else {
        err = records_.sendAlertNow(kWarning, kCloseNotify);
      }
    }
  }
  transport_->shutdown();
  return err;
}

std::shared_ptr<Conn> Conn::client(int fd, std::shared_ptr<const Config> config) {
  return std::shared_ptr<Conn>(new Conn(
      std::make_unique<ConnImpl>(std::make_shared<platform::Transport>(fd), std::move(config))));
}
std::shared_ptr<Conn> Conn::client(std::shared_ptr<platform::ByteStream> stream,
                                   std::shared_ptr<const Config> config) {
  return std::shared_ptr<Conn>(
      new Conn(std::make_unique<ConnImpl>(std::move(stream), std::move(config))));
}
Conn::Conn(std::unique_ptr<ConnImpl> impl) : impl_(std::move(impl)) {}
Conn::~Conn() = default;
Error Conn::handshake() { return impl_->handshake(); }
Result<size_t> Conn::read(std::span<uint8_t> buf) { return impl_->read(buf); }
Error Conn::write(ByteView data) { return impl_->write(data); }
Error Conn::close() { return impl_->close(); }
void Conn::setDeadline(Clock::time_point t) { impl_->setDeadline(t); }
Error Conn::closeNotifyAndAwaitVerdict(std::chrono::milliseconds wait,
                                       std::chrono::milliseconds limit) {
  return impl_->closeNotifyAndAwaitVerdict(wait, limit);
}
ConnectionState Conn::connectionState() const { return impl_->connectionState(); }
const std::shared_ptr<const Config>& Conn::config() const { return impl_->config(); }

}  // namespace tls
