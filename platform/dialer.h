#pragma once
// TCP connect with one overall time limit, and keep-alive control.
#include <chrono>
#include <string>
#include <vector>

#include "platform/error.h"

struct addrinfo;  // <netdb.h>

namespace platform {

class StartSignal;  // platform/start_signal.h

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
  // the attempts share the one limit. The addresses a name resolves to are raced
  // (RFC 8305 5): in raceOrder, the next one kConnectAttemptDelay after the last
  // began (at once when all begun have failed), each free to run to the limit;
  // the first to connect wins. Returns a connected, blocking, close-on-exec
  // socket with TCP_NODELAY set. With `start`, the limit counts from the later
  // of now and the moment `start` opens (a step whose work begins before its time).
  Result<int> dial(const std::string& address, StartSignal* start = nullptr) const;

 private:
  std::chrono::milliseconds timeout_;
  LookupFn lookup_;  // null: getaddrinfo
};

// The order in which the dialer tries addresses of these families (indexes into
// `families`): the resolver's order within a family, the families alternating,
// the first address's family first (RFC 8305 4).
std::vector<size_t> raceOrder(const std::vector<int>& families);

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
