/*
 * Binds TCP sockets to a loopback port of the kernel's choosing and reports its number.
 * SilentListener keeps such a socket listening and owns the descriptor until it is destroyed,
 * while closedPort() releases it at once and keeps only the number.
 */
#include "tests/unit/support/loopback.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

namespace testsupport {

namespace {
int bindLoopback(const std::string& host, int& port) {
  bool v6 = host.find(':') != std::string::npos;
  int fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  // The zeroed address leaves the port at 0, which asks for a free one; getsockname reads back the
  // choice.
  sockaddr_storage ss{};
  socklen_t len;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    ::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr);
    len = sizeof *a;
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    ::inet_pton(AF_INET, host.c_str(), &a->sin_addr);
    len = sizeof *a;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0) {
    ::close(fd);
    return -1;
  }
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&ss), &len);
  port = ntohs(v6 ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                  : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  return fd;
}
}  // namespace

SilentListener::SilentListener(const std::string& host, int backlog) {
  fd_ = bindLoopback(host, port_);
  if (fd_ >= 0 && ::listen(fd_, backlog) != 0) {
    ::close(fd_);
    // Makes ok() false and keeps the destructor from closing the descriptor again.
    fd_ = -1;
  }
}

SilentListener::~SilentListener() {
  if (fd_ >= 0) ::close(fd_);
}

int closedPort() {
  int port = 0;
  int fd = bindLoopback("127.0.0.1", port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace testsupport
