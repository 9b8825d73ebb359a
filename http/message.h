#pragma once
// The request and reply records of the HTTP client.
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "http/header.h"
#include "http/url.h"
#include "platform/error.h"
#include "tls/tls.h"

namespace http {

struct Request {
  std::string method;
  Url url;
  Header header;
  std::string body;
};

// Makes a request; the URL text is parsed here, the method must be a token.
platform::Result<std::shared_ptr<Request>> newRequest(std::string_view method, std::string_view url,
                                                      std::string body);

// A reply body: read until 0 (the end) or an error; close() may come at any time.
class Body {
 public:
  virtual ~Body() = default;
  virtual platform::Result<size_t> read(std::span<uint8_t> buf) = 0;
  virtual void close() = 0;
};

// RFC 9110 6.4.1: a 1xx, 204 or 304 reply has no content, whatever its header
// fields say (a 304's Content-Length is that of the selected representation, 8.6).
bool bodilessStatus(int code);

// A reply's status code must be three digits, 100 to 999 (RFC 9110 15). The
// error for one that is not: `status` is the server's text, quoted escaped.
bool validStatusCode(int code);
platform::Error malformedStatusError(std::string_view status);

// The server's text, escaped and cut to platform::kMaxQuotedFieldBytes, to quote
// inside an error text.
std::string quoteServerText(std::string_view text);

// The error a body gives once it was closed.
platform::Error closedBodyError();

struct Response {
  std::string status;  // "200 OK"
  int statusCode = 0;
  std::string proto;  // "HTTP/1.1"
  int protoMajor = 0;
  int protoMinor = 0;
  Header header;
  std::shared_ptr<Body> body;
  int64_t contentLength = -1;  // -1: not declared
  std::vector<std::string> transferEncoding;
  bool close = false;
  bool uncompressed = false;
  Header trailer;
  std::shared_ptr<const Request> request;
  std::shared_ptr<const tls::ConnectionState> tls;
};

// The response dump: "&{" the fourteen fields in order, blank-separated, "}".
std::string dumpResponse(const Response& r);

}  // namespace http
