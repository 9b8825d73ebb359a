// HTTP/1.1 message framing over Boost.Beast's parser: it does the status line,
// the header-size limit, Content-Length and chunked decoding; we feed it bytes from
// our stream and keep the body as it arrives (never sized from a declared length).
// Beast bounds the header section and the sum of the chunk sizes; it looks for the
// end of a chunk-size line and of the trailer section without a limit, so the
// input it has not taken yet is bounded here.
#include "http/http1.h"

#include <fmt/format.h>

#include <array>
// Beast 1.74 asserts that a last-chunk line seen earlier comes back with at least
// five bytes (parse_chunk_header), which "0\r\n" and one more byte from a server
// break; the code after the assertion handles that input. Its assertions must not
// end the process on a server's bytes in a build without NDEBUG, so they are off
// in the one unit that holds Beast.
#define BOOST_DISABLE_ASSERTS
// GCC 12 reports boost::optional's storage as maybe-uninitialized inside Beast's
// parser when sanitizers change the inlining; it is initialised before each use.
// (Clang has no such warning, and would warn about the unknown name instead.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <boost/beast/http/basic_parser.hpp>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <cstring>
#include <limits>

#include "http/limited_body.h"
#include "platform/ascii.h"
#include "platform/limits.h"

namespace http {

namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using platform::Error;
using platform::Result;

namespace {

constexpr size_t kReadChunk = 32 * 1024;

std::string_view sv(beast::string_view s) { return {s.data(), s.size()}; }

// Collects what Beast parses into our reply record; body bytes go to `pending`.
class ReplyParser final : public bhttp::basic_parser<false> {
 public:
  Response* res = nullptr;
  std::string pending;
  bool headerDone = false;
  size_t fields = 0;
  Error ownError;  // set with the error code when one of our own checks stopped it

