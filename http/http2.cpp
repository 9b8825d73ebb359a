// HTTP/2 over nghttp2: it does the framing, HPACK, flow control and the stream
// states; we drive it with blocking reads and writes on our stream, one request
// at a time, and keep each reply's data as it arrives.
#include "http/http2.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <array>
#include <cstring>
#include <map>
#include <string>

#include "platform/ascii.h"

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
  bool ended = false;  // END_STREAM or closed
  uint32_t resetCode = 0;
  std::string data;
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
  explicit Http2Conn(std::unique_ptr<Stream> s) : stream_(std::move(s)) {
    nghttp2_session_callbacks* cb = nullptr;
    nghttp2_session_callbacks_new(&cb);
    nghttp2_session_callbacks_set_send_callback(cb, &Http2Conn::onSend);
    nghttp2_session_callbacks_set_on_header_callback(cb, &Http2Conn::onHeader);
    nghttp2_session_callbacks_set_on_frame_recv_callback(cb, &Http2Conn::onFrame);
    nghttp2_session_callbacks_set_on_data_chunk_recv_callback(cb, &Http2Conn::onData);
    nghttp2_session_callbacks_set_on_stream_close_callback(cb, &Http2Conn::onClose);
    nghttp2_session_client_new(&session_, cb, this);
    nghttp2_session_callbacks_del(cb);
    // RFC 9113 3.4: the client preface ends with a SETTINGS frame.
    nghttp2_settings_entry settings[] = {{NGHTTP2_SETTINGS_ENABLE_PUSH, 0}};
    nghttp2_submit_settings(session_, NGHTTP2_FLAG_NONE, settings, 1);
  }
  ~Http2Conn() override { nghttp2_session_del(session_); }

  Result<std::shared_ptr<Response>> roundTrip(std::shared_ptr<const Request> req,
                                              const Header& extra,
                                              const Deadline& deadline) override {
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

    while (!streams_[id].headersDone) {
      if (streams_[id].ended) return {nullptr, streamEndError(id, false)};
      if (Error e = pump(deadline))
        return {nullptr, deadline.passed() ? headersTimeoutError(deadline) : e};
    }
    StreamState& st = streams_[id];
    res->status = fmt::format("{} {}", res->statusCode, reasonPhrase(res->statusCode));
    if (res->status.back() == ' ') res->status.pop_back();
    std::string len = headerGet(res->header, "Content-Length");
    if (st.ended && st.data.empty()) {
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
    return !failed_ && !goaway_ && nghttp2_session_want_read(session_) != 0;
  }
  void close() override { stream_->close(); }

  // Runs one round of the session: writes what nghttp2 has queued, then reads.
  Error pump(const Deadline& d) {
    if (failed_) return failed_;
    stream_->setDeadline(d.at);
    int rv = nghttp2_session_send(session_);
    if (sendErr_) return fail(sendErr_);
    if (rv != 0) return fail(Error(fmt::format("HTTP/2: {}", nghttp2_strerror(rv))));
    std::array<uint8_t, 16 * 1024> buf;
    auto r = stream_->read(buf);
    if (r.err) return fail(r.err);
    if (r.value == 0) return fail(Error("unexpected EOF: the server closed the HTTP/2 connection"));
    ssize_t used = nghttp2_session_mem_recv(session_, buf.data(), r.value);
    if (used < 0)
      return fail(Error(fmt::format("HTTP/2 protocol error from the server: {}",
                                    nghttp2_strerror(static_cast<int>(used)))));
    rv = nghttp2_session_send(session_);  // acknowledgements and window updates
    if (sendErr_) return fail(sendErr_);
    return {};
  }

  StreamState& state(int32_t id) { return streams_[id]; }

  Error streamEndError(int32_t id, bool inBody) {
    const StreamState& st = streams_[id];
    if (st.resetCode != 0)
      return Error(fmt::format("the server reset the HTTP/2 stream ({})",
                               nghttp2_http2_strerror(st.resetCode)));
    if (goaway_) return Error("the server ended the HTTP/2 connection (GOAWAY)");
    return Error(inBody ? "unexpected EOF: the HTTP/2 stream ended inside the body"
                        : "the HTTP/2 stream ended without reply headers");
  }

  void forget(int32_t id) { streams_.erase(id); }

 private:
  Error fail(Error e) {
    failed_ = e;
    return e;
  }

  static ssize_t onSend(nghttp2_session*, const uint8_t* data, size_t length, int, void* user) {
    auto* self = static_cast<Http2Conn*>(user);
    if (Error e = self->stream_->write(platform::ByteView(data, length))) {
      self->sendErr_ = e;
      return NGHTTP2_ERR_CALLBACK_FAILURE;
    }
    return static_cast<ssize_t>(length);
  }

  static int onHeader(nghttp2_session*, const nghttp2_frame* frame, const uint8_t* name,
                      size_t namelen, const uint8_t* value, size_t valuelen, uint8_t, void* user) {
    auto* self = static_cast<Http2Conn*>(user);
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end() || frame->hd.type != NGHTTP2_HEADERS) return 0;
    std::string_view n(reinterpret_cast<const char*>(name), namelen);
    std::string_view v(reinterpret_cast<const char*>(value), valuelen);
    auto res = it->second.res.lock();
    if (!res) return 0;
    if (n == ":status") {
      res->statusCode = 0;
      for (char c : v) res->statusCode = res->statusCode * 10 + (c - '0');
      res->header.clear();  // a new (final) header block after an interim reply
      return 0;
    }
    headerAdd(it->second.headersDone ? res->trailer : res->header, n, v);
    return 0;
  }

  static int onFrame(nghttp2_session*, const nghttp2_frame* frame, void* user) {
    auto* self = static_cast<Http2Conn*>(user);
    if (frame->hd.type == NGHTTP2_GOAWAY) self->goaway_ = true;
    auto it = self->streams_.find(frame->hd.stream_id);
    if (it == self->streams_.end()) return 0;
    StreamState& st = it->second;
    if (frame->hd.type == NGHTTP2_HEADERS && (frame->hd.flags & NGHTTP2_FLAG_END_HEADERS) &&
        !st.headersDone) {
      auto res = st.res.lock();
      int code = res ? res->statusCode : 200;
      // RFC 9113 8.1: interim replies precede the final one.
      if (code >= 200 || code < 100) st.headersDone = true;
    }
    if ((frame->hd.type == NGHTTP2_HEADERS || frame->hd.type == NGHTTP2_DATA) &&
        (frame->hd.flags & NGHTTP2_FLAG_END_STREAM))
      st.ended = true;
    return 0;
  }

  static int onData(nghttp2_session*, uint8_t, int32_t id, const uint8_t* data, size_t len,
                    void* user) {
    auto* self = static_cast<Http2Conn*>(user);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end())
      it->second.data.append(reinterpret_cast<const char*>(data), len);
    return 0;
  }

  static int onClose(nghttp2_session*, int32_t id, uint32_t code, void* user) {
    auto* self = static_cast<Http2Conn*>(user);
    auto it = self->streams_.find(id);
    if (it != self->streams_.end()) {
      it->second.ended = true;
      it->second.resetCode = code;
    }
    return 0;
  }

  std::unique_ptr<Stream> stream_;
  nghttp2_session* session_ = nullptr;
  std::map<int32_t, StreamState> streams_;
  Error sendErr_;
  Error failed_;
  bool goaway_ = false;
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
    if (st.ended) {
      if (st.resetCode != 0) return {0, conn_->streamEndError(id_, true)};
      return {0, {}};
    }
    if (Error e = conn_->pump(deadline_))
      return {0, deadline_.passed() ? bodyTimeoutError(deadline_) : e};
  }
}

void Http2Body::close() {
  if (closed_) return;
  closed_ = true;
  if (!conn_->state(id_).ended) conn_->close();
  conn_->forget(id_);
}

}  // namespace

std::shared_ptr<ClientConn> http2Conn(std::unique_ptr<Stream> stream) {
  return std::make_shared<Http2Conn>(std::move(stream));
}

}  // namespace http
