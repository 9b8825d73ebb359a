/*
 * Builds requests from checked parts and holds the status rules, error texts and dump format for
 * replies. Server text quoted in an error goes through quoteServerText, which bounds and escapes
 * it.
 */
#include "http/message.h"

#include <fmt/format.h>

#include "platform/escape.h"
#include "platform/limits.h"

namespace http {
namespace {

bool isToken(std::string_view s) {
  // An empty method is no token. The character test also refuses blanks and line breaks, which
  // would otherwise split the request line.
  if (s.empty()) return false;
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
    if (!ok) return false;
  }
  return true;
}

template <typename T>
std::string reference(const T* p) {
  // Only the address is printed, so dumping a reply neither reads its body nor follows its
  // request.
  if (!p) return "<nil>";
  return fmt::format("{:#x}", reinterpret_cast<uintptr_t>(p));
}

std::string list(const std::vector<std::string>& items) {
  std::string r = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i) r += ' ';
    r += items[i];
  }
  return r + "]";
}

}  // namespace

platform::Result<std::shared_ptr<Request>> newRequest(std::string_view method, std::string_view url,
                                                      std::string body) {
  // The method is checked before the URL, so when both are bad the error names the method.
  if (!isToken(method))
    return {nullptr, platform::Error(fmt::format("invalid method \"{}\"", method))};
  auto parsed = parseUrl(url);
  if (parsed.err) return {nullptr, parsed.err};
  auto req = std::make_shared<Request>();
  req->method = std::string(method);
  req->url = std::move(parsed.value);
  req->body = std::move(body);
  return {req, {}};
}

bool bodilessStatus(int code) { return (code >= 100 && code < 200) || code == 204 || code == 304; }

bool validStatusCode(int code) { return code >= 100 && code <= 999; }

std::string quoteServerText(std::string_view text) {
  if (text.size() <= platform::kMaxQuotedFieldBytes) return platform::escapePeerText(text);
  // Cutting before escaping means an escape sequence is never split. The result can therefore be
  // longer than the limit, which counts raw bytes.
  return platform::escapePeerText(text.substr(0, platform::kMaxQuotedFieldBytes)) + "...";
}

platform::Error malformedStatusError(std::string_view status) {
  return platform::Error(fmt::format(
      "malformed HTTP reply from the server: the status code \"{}\" is not three digits from "
      "100 to 999",
      quoteServerText(status)));
}

platform::Error closedBodyError() { return platform::Error("read on a closed reply body"); }

std::string dumpResponse(const Response& r) {
  // Doubled braces print one brace, so the triple ones at either end are a literal brace next to a
  // placeholder. Arguments must keep the order of the fields.
  return fmt::format("&{{{} {} {} {} {} {} {} {} {} {} {} {} {} {}}}", r.status, r.statusCode,
                     r.proto, r.protoMajor, r.protoMinor, formatHeader(r.header),
                     reference(r.body.get()), r.contentLength, list(r.transferEncoding), r.close,
                     r.uncompressed, formatHeader(r.trailer), reference(r.request.get()),
                     reference(r.tls.get()));
}

}  // namespace http
