#include "platform/dialer.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "platform/errno_text.h"
#include "platform/host_port.h"
#include "platform/limits.h"
#include "platform/start_signal.h"

namespace platform {

namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// dial words time-outs itself, with the limit in the text, so ETIMEDOUT does not get here from it.
std::string connectHint(int errnum) {
  switch (errnum) {
    case ECONNREFUSED:
      return "connection refused (nothing listens on that port, or a firewall rejects it)";
    case ENETUNREACH:
      return "network is unreachable (no route to that network)";
    case EHOSTUNREACH:
      return "no route to host (the host is down or a firewall drops the traffic)";
    case ETIMEDOUT:
      return "connection timed out";
    default:
      return errnoText(errnum);
  }
}

using Addrs = std::vector<std::pair<sockaddr_storage, socklen_t>>;

// When a dial's time is up: its timeout counted from the later of the dial's
// start and the opening of `start`. While `start` is closed the end is not known
// and lies at least a timeout ahead: at() answers that horizon, so a wait for
// at() ends no later than the true end and is taken again.
struct Limit {
  Clock::time_point began;
  milliseconds timeout;
  StartSignal* start;
  Clock::time_point at() const {
    if (start == nullptr) return began + timeout;
    std::optional<Clock::time_point> opened = start->openedAt();
    if (!opened) return Clock::now() + timeout;
    return std::max(began, *opened) + timeout;
  }
};

struct LookupAnswer {
  int status = 0;
  int sysErrno = 0;  // errno of the lookup, for EAI_SYSTEM
  Addrs addrs;
};

LookupAnswer lookUp(LookupFn lookupFn, const std::string& host, const std::string& port,
                    int flags) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | flags;
  addrinfo* res = nullptr;
  LookupAnswer answer;
  // An empty host becomes a null node, which getaddrinfo without AI_PASSIVE takes as the loopback
  // address, so ":443" means this machine.
  answer.status = lookupFn(host.empty() ? nullptr : host.c_str(), port.c_str(), &hints, &res);
  // Read at once, before the copying and freeing below can overwrite errno.
  answer.sysErrno = errno;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    // sockaddr_storage holds an address of either family, and the copy lets the list be freed
    // here.
    sockaddr_storage ss{};
    std::copy_n(reinterpret_cast<const uint8_t*>(ai->ai_addr), ai->ai_addrlen,
                reinterpret_cast<uint8_t*>(&ss));
    answer.addrs.emplace_back(ss, ai->ai_addrlen);
  }
  if (res != nullptr) ::freeaddrinfo(res);
  return answer;
}

// A name lookup has no time limit of its own: it runs on a helper thread that
// is left behind when the limit passes.
struct Lookup {
  // Guards finished and answer, which the helper thread writes and resolve reads.
  std::mutex mu;
  std::condition_variable done;
  bool finished = false;
  LookupAnswer answer;
};

Result<Addrs> resolve(const HostPort& hp, const Limit& limit, const std::string& address,
                      LookupFn lookupFn) {
  // An address literal needs no name server and no thread: it is converted at once.
  LookupAnswer numeric = lookUp(lookupFn, hp.host, hp.port, AI_NUMERICHOST);
  if (numeric.status == 0 && !numeric.addrs.empty()) return {std::move(numeric.addrs), Error()};

  auto lookup = std::make_shared<Lookup>();
  std::thread([lookup, host = hp.host, port = hp.port, lookupFn] {
    LookupAnswer answer = lookUp(lookupFn, host, port, 0);
    std::lock_guard<std::mutex> lock(lookup->mu);
    lookup->answer = std::move(answer);
    lookup->finished = true;
    lookup->done.notify_all();
  }).detach();

  std::unique_lock<std::mutex> lock(lookup->mu);
  while (!lookup->finished) {
    Clock::time_point deadline = limit.at();
    if (Clock::now() >= deadline)
      return {{}, Error("connect to " + address + ": timed out while looking up host " + hp.host)};
    lookup->done.wait_until(lock, deadline, [&] { return lookup->finished; });
  }
  const LookupAnswer& answer = lookup->answer;
  if (answer.status != 0) {
    std::string cause =
        answer.status == EAI_SYSTEM ? errnoText(answer.sysErrno) : ::gai_strerror(answer.status);
    if (answer.status == EAI_NONAME || answer.status == EAI_NODATA)
      cause = "no such host (the name does not resolve)";
    else if (answer.status == EAI_AGAIN)
      cause = "temporary failure in name resolution (no name server answered)";
    else if (!cause.empty())
      cause[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(cause[0])));
    return {{}, Error("connect to " + address + ": lookup " + hp.host + ": " + cause)};
  }
  if (answer.addrs.empty())
    return {{}, Error("connect to " + address + ": lookup " + hp.host + ": no addresses")};
  return {answer.addrs, Error()};
}

