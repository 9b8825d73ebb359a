/*
 * Checks address splitting, dialing, lookup errors and the racing of several addresses, using
 * loopback sockets in place of remote hosts. Where names matter, a lookup function is passed to
 * the Dialer, so the resolver's answer is fixed and no name server is involved. A host that never
 * answers is imitated by a listener whose accept queue one extra connection has filled. A
 * successful dial hands over a plain descriptor that the test closes; a failed one gives -1 and an
 * error whose text is part of what is checked.
 */
#include "platform/dialer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <thread>
#include <vector>

#include "tests/unit/support/loopback.h"

namespace {

using namespace std::chrono_literals;
using platform::Dialer;

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}

TEST(SplitHostPort, Forms) {
  struct Case {
    // An empty error means the address must split into host and port; otherwise error is a part of
    // the expected message.
    std::string address, host, port, error;
  };
  // Brackets are what separates an IPv6 host from its port: "::1:80" could be read two ways and is
  // refused. The port must be a number, and 65536 is one above the largest. A zone such as %lo
  // stays in the host.
  const std::vector<Case> cases = {
      {"127.0.0.1:11994", "127.0.0.1", "11994", ""},
      {"localhost:1", "localhost", "1", ""},
      {"[::1]:443", "::1", "443", ""},
      {"[fe80::1%lo]:443", "fe80::1%lo", "443", ""},
      {"localhost", "", "", "missing port in address"},
      {"localhost:", "", "", "missing port in address"},
      {"[::1]", "", "", "missing port in address"},
      {"::1", "", "", "too many colons"},
      {"::1:80", "", "", "too many colons"},
      {"[::1:80", "", "", "missing ']'"},
      {"[::1]x:80", "", "", "after ']'"},
      {"h:http", "", "", "invalid port"},
      {"h:65536", "", "", "invalid port"},
      // A URL in place of the address: the fix is to drop the scheme.
      {"https://127.0.0.1:11994", "", "", "host:port without"},
      {"ftp://[::1]:21/x", "", "", "host:port without"},
      {"http://localhost", "", "", "host:port without"},
  };
  for (const auto& c : cases) {
    auto [hp, err] = platform::splitHostPort(c.address);
    if (c.error.empty()) {
      ASSERT_FALSE(err) << c.address << ": " << err.message();
      EXPECT_EQ(hp.host, c.host) << c.address;
      EXPECT_EQ(hp.port, c.port) << c.address;
    } else {
      ASSERT_TRUE(err) << c.address;
      EXPECT_TRUE(contains(err.message(), c.error)) << err.message();
      // The message must quote the whole input, so that a user can find the bad setting.
      EXPECT_TRUE(contains(err.message(), c.address)) << err.message();
    }
  }
}

TEST(Dialer, ConnectsOverIpv4AndIpv6Literals) {
  for (std::string host : {"127.0.0.1", "::1"}) {
    testsupport::SilentListener listener(host);
    // The skip leaves the whole test, which loses nothing because the IPv4 round comes first.
    // Without IPv4 loopback the test fails instead.
    if (!listener.ok() && host == "::1") GTEST_SKIP() << "no IPv6 loopback here";
    ASSERT_TRUE(listener.ok());
    // A colon in the host marks an IPv6 literal, which needs brackets before the port is appended:
    // "::1" becomes "[::1]:port".
    std::string address = host.find(':') != std::string::npos
                              ? "[" + host + "]:" + std::to_string(listener.port())
                              : host + ":" + std::to_string(listener.port());
    auto [fd, err] = Dialer(5s).dial(address);
    ASSERT_FALSE(err) << err.message();
    // The result is an error value, so false means success.
    ASSERT_FALSE(platform::setKeepAlive(fd, 30s));
    int on = 0, idle = 0, intvl = 0;
    socklen_t len = sizeof(int);
    ::getsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, &len);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, &len);
    ::getsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &intvl, &len);
    EXPECT_EQ(on, 1);
    // The one duration sets both the idle time before the first probe and the interval between
    // probes, in whole seconds.
    EXPECT_EQ(idle, 30);
    EXPECT_EQ(intvl, 30);
    int noDelay = 0;
    ::getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &len);
    // Nothing in this test asks for TCP_NODELAY, so it has to be switched on by the code under
    // test. Any non-zero value counts as on.
    EXPECT_NE(noDelay, 0);
    ::close(fd);
  }
}

TEST(Dialer, RefusedAndMissingPortAreReportedWithTheAddress) {
  std::string address = "127.0.0.1:" + std::to_string(testsupport::closedPort());
  auto [fd, err] = Dialer(5s).dial(address);
  EXPECT_EQ(fd, -1);
  EXPECT_TRUE(contains(err.message(), address)) << err.message();
  EXPECT_TRUE(contains(err.message(), "connection refused")) << err.message();

  // An address without a port fails while it is being split, before any connection is tried.
  auto noPort = Dialer(5s).dial("localhost");
  EXPECT_TRUE(contains(noPort.err.message(), "missing port")) << noPort.err.message();
}

