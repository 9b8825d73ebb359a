#pragma once
// Loopback sockets for unit tests: a listener that never accepts (its backlog
// completes the TCP handshake, so a client connects and then hears nothing).
#include <string>

namespace testsupport {

class SilentListener {
 public:
  explicit SilentListener(const std::string& host = "127.0.0.1", int backlog = 16);
  ~SilentListener();
  SilentListener(const SilentListener&) = delete;
  SilentListener& operator=(const SilentListener&) = delete;

  bool ok() const { return fd_ >= 0; }
  int port() const { return port_; }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

// A port on 127.0.0.1 that nothing listens on (bound once, then released).
int closedPort();

}  // namespace testsupport