// Starts a non-blocking connect. Returns the socket (`connected` tells whether
// the connect completed at once), or -1 with the errno-style code in `errnum`.
int startConnect(const sockaddr_storage& sa, socklen_t len, bool& connected, int& errnum) {
  int fd = ::socket(sa.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    errnum = errno;
    return -1;
  }
  int rc = ::connect(fd, reinterpret_cast<const sockaddr*>(&sa), len);
  if (rc < 0 && errno != EINPROGRESS && errno != EINTR) {
    errnum = errno;
    ::close(fd);
    return -1;
  }
  connected = rc == 0;
  return fd;
}

// The connected socket made blocking, with TCP_NODELAY.
int finishConnect(int fd) {
  ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
  // Every write of ours is a whole flight or message, so none needs Nagle's
  // coalescing; with it, a short write behind an unacknowledged one (the probe's
  // close_notify after its Finished, a request after the handshake) waits for
  // the peer's delayed ACK. A failure here costs only that wait.
  int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  return fd;
}

// The attempts of one dial, raced: the next address starts kConnectAttemptDelay
// after the last one began, or at once when every started attempt has failed;
// the first to connect wins and the others are closed. `errs` gets each
// address's outcome (ETIMEDOUT for one still trying at the deadline, 0 for one
// never tried).
int race(const Addrs& addrs, const std::vector<size_t>& order, const Limit& limit,
         std::vector<int>& errs) {
  struct Attempt {
    int fd;
    size_t index;
  };
  std::vector<Attempt> inFlight;
  auto closeAll = [&] {
    for (const Attempt& a : inFlight) ::close(a.fd);
    inFlight.clear();
  };
  size_t next = 0;
  Clock::time_point nextStart = Clock::now();
  for (;;) {
    auto now = Clock::now();
    Clock::time_point deadline = limit.at();
    if (now >= deadline) break;
    while (next < order.size() && (inFlight.empty() || now >= nextStart)) {
      size_t index = order[next++];
      bool connected = false;
      int errnum = 0;
      int fd = startConnect(addrs[index].first, addrs[index].second, connected, errnum);
      if (fd < 0) {
        errs[index] = errnum;
        continue;
      }
      if (connected) {
        closeAll();
        return finishConnect(fd);
      }
      inFlight.push_back({fd, index});
      nextStart = now + kConnectAttemptDelay;
    }
    if (inFlight.empty()) break;  // every address tried and failed

    auto until = next < order.size() ? std::min(deadline, nextStart) : deadline;
    auto left = std::chrono::ceil<milliseconds>(until - now).count();
    std::vector<pollfd> fds;
    for (const Attempt& a : inFlight) fds.push_back({a.fd, POLLOUT, 0});
    int n = ::poll(fds.data(), fds.size(), static_cast<int>(std::clamp<long long>(left, 0, 1000)));
    if (n < 0 && errno != EINTR) {
      int errnum = errno;
      for (const Attempt& a : inFlight) errs[a.index] = errnum;
      closeAll();
      break;
    }
    if (n <= 0) continue;
    std::vector<Attempt> still;
    bool failed = false;
    for (size_t i = 0; i < fds.size(); ++i) {
      const Attempt& a = inFlight[i];
      if (fds[i].revents == 0) {
        still.push_back(a);
        continue;
      }
      int soErr = 0;
      socklen_t soLen = sizeof soErr;
      if (::getsockopt(a.fd, SOL_SOCKET, SO_ERROR, &soErr, &soLen) < 0) soErr = errno;
      if (soErr == 0) {
        for (size_t k = 0; k < inFlight.size(); ++k)
          if (k != i) ::close(inFlight[k].fd);
        inFlight.clear();
        return finishConnect(a.fd);
      }
      errs[a.index] = soErr;
      ::close(a.fd);
      failed = true;
    }
    inFlight = std::move(still);
    // RFC 8305 5: a failed attempt starts the next one without waiting.
    if (failed) nextStart = Clock::now();
  }
  for (const Attempt& a : inFlight) errs[a.index] = ETIMEDOUT;
  closeAll();
  return -1;
}

}  // namespace

std::vector<size_t> raceOrder(const std::vector<int>& families) {
  // RFC 8305 4: the resolver's order within each family, the families
  // alternating, the first address's family first.
  std::vector<size_t> first, other, order;
  for (size_t i = 0; i < families.size(); ++i)
    (families[i] == families[0] ? first : other).push_back(i);
  for (size_t i = 0; i < first.size() || i < other.size(); ++i) {
    if (i < first.size()) order.push_back(first[i]);
    if (i < other.size()) order.push_back(other[i]);
  }
  return order;
}