// The resolver's answers, without asking any name server.
template <int Status>
int failingLookup(const char*, const char*, const addrinfo*, addrinfo** res) {
  *res = nullptr;
  // The status is a template argument because the lookup signature has no parameter to carry it;
  // each status yields its own function.
  return Status;
}

TEST(Dialer, LookupFailuresSayWhatTheResolverSaid) {
  struct Case {
    platform::LookupFn lookup;
    std::string cause;
  } cases[] = {
      {failingLookup<EAI_NONAME>, "no such host (the name does not resolve)"},
      {failingLookup<EAI_AGAIN>, "temporary failure in name resolution (no name server answered)"},
      {failingLookup<EAI_FAIL>, "non-recoverable failure in name resolution"},
  };
  for (const auto& c : cases) {
    auto [fd, err] = Dialer(10s, c.lookup).dial("no-such-host.invalid:443");
    EXPECT_EQ(fd, -1);
    // Compares the full text, which names the address dialed, then the host looked up, then the
    // resolver's cause.
    EXPECT_EQ(err.message(),
              "connect to no-such-host.invalid:443: lookup no-such-host.invalid: " + c.cause);
  }
}

// Records on which thread, and how, each lookup was asked; converts literals with
// the system's getaddrinfo (which asks no name server for AI_NUMERICHOST) and
// answers every name with "no such host".
struct LookupCall {
  std::thread::id thread;
  bool numericOnly;
};
// Lookups may run on a thread of the dialer, so the list is guarded while they append to it.
std::mutex lookupCallsMu;
std::vector<LookupCall> lookupCalls;

int recordingLookup(const char* node, const char* service, const addrinfo* hints, addrinfo** res) {
  bool numericOnly = (hints->ai_flags & AI_NUMERICHOST) != 0;
  {
    // The lock covers only the append, so the conversion below runs without holding it.
    std::lock_guard<std::mutex> lock(lookupCallsMu);
    lookupCalls.push_back({std::this_thread::get_id(), numericOnly});
  }
  *res = nullptr;
  return numericOnly ? ::getaddrinfo(node, service, hints, res) : EAI_NONAME;
}

TEST(Dialer, LiteralsAreConvertedInlineAndOnlyNamesGoToTheLookupThread) {
  testsupport::SilentListener listener("127.0.0.1");
  ASSERT_TRUE(listener.ok());
  lookupCalls.clear();
  auto [fd, err] = Dialer(5s, recordingLookup).dial("127.0.0.1:" + std::to_string(listener.port()));
  ASSERT_FALSE(err) << err.message();
  ::close(fd);
  // For a literal the numeric conversion is enough: one call, on the caller's own thread, with no
  // lookup thread started.
  ASSERT_EQ(lookupCalls.size(), 1u);
  EXPECT_TRUE(lookupCalls[0].numericOnly);
  EXPECT_EQ(lookupCalls[0].thread, std::this_thread::get_id());

  lookupCalls.clear();
  auto name = Dialer(5s, recordingLookup).dial("no-such-host.invalid:443");
  EXPECT_EQ(name.err.message(),
            "connect to no-such-host.invalid:443: lookup no-such-host.invalid: no such host (the "
            "name does not resolve)");
  std::lock_guard<std::mutex> lock(lookupCallsMu);
  // A name takes two steps in this order: the numeric attempt on the calling thread fails, then
  // the full lookup runs on another thread.
  ASSERT_EQ(lookupCalls.size(), 2u);
  EXPECT_TRUE(lookupCalls[0].numericOnly);
  EXPECT_FALSE(lookupCalls[1].numericOnly);
  EXPECT_NE(lookupCalls[1].thread, std::this_thread::get_id());
}

