#include "platform/escape.h"

#include <cstdint>

namespace platform {
namespace {

void appendHexEscape(std::string& out, uint8_t b) {
  static constexpr char kHex[] = "0123456789abcdef";
  out += "\\x";
  out += kHex[b >> 4];
  out += kHex[b & 0x0f];
}

// Length of the valid UTF-8 sequence (RFC 3629) that starts at s[i], or 0.
size_t utf8SequenceLength(std::string_view s, size_t i) {
  auto at = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t b0 = at(i);
  size_t n;
  uint8_t lo = 0x80, hi = 0xbf;  // bounds of the second byte
  if (b0 >= 0xc2 && b0 <= 0xdf) {
    n = 2;
  } else if (b0 >= 0xe0 && b0 <= 0xef) {
    n = 3;
    if (b0 == 0xe0) lo = 0xa0;  // no overlong forms
    if (b0 == 0xed) hi = 0x9f;  // no surrogates
  } else if (b0 >= 0xf0 && b0 <= 0xf4) {
    n = 4;
    if (b0 == 0xf0) lo = 0x90;
    if (b0 == 0xf4) hi = 0x8f;  // nothing past U+10FFFF
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  if (at(i + 1) < lo || at(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if (at(i + k) < 0x80 || at(i + k) > 0xbf) return 0;
  }
  return n;
}

}  // namespace

std::string escapePeerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      if (b < 0x20 || b == 0x7f || b == '\\') {
        appendHexEscape(out, b);
      } else {
        out += static_cast<char>(b);
      }
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(text, i);
    // U+0080..U+009F (C1 controls) are encoded as 0xc2 0x80..0x9f.
    if (n == 0 || (n == 2 && b == 0xc2 && static_cast<uint8_t>(text[i + 1]) < 0xa0)) {
      size_t bad = n == 0 ? 1 : n;
      for (size_t k = 0; k < bad; ++k) appendHexEscape(out, static_cast<uint8_t>(text[i + k]));
      i += bad;
      continue;
    }
    out.append(text.substr(i, n));
    i += n;
  }
  return out;
}

std::string escapeTerminalText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    uint8_t b = static_cast<uint8_t>(text[i]);
    if (b < 0x80) {
      bool kept = b >= 0x20 ? b != 0x7f
                            : b == '\t' || b == '\n' ||
                                  (b == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
      if (kept)
        out += static_cast<char>(b);
      else
        appendHexEscape(out, b);
      ++i;
      continue;
    }
    size_t n = utf8SequenceLength(text, i);
    if (n == 2 && b == 0xc2 && static_cast<uint8_t>(text[i + 1]) < 0xa0) {
      appendHexEscape(out, b);
      appendHexEscape(out, static_cast<uint8_t>(text[i + 1]));
    } else if (n == 0 && b < 0xa0) {
      appendHexEscape(out, b);
    } else {
      out.append(text.substr(i, n == 0 ? 1 : n));
    }
    i += n == 0 ? 1 : n;
  }
  return out;
}

}  // namespace platform
