/*
 * Converts between hex text and bytes and loads files of named test values. readVectorFile() turns
 * "name:hex" lines into a VectorFile, and a missing file or name is recorded as a test failure
 * while an empty result lets the test carry on.
 */
#include "test_vectors.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace testvectors {

platform::Bytes unhex(std::string_view hex) {
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  platform::Bytes out;
  // -1 means no half byte is waiting, so digits pair up across skipped characters: "a b" gives the
  // single byte 0xab.
  int high = -1;
  for (char c : hex) {
    int v = nibble(c);
    if (v < 0) continue;  // blanks and line breaks in literals
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

std::string hex(platform::ByteView b) {
  static const char* digits = "0123456789abcdef";
  std::string out;
  for (uint8_t c : b) {
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 15]);
  }
  return out;
}

const platform::Bytes& VectorFile::operator[](const std::string& key) const {
  // Static because the caller gets a reference that must stay valid after the return.
  static const platform::Bytes none;
  auto it = values_.find(key);
  if (it == values_.end()) {
    ADD_FAILURE() << name_ << " has no value " << key;
    return none;
  }
  return it->second;
}

VectorFile readVectorFile(const std::string& path, const std::string& file) {
  std::ifstream in(path);
  std::map<std::string, platform::Bytes> values;
  if (!in) {
    ADD_FAILURE() << "cannot read " << path;
    return VectorFile({}, file);
  }
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    // Only the first colon separates, and unhex skips the blank after it: "key: 0a0b" stores the
    // bytes 0a 0b under "key". A repeated name keeps its last value.
    values[line.substr(0, colon)] = unhex(std::string_view(line).substr(colon + 1));
  }
  return VectorFile(std::move(values), file);
}

platform::Bytes cat(std::initializer_list<platform::ByteView> parts) {
  platform::Bytes out;
  for (auto p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace testvectors
