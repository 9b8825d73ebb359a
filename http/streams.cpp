// The two stream adapters: plain TCP and our TLS client.

#include "http/stream.h"
#include "platform/transport.h"
#include "tls/tls.h"

namespace http {
namespace {

using platform::Error;
using platform::Result;

// Plain TCP over the platform Transport the TLS client also runs on: the same deadlines, and a
// close that only shuts the socket down, so that a read or write blocked on another thread fails at
// once; the descriptor is closed with the stream.
class TcpStream final : public Stream {
 public:
  explicit TcpStream(int fd) : transport_(fd) {}
  ~TcpStream() override { close(); }

  Result<size_t> read(std::span<uint8_t> buf) override {
    auto r = transport_.read(buf);
    if (r.err && platform::isEof(r.err)) return {0, {}};  // the peer's orderly end
    return r;
  }
  Error write(platform::ByteView data) override { return transport_.writeAll(data); }
  void close() override { transport_.shutdown(); }
  void setDeadline(Clock::time_point t) override {
    transport_.setReadDeadline(t);
    transport_.setWriteDeadline(t);
  }

 private:
  platform::Transport transport_;
};

class TlsStream final : public Stream {
 public:
  explicit TlsStream(std::shared_ptr<tls::Conn> conn)
      : conn_(std::move(conn)),
        state_(std::make_shared<const tls::ConnectionState>(conn_->connectionState())) {}
  // A stream's close is the end of its use: the close_notify is best effort,
  // and what the connection carried has been read or reported already.
  ~TlsStream() override { (void)conn_->close(); }

  Result<size_t> read(std::span<uint8_t> buf) override {
    auto r = conn_->read(buf);
    // The server's close_notify is the orderly end of the stream.
    if (r.err && platform::isEof(r.err)) return {0, {}};
    return r;
  }
  Error write(platform::ByteView data) override { return conn_->write(data); }
  void close() override { (void)conn_->close(); }
  void setDeadline(Clock::time_point t) override { conn_->setDeadline(t); }
  std::shared_ptr<const tls::ConnectionState> tlsState() const override { return state_; }

 private:
  std::shared_ptr<tls::Conn> conn_;
  std::shared_ptr<const tls::ConnectionState> state_;
};

}  // namespace

std::unique_ptr<Stream> tcpStream(int fd) { return std::make_unique<TcpStream>(fd); }
std::unique_ptr<Stream> tlsStream(std::shared_ptr<tls::Conn> conn) {
  return std::make_unique<TlsStream>(std::move(conn));
}

}  // namespace http