TEST(Dialer, ConnectLimitCoversAHostThatNeverAnswers) {
  // A listener whose accept queue is full drops further SYNs: the connect hangs.
  testsupport::SilentListener listener("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  std::string address = "127.0.0.1:" + std::to_string(listener.port());
  // Even with a backlog of 0, Linux queues one finished connection. The filler takes that place,
  // so the next dial gets no answer.
  auto filler = Dialer(2s).dial(address);
  ASSERT_FALSE(filler.err) << filler.err.message();
  auto [fd, err] = Dialer(300ms).dial(address);
  EXPECT_EQ(fd, -1);
  // The limit is printed in seconds, so 300ms reads as 0.3s.
  EXPECT_TRUE(contains(err.message(), "connect to " + address + ": timed out after 0.3s"))
      << err.message();
  ::close(filler.value);
}

TEST(Dialer, RaceOrderAlternatesFamiliesFirstFamilyFirst) {
  // The results are indices into the input. For {v6, v4, v4, v6, v4} the v6 entries are 0 and 3
  // and the v4 entries 1, 2 and 4; taking turns gives 0, 1, 3, 2, and then the leftover 4. Within
  // a family the resolver's order is kept.
  const int v4 = AF_INET, v6 = AF_INET6;
  struct Case {
    std::vector<int> families;
    std::vector<size_t> order;
  } cases[] = {
      {{}, {}},
      {{v4}, {0}},
      {{v6, v6, v4, v4}, {0, 2, 1, 3}},
      {{v4, v6, v6, v6}, {0, 1, 2, 3}},
      {{v6, v6, v6, v4}, {0, 3, 1, 2}},
      {{v4, v4, v4}, {0, 1, 2}},
      {{v6, v4, v4, v6, v4}, {0, 1, 3, 2, 4}},
  };
  for (const auto& c : cases) EXPECT_EQ(platform::raceOrder(c.families), c.order);
}

// "two.test" resolves to 127.0.0.1 and then 127.0.0.2, on the port asked for.
int twoAddressLookup(const char*, const char* service, const addrinfo* hints, addrinfo** res) {
  *res = nullptr;
  // Refusing the numeric attempt makes the dialer treat the host as a name and ask again for its
  // addresses.
  if ((hints->ai_flags & AI_NUMERICHOST) != 0) return EAI_NONAME;
  addrinfo h{};
  h.ai_family = AF_INET;
  // Without a socket type getaddrinfo would return each address several times, once per type.
  h.ai_socktype = SOCK_STREAM;
  h.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* first = nullptr;
  addrinfo* second = nullptr;
  if (::getaddrinfo("127.0.0.1", service, &h, &first) != 0) return EAI_FAIL;
  if (::getaddrinfo("127.0.0.2", service, &h, &second) != 0) {
    ::freeaddrinfo(first);
    return EAI_FAIL;
  }
  addrinfo* last = first;
  while (last->ai_next != nullptr) last = last->ai_next;
  last->ai_next = second;
  *res = first;
  return 0;
}

// A listener on 127.0.0.2 at `port`, or -1.
int listenOn127002(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(0x7f000002);
  // The checks stop at the first failure, so bind and listen never see a descriptor of -1, and a
  // socket that was opened is closed before returning.
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 16) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  return fd;
}

// The first address never answers; the second is tried while the first still
// tries, so the connect succeeds within a limit the first would use up alone.
TEST(Dialer, RacesTheNextAddressWhileTheFirstHangs) {
  testsupport::SilentListener hole("127.0.0.1", 0);
  ASSERT_TRUE(hole.ok());
  auto filler = Dialer(2s).dial("127.0.0.1:" + std::to_string(hole.port()));
  ASSERT_FALSE(filler.err) << filler.err.message();
  int second = listenOn127002(hole.port());
  if (second < 0) GTEST_SKIP() << "cannot listen on 127.0.0.2:" << hole.port();

  auto [fd, err] = Dialer(1s, twoAddressLookup).dial("two.test:" + std::to_string(hole.port()));
  ASSERT_FALSE(err) << err.message();
  sockaddr_in peer{};
  socklen_t len = sizeof peer;
  ASSERT_EQ(::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len), 0);
  // The peer address shows which attempt won; a successful dial alone would not prove that the
  // second address was used.
  EXPECT_EQ(ntohl(peer.sin_addr.s_addr), 0x7f000002u);
  // The descriptor must come back in blocking mode, so that the caller can use plain reads and
  // writes.
  EXPECT_EQ(::fcntl(fd, F_GETFL) & O_NONBLOCK, 0);
  ::close(fd);
  ::close(second);
  ::close(filler.value);
}

// Raced or not, the error is the one the addresses gave.
TEST(Dialer, EveryAddressRefusingIsARefusal) {
  std::string address = "two.test:" + std::to_string(testsupport::closedPort());
  auto [fd, err] = Dialer(5s, twoAddressLookup).dial(address);
  EXPECT_EQ(fd, -1);
  // The two refusals become one message that names the address as it was dialed, not the numeric
  // addresses behind it.
  EXPECT_EQ(err.message(), "connect to " + address +
                               ": connection refused (nothing listens on that port, or a "
                               "firewall rejects it)");
}

// A descriptor of -1 makes the socket option call fail, and that failure must reach the caller.
TEST(Dialer, BadKeepAliveSocketIsAnError) { EXPECT_TRUE(platform::setKeepAlive(-1, 30s)); }

}  // namespace
