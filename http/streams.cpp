// The two stream adapters: plain TCP and our TLS client.
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include "http/stream.h"
#include "tls/tls.h"

namespace http {
namespace {

using platform::Error;
using platform::Result;

Error sysError(const char* op, int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return Error(std::string(op) + ": " + s);
}

class TcpStream final : public Stream {
 public:
  explicit TcpStream(int fd) : fd_(fd) {}
  ~TcpStream() override { close(); }

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (Error e = wait(POLLIN)) return {0, e};
    ssize_t n;
    do {
      n = ::recv(fd_, buf.data(), buf.size(), 0);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return {0, sysError("read", errno)};
    return {static_cast<size_t>(n), {}};
  }

  Error write(platform::ByteView data) override {
    while (!data.empty()) {
      if (Error e = wait(POLLOUT)) return e;
      ssize_t n = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysError("write", errno);
      data = data.subspan(static_cast<size_t>(n));
    }
    return {};
  }

  void close() override {
    int fd = fd_.exchange(-1);
    if (fd >= 0) {
      ::shutdown(fd, SHUT_RDWR);
      ::close(fd);
    }
  }

  void setDeadline(Clock::time_point t) override { deadline_.store(t); }

 private:
  Error wait(short events) {
    for (;;) {
      int fd = fd_.load();
      if (fd < 0) return Error("use of closed network connection");
      Clock::time_point d = deadline_.load();
      int ms = -1;
      if (d != Clock::time_point::max()) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(d - Clock::now());
        if (left.count() <= 0) return Error("i/o timeout");
        ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 1000000));
      }
      pollfd p{fd, events, 0};
      int n = ::poll(&p, 1, ms);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return sysError("poll", errno);
      if (n > 0) return {};
    }
  }

  std::atomic<int> fd_;
  std::atomic<Clock::time_point> deadline_{Clock::time_point::max()};
};

class TlsStream final : public Stream {
 public:
  explicit TlsStream(std::shared_ptr<tls::Conn> conn)
      : conn_(std::move(conn)),
        state_(std::make_shared<const tls::ConnectionState>(conn_->connectionState())) {}
  ~TlsStream() override { conn_->close(); }

  Result<size_t> read(std::span<uint8_t> buf) override {
    auto r = conn_->read(buf);
    // The server's close_notify is the orderly end of the stream.
    if (r.err && tls::isEof(r.err)) return {0, {}};
    return r;
  }
  Error write(platform::ByteView data) override { return conn_->write(data); }
  void close() override { conn_->close(); }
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
