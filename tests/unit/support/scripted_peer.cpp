/*
 * Plays the server side of one TCP connection at the level of raw TLS records. The constructor
 * listens before it starts the thread, so a client can connect as soon as the object exists. The
 * thread accepts one client, keeps its first record in hello_ and passes it to the script. hello()
 * joins the thread before it returns hello_, and that join is what orders the two accesses.
 */
#include "tests/unit/support/scripted_peer.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace testsupport {

using platform::Bytes;

namespace {

bool readExactly(int fd, uint8_t* out, size_t n, std::chrono::milliseconds wait) {
  // The deadline is fixed once, so data arriving in small pieces does not extend the wait.
  auto deadline = std::chrono::steady_clock::now() + wait;
  size_t got = 0;
  while (got < n) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return false;
    ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r <= 0) return false;
    got += static_cast<size_t>(r);
  }
  return true;
}

}  // namespace

Bytes readRecordFrom(int fd, std::chrono::milliseconds wait) {
  Bytes rec(5);
  if (!readExactly(fd, rec.data(), 5, wait)) return {};
  // The last two header bytes hold the body length, high byte first: 02 00 means 512.
  size_t len = size_t(rec[3]) << 8 | rec[4];
  rec.resize(5 + len);
  // The body gets a fresh `wait` of its own, so one record can take up to twice that long.
  if (!readExactly(fd, rec.data() + 5, len, wait)) return {};
  return rec;
}

Bytes drainRecords(int fd, std::chrono::milliseconds wait) {
  Bytes all;
  for (Bytes r; !(r = readRecordFrom(fd, wait)).empty();) all.insert(all.end(), r.begin(), r.end());
  return all;
}

void sendAll(int fd, const Bytes& b) { (void)::send(fd, b.data(), b.size(), MSG_NOSIGNAL); }

ScriptedPeer::ScriptedPeer(Script script) {
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::listen(fd_, 1);
  socklen_t len = sizeof a;
  ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  thread_ = std::thread([this, script] {
    pollfd p{fd_, POLLIN, 0};
    // With no client within ten seconds the thread ends, the script is not run and hello_ stays
    // empty, so join() still returns.
    if (::poll(&p, 1, 10000) <= 0) return;
    int c = ::accept(fd_, nullptr, nullptr);
    if (c < 0) return;
    hello_ = readRecordFrom(c);
    if (!hello_.empty()) script(c, hello_);
    ::close(c);
  });
}

ScriptedPeer::~ScriptedPeer() {
  // The thread polls and accepts on fd_, so it must end before the descriptor is closed.
  join();
  ::close(fd_);
}

const Bytes& ScriptedPeer::hello() {
  join();
  return hello_;
}

void ScriptedPeer::join() {
  if (thread_.joinable()) thread_.join();
}

}  // namespace testsupport