 private:
  void on_request_impl(bhttp::verb, beast::string_view, beast::string_view, int,
                       beast::error_code&) override {}
  void on_response_impl(int code, beast::string_view reason, int version,
                        beast::error_code& ec) override {
    // Beast takes three digits; "000" to "099" are no status codes either.
    if (!validStatusCode(code)) {
      ownError = malformedStatusError(fmt::format("{:03}", code));
      ec = bhttp::error::bad_status;
      return;
    }
    res->statusCode = code;
    res->status = reason.empty() ? std::to_string(code) : fmt::format("{} {}", code, sv(reason));
    res->protoMajor = version / 10;
    res->protoMinor = version % 10;
    res->proto = fmt::format("HTTP/{}.{}", res->protoMajor, res->protoMinor);
  }
  void on_field_impl(bhttp::field, beast::string_view name, beast::string_view value,
                     beast::error_code& ec) override {
    // Trailer fields are bounded by the trailer section's size before Beast parses them.
    if (!headerDone && ++fields > platform::kMaxHeaderFields) {
      ownError = Error(fmt::format("the reply has more than {} header fields, the client's limit",
                                   platform::kMaxHeaderFields));
      ec = bhttp::error::header_limit;
      return;
    }
    headerAdd(headerDone ? res->trailer : res->header, sv(name), sv(value));
  }
  void on_header_impl(beast::error_code&) override { headerDone = true; }
  void on_body_init_impl(const boost::optional<uint64_t>&, beast::error_code&) override {}
  size_t on_body_impl(beast::string_view body, beast::error_code&) override {
    pending.append(body.data(), body.size());
    return body.size();
  }
  void on_chunk_header_impl(uint64_t, beast::string_view, beast::error_code&) override {}
  size_t on_chunk_body_impl(uint64_t, beast::string_view body, beast::error_code&) override {
    pending.append(body.data(), body.size());
    return body.size();
  }
  void on_finish_impl(beast::error_code&) override {}
};

Error parseError(const ReplyParser& parser, const beast::error_code& ec) {
  if (parser.ownError) return parser.ownError;
  if (ec == bhttp::error::header_limit)
    return Error(
        fmt::format("the reply's header section is larger than the client's limit of {} "
                    "bytes",
                    platform::kMaxHeaderBytes));
  if (ec == bhttp::error::body_limit) return bodyLimitError(false);
  return Error(fmt::format("malformed HTTP reply from the server: {}", ec.message()));
}

// Beast refused the status code of the status line that `in` starts with: the
// text after the version, up to the next blank or the end of the line.
Error statusLineError(std::string_view in) {
  in = in.substr(0, in.find_first_of("\r\n"));
  size_t sp = in.find(' ');
  std::string_view code = sp == std::string_view::npos ? "" : in.substr(sp + 1);
  code = code.substr(0, code.find(' '));
  bool digits = code.size() == 3 && code.find_first_not_of("0123456789") == std::string_view::npos;
  // RFC 9112 4: a blank follows the status code, even before an empty reason phrase.
  if (digits && code[0] != '0' && sp + 1 + code.size() == in.size())
    return Error(fmt::format(
        "malformed HTTP reply from the server: no blank after the status code \"{}\"", code));
  return malformedStatusError(code);
}

// RFC 9112 6.1, 7: the transfer codings of a reply with a body, in the order the
// server applied them. This client reads chunked alone, and gzip then chunked
// (true: gzip-decode the dechunked body); it refuses any other list, naming the
// coding at fault, rather than take the coded bytes for the body.
Result<bool> transferCodings(const Header& header) {
  auto it = header.find("Transfer-Encoding");
  std::string all;
  for (const auto& v : it->second) all += (all.empty() ? "" : ", ") + v;
  std::vector<std::string> codings;
  for (size_t start = 0; start <= all.size();) {
    size_t end = std::min(all.find(',', start), all.size());
    std::string_view c = std::string_view(all).substr(start, end - start);
    while (!c.empty() && (c.front() == ' ' || c.front() == '\t')) c.remove_prefix(1);
    while (!c.empty() && (c.back() == ' ' || c.back() == '\t')) c.remove_suffix(1);
    if (!c.empty()) codings.emplace_back(c);  // RFC 9110 5.6.1: empty elements do not count
    start = end + 1;
  }
  auto refuse = [&](std::string_view coding, std::string_view why) {
    return Result<bool>{false,
                        Error(fmt::format("the reply's Transfer-Encoding \"{}\" is not one "
                                          "this client reads (the coding \"{}\" {}); it "
                                          "reads chunked, alone or after gzip",
                                          quoteServerText(all), quoteServerText(coding), why))};
  };
  if (codings.empty())
    return {false, Error(fmt::format("the reply's Transfer-Encoding \"{}\" names no coding",
                                     quoteServerText(all)))};
  // RFC 9112 7.2: x-gzip is gzip.
  auto isGzip = [](std::string_view c) {
    return platform::asciiEqualFold(c, "gzip") || platform::asciiEqualFold(c, "x-gzip");
  };
  auto isChunked = [](std::string_view c) { return platform::asciiEqualFold(c, "chunked"); };
  for (const auto& c : codings)
    if (!isGzip(c) && !isChunked(c)) return refuse(c, "is one it does not decode");
  if (!isChunked(codings.back())) return refuse(codings.back(), "comes last, where chunked must");
  if (codings.size() == 1) return {false, {}};
  if (codings.size() == 2 && isGzip(codings[0])) return {true, {}};
  // RFC 9112 7: chunked is applied once; gzip twice is no list this client reads.
  return refuse(isChunked(codings[codings.size() - 2]) ? codings.back() : codings[0],
                "is applied more than once");
}

// Beast took none of `in` in a chunked body: it waits for the end of a chunk-size
// line, or, after the last-chunk line, for the end of the trailer section.
Error checkUnparsedChunkFraming(std::string_view in) {
  using platform::kMaxChunkLineBytes;
  using platform::kMaxTrailerFieldBytes;
  using platform::kMaxTrailerSectionBytes;
  if (in.starts_with("\r\n")) in.remove_prefix(2);  // the end of the previous chunk's data
  size_t eol = in.find("\r\n");
  if ((eol == std::string_view::npos ? in.size() : eol) > kMaxChunkLineBytes)
    return Error(
        fmt::format("a chunk-size line of the reply body is longer than the client's "
                    "limit of {} bytes",
                    kMaxChunkLineBytes));
  if (eol == std::string_view::npos) return {};
  std::string_view trailers = in.substr(eol + 2);
  if (trailers.size() > kMaxTrailerSectionBytes)
    return Error(
        fmt::format("the reply's trailer section is larger than the client's limit of "
                    "{} bytes",
                    kMaxTrailerSectionBytes));
  for (size_t start = 0;;) {
    size_t end = trailers.find("\r\n", start);
    if ((end == std::string_view::npos ? trailers.size() : end) - start > kMaxTrailerFieldBytes)
      return Error(
          fmt::format("a trailer field of the reply is longer than the client's limit of "
                      "{} bytes",
                      kMaxTrailerFieldBytes));
    if (end == std::string_view::npos) return {};
    start = end + 2;
  }
}

}  // namespace

// The reply body: decoded bytes as Beast produces them from the connection.
class Http1Body final : public Body {
 public:
  Http1Body(std::shared_ptr<Http1Conn> conn, std::unique_ptr<ReplyParser> parser, Deadline deadline,
            bool keepAlive)
      : conn_(std::move(conn)),
        parser_(std::move(parser)),
        deadline_(deadline),
        keepAlive_(keepAlive) {}

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (closed_) return {0, closedBodyError()};
    if (failed_) return {0, failed_};
    while (parser_->pending.size() == offset_) {
      parser_->pending.clear();
      offset_ = 0;
      if (parser_->is_done()) {
        finish();
        return {0, {}};
      }
      if (Error e = step()) {
        failed_ = e;
        conn_->close();
        return {0, e};
      }
    }
    size_t n = std::min(buf.size(), parser_->pending.size() - offset_);
    std::memcpy(buf.data(), parser_->pending.data() + offset_, n);
    offset_ += n;
    return {n, {}};
  }

