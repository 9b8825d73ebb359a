#pragma once
// A TLS client connection over a connected TCP socket, or over any ByteStream.
#include <chrono>
#include <memory>

#include "platform/bytes.h"
#include "platform/error.h"
#include "tls/config.h"
#include "tls/handshake/connection_state.h"
#include "tls/x509/certificate.h"

namespace platform {
class ByteStream;
}

namespace tls {

class ConnImpl;

class Conn {
 public:
  using Clock = std::chrono::steady_clock;
  // Lays a client connection over `fd` (ownership taken). Nothing is sent yet.
  static std::shared_ptr<Conn> client(int fd, std::shared_ptr<const Config> config);
  // The same over a byte stream made by the caller (tests run one over memory).
  static std::shared_ptr<Conn> client(std::shared_ptr<platform::ByteStream> stream,
                                      std::shared_ptr<const Config> config);
  ~Conn();

  // Runs the client handshake once; later calls return the first result.
  Error handshake();
  // Application data. read() returns at least one byte, or an error (the server's
  // close_notify is the error "EOF", see isEof in platform/byte_stream.h). Post-handshake
  // messages are handled inside: NewSessionTicket ignored, KeyUpdate honoured,
  // HelloRequest answered with a no_renegotiation warning; more than
  // platform::kMaxPostHandshakeMessagesInARow of them without application data
  // between them fail the read with an error that names them.
  Result<size_t> read(std::span<uint8_t> buf);
  Error write(ByteView data);
  // After a completed handshake: close_notify (at most platform::kCloseNotifyBudget
  // for that write, and
  // never past the deadline: once that has passed, only if it goes without waiting;
  // none if closeNotifyAndAwaitVerdict sent it, or a write broke off halfway), then the
  // socket. Otherwise only the socket, nothing sent. Safe from another thread while handshake()
  // blocks: the pending read or write fails at once.
  Error close();

  // Deadline for reads and writes; Clock::time_point::max() for none.
  void setDeadline(Clock::time_point t);

  // For a probe that closes the connection right after its TLS 1.3 handshake,
  // where the server judges our certificate only after our Finished: sends the
  // close_notify now, then reads until the server has decided (TlsVerdict,
  // tls/handshake/tls13/verdict.h). Its alert (other than close_notify and
  // user_canceled) is returned as the error, whatever came before it; its
  // close_notify, the connection's end, a reset, or nothing decisive for `wait`
  // is no error; tickets, KeyUpdates and application data (kept for read(), up to
  // platform::kMaxDataKeptDuringVerdict bytes) decide nothing. A record that has
  // begun to arrive when `wait` is over is read to its end, until `limit`. A
  // protocol fault of the server's is returned as its error. close() then sends
  // nothing more; write() fails.
  Error closeNotifyAndAwaitVerdict(std::chrono::milliseconds wait, std::chrono::milliseconds limit);
  Error closeNotifyAndAwaitVerdict(std::chrono::milliseconds wait) {
    return closeNotifyAndAwaitVerdict(wait, wait);
  }

  ConnectionState connectionState() const;
  const std::shared_ptr<const Config>& config() const;

 private:
  explicit Conn(std::unique_ptr<ConnImpl> impl);
  std::unique_ptr<ConnImpl> impl_;
};

}  // namespace tls
