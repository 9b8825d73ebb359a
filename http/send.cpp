// The HTTP client's send: the connection for each request (resolve, connect, TLS
// handshake on a task of its own), the round trip, the reply body as the caller
// reads it, and redirects.
#include <fmt/format.h>
#include <openssl/evp.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "http/client.h"
#include "http/client_conn.h"
#include "http/deadline.h"
#include "http/dial.h"
#include "http/early_conn.h"
#include "http/gzip.h"
#include "http/http1.h"
#include "http/http2.h"
#include "http/limited_body.h"
#include "http/stream.h"
#include "platform/ascii.h"
#include "platform/escape.h"
#include "platform/limits.h"
#include "platform/transport.h"
#include "platform/output_sink.h"
#include "tls/tls.h"

namespace http {
namespace {

using platform::Error;
using platform::Result;

using platform::escapePeerText;
using platform::kMaxRedirectRequests;
using platform::kRedirectDrainBytes;

bool isRedirect(int code) {
  return code == 301 || code == 302 || code == 303 || code == 307 || code == 308;
}

// "Get", "Post", ...: the method as the send error names it.
std::string methodWord(const std::string& method) {
  std::string w;
  for (size_t i = 0; i < method.size(); ++i) {
    w += i == 0 ? platform::asciiUpper(method[i]) : platform::asciiLower(method[i]);
  }
  return w;
}

// `url` is escaped when a server chose it (a redirect's target).
Error sendError(const Request& req, const Url& url, const Error& cause, bool urlFromServer) {
  std::string text = url.text(false);
  return Error::wrap(fmt::format("{} \"{}\": {}", methodWord(req.method),
                                 urlFromServer ? escapePeerText(text) : text, cause.message()),
                     cause);
}

std::string base64(std::string_view s) {
  std::string out(4 * ((s.size() + 2) / 3) + 1, '\0');
  int n =
      EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                      reinterpret_cast<const unsigned char*>(s.data()), static_cast<int>(s.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The headers the client adds to `req`'s own; `askGzip` tells whether they ask for gzip.
Header addedHeaders(const Request& req, bool& askGzip) {
  Header extra;
  headerAdd(extra, "User-Agent", userAgent());
  askGzip = req.method != "HEAD" && headerGet(req.header, "Accept-Encoding").empty() &&
            headerGet(req.header, "Range").empty();
  if (askGzip) headerAdd(extra, "Accept-Encoding", "gzip");
  if (req.url.userInfo && headerGet(req.header, "Authorization").empty())
    headerAdd(extra, "Authorization", "Basic " + base64(*req.url.userInfo));
  return extra;
}

// A short rest of a redirect's body is read so that its connection can carry the
// next request; then the body is closed.
void drainAndClose(Body& body) {
  std::array<uint8_t, 1024> scratch;
  for (size_t drained = 0; drained <= kRedirectDrainBytes;) {
    auto r = body.read(scratch);
    if (r.err || r.value == 0) break;
    drained += r.value;
  }
  body.close();
}

// Why the client cannot send to `url`, if it cannot.
Error checkRequestUrl(const Url& url) {
  if (url.scheme != "http" && url.scheme != "https")
    return Error(fmt::format("unsupported protocol scheme \"{}\"", escapePeerText(url.scheme)));
  if (url.host.empty()) return Error("no host in request URL");
  return Error();
}

// Where a redirect's Location leads from `url`.
Result<Url> redirectTarget(const Url& url, const std::string& location) {
  auto ref = parseUrl(location);
  if (ref.err)
    return {{},
            Error(fmt::format("the redirect's Location header \"{}\" does not parse: {}",
                              escapePeerText(location), escapePeerText(ref.err.message())))};
  return {resolveReference(url, ref.value), {}};
}

// The request a redirect to `target` leads to (RFC 9110 15.4): 301-303 go on with
// GET and no body; 307 and 308 repeat the request.
std::shared_ptr<Request> redirected(const Request& req, const Url& target, int status) {
  auto next = std::make_shared<Request>();
  next->url = target;
  next->header = req.header;
  bool repeat = status == 307 || status == 308;
  next->method = repeat || req.method == "HEAD" ? req.method : "GET";
  if (repeat) next->body = req.body;
  return next;
}

// The connection set-up (resolve, connect, handshake) runs on a task of its own so
// that the time limit can cut it short whatever it is blocked on.
struct Setup {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  bool abandoned = false;
  std::shared_ptr<tls::Conn> tlsConn;
  std::shared_ptr<platform::ByteStream> socket;  // under tlsConn
  std::unique_ptr<Stream> stream;
  std::string alpn;
  Error err;
};

// `early`: a socket already connected to the URL's host and port, or -1.
void runSetup(std::shared_ptr<Setup> s, Url url, std::shared_ptr<const tls::Config> cfg, Deadline d,
              int early) {
  std::string port = url.port();
  if (port.empty()) port = url.scheme == "http" ? "80" : "443";
  auto dialed = early >= 0 ? Result<int>{early, Error()} : dialTcp(url.hostname(), port, d.at);
  std::unique_lock lock(s->mu);
  if (s->abandoned) {
    if (!dialed.err) tcpStream(dialed.value)->close();
    return;
  }
  if (dialed.err) {
    s->err = dialed.err;
  } else if (!cfg) {
    s->stream = tcpStream(dialed.value);
  } else {
    s->socket = std::make_shared<platform::Transport>(dialed.value);
    auto conn = tls::Conn::client(s->socket, cfg);
    s->tlsConn = conn;
    lock.unlock();
    conn->setDeadline(d.at);
    Error e = conn->handshake();
    lock.lock();
    if (s->abandoned) return;
    if (e) {
      // The handshake's error is reported; closing a connection it left
      // incomplete sends nothing, so its own result says nothing more.
      (void)conn->close();
      s->err = e;
    } else {
      s->alpn = conn->connectionState().negotiatedProtocol;
      s->stream = tlsStream(conn);
    }
  }
  s->done = true;
  s->cv.notify_all();
}

std::string connKey(const Url& url) { return url.scheme + "://" + url.dialAddress(); }

}  // namespace

void prepareReplyBody(Response& res, bool askedGzip) {
  if (bodilessStatus(res.statusCode)) {
    res.contentLength = 0;
    res.transferEncoding.clear();
  }
  // Every body, whatever the protocol and framing, passes the body limit, and
  // once more after gzip decoding.
  res.body = limitedBody(res.body, res.contentLength, false);
  // The gzip transfer coding (under chunked) is undone whatever the client asked for.
  if (!res.transferEncoding.empty() && res.transferEncoding.front() == "gzip")
    res.body = limitedBody(gzipBody(res.body), -1, true);
  if (askedGzip && res.contentLength != 0 &&
      platform::asciiEqualFold(headerGet(res.header, "Content-Encoding"), "gzip")) {
    headerDel(res.header, "Content-Encoding");
    headerDel(res.header, "Content-Length");
    res.contentLength = -1;
    res.uncompressed = true;
    res.body = limitedBody(gzipBody(res.body), -1, true);
  }
}

Error requestError(const Request& req, const Error& cause) {
  return sendError(req, req.url, cause, false);
}

std::string userAgent() { return std::string("mtls-probe/") + MTLS_PROBE_VERSION; }

Client::Client(Transport transport, std::chrono::milliseconds timeout)
    : transport_(std::move(transport)), timeout_(timeout) {}
Client::~Client() = default;

std::shared_ptr<const tls::Config> Client::tlsConfigFor(const Url& url) const {
  if (transport_.tlsConfig) {
    auto c = std::make_shared<tls::Config>(*transport_.tlsConfig);
    if (c->serverName.empty()) c->serverName = url.hostname();
    return c;
  }
  auto c = std::make_shared<tls::Config>(tls::defaultConfig());
  c->serverName = url.hostname();
  c->nextProtos = {"h2", "http/1.1"};
  c->observer = transport_.defaultObserver;
  return c;
}

// Where a set-up that the time limit cut was (under its lock).
static std::string_view setupStage(const Setup& s) {
  if (!s.tlsConn) return kStageConnect;
  // The first round trip is known once a byte came back after the ClientHello.
  if (s.socket && s.socket->firstRoundTrip() == platform::ByteStream::Clock::duration::zero())
    return kStageNoServerHello;
  return kStageHandshake;
}

Result<std::shared_ptr<ClientConn>> Client::connFor(const Url& url, const Deadline& d,
                                                    bool& reused) {
  std::string key = connKey(url);
  reused = idle_ && idleKey_ == key && idle_->reusable();
  if (reused) {
    auto c = std::move(idle_);
    idle_.reset();
    return {c, {}};
  }
  if (idle_) idle_->close();
  idle_.reset();

  auto setup = std::make_shared<Setup>();
  std::shared_ptr<const tls::Config> cfg;
  if (url.scheme == "https") cfg = tlsConfigFor(url);
  int early = -1;
  if (early_) {
    early = early_->take(url);
    early_.reset();
  }
  // Its handshake's trace goes where the caller's output goes.
  platform::startTask([=] { runSetup(setup, url, cfg, d, early); });

  std::unique_lock lock(setup->mu);
  if (!setup->cv.wait_until(lock, d.at, [&] { return setup->done; })) {
    setup->abandoned = true;
    // The time limit is the error; the close only ends the handshake still running.
    std::string_view stage = setupStage(*setup);
    if (setup->tlsConn) (void)setup->tlsConn->close();
    return {nullptr, headersTimeoutError(d, stage)};
  }
  // The set-up's own reads share the deadline: when it ran out there, the error is
  // still the client's time limit.
  if (setup->err && d.passed()) return {nullptr, headersTimeoutError(d, setupStage(*setup))};
  // A TLS connection was laid over the socket, so the handshake is what failed.
  if (setup->err && setup->tlsConn && !transport_.tlsConfig && !transport_.defaultsNote.empty())
    return {nullptr,
            Error::wrap(setup->err.message() + "; " + transport_.defaultsNote, setup->err)};
  if (setup->err) return {nullptr, setup->err};
  if (setup->alpn == "h2") return {http2Conn(std::move(setup->stream)), {}};
  return {std::make_shared<Http1Conn>(std::move(setup->stream)), {}};
}

SendResult Client::send(std::shared_ptr<const Request> req) {
  Deadline d{Clock::now() + timeout_, timeout_};
  for (int requests = 1;; ++requests) {
    const Url& url = req->url;
    // After a redirect the URL is the server's choice.
    auto fail = [&, fromServer = requests > 1](const Url& u, const Error& cause) {
      return sendError(*req, u, cause, fromServer);
    };
    if (Error err = checkRequestUrl(url)) return {nullptr, fail(url, err)};

    bool askGzip = false;
    Header extra = addedHeaders(*req, askGzip);

    bool reused = false;
    auto conn = connFor(url, d, reused);
    if (conn.err) return {nullptr, fail(url, conn.err)};
    auto rt = conn.value->roundTrip(req, extra, d);
    if (rt.err && reused && !d.passed()) {
      // The server may have closed the idle connection just as we reused it.
      conn.value->close();
      conn = connFor(url, d, reused);
      if (conn.err) return {nullptr, fail(url, conn.err)};
      rt = conn.value->roundTrip(req, extra, d);
    }
    if (rt.err) {
      conn.value->close();
      return {nullptr, fail(url, rt.err)};
    }
    std::shared_ptr<Response> res = rt.value;
    prepareReplyBody(*res, askGzip);

    std::string location = headerGet(res->header, "Location");
    if (!isRedirect(res->statusCode)) return {res, {}};
    if (location.empty()) {
      // 307 and 308 without a target are answers; 301, 302 and 303 are always
      // followed, and there is nowhere to go.
      if (res->statusCode == 307 || res->statusCode == 308) return {res, {}};
      res->body->close();
      return {
          nullptr,
          fail(url, Error(fmt::format("{} response missing Location header", res->statusCode)))};
    }

    auto target = redirectTarget(url, location);
    if (target.err) {
      // Only the redirect limit hands back the reply along with its error.
      res->body->close();
      return {nullptr, fail(url, target.err)};
    }
    if (requests >= kMaxRedirectRequests) {
      res->body->close();
      return {res, sendError(*req, target.value,
                             Error(fmt::format("stopped after {} redirects", kMaxRedirectRequests)),
                             true)};
    }
    drainAndClose(*res->body);
    if (conn.value->reusable()) {
      idle_ = conn.value;
      idleKey_ = connKey(url);
    }

    req = redirected(*req, target.value, res->statusCode);
  }
}

}  // namespace http
