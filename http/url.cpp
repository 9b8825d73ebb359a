#include "http/url.h"

#include <fmt/format.h>

#include <vector>

#include "platform/ascii.h"
#include "platform/host_port.h"

namespace http {
namespace {

using platform::Error;

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

using platform::asciiLower;

// RFC 3986 3.2.2: reg-name and IPv4 characters (percent escapes allowed).
bool isHostChar(char c) {
  if (isAlpha(c) || isDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

Error badUrl(std::string_view text, std::string_view why) {
  return Error(fmt::format("invalid URL \"{}\": {}", text, why));
}

// True for empty text too, so a host with no port, or with a bare colon as in "host:", passes.
bool allDigits(std::string_view s) {
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

// Checks host[:port] as written in the authority.
Error checkHost(std::string_view text, std::string_view host) {
  platform::AddressParts parts = platform::splitAddress(host);
  using Problem = platform::AddressParts::Problem;
  if (parts.problem == Problem::missingCloseBracket)
    return badUrl(text, "missing \"]\" in the host");
  if (parts.bracketed) {
    for (char c : parts.host)
      if (!(isHostChar(c) || c == ':')) return badUrl(text, "bad character in the IPv6 literal");
    if (parts.problem == Problem::textAfterBracket)
      return badUrl(text, "text after \"]\" that is not a port");
  } else {
    for (char c : parts.host)
      if (!isHostChar(c))
        return badUrl(text, fmt::format("the character '{}' is not allowed in a host name", c));
  }
  std::string_view port = parts.port.value_or(std::string_view());
  if (!allDigits(port)) return badUrl(text, fmt::format("the port \"{}\" is not a number", port));
  return {};
}

// RFC 3986 5.2.4.
std::string removeDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  bool absolute = !path.empty() && path.front() == '/';
  bool trailingSlash = false;
  size_t i = absolute ? 1 : 0;
  // The bound includes the end so that a path ending in a slash yields one last empty segment:
  // "/a/" gives "a" and "", which join to "/a/" again.
  while (i <= path.size()) {
    size_t slash = path.find('/', i);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view seg = path.substr(i, slash - i);
    bool last = slash == path.size();
    // Reset for each segment, so only a final "." or ".." leaves a slash behind: "/a/b/../c/."
    // becomes "/a/c/".
    trailingSlash = false;
    if (seg == ".") {
      trailingSlash = last;
    } else if (seg == "..") {
      // A ".." with nothing left to remove is dropped, so "/../a" becomes "/a".
      if (!out.empty()) out.pop_back();
      trailingSlash = last;
    } else {
      out.push_back(seg);
    }
    i = slash + 1;
  }
  std::string r = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) r += '/';
    r += out[k];
  }
  if (trailingSlash && !r.empty() && r.back() != '/') r += '/';
  return r;
}

// Escapes what may not appear raw in a request line.
std::string escapeForRequestLine(std::string_view s) {
  std::string r;
  // Unsigned, so that bytes from 0x80 up compare as large values and are escaped. The percent sign
  // is left alone to keep existing escapes: "a b%20c" becomes "a%20b%20c".
  for (unsigned char c : s) {
    if (c <= 0x20 || c >= 0x7f ||
        std::string_view("\"<>\\^`{|}").find(static_cast<char>(c)) != std::string_view::npos) {
      r += fmt::format("%{:02X}", c);
    } else {
      r += static_cast<char>(c);
    }
  }
  return r;
}

}  // namespace

std::string Url::hostname() const { return std::string(platform::splitAddress(host).host); }

std::string Url::port() const {
  return std::string(platform::splitAddress(host).port.value_or(std::string_view()));
}

std::string Url::dialAddress() const {
  std::string p = port();
  if (p.empty()) p = scheme == "http" ? "80" : "443";
  return platform::joinHostPort(hostname(), p);
}

std::string Url::requestUri() const {
  // The request line needs a path, so an empty one is sent as "/". The fragment is left out.
  std::string r = path.empty() ? "/" : escapeForRequestLine(path);
  if (query) r += "?" + escapeForRequestLine(*query);
  return r;
}

std::string Url::text(bool withPassword) const {
  std::string r;
  if (!scheme.empty()) r += scheme + ":";
  if (hasAuthority || !host.empty()) {
    r += "//";
    if (userInfo) {
      std::string_view u = *userInfo;
      size_t colon = u.find(':');
      if (!withPassword && colon != std::string_view::npos) {
        r += std::string(u.substr(0, colon)) + ":xxxxx";
      } else {
        r += u;
      }
      r += "@";
    }
    r += host;
    if (!path.empty() && path.front() != '/') r += "/";
  } else if (path.starts_with("//")) {
    // RFC 3986 3.3: without an authority the path must not open with "//", or it
    // would read back as one. A resolved reference can leave such a path ("/.//x"
    // loses its dot segment); "/." in front keeps it a path and means the same.
    r += "/.";
  }
  r += path;
  if (query) r += "?" + *query;
  if (fragment) r += "#" + *fragment;
  return r;
}

platform::Result<Url> parseUrl(std::string_view text) {
  for (unsigned char c : text)
    if (c < 0x20 || c == 0x7f) return {{}, badUrl(text, "it holds a control character")};
  Url u;
  std::string_view rest = text;
  // The fragment is cut first, as it may itself hold "?", ":" or "/" that must not be read as
  // delimiters.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    rest = rest.substr(0, hash);
  }
  // RFC 3986 3.1: scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ), then ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    char c = rest[i];
    if (c == ':') {
      if (i == 0) return {{}, badUrl(text, "the scheme is missing before \":\"")};
      u.scheme = asciiLower(rest.substr(0, i));
      rest = rest.substr(i + 1);
      break;
    }
    bool ok = isAlpha(c) || (i > 0 && (isDigit(c) || c == '+' || c == '-' || c == '.'));
    // A character no scheme can hold ends the search with the scheme empty, which makes the text a
    // relative reference. In "a/b:c" the slash stops it before the colon.
    if (!ok) break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.starts_with("//")) {
    u.hasAuthority = true;
    rest = rest.substr(2);
    size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
    // Splitting at the last "@" keeps an earlier one in the user information: "a@b@h" gives "a@b"
    // and the host "h".
    if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
      u.userInfo = std::string(authority.substr(0, at));
      authority = authority.substr(at + 1);
    }
    if (Error e = checkHost(text, authority)) return {{}, e};
    u.host = std::string(authority);
  }
  u.path = std::string(rest);
  return {u, {}};
}

