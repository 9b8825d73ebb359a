#pragma once
// The socket under a TLS connection (and under the HTTP client's plain TCP
// stream): the only place that touches the descriptor.
// Reads and writes honour a deadline; shutdown() may be called from any thread and
// makes a blocked read or write fail at once. The descriptor is closed when the
// last owner lets go.
#include <atomic>
#include <cstdint>
#include <span>

#include "platform/byte_stream.h"
#include "platform/bytes.h"
#include "platform/error.h"

namespace platform {

class Transport final : public ByteStream {
 public:
  explicit Transport(int fd);  // takes ownership
  ~Transport() override;
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // As ByteStream says; a full socket makes writeAllNow fail with "i/o timeout".
  Result<size_t> read(std::span<uint8_t> buf) override;
  Error writeAll(ByteView data) override;
  Error writeAllNow(ByteView data) override;
  bool writeTorn() const override { return torn_.load(); }
  void setReadDeadline(Clock::time_point t) override { readDeadline_.store(t); }
  void setWriteDeadline(Clock::time_point t) override { writeDeadline_.store(t); }
  bool readReady() const override;
  Clock::duration firstRoundTrip() const override;
  void shutdown() override;
  bool isShutdown() const override { return shut_.load(); }

 private:
  Error sendSome(ByteView data, size_t& done);

  int fd_;
  std::atomic<bool> shut_{false};
  std::atomic<bool> torn_{false};
  std::atomic<Clock::time_point> readDeadline_{Clock::time_point::max()};
  std::atomic<Clock::time_point> writeDeadline_{Clock::time_point::max()};
  std::atomic<Clock::time_point> firstWriteDone_{Clock::time_point::min()};
  std::atomic<Clock::time_point> firstByteRead_{Clock::time_point::min()};
};

}  // namespace platform
