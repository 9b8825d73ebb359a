/*
 * Moves bytes over a socket with poll and non-blocking calls, so that a deadline or a shutdown can
 * end a wait. read() and writeAll() alternate waitReady() with one recv or send, while
 * writeAllNow() never waits and fails once the socket is full. The deadlines and the shutdown flag
 * are atomics, so another thread can change them during a wait. The first whole writeAll() and the
 * first bytes read are time-stamped for firstRoundTrip().
 */
#include "platform/transport.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>

namespace platform {

namespace {

Error closedError() { return Error("use of closed network connection"); }

// A send that took nothing because the socket is full (or was interrupted); never
// returned to a caller.
const Error& wouldBlock() {
  static const Error e("write would block");
  return e;
}

// Waits until fd is ready for `events`, the deadline passes or the transport is
// shut down. Waits in short slices so a deadline moved by another thread and a
// shutdown are both seen promptly.
Error waitReady(int fd, short events, const std::atomic<Transport::Clock::time_point>& deadline,
                const std::atomic<bool>& shut) {
  using namespace std::chrono;
  for (;;) {
    if (shut.load()) return closedError();
    auto d = deadline.load();
    auto now = Transport::Clock::now();
    // Tested before poll, so a passed deadline fails the call even when the socket is ready.
    if (d != Transport::Clock::time_point::max() && now >= d) return timeoutError();
    auto slice = milliseconds(200);
    // The extra millisecond makes up for the cast rounding down: with 0.4 ms left the slice would
    // be 0, and the loop would spin until the deadline.
    if (d != Transport::Clock::time_point::max())
      slice = std::min(slice, duration_cast<milliseconds>(d - now) + milliseconds(1));
    pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, static_cast<int>(slice.count()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("poll: ") + std::strerror(errno));
    }
    // Readiness includes POLLHUP and POLLERR; the recv or send that follows finds the cause.
    if (n > 0) return Error();
  }
}

}  // namespace

Transport::Transport(int fd) : fd_(fd) {}

Transport::~Transport() {
  if (fd_ >= 0) ::close(fd_);
}

namespace {
void stampOnce(std::atomic<Transport::Clock::time_point>& at) {
  auto none = Transport::Clock::time_point::min();
  if (at.load() == none) at.compare_exchange_strong(none, Transport::Clock::now());
}
}  // namespace

Transport::Clock::duration Transport::firstRoundTrip() const {
  auto wrote = firstWriteDone_.load(), read = firstByteRead_.load();
  // Zero stands for no measurement: a stamp is missing, or the peer's bytes came before the first
  // write was done.
  if (wrote == Clock::time_point::min() || read == Clock::time_point::min() || read < wrote)
    return Clock::duration::zero();
  return read - wrote;
}

bool Transport::readReady() const {
  if (shut_.load()) return false;
  pollfd p{fd_, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

Result<size_t> Transport::read(std::span<uint8_t> buf) {
  for (;;) {
    if (Error err = waitReady(fd_, POLLIN, readDeadline_, shut_)) return {0, err};
    ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n > 0) {
      stampOnce(firstByteRead_);
      return {static_cast<size_t>(n), Error()};
    }
    // Checked ahead of n == 0, because a local shutdown also makes recv return 0 and would pass
    // for the peer's end of stream.
    if (shut_.load()) return {0, closedError()};
    if (n == 0) return {0, eofError()};
    if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
    if (errno == ECONNRESET) return {0, resetError()};
    return {0, Error(std::string("read: ") + std::strerror(errno))};
  }
}

Error Transport::writeAll(ByteView data) {
  size_t done = 0;
  while (done < data.size()) {
    Error err = waitReady(fd_, POLLOUT, writeDeadline_, shut_);
    if (!err) err = sendSome(data, done);
    if (err && err.sameAs(wouldBlock())) continue;
    if (err) {
      // Part of the data is already out and cannot be taken back; writeTorn() reports this from
      // now on.
      if (done > 0) torn_.store(true);
      return err;
    }
  }
  stampOnce(firstWriteDone_);
  return Error();
}

Error Transport::writeAllNow(ByteView data) {
  if (shut_.load()) return closedError();
  size_t done = 0;
  while (done < data.size()) {
    Error err = sendSome(data, done);
    if (err && err.sameAs(wouldBlock())) err = timeoutError();
    if (err) {
      if (done > 0) torn_.store(true);
      return err;
    }
  }
  return Error();
}

// One non-blocking send of what is left of `data` from `done` on; wouldBlock()
// when the socket takes nothing now.
Error Transport::sendSome(ByteView data, size_t& done) {
  ssize_t n = ::send(fd_, data.data() + done, data.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (n >= 0) {
    done += static_cast<size_t>(n);
    return Error();
  }
  if (shut_.load()) return closedError();
  if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return wouldBlock();
  if (errno == EPIPE) return Error("write: broken pipe");
  if (errno == ECONNRESET) return Error("write: connection reset by peer");
  return Error(std::string("write: ") + std::strerror(errno));
}

void Transport::shutdown() {
  if (shut_.exchange(true)) return;
  // The flag is set before this call, so a thread it wakes from poll finds the connection closed.
  // The descriptor itself stays open until the destructor, so its number is not reused under that
  // thread.
  if (fd_ >= 0) ::shutdown(fd_, SHUT_RDWR);
}

}  // namespace platform
