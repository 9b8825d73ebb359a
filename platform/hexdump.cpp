/*
 * Builds the whole dump in one string, going through the data in steps of 16 bytes.
 */
#include "platform/hexdump.h"

namespace platform {

std::string hexDump(ByteView data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  // A full line takes 79 characters: 8 + 2 + 48 + 1 + 2 + 16 + 2. For 17 bytes that reserves two
  // lines, 158.
  out.reserve((data.size() + 15) / 16 * 79);
  for (size_t line = 0; line < data.size(); line += 16) {
    for (int shift = 28; shift >= 0; shift -= 4) out.push_back(kDigits[(line >> shift) & 15]);
    out += "  ";
    for (size_t i = 0; i < 16; ++i) {
      if (line + i < data.size()) {
        uint8_t b = data[line + i];
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 15]);
        out.push_back(' ');
      } else {
        out += "   ";
      }
      if (i == 7) out.push_back(' ');
    }
    out += " |";
    for (size_t i = line; i < data.size() && i < line + 16; ++i) {
      uint8_t b = data[i];
      out.push_back(b >= 32 && b <= 126 ? static_cast<char>(b) : '.');
    }
    out += "|\n";
  }
  return out;
}

}  // namespace platform
