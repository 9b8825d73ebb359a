#pragma once
// The byte stream an HTTP connection runs over: plain TCP or a TLS connection.
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>

#include "platform/bytes.h"
#include "platform/error.h"
#include "tls/tls.h"

namespace http {

using Clock = std::chrono::steady_clock;

class Stream {
 public:
  virtual ~Stream() = default;
  // At least one byte, or 0 at the peer's orderly end, or an error.
  virtual platform::Result<size_t> read(std::span<uint8_t> buf) = 0;
  virtual platform::Error write(platform::ByteView data) = 0;
  virtual void close() = 0;
  // Deadline for later reads and writes; Clock::time_point::max() for none.
  virtual void setDeadline(Clock::time_point t) = 0;
  // The TLS state of the connection, null for plain TCP.
  virtual std::shared_ptr<const tls::ConnectionState> tlsState() const { return nullptr; }
};

// A plain TCP stream over a connected socket (ownership taken).
std::unique_ptr<Stream> tcpStream(int fd);
// A stream over a TLS connection whose handshake is complete.
std::unique_ptr<Stream> tlsStream(std::shared_ptr<tls::Conn> conn);

}  // namespace http
