// A connection opened ahead of the GET: taken once, for the same place only, and
// only while the server has neither closed it nor spoken.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>
#include <vector>

#include "http/early_conn.h"
#include "platform/dialer.h"
#include "support/loopback.h"

namespace http {
namespace {

using namespace std::chrono_literals;

Url urlOf(const std::string& text) {
  auto u = parseUrl(text);
  EXPECT_FALSE(u.err) << text;
  return u.value;
}

// Opens an early connection to `port` and waits until its connect has ended.
std::shared_ptr<EarlyConnection> openedTo(int port) {
  auto early = EarlyConnection::open(urlOf("https://127.0.0.1:" + std::to_string(port) + "/x"));
  for (int i = 0; i < 500 && !early->ended(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(early->ended());
  return early;
}

int acceptOne(int listener) {
  pollfd p{listener, POLLIN, 0};
  if (::poll(&p, 1, 5000) != 1) return -1;
  return ::accept(listener, nullptr, nullptr);
}

int peerPort(int fd) {
  sockaddr_in a{};
  socklen_t len = sizeof a;
  ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
  return ntohs(a.sin_port);
}

TEST(EarlyConnection, TakenOnceForTheSamePlace) {
  testsupport::SilentListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string base = "https://127.0.0.1:" + std::to_string(listener.port());
  auto early = openedTo(listener.port());
  int fd = early->take(urlOf(base + "/pools/default?q"));  // path and query do not matter
  ASSERT_GE(fd, 0);
  EXPECT_EQ(peerPort(fd), listener.port());
  EXPECT_EQ(early->take(urlOf(base + "/")), -1);
  ::close(fd);

  const std::string port = std::to_string(listener.port());
  const std::vector<std::string> others = {"http://127.0.0.1:" + port + "/", "https://127.0.0.1:1/",
                                           "https://localhost:" + port + "/"};
  for (const std::string& other : others) {
    auto again = openedTo(listener.port());
    EXPECT_EQ(again->take(urlOf(other)), -1) << other;
  }
}

TEST(EarlyConnection, NotTakenWhenTheServerClosedOrSpokeMeanwhile) {
  for (bool speak : {false, true}) {
    testsupport::SilentListener listener;
    ASSERT_TRUE(listener.ok());
    auto early = openedTo(listener.port());
    int server = acceptOne(listener.fd());
    ASSERT_GE(server, 0);
    if (speak) {
      ASSERT_EQ(::send(server, "x", 1, 0), 1);
    } else {
      ::close(server);
    }
    std::this_thread::sleep_for(100ms);  // the FIN or the byte crosses the loopback
    EXPECT_EQ(early->take(urlOf("https://127.0.0.1:" + std::to_string(listener.port()))), -1)
        << (speak ? "spoke" : "closed");
    if (speak) ::close(server);
  }
}

TEST(EarlyConnection, NotTakenWhileTheConnectRunsOrAfterItFailed) {
  // A listener whose accept queue is full drops further SYNs: the connect hangs.
  testsupport::SilentListener full("127.0.0.1", 0);
  ASSERT_TRUE(full.ok());
  auto filler = platform::Dialer(2s).dial("127.0.0.1:" + std::to_string(full.port()));
  ASSERT_FALSE(filler.err) << filler.err.message();
  const std::string hanging = "https://127.0.0.1:" + std::to_string(full.port()) + "/";
  auto early = EarlyConnection::open(urlOf(hanging));
  EXPECT_FALSE(early->ended());
  EXPECT_EQ(early->take(urlOf(hanging)), -1);
  ::close(filler.value);

  auto refused = openedTo(testsupport::closedPort());
  EXPECT_EQ(refused->take(urlOf("https://127.0.0.1:" + std::to_string(testsupport::closedPort()))),
            -1);
}

}  // namespace
}  // namespace http
