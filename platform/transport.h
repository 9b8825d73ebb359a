#pragma once
// The socket under a TLS connection: the only place that touches the descriptor.
// Reads and writes honour a deadline; shutdown() may be called from any thread and
// makes a blocked read or write fail at once. The descriptor is closed when the
// last owner lets go.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform {

#ifdef MTLS_FUZZING
// Fuzzer mode only: the far end of a transport that has no descriptor.
class MemoryPeer {
 public:
  virtual ~MemoryPeer() = default;
  // The next bytes from the server (at least one), or an error such as eofError().
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  virtual Error write(ByteView data) = 0;
};
#endif

class Transport {
 public:
  using Clock = std::chrono::steady_clock;
  explicit Transport(int fd);  // takes ownership
#ifdef MTLS_FUZZING
  explicit Transport(std::shared_ptr<MemoryPeer> peer) : fd_(-1), peer_(std::move(peer)) {}
#endif
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Reads at least one byte (up to buf.size()); 0 bytes with no error never happens:
  // the peer's orderly close is the error "EOF".
  Result<size_t> read(std::span<uint8_t> buf);
  // Writes all of `data`.
  Error writeAll(ByteView data);
  // Writes all of `data` only if the socket takes it at once, waiting for nothing
  // and whatever the deadline: otherwise the error "i/o timeout" (see isTimeout).
  Error writeAllNow(ByteView data);
  // True once a write failed after part of its data went out: the peer has the
  // head of something whose tail never follows, so nothing more is worth sending.
  bool writeTorn() const { return torn_.load(); }
  // Deadlines for the calls above; time_point::max() means none.
  void setReadDeadline(Clock::time_point t) { readDeadline_.store(t); }
  void setWriteDeadline(Clock::time_point t) { writeDeadline_.store(t); }
  // True when a read would return at once: bytes (or the peer's end) are waiting.
  // Never waits.
  bool readReady() const;
  // The first round trip: from the end of the first write (the ClientHello) to the
  // first byte read; zero before both happened.
  Clock::duration firstRoundTrip() const;
  // Shuts both directions down; pending and later reads/writes fail.
  void shutdown();
  bool isShutdown() const { return shut_.load(); }
  int fd() const { return fd_; }

 private:
  Error sendSome(ByteView data, size_t& done);

  int fd_;
#ifdef MTLS_FUZZING
  std::shared_ptr<MemoryPeer> peer_;
#endif
  std::atomic<bool> shut_{false};
  std::atomic<bool> torn_{false};
  std::atomic<Clock::time_point> readDeadline_{Clock::time_point::max()};
  std::atomic<Clock::time_point> writeDeadline_{Clock::time_point::max()};
  std::atomic<Clock::time_point> firstWriteDone_{Clock::time_point::min()};
  std::atomic<Clock::time_point> firstByteRead_{Clock::time_point::min()};
};

// The transport's own "i/o timeout" and "EOF" errors; wrap them to keep them recognisable.
const Error& timeoutError();
const Error& eofError();
// True when the error is a deadline expiry of the transport.
bool isTimeout(const Error& err);
// True when the error is the peer's orderly close.
bool isEof(const Error& err);

}  // namespace platform
