#pragma once
// A connection over memory for the whole-flight targets: the client's byte stream
// with a MemoryPeer at its far end instead of a socket. It never blocks, keeps no
// deadlines and cannot tell a round trip.
#include <atomic>
#include <memory>
#include <span>

#include "platform/byte_stream.h"

namespace harness {

// The far end: what the server sends, and where the client's bytes go.
class MemoryPeer {
 public:
  virtual ~MemoryPeer() = default;
  // The next bytes from the server (at least one), or an error such as eofError().
  virtual platform::Result<size_t> read(std::span<uint8_t> buf) = 0;
  virtual platform::Error write(platform::ByteView data) = 0;
};

class MemoryStream final : public platform::ByteStream {
 public:
  explicit MemoryStream(std::shared_ptr<MemoryPeer> peer) : peer_(std::move(peer)) {}

  platform::Result<size_t> read(std::span<uint8_t> buf) override {
    if (shut_.load()) return {0, closed()};
    return peer_->read(buf);
  }
  platform::Error writeAll(platform::ByteView data) override {
    return shut_.load() ? closed() : peer_->write(data);
  }
  platform::Error writeAllNow(platform::ByteView data) override { return writeAll(data); }
  bool writeTorn() const override { return false; }
  void setReadDeadline(Clock::time_point) override {}
  void setWriteDeadline(Clock::time_point) override {}
  bool readReady() const override { return !shut_.load(); }
  Clock::duration firstRoundTrip() const override { return Clock::duration::zero(); }
  void shutdown() override { shut_.store(true); }
  bool isShutdown() const override { return shut_.load(); }

 private:
  static platform::Error closed() { return platform::Error("use of closed network connection"); }

  std::shared_ptr<MemoryPeer> peer_;
  std::atomic<bool> shut_{false};
};

}  // namespace harness
