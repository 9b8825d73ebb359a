/*
 * Stores and looks up header fields without regard to case by turning each name into one canonical
 * spelling before it touches the map. Code that uses the map directly must pass that spelling
 * itself.
 */
#include "http/header.h"

#include "platform/ascii.h"

namespace http {
namespace {

// RFC 9110 5.6.2 tchar.
bool isTokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string canonicalHeaderKey(std::string_view name) {
  for (char c : name)
    if (!isTokenChar(c)) return std::string(name);
  std::string r(name);
  bool upper = true;
  for (char& c : r) {
    c = upper ? platform::asciiUpper(c) : platform::asciiLower(c);
    // A hyphen makes the next character upper case: "x-REQUEST-id" becomes "X-Request-Id".
    upper = c == '-';
  }
  return r;
}

// An absent field and one whose first value is empty look the same to the caller.
std::string headerGet(const Header& h, std::string_view name) {
  auto it = h.find(canonicalHeaderKey(name));
  if (it == h.end() || it->second.empty()) return "";
  return it->second.front();
}

void headerAdd(Header& h, std::string_view name, std::string_view value) {
  // Repeated fields keep their arrival order, as a new value goes after those already there.
  h[canonicalHeaderKey(name)].emplace_back(value);
}

void headerDel(Header& h, std::string_view name) { h.erase(canonicalHeaderKey(name)); }

std::string formatHeader(const Header& h) {
  std::string r = "map[";
  bool first = true;
  for (const auto& [name, values] : h) {
    if (!first) r += ' ';
    first = false;
    r += name;
    r += ":[";
    for (size_t i = 0; i < values.size(); ++i) {
      if (i) r += ' ';
      r += values[i];
    }
    r += ']';
  }
  r += ']';
  return r;
}

}  // namespace http