  void close() override {
    if (closed_) return;
    closed_ = true;
    // A connection whose reply was not read to its end cannot carry another one.
    if (!conn_->reusable_) conn_->close();
  }

 private:
  // Feeds Beast what is buffered, reading more from the connection when it asks.
  Error step() {
    std::string& in = conn_->buffered_;
    if (!in.empty()) {
      beast::error_code ec;
      size_t used = parser_->put(boost::asio::const_buffer(in.data(), in.size()), ec);
      in.erase(0, used);
      if (ec && ec != bhttp::error::need_more) return parseError(*parser_, ec);
      if (used > 0 || parser_->is_done()) return {};
      if (parser_->chunked())
        if (Error e = checkUnparsedChunkFraming(in)) return e;
    }
    auto r = conn_->fill(deadline_);
    if (r.err) return deadline_.passed() ? bodyTimeoutError(deadline_) : r.err;
    if (r.value == 0) {
      if (!parser_->need_eof())
        return Error("unexpected EOF: the server closed the connection before the end of the body");
      beast::error_code ec;
      parser_->put_eof(ec);
      if (ec) return parseError(*parser_, ec);
    }
    return {};
  }

  void finish() {
    if (!done_) {
      done_ = true;
      conn_->reusable_ = keepAlive_ && conn_->buffered_.empty();
    }
  }

  std::shared_ptr<Http1Conn> conn_;
  std::unique_ptr<ReplyParser> parser_;
  Deadline deadline_;
  bool keepAlive_;
  size_t offset_ = 0;
  bool closed_ = false;
  bool done_ = false;
  Error failed_;
};

Http1Conn::Http1Conn(std::unique_ptr<Stream> stream) : stream_(std::move(stream)) {}
Http1Conn::~Http1Conn() = default;

Result<size_t> Http1Conn::fill(const Deadline& deadline) {
  stream_->setDeadline(deadline.at);
  std::array<uint8_t, kReadChunk> chunk;
  auto r = stream_->read(chunk);
  if (r.err) return r;
  buffered_.append(reinterpret_cast<const char*>(chunk.data()), r.value);
  return r;
}

std::string serializeRequest(const Request& req, const Header& extra) {
  std::string out =
      fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\n", req.method, req.url.requestUri(), req.url.host);
  auto put = [&out](const Header& h) {
    for (const auto& [name, values] : h)
      for (const auto& v : values) out += fmt::format("{}: {}\r\n", name, v);
  };
  put(extra);
  put(req.header);
  // A zero-length body goes out as no body at all (RFC 9110 8.6).
  if (!req.body.empty()) out += fmt::format("Content-Length: {}\r\n", req.body.size());
  out += "\r\n";
  out += req.body;
  return out;
}

