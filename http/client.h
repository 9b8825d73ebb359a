#pragma once
// The HTTP client of the REST probe: HTTPS (and plain HTTP) GET with an overall
// time limit, transparent gzip, redirects, no proxy and no cookies.
#include <chrono>
#include <memory>
#include <string>

#include "http/message.h"
#include "tls/tls.h"

namespace trace {
class Observer;
}

namespace http {

class ClientConn;
class EarlyConnection;

struct Transport {
  // The TLS settings; the transport hands each connection its own copy. Null: the
  // client's defaults (system trust store, no client certificate, the URL's host
  // as server name, ALPN "h2" and "http/1.1").
  std::shared_ptr<const tls::Config> tlsConfig;
  // The handshake observer for connections made with the defaults.
  const trace::Observer* defaultObserver = nullptr;
  // Why the defaults are used, added to the cause when a handshake made with them
  // fails ("...; the request was sent with ... because ..."); empty: nothing added.
  std::string defaultsNote;
};

struct SendResult {
  std::shared_ptr<Response> res;  // may be set together with an error (redirect limit)
  platform::Error err;
};

class Client {
 public:
  Client(Transport transport, std::chrono::milliseconds timeout);
  ~Client();
  // Sends `req`, following redirects. The limit runs from here until the final
  // reply's body has been read or closed.
  SendResult send(std::shared_ptr<const Request> req);
  // A connection opened ahead (http/early_conn.h) that the first new connection
  // takes when it leads to the same place and is still fit; otherwise it connects.
  void useEarlyConnection(std::shared_ptr<EarlyConnection> early) { early_ = std::move(early); }

 private:
  // The idle connection when it leads to the same place (`reused` set), else a new one.
  platform::Result<std::shared_ptr<ClientConn>> connFor(const Url& url, const struct Deadline& d,
                                                        bool& reused);
  std::shared_ptr<const tls::Config> tlsConfigFor(const Url& url) const;

  Transport transport_;
  std::chrono::milliseconds timeout_;
  std::shared_ptr<ClientConn> idle_;  // one connection kept for a redirect to the same place
  std::string idleKey_;
  std::shared_ptr<EarlyConnection> early_;
};

// A send error for `req` that never went out: the form of the client's own
// ("Get \"URL\": cause").
platform::Error requestError(const Request& req, const platform::Error& cause);

// What the client does to a reply before it hands it out: a bodiless status has
// no body, every body passes the body limit, and a gzip body (a gzip transfer
// coding, or a gzip content coding when the client asked for gzip) is decoded,
// and limited once more.
void prepareReplyBody(Response& res, bool askedGzip);

// The client's User-Agent product token.
std::string userAgent();

}  // namespace http
