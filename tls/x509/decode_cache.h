#pragma once
// What libcrypto decoded, kept for the life of the process and found again by
// the exact DER bytes. The probes and the HTTP client read the same PEM inputs
// and meet the same server certificates, and libcrypto 3's decoders are costly
// (a decoder chain per public key), so each distinct certificate and key is
// decoded once and the one object is shared. Safe from any thread. Holds at
// most `capacity` objects; beyond that an object is handed back uncached.
#include <algorithm>
#include <cstddef>
#include <map>
#include <memory>
#include <mutex>

#include "platform/bytes.h"

namespace tls {

template <typename T>
class DecodeCache {
 public:
  explicit DecodeCache(size_t capacity) : capacity_(capacity) {}

  // The object kept for `der`, or null.
  std::shared_ptr<T> find(platform::ByteView der) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = byDer_.find(der);
    return it == byDer_.end() ? nullptr : it->second;
  }

  // Keeps `decoded` for `der` and returns it; when another thread kept an object
  // for the same bytes first, returns that one, so every caller shares one.
  std::shared_ptr<T> keep(platform::ByteView der, std::shared_ptr<T> decoded) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = byDer_.find(der);
    if (it != byDer_.end()) return it->second;
    if (byDer_.size() < capacity_) byDer_.emplace(platform::Bytes(der.begin(), der.end()), decoded);
    return decoded;
  }

  // Held by a caller that did not find its bytes while it decodes them and keeps
  // the result: a second thread that needs the same bytes at the same moment
  // (the two probes read the same PEM files side by side) then waits and finds
  // the first one's object instead of decoding them again beside it, which in
  // libcrypto 3 also means contending for its decoder locks. Never taken with
  // the cache's own lock held.
  std::mutex& decoding() { return decodeMu_; }

  size_t size() {
    std::lock_guard<std::mutex> lock(mu_);
    return byDer_.size();
  }
  // Lets go of every object kept (their other holders keep theirs).
  void clear() {
    std::lock_guard<std::mutex> lock(mu_);
    byDer_.clear();
  }

 private:
  struct Less {
    using is_transparent = void;
    static platform::ByteView view(const platform::Bytes& b) { return b; }
    static platform::ByteView view(platform::ByteView b) { return b; }
    template <typename A, typename B>
    bool operator()(const A& a, const B& b) const {
      auto x = view(a), y = view(b);
      return std::lexicographical_compare(x.begin(), x.end(), y.begin(), y.end());
    }
  };

  std::mutex mu_;
  std::mutex decodeMu_;
  size_t capacity_;
  std::map<platform::Bytes, std::shared_ptr<T>, Less> byDer_;
};

}  // namespace tls
