#pragma once
// What a TLS connection runs over: a two-way byte stream with deadlines and a
// shutdown that any thread may call. The socket Transport is the one the program
// uses; tests run the client over memory.
#include <chrono>
#include <cstdint>
#include <span>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform {

class ByteStream {
 public:
  using Clock = std::chrono::steady_clock;
  virtual ~ByteStream() = default;

  // Reads at least one byte (up to buf.size()); 0 bytes with no error never happens:
  // the peer's orderly close is the error "EOF" (see isEof).
  virtual Result<size_t> read(std::span<uint8_t> buf) = 0;
  // Writes all of `data`.
  virtual Error writeAll(ByteView data) = 0;
  // Writes all of `data` only if the stream takes it at once, waiting for nothing
  // and whatever the deadline: otherwise the error "i/o timeout".
  virtual Error writeAllNow(ByteView data) = 0;
  // True once a write failed after part of its data went out: the peer has the
  // head of something whose tail never follows, so nothing more is worth sending.
  virtual bool writeTorn() const = 0;
  // Deadlines for the calls above; time_point::max() means none.
  virtual void setReadDeadline(Clock::time_point t) = 0;
  virtual void setWriteDeadline(Clock::time_point t) = 0;
  // True when a read would return at once: bytes (or the peer's end) are waiting.
  // Never waits.
  virtual bool readReady() const = 0;
  // The first round trip: from the end of the first write (the ClientHello) to the
  // first byte read; zero before both happened, or when the stream cannot tell.
  virtual Clock::duration firstRoundTrip() const = 0;
  // Shuts both directions down; pending and later reads/writes fail.
  virtual void shutdown() = 0;
  virtual bool isShutdown() const = 0;
};

// A stream's own "i/o timeout", "EOF" and reset errors; wrap them to keep them
// recognisable.
const Error& timeoutError();
const Error& eofError();
const Error& resetError();
// True when the error is a deadline expiry of a stream.
bool isTimeout(const Error& err);
// True when the error is the peer's orderly close.
bool isEof(const Error& err);
// True when a read found the connection reset by the peer (TCP RST).
bool isReset(const Error& err);

}  // namespace platform