Url resolveReference(const Url& base, const Url& ref) {
  Url t;
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = removeDotSegments(ref.path);
    return t;
  }
  t.scheme = base.scheme;
  if (ref.hasAuthority) {
    t.userInfo = ref.userInfo;
    t.host = ref.host;
    t.hasAuthority = true;
    t.path = removeDotSegments(ref.path);
    t.query = ref.query;
  } else {
    // Without an authority of its own, the reference stays on the base's host and keeps its user
    // information.
    t.userInfo = base.userInfo;
    t.host = base.host;
    t.hasAuthority = base.hasAuthority;
    if (ref.path.empty()) {
      t.path = base.path;
      // Tests whether a query is present, not whether it has text, so a bare "?" replaces the
      // base's query with an empty one.
      t.query = ref.query ? ref.query : base.query;
    } else {
      if (ref.path.front() == '/') {
        t.path = removeDotSegments(ref.path);
      } else {
        std::string merged;
        if (base.hasAuthority && base.path.empty()) {
          merged = "/" + ref.path;
        } else {
          // The reference replaces what follows the base path's last slash: "/a/b" with "../c"
          // merges to "/a/../c", which becomes "/c".
          size_t slash = base.path.rfind('/');
          merged = (slash == std::string::npos ? "" : base.path.substr(0, slash + 1)) + ref.path;
        }
        t.path = removeDotSegments(merged);
      }
      t.query = ref.query;
    }
  }
  // The base's fragment is never inherited, even when the reference has none.
  t.fragment = ref.fragment;
  return t;
}

}  // namespace http
