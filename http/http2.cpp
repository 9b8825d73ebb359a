// HTTP/2 over nghttp2: it does the framing, HPACK, flow control and the stream
// states; we drive it with blocking reads and writes on our stream, one request
// at a time, and keep each reply's data as it arrives. What the server sends is
// bounded here (the header list, interim replies, what is held of the body; the
// body's length by the client's limit around every body), and every error that
// ends the session ends each open request at once with its cause.
#include "http/http2.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <exception>
#include <iterator>
#include <map>
#include <string>

#include "http/http2_errors.h"
#include "platform/ascii.h"
#include "platform/escape.h"
#include "platform/limits.h"
#include "tls/tls.h"

namespace http {
namespace {

using platform::Error;
using platform::Result;

// RFC 9110 15: the reason phrase an HTTP/2 status line would have had.
std::string reasonPhrase(int code) {
  static const std::map<int, const char*> phrases = {
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {204, "No Content"},
      {206, "Partial Content"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {408, "Request Timeout"},
      {421, "Misdirected Request"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
  };
  auto it = phrases.find(code);
  return it == phrases.end() ? "" : it->second;
}

struct StreamState {
  // Weak: the reply owns its body, which owns the connection, which owns this.
  std::weak_ptr<Response> res;
  bool headersDone = false;
  bool remoteEnded = false;  // END_STREAM received
  bool closed = false;       // nghttp2 closed the stream, or the session ended
  Error err;                 // why the stream ended early; the first cause holds
  size_t headerBytes = 0;    // the whole header list so far (RFC 9113 6.5.2 sizes)
  size_t headerFields = 0;
  int interimReplies = 0;
  std::string data;  // received, not yet read
};

class Http2Conn;

class Http2Body final : public Body {
 public:
  Http2Body(std::shared_ptr<Http2Conn> conn, int32_t id, Deadline d)
      : conn_(std::move(conn)), id_(id), deadline_(d) {}
  Result<size_t> read(std::span<uint8_t> buf) override;
  void close() override;

 private:
  std::shared_ptr<Http2Conn> conn_;
  int32_t id_;
  Deadline deadline_;
  size_t offset_ = 0;
  bool closed_ = false;
};

class Http2Conn final : public ClientConn, public std::enable_shared_from_this<Http2Conn> {
 public:
  // A set-up that nghttp2 refuses (it ran out of memory) leaves the connection
  // failed with nghttp2's own error text, which every request then returns.
  explicit Http2Conn(std::unique_ptr<Stream> s) : stream_(std::move(s)) {
    failed_ = startSession();
  }
  ~Http2Conn() override { nghttp2_session_del(session_); }

  Result<std::shared_ptr<Response>> roundTrip(std::shared_ptr<const Request> req,
                                              const Header& extra,
                                              const Deadline& deadline) override {
    if (failed_) return {nullptr, failed_};
    std::vector<std::pair<std::string, std::string>> fields = {
        {":method", req->method},
        {":scheme", req->url.scheme},
        {":authority", req->url.host},
        {":path", req->url.requestUri()},
    };
    // RFC 9113 8.2.2: field names in lower case, no connection-specific fields.
    auto add = [&fields](const Header& h) {
      for (const auto& [name, values] : h) {
        std::string lower = platform::asciiLower(name);
        if (lower == "connection" || lower == "host" || lower == "keep-alive" ||
            lower == "transfer-encoding" || lower == "upgrade")
          continue;
        for (const auto& v : values) fields.emplace_back(lower, v);
      }
    };
    add(extra);
    add(req->header);
    std::vector<nghttp2_nv> nva;
    for (auto& [n, v] : fields)
      nva.push_back({reinterpret_cast<uint8_t*>(n.data()), reinterpret_cast<uint8_t*>(v.data()),
                     n.size(), v.size(), NGHTTP2_NV_FLAG_NONE});
    if (!req->body.empty())
      return {nullptr, Error("a request body over HTTP/2 is not supported by this client")};
    int32_t id = nghttp2_submit_request(session_, nullptr, nva.data(), nva.size(), nullptr, this);
    if (id < 0)
      return {nullptr, Error(fmt::format("HTTP/2: the request could not be submitted: {}",
                                         nghttp2_strerror(id)))};
    auto res = std::make_shared<Response>();
    res->request = req;
    res->tls = stream_->tlsState();
    res->proto = "HTTP/2.0";
    res->protoMajor = 2;
    streams_[id].res = res;

    for (;;) {
      StreamState& st = streams_[id];
      if (st.err) return {nullptr, abandon(id, st.err)};
      if (st.headersDone) break;
      if (st.closed || st.remoteEnded)
        return {nullptr, abandon(id, Error("the HTTP/2 stream ended without reply headers"))};
      if (Error e = pump(deadline)) {
        Error cause = streams_[id].err ? streams_[id].err : e;
        return {nullptr, abandon(id, deadline.passed() ? headersTimeoutError(deadline, kStageReply)
                                                       : cause)};
      }
    }
    StreamState& st = streams_[id];
    res->status = fmt::format("{} {}", res->statusCode, reasonPhrase(res->statusCode));
    if (res->status.back() == ' ') res->status.pop_back();
    std::string len = headerGet(res->header, "Content-Length");
    if (st.remoteEnded && st.data.empty()) {
      res->contentLength = 0;
    } else if (!len.empty() && len.find_first_not_of("0123456789") == std::string::npos &&
               len.size() < 19) {
      res->contentLength = std::stoll(len);
    } else {
      res->contentLength = -1;
    }
    res->body = std::make_shared<Http2Body>(shared_from_this(), id, deadline);
    return {res, {}};
  }

  bool reusable() const override {
    return !failed_ && !goawayReceived_ && nghttp2_session_want_read(session_) != 0;
  }
  void close() override { stream_->close(); }

  // Runs one round of the session: writes what nghttp2 has queued, reads once and
  // writes the answers (acknowledgements, window updates). Fails, and ends every
  // open request, as soon as the session is over or the connection broke.
  Error pump(const Deadline& d) {
    if (failed_) return failed_;
    stream_->setDeadline(d.at);
    if (Error e = flush()) return e;
    std::array<uint8_t, 16 * 1024> buf;
    auto r = stream_->read(buf);
    if (r.err) return finish(r.err);
    if (r.value == 0)
      return finish(goawayReceived_
                        ? closedAfterGoawayError(goaway_)
                        : Error("unexpected EOF: the server closed the HTTP/2 connection"));
    ssize_t used = nghttp2_session_mem_recv(session_, buf.data(), r.value);
    if (used < 0) {
      if (callbackErr_) return finish(callbackErr_);
      if (used == NGHTTP2_ERR_FLOODED)
        return finish(
            Error("HTTP/2 connection error: the server sent more frames that need an answer (PING, "
                  "SETTINGS) than it reads answers to; the client ended the connection"));
      return finish(Error(fmt::format("HTTP/2 protocol error from the server: {}",
                                      nghttp2_strerror(static_cast<int>(used)))));
    }
    return flush();
  }

  StreamState& state(int32_t id) { return streams_[id]; }

  // The body ended early: the stream's own cause, else the connection's.
  Error bodyEndError(int32_t id) {
    const StreamState& st = streams_[id];
    if (st.err) return st.err;
    if (failed_) return failed_;
    return Error("unexpected EOF: the HTTP/2 stream ended inside the body");
  }

  void forget(int32_t id) { streams_.erase(id); }

  // RFC 9113 9.2: sends the preface and GOAWAY(INADEQUATE_SECURITY), then closes.
  // A session that could not be set up keeps its own error and sends nothing.
  void refuse(const Error& why) {
    if (failed_) {
      stream_->close();
      return;
    }
    // Without the GOAWAY (nghttp2 ran out of memory for it) the server sees only
    // the close; every request fails with `why` either way.
    (void)nghttp2_session_terminate_session(session_, NGHTTP2_INADEQUATE_SECURITY);
    // A failed send ends the session, which the close below does anyway.
    (void)flush();
    failed_ = why;
    stream_->close();
  }

 private:
  // The session with our callbacks and limits, and the client preface's SETTINGS
  // (queued; the first flush sends them). Stops at the first call nghttp2 fails.
  Error startSession() {
    auto failed = [](const char* what, int rv) {
      return Error(
          fmt::format("HTTP/2: the client could not set up {}: {}", what, nghttp2_strerror(rv)));
    };
    nghttp2_session_callbacks* rawCb = nullptr;
    if (int rv = nghttp2_session_callbacks_new(&rawCb)) return failed("its callbacks", rv);
    std::unique_ptr<nghttp2_session_callbacks, void (*)(nghttp2_session_callbacks*)> cb(
        rawCb, nghttp2_session_callbacks_del);
    nghttp2_session_callbacks_set_send_callback(rawCb, &Http2Conn::onSend);
    nghttp2_session_callbacks_set_on_header_callback(rawCb, &Http2Conn::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(rawCb, &Http2Conn::onFrameRecv);
    nghttp2_session_callbacks_set_on_frame_send_callback(rawCb, &Http2Conn::onFrameSend);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(rawCb, &Http2Conn::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(rawCb, &Http2Conn::onClose);
    nghttp2_session_callbacks_set_error_callback2(rawCb, &Http2Conn::onLibError);
    nghttp2_session_callbacks_set_on_invalid_frame_recv_callback(rawCb, &Http2Conn::onInvalidFrame);
    nghttp2_option* rawOpt = nullptr;
    if (int rv = nghttp2_option_new(&rawOpt)) return failed("its session options", rv);
    std::unique_ptr<nghttp2_option, void (*)(nghttp2_option*)> opt(rawOpt, nghttp2_option_del);
    nghttp2_option_set_max_settings(rawOpt, platform::kHttp2MaxSettingsEntries);
    nghttp2_option_set_max_continuations(rawOpt, platform::kHttp2MaxContinuations);
    nghttp2_session* session = nullptr;
    if (int rv = nghttp2_session_client_new2(&session, rawCb, this, rawOpt))
      return failed("its session", rv);
    session_ = session;
    // RFC 9113 3.4: the client preface ends with a SETTINGS frame.
    nghttp2_settings_entry settings[] = {
        {NGHTTP2_SETTINGS_ENABLE_PUSH, 0},
        {NGHTTP2_SETTINGS_MAX_HEADER_LIST_SIZE,
         static_cast<uint32_t>(platform::kHttp2MaxHeaderListBytes)},
        {NGHTTP2_SETTINGS_INITIAL_WINDOW_SIZE,
         static_cast<uint32_t>(platform::kHttp2ReceiveWindowBytes)},
    };
    if (int rv =
            nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, std::size(settings)))
      return failed("its SETTINGS frame", rv);
    if (int rv = nghttp2_session_set_local_window_size(session_, NGHTTP2_FLAG_NONE, 0,
                                                       platform::kHttp2ReceiveWindowBytes))
      return failed("its receive window", rv);
    return {};
  }

  // Sends what nghttp2 has queued, then checks whether the session goes on.
  Error flush() {
    int rv = nghttp2_session_send(session_);
    if (callbackErr_) return finish(callbackErr_);
    if (rv != 0) return finish(Error(fmt::format("HTTP/2: {}", nghttp2_strerror(rv))));
    // RFC 9113 5.4.1: after a GOAWAY for an error the sender closes the connection.
    if (goawayReceived_ && goaway_.code != NGHTTP2_NO_ERROR)
      return finish(goawayReceivedError(goaway_));
    if (nghttp2_session_want_read(session_) == 0 && nghttp2_session_want_write(session_) == 0)
      return finish(sessionEndError());
    return {};
  }

  // Why nghttp2 wants neither to read nor to write any more.
  Error sessionEndError() const {
    if (goawaySent_ && goawaySentFrame_.code != NGHTTP2_NO_ERROR) {
      Goaway g = goawaySentFrame_;
      if (g.debug.empty()) g.debug = lastLibError_;
      return connectionError(g);
    }
    if (goawayReceived_) return goawayReceivedError(goaway_);
    return Error("the HTTP/2 session ended");
  }

  // The session is over: every open request ends now, with `cause` unless its
  // stream already has a cause of its own.
  Error finish(Error cause) {
    if (!failed_) failed_ = cause;
    for (auto& [id, st] : streams_) {
      if (st.closed) continue;
      st.closed = true;
      if (!st.err && !st.remoteEnded) st.err = failed_;
    }
    return failed_;
  }

  Error abandon(int32_t id, Error e) {
    forget(id);
    return e;
  }

  // No exception may unwind through nghttp2's C frames: a callback's body runs
  // here, and an exception (memory ran out) becomes nghttp2's callback failure,
  // which ends the session with a preallocated error.
  template <typename F>
  static int guarded(void* user, F&& body) noexcept {
    auto* self = static_cast<Http2Conn*>(user);
    try {
      return body(*self);
    } catch (...) {
      if (!self->callbackErr_) self->callbackErr_ = self->outOfMemory_;
    }
    return NGHTTP2_ERR_CALLBACK_FAILURE;
  }

  StreamState* find(int32_t id) {
    auto it = streams_.find(id);
    return it == streams_.end() ? nullptr : &it->second;
  }

  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    return guarded(user, [&](Http2Conn& self) -> int {
      if (Error e = self.stream_->write(platform::ByteView(data, length))) {
        self.callbackErr_ = e;
        return NGHTTP2_ERR_CALLBACK_FAILURE;
      }
      return static_cast<int>(length);
    });
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    return guarded(user, [&](Http2Conn& self) -> int {
      StreamState* st = self.find(frame->hd.stream_id);
      if (st == nullptr || frame->hd.type != NGHTTP2_HEADERS || st->err) return 0;
      // Counted before anything is kept, so HPACK's references to one large table
      // entry cannot grow memory past the limit.
      st->headerBytes += namelen + valuelen + 32;
      st->headerFields += 1;
      if (st->headerBytes > platform::kHttp2MaxHeaderListBytes ||
          st->headerFields > platform::kHttp2MaxHeaderFields) {
        st->err = st->headerFields > platform::kHttp2MaxHeaderFields ? headerFieldsError()
                                                                     : headerListBytesError();
        st->data.clear();
        return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // nghttp2 resets the stream
      }
      auto res = st->res.lock();
      if (!res) return 0;
      std::string_view n(reinterpret_cast<const char*>(name), namelen);
      std::string_view v(reinterpret_cast<const char*>(value), valuelen);
      if (n == ":status") {  // nghttp2 checked it is three digits
        int code = 0;
        for (char c : v) code = code * 10 + (c - '0');
        if (!validStatusCode(code)) {
          st->err = malformedStatusError(v);
          st->data.clear();
          return NGHTTP2_ERR_TEMPORAL_CALLBACK_FAILURE;  // nghttp2 resets the stream
        }
        res->statusCode = code;
        res->header.clear();  // a new (final) header block after an interim reply
        return 0;
      }
      headerAdd(st->headersDone ? res->trailer : res->header, n, v);
      return 0;
    });
  }

  static int onFrameRecv(nghttp2_session* session, const nghttp2_frame* frame, void* user) {
    return guarded(user, [&](Http2Conn& self) -> int {
      if (frame->hd.type == NGHTTP2_GOAWAY) {
        self.goawayReceived_ = true;
        self.goaway_.code = frame->goaway.error_code;
        self.goaway_.lastStreamId = frame->goaway.last_stream_id;
        self.goaway_.debug = frame->goaway.opaque_data_len == 0
                                 ? ""
                                 : quoteDebugData(std::string_view(
                                       reinterpret_cast<const char*>(frame->goaway.opaque_data),
                                       frame->goaway.opaque_data_len));
        return 0;
      }
      StreamState* st = self.find(frame->hd.stream_id);
      if (st == nullptr) return 0;
      if (frame->hd.type == NGHTTP2_RST_STREAM) {
        // RST_STREAM(NO_ERROR) after a complete reply only stops a request body.
        if (!st->err && !st->remoteEnded) st->err = serverResetError(frame->rst_stream.error_code);
        return 0;
      }
      if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) &&
          !st->headersDone) {
        auto res = st->res.lock();
        int code = res ? res->statusCode : 200;
        // RFC 9113 8.1: interim replies precede the final one.
        if (code >= 200 || code < 100) {
          st->headersDone = true;
        } else if (++st->interimReplies > platform::kMaxInterimReplies) {
          st->err = interimRepliesError();
          // The stream keeps its own cause; a stream that could not be reset
          // would go on, so the session ends instead.
          if (int rv = nghttp2_submit_rst_stream(session, NGHTTP2_FLAG_NONE, frame->hd.stream_id,
                                                 NGHTTP2_CANCEL)) {
            self.callbackErr_ =
                Error(fmt::format("HTTP/2: the client could not reset stream {}: {}",
                                  frame->hd.stream_id, nghttp2_strerror(rv)));
            return NGHTTP2_ERR_CALLBACK_FAILURE;
          }
        }
      }
      if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
          (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
        st->remoteEnded = true;
      return 0;
    });
  }

  static int onFrameSend(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    return guarded(user, [&](Http2Conn& self) -> int {
      if (frame->hd.type == NGHTTP2_GOAWAY) {
        self.goawaySent_ = true;
        self.goawaySentFrame_.code = frame->goaway.error_code;
        self.goawaySentFrame_.lastStreamId = frame->goaway.last_stream_id;
        // nghttp2 puts its reason for a connection error in the debug data.
        self.goawaySentFrame_.debug = platform::escapePeerText(
            std::string_view(reinterpret_cast<const char*>(frame->goaway.opaque_data),
                             frame->goaway.opaque_data_len));
        return 0;
      }
      StreamState* st = self.find(frame->hd.stream_id);
      if (st != nullptr && frame->hd.type == NGHTTP2_RST_STREAM && !st->err) {
        st->err = clientResetError(frame->rst_stream.error_code, self.lastLibError_);
        self.lastLibError_.clear();  // told; a later error has its own account
      }
      return 0;
    });
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    return guarded(user, [&](Http2Conn& self) -> int {
      StreamState* st = self.find(id);
      if (st == nullptr || st->err) return 0;
      // Only what one read of the connection brought is held here: the body runs
      // the session again once this is read. The body limit is the client's,
      // around every reply body whatever its protocol.
      st->data.append(reinterpret_cast<const char*>(data), len);
      return 0;
    });
  }

  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    return guarded(user, [&](Http2Conn& self) -> int {
      StreamState* st = self.find(id);
      if (st == nullptr) return 0;
      st->closed = true;
      if (st->err || code == NGHTTP2_NO_ERROR) return 0;
      // nghttp2 closes the streams that the server's GOAWAY leaves unprocessed
      // (with REFUSED_STREAM, though no RST_STREAM came).
      if (self.goawayReceived_ && id > self.goaway_.lastStreamId)
        st->err = goawayUnprocessedError(self.goaway_, id);
      else
        st->err = Error(fmt::format("the HTTP/2 stream was closed ({})", http2CodeName(code)));
      return 0;
    });
  }

  // nghttp2's account of what the server did wrong, for the errors that follow.
  static int onLibError(nghttp2_session*, int code, const char* msg, size_t len, void* user) {
    return guarded(user, [&](Http2Conn& self) -> int {
      std::string_view text(msg, len);
      self.lastLibError_ = platform::escapePeerText(text.substr(0, 512));
      if (code == NGHTTP2_ERR_HTTP_HEADER) self.noteMalformedStatus(text);
      return 0;
    });
  }

  // nghttp2 refuses a :status that is not three digits before any header callback,
  // and tells only its error callback ("... stream: N, name: [:status], value:
  // [V]"): the stream's cause is then the malformed status, quoted.
  void noteMalformedStatus(std::string_view text) {
    constexpr std::string_view streamTag = "stream: ", statusTag = "name: [:status], value: [";
    size_t s = text.find(streamTag), v = text.find(statusTag);
    if (s == std::string_view::npos || v == std::string_view::npos || !text.ends_with(']')) return;
    int64_t id = 0;
    for (size_t i = s + streamTag.size();
         i < text.size() && text[i] >= '0' && text[i] <= '9' && id <= INT32_MAX; ++i)
      id = id * 10 + (text[i] - '0');
    StreamState* st = id <= INT32_MAX ? find(static_cast<int32_t>(id)) : nullptr;
    if (st == nullptr || st->err) return;
    size_t from = v + statusTag.size();
    std::string_view status = text.substr(from, text.size() - 1 - from);
    // Three digits in range that nghttp2 refuses (101, RFC 9113 8.6) keep its account.
    if (status.size() == 3 && status.find_first_not_of("0123456789") == std::string_view::npos &&
        validStatusCode(std::stoi(std::string(status))))
      return;
    st->err = malformedStatusError(status);
  }

  // A frame nghttp2 refused; some of its connection errors carry no other text.
  static int onInvalidFrame(nghttp2_session*, const nghttp2_frame* frame, int code, void* user) {
    return guarded(user, [&](Http2Conn& self) -> int {
      self.lastLibError_ = fmt::format("{} frame on stream {}: {}", http2FrameName(frame->hd.type),
                                       frame->hd.stream_id, nghttp2_strerror(code));
      return 0;
    });
  }

  std::unique_ptr<Stream> stream_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, StreamState> streams_;
  Error outOfMemory_{"HTTP/2: the client ran out of memory while handling the server's frames"};
  Error callbackErr_;  // a callback's failure, which ends the session
  Error failed_;       // the session is over, for this reason
  bool goawayReceived_ = false;
  Goaway goaway_;
  bool goawaySent_ = false;
  Goaway goawaySentFrame_;
  std::string lastLibError_;
};

Result<size_t> Http2Body::read(std::span<uint8_t> buf) {
  if (closed_) return {0, closedBodyError()};
  for (;;) {
    StreamState& st = conn_->state(id_);
    if (offset_ < st.data.size()) {
      size_t n = std::min(buf.size(), st.data.size() - offset_);
      std::memcpy(buf.data(), st.data.data() + offset_, n);
      offset_ += n;
      if (offset_ == st.data.size()) {
        st.data.clear();
        offset_ = 0;
      }
      return {n, {}};
    }
    if (st.err) return {0, st.err};
    if (st.remoteEnded) return {0, {}};
    if (st.closed) return {0, conn_->bodyEndError(id_)};
    if (Error e = conn_->pump(deadline_)) {
      if (deadline_.passed()) return {0, bodyTimeoutError(deadline_)};
      // Data that arrived with the end is still read first.
      if (!conn_->state(id_).data.empty()) continue;
      return {0, conn_->bodyEndError(id_)};
    }
  }
}

void Http2Body::close() {
  if (closed_) return;
  closed_ = true;
  const StreamState& st = conn_->state(id_);
  if (!st.remoteEnded || st.err) conn_->close();
  conn_->forget(id_);
}

}  // namespace

std::shared_ptr<ClientConn> http2Conn(std::unique_ptr<Stream> stream) {
  auto tlsState = stream->tlsState();
  auto conn = std::make_shared<Http2Conn>(std::move(stream));
  // RFC 9113 9.2: HTTP/2 over TLS needs TLS 1.2 or later.
  if (tlsState && tlsState->version < tls::kVersionTls12)
    conn->refuse(tlsVersionTooOldError(tlsState->version));
  return conn;
}

}  // namespace http
