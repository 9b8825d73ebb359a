#include "tls/crypto/random.h"

#include <openssl/rand.h>

#include <algorithm>
#include <climits>

namespace tls {

platform::Error systemRandom(std::span<uint8_t> out) {
  // RAND_bytes takes an int length; fill large requests in pieces.
  size_t done = 0;
  while (done < out.size()) {
    size_t n = std::min<size_t>(out.size() - done, INT_MAX);
    if (RAND_bytes(out.data() + done, static_cast<int>(n)) != 1)
      return platform::Error("tls: the system's random generator failed");
    done += n;
  }
  return {};
}

}  // namespace tls