Error schemeInAddress(const std::string& address) {
  // RFC 3986 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ).
  size_t sep = address.find("://");
  if (sep == std::string::npos || sep == 0) return Error();
  auto alpha = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); };
  if (!alpha(address[0])) return Error();
  for (size_t i = 1; i < sep; ++i) {
    char c = address[i];
    if (!alpha(c) && !(c >= '0' && c <= '9') && c != '+' && c != '-' && c != '.') return Error();
  }
  std::string scheme = address.substr(0, sep + 3);
  std::string why =
      "the address begins with the URL scheme \"" + scheme + "\": give host:port without it";
  // What is left once the scheme, user information, path, query and fragment
  // are gone, when that is a host:port: the text to give instead.
  std::string rest = address.substr(sep + 3);
  rest = rest.substr(0, rest.find_first_of("/?#"));
  if (size_t at = rest.rfind('@'); at != std::string::npos) rest = rest.substr(at + 1);
  // splitHostPort calls back into this function, but rest holds no "://", so the nested call
  // returns none and the recursion ends there.
  if (!rest.empty() && rest.find("://") == std::string::npos && !splitHostPort(rest).err)
    why += ", as in " + rest;
  return Error(why);
}

Result<HostPort> splitHostPort(const std::string& address) {
  if (Error scheme = schemeInAddress(address))
    return {{}, Error("connect to " + address + ": " + scheme.message())};
  auto missingPort = [&] {
    return Result<HostPort>{
        {}, Error("connect to " + address + ": missing port in address (expected host:port)")};
  };
  using Problem = AddressParts::Problem;
  AddressParts parts = splitAddress(address);
  if (parts.problem == Problem::missingCloseBracket)
    return {{}, Error("connect to " + address + ": missing ']' in address")};
  if (parts.problem == Problem::textAfterBracket)
    return {{}, Error("connect to " + address + ": unexpected text after ']' in address")};
  if (!parts.port) return missingPort();
  if (!parts.bracketed && parts.host.find(':') != std::string_view::npos)
    return {{},
            Error("connect to " + address +
                  ": too many colons in address (write IPv6 literals as [addr]:port)")};
  HostPort hp{std::string(parts.host), std::string(*parts.port)};
  if (hp.port.empty()) return missingPort();
  if (hp.port.find_first_not_of("0123456789") != std::string::npos || hp.port.size() > 5 ||
      std::stoi(hp.port) > 65535)
    return {{}, Error("connect to " + address + ": invalid port \"" + hp.port + "\"")};
  return {hp, Error()};
}

Result<int> Dialer::dial(const std::string& address, StartSignal* start) const {
  const Limit limit{Clock::now(), timeout_, start};
  auto [hp, err] = splitHostPort(address);
  if (err) return {-1, err};
  auto [addrs, lookupErr] = resolve(hp, limit, address, lookup_ ? lookup_ : ::getaddrinfo);
  if (lookupErr) return {-1, lookupErr};

  std::vector<int> families;
  for (const auto& [sa, len] : addrs) families.push_back(sa.ss_family);
  std::vector<int> errs(addrs.size(), 0);
  int fd = race(addrs, raceOrder(families), limit, errs);
  if (fd >= 0) return {fd, Error()};
  // The error reported is the first address's (in the resolver's order) that
  // said more than a time-out.
  int firstErr = 0;
  for (int errnum : errs) {
    if (errnum == 0) continue;
    if (firstErr == 0 || (firstErr == ETIMEDOUT && errnum != ETIMEDOUT)) firstErr = errnum;
  }
  if (firstErr == 0 || firstErr == ETIMEDOUT) {
    return {-1, Error(fmt::format("connect to {}: timed out after {}s (no answer from the host; "
                                  "a firewall may drop the traffic)",
                                  address, std::chrono::duration<double>(timeout_).count()))};
  }
  return {-1, Error("connect to " + address + ": " + connectHint(firstErr))};
}

// Stops at the first option that fails and leaves the socket open for the caller to close. The
// period must be at least 1 s, since Linux refuses 0 for the idle time and the interval.
Error setKeepAlive(int fd, std::chrono::seconds period) {
  int on = 1;
  int secs = static_cast<int>(period.count());
  if (::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) < 0)
    return Error("set keep-alive: " + errnoText(errno));
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &secs, sizeof secs) < 0)
    return Error("set keep-alive idle time: " + errnoText(errno));
  if (::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &secs, sizeof secs) < 0)
    return Error("set keep-alive interval: " + errnoText(errno));
  return Error();
}

}  // namespace platform
