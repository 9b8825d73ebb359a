#include "http/early_conn.h"

#include <poll.h>
#include <unistd.h>

#include <thread>

#include "platform/dialer.h"
#include "platform/limits.h"

namespace http {

namespace {

std::string keyOf(const Url& url) { return url.scheme + "://" + url.dialAddress(); }

// Closes the socket, if any, and marks the connection as nobody's.
void abandon(EarlyConnection::State& s) {
  s.abandoned = true;
  if (s.fd >= 0) ::close(s.fd);
  s.fd = -1;
}

}  // namespace

std::shared_ptr<EarlyConnection> EarlyConnection::open(const Url& url) {
  auto state = std::make_shared<State>();
  std::thread([state, address = url.dialAddress()] {
    auto dialed = platform::Dialer(std::chrono::milliseconds(platform::kTimeLimit)).dial(address);
    std::lock_guard<std::mutex> lock(state->mu);
    state->done = true;
    state->fd = dialed.err ? -1 : dialed.value;
    if (state->abandoned) abandon(*state);
  }).detach();
  return std::shared_ptr<EarlyConnection>(new EarlyConnection(keyOf(url), state));
}

EarlyConnection::~EarlyConnection() {
  std::lock_guard<std::mutex> lock(state_->mu);
  abandon(*state_);
}

int EarlyConnection::take(const Url& url) {
  std::lock_guard<std::mutex> lock(state_->mu);
  int fd = -1;
  if (state_->done && !state_->abandoned && keyOf(url) == key_) std::swap(fd, state_->fd);
  abandon(*state_);
  if (fd < 0) return -1;
  // A server that closed the connection while it waited, or sent something on
  // its own, is left for a new connection.
  pollfd p{fd, POLLIN | POLLRDHUP, 0};
  if (::poll(&p, 1, 0) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

bool EarlyConnection::ended() {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->done;
}

}  // namespace http
