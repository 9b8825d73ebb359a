#pragma once
// Published test vectors read at test time, and hex helpers.
//
//   testvectors::rfc8448("simple-1rtt.txt") parses one file of the RFC 8448
//   traces ("name: hex" lines) into a name -> bytes map; a missing name fails the
//   calling test with the name in the message.
#include <initializer_list>
#include <map>
#include <string>
#include <string_view>
#include <utility>

#include "platform/bytes.h"

namespace testvectors {

platform::Bytes unhex(std::string_view hex);
std::string hex(platform::ByteView b);

class VectorFile {
 public:
  explicit VectorFile(std::map<std::string, platform::Bytes> values, std::string name)
      : values_(std::move(values)), name_(std::move(name)) {}
  // The value called `key` (empty, with a test failure, when the file lacks it).
  const platform::Bytes& operator[](const std::string& key) const;
  bool empty() const { return values_.empty(); }
  const std::string& name() const { return name_; }

 private:
  std::map<std::string, platform::Bytes> values_;
  std::string name_;
};

VectorFile readVectorFile(const std::string& path, const std::string& name);
#ifdef MTLS_TEST_DATA_DIR
// MTLS_TEST_DATA_DIR (tests/data) is defined for test programs only, so this stays in the header.
inline VectorFile rfc8448(const std::string& file) {
  return readVectorFile(std::string(MTLS_TEST_DATA_DIR) + "/rfc8448/" + file, file);
}
#endif

// Concatenation, for transcripts.
platform::Bytes cat(std::initializer_list<platform::ByteView> parts);

}  // namespace testvectors
