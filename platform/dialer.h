#pragma once
// TCP connect with one overall time limit, and keep-alive control.
#include <chrono>
#include <string>

#include "platform/error.h"

struct addrinfo;  // <netdb.h>

namespace platform {

// The system's name lookup (getaddrinfo's shape); tests give their own so that
// no query leaves the machine.
using LookupFn = int (*)(const char* node, const char* service, const ::addrinfo* hints,
                         ::addrinfo** res);

class Dialer {
 public:
  constexpr explicit Dialer(std::chrono::milliseconds timeout, LookupFn lookup = nullptr)
      : timeout_(timeout), lookup_(lookup) {}
  std::chrono::milliseconds timeout() const { return timeout_; }

  // Connects to "host:port" ("[v6]:port" for IPv6 literals). Name resolution and
  // every address the name resolves to, tried in order, share the one limit.
  // Returns a connected, blocking, close-on-exec socket with TCP_NODELAY set.
  Result<int> dial(const std::string& address) const;

 private:
  std::chrono::milliseconds timeout_;
  LookupFn lookup_;  // null: getaddrinfo
};

// Splits "host:port"; brackets around the host are removed. The errors name
// the address and what is wrong with it.
struct HostPort {
  std::string host;
  std::string port;
};
Result<HostPort> splitHostPort(const std::string& address);

// When `address` opens with a URL scheme ("https://", any "scheme://"), why it
// is no endpoint address: the cause, telling to give host:port without the
// scheme. None otherwise.
Error schemeInAddress(const std::string& address);

// Keep-alive on, idle time and probe interval `period` (whole seconds).
Error setKeepAlive(int fd, std::chrono::seconds period);

}  // namespace platform
