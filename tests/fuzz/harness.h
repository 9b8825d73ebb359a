#pragma once
// What the whole-flight targets share: the server's bytes handed out in pieces of a
// fuzzer-chosen size, and the process set-up (standard output, which the trace and
// the probe's lines go to, is discarded unless FUZZ_SHOW_OUTPUT is set).
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <span>

#include "platform/bytes.h"

namespace harness {

using platform::ByteView;

// The read sizes a selector picks: everything at once, or pieces that split
// records, headers and frames at every place.
inline size_t pieceSize(uint8_t selector) {
  static const size_t sizes[] = {1 << 20, 1, 2, 3, 5, 16, 100, 1000};
  return sizes[selector % 8];
}

// The server's side of the connection: its bytes in pieces, then the end.
class Script {
 public:
  Script(ByteView bytes, size_t piece) : bytes_(bytes), piece_(piece) {}
  // Up to one piece into `buf`; 0 at the end.
  size_t next(std::span<uint8_t> buf) {
    size_t n = std::min({buf.size(), piece_, bytes_.size() - off_});
    std::memcpy(buf.data(), bytes_.data() + off_, n);
    off_ += n;
    return n;
  }

 private:
  ByteView bytes_;
  size_t piece_;
  size_t off_ = 0;
};

inline void quietStdout() {
  if (std::getenv("FUZZ_SHOW_OUTPUT")) return;
  int fd = ::open("/dev/null", O_WRONLY);
  if (fd >= 0) ::dup2(fd, 1);
}

}  // namespace harness
