#pragma once
// A TCP connection opened ahead of a request, while its TLS settings are still
// being decided (the REST probe's GET, whose settings come from the probe).
#include <memory>
#include <mutex>
#include <string>

#include "http/url.h"

namespace http {

class EarlyConnection {
 public:
  // Starts connecting to `url`'s host and port on a task of its own, with the
  // dialer's rules and a connect limit of its own.
  static std::shared_ptr<EarlyConnection> open(const Url& url);
  EarlyConnection(const EarlyConnection&) = delete;
  EarlyConnection& operator=(const EarlyConnection&) = delete;
  ~EarlyConnection();  // closes a socket nobody took

  // The connected socket for the first connection to `url`, once: when the
  // connect has ended with one for the same scheme, host and port, and the
  // server has neither closed it nor sent anything since (an idle limit). -1
  // otherwise, also while the connect still runs; the caller then connects
  // itself, and the early socket is closed.
  int take(const Url& url);
  // Whether the connect has ended, with a socket or without.
  bool ended();

  struct State {
    std::mutex mu;
    bool done = false;
    bool abandoned = false;
    int fd = -1;
  };

 private:
  EarlyConnection(std::string key, std::shared_ptr<State> state)
      : key_(std::move(key)), state_(std::move(state)) {}
  std::string key_;
  std::shared_ptr<State> state_;
};

}  // namespace http
