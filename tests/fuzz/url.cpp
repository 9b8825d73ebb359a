// libFuzzer target: URL parsing and formatting. What parses formats to a text that
// parses back to the same URL (and formats to the same text again); a redirect
// target resolved against a base formats to a text that parses.
//
// Input: a URL; after the first newline, a reference to resolve against it.
#include "http/url.h"

#include <cstdint>
#include <cstdlib>
#include <string_view>

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

bool same(const http::Url& a, const http::Url& b) {
  return a.scheme == b.scheme && a.userInfo == b.userInfo && a.host == b.host &&
         a.hasAuthority == b.hasAuthority && a.path == b.path && a.query == b.query &&
         a.fragment == b.fragment;
}

// Parses, checks the round trip and exercises the accessors.
bool roundTrip(std::string_view text, http::Url& url) {
  auto parsed = http::parseUrl(text);
  if (parsed.err) return false;
  url = parsed.value;
  std::string formatted = url.text();
  auto again = http::parseUrl(formatted);
  require(!again.err && same(url, again.value) && again.value.text() == formatted);
  (void)url.text(false);
  (void)url.hostname();
  (void)url.port();
  (void)url.dialAddress();
  (void)url.requestUri();
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  http::Url base, ref;
  if (!roundTrip(in.substr(0, nl), base) || nl == std::string_view::npos) return 0;
  if (!roundTrip(in.substr(nl + 1), ref) || base.scheme.empty()) return 0;
  http::Url target = http::resolveReference(base, ref);
  require(!http::parseUrl(target.text()).err);
  return 0;
}
