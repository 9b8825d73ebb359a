#pragma once
// Absolute and relative URLs (RFC 3986): parse, format, resolve a redirect target.
// The components are kept in the form they were written (no decoding), so a URL
// formats back to the text it came from.
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace http {

struct Url {
  std::string scheme;                   // lower case; empty for a relative reference
  std::optional<std::string> userInfo;  // the text before "@", when there was one
  std::string host;                     // host[:port] as written; IPv6 literals keep brackets
  bool hasAuthority = false;            // "//" was present
  std::string path;
  std::optional<std::string> query;     // without the "?"
  std::optional<std::string> fragment;  // without the "#"

  // The host without port and brackets.
  std::string hostname() const;
  // The port text after the host; empty when none is written.
  std::string port() const;
  // "host:port" for dialing, with the scheme's port when none is written.
  std::string dialAddress() const;
  // The request-target of an HTTP/1.1 request line: path (or "/") and query.
  std::string requestUri() const;
  // The text form. withPassword false shows a password as "xxxxx" (for error texts).
  std::string text(bool withPassword = true) const;
};

// Parses a URL or relative reference. A port that is not a number, a bad host
// or a control character is an error naming the text.
platform::Result<Url> parseUrl(std::string_view text);

// RFC 3986 5.2: `ref` resolved against `base`.
Url resolveReference(const Url& base, const Url& ref);

}  // namespace http