Result<std::shared_ptr<Response>> Http1Conn::roundTrip(std::shared_ptr<const Request> req,
                                                       const Header& extra,
                                                       const Deadline& deadline) {
  reusable_ = false;
  stream_->setDeadline(deadline.at);
  std::string wire = serializeRequest(*req, extra);
  if (Error e = stream_->write(platform::view(wire)))
    return {nullptr, deadline.passed() ? headersTimeoutError(deadline, kStageSend) : e};

  for (int interim = 0;; ++interim) {
    auto res = std::make_shared<Response>();
    auto parser = std::make_unique<ReplyParser>();
    parser->res = res.get();
    parser->header_limit(static_cast<uint32_t>(platform::kMaxHeaderBytes));
    // A declared length above the body limit is the body read's failure, not the
    // header's: no cap until the header is done. (Boost 1.74 compares a
    // Content-Length against an unset limit as exceeding it, so give the maximum.)
    parser->body_limit(std::numeric_limits<uint64_t>::max());
    parser->eager(false);
    if (req->method == "HEAD") parser->skip(true);  // RFC 9110 9.3.2: no body follows
    while (!parser->is_header_done()) {
      if (!buffered_.empty()) {
        beast::error_code ec;
        size_t used =
            parser->put(boost::asio::const_buffer(buffered_.data(), buffered_.size()), ec);
        if (ec == bhttp::error::bad_status && !parser->ownError)
          return {nullptr, statusLineError(buffered_)};
        buffered_.erase(0, used);
        if (ec && ec != bhttp::error::need_more) return {nullptr, parseError(*parser, ec)};
        if (parser->is_header_done()) break;
      }
      auto r = fill(deadline);
      if (r.err)
        return {nullptr, deadline.passed() ? headersTimeoutError(deadline, kStageReply) : r.err};
      if (r.value == 0)
        return {nullptr, Error(parser->got_some()
                                   ? "unexpected EOF: the server closed the connection inside "
                                     "the reply headers"
                                   : "the server closed the connection without sending a reply")};
    }
    // RFC 9110 15.2: interim replies precede the final one.
    if (res->statusCode >= 100 && res->statusCode < 200 && res->statusCode != 101) {
      if (interim >= platform::kMaxInterimReplies)
        return {nullptr, Error(fmt::format("the server sent more than {} interim (1xx) replies "
                                           "before the final one",
                                           platform::kMaxInterimReplies))};
      continue;
    }
    // Chunk sizes count against the body limit as Beast reads them, so a chunk
    // that declares too much fails before its data is awaited.
    parser->body_limit(platform::kMaxBodyBytes);

    res->request = req;
    res->tls = stream_->tlsState();
    res->close = !parser->keep_alive();
    bool gzipCoded = false;
    if (!bodilessStatus(res->statusCode) && req->method != "HEAD" &&
        res->header.contains("Transfer-Encoding")) {
      auto codings = transferCodings(res->header);
      if (codings.err) return {nullptr, codings.err};
      // Beast frames by the same field: a list read as ending in chunked is chunked.
      if (!parser->chunked())
        return {nullptr, Error("malformed HTTP reply from the server: the Transfer-Encoding "
                               "ends in chunked, but the body is not framed as chunked")};
      gzipCoded = codings.value;
    }
    if (bodilessStatus(res->statusCode)) {
      res->contentLength = 0;  // Beast reads no body for these either
    } else if (parser->chunked()) {
      // The client gzip-decodes a gzip transfer coding as it does a gzip content coding.
      res->transferEncoding = gzipCoded ? std::vector<std::string>{"gzip", "chunked"}
                                        : std::vector<std::string>{"chunked"};
      headerDel(res->header, "Transfer-Encoding");
      headerDel(res->header, "Content-Length");
      res->contentLength = -1;
    } else if (auto len = parser->content_length()) {
      if (*len > static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))
        return {nullptr, Error(fmt::format("malformed HTTP reply from the server: Content-Length "
                                           "{} is beyond any body's size",
                                           *len))};
      res->contentLength = static_cast<int64_t>(*len);
    } else if (parser->is_done()) {
      res->contentLength = 0;  // a reply that carries no body by its status
    } else {
      res->contentLength = -1;
      res->close = true;  // delimited by the connection's end
    }
    bool keepAlive = parser->keep_alive();
    res->body =
        std::make_shared<Http1Body>(shared_from_this(), std::move(parser), deadline, keepAlive);
    return {res, {}};
  }
}

}  // namespace http
