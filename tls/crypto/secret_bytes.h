#pragma once
// Bytes that are a secret: a key, an IV, a pre-master, master or traffic secret, an
// ECDH shared secret. Move-only, so that no copy is left behind unseen, and wiped
// with OPENSSL_cleanse when it dies or is assigned over. The buffer never grows:
// its size is fixed when it is made, so no reallocation leaves a stale copy.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <utility>

#include "platform/bytes.h"

namespace tls {

class SecretBytes {
 public:
  SecretBytes() = default;
  // `n` zero bytes, to be written in place.
  explicit SecretBytes(size_t n) : data_(n ? std::make_unique<uint8_t[]>(n) : nullptr), size_(n) {}
  // A copy of `b` (the caller wipes its own buffer if it must).
  static SecretBytes copyOf(platform::ByteView b) {
    SecretBytes s(b.size());
    std::copy(b.begin(), b.end(), s.span().begin());
    return s;
  }

  SecretBytes(SecretBytes&& other) noexcept
      : data_(std::move(other.data_)), size_(std::exchange(other.size_, 0)) {}
  SecretBytes& operator=(SecretBytes&& other) noexcept {
    if (this != &other) {
      wipe();
      data_ = std::move(other.data_);
      size_ = std::exchange(other.size_, 0);
    }
    return *this;
  }
  SecretBytes(const SecretBytes&) = delete;
  SecretBytes& operator=(const SecretBytes&) = delete;
  ~SecretBytes() { wipe(); }

  // Cleanses the bytes and leaves this empty.
  void wipe() {
    if (data_) OPENSSL_cleanse(data_.get(), size_);
    data_.reset();
    size_ = 0;
  }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  // Read-only as a range, so that it passes wherever a ByteView is taken; written
  // through span() or [].
  const uint8_t* data() const { return data_.get(); }
  const uint8_t* begin() const { return data_.get(); }
  const uint8_t* end() const { return data_.get() + size_; }
  std::span<uint8_t> span() { return {data_.get(), size_}; }
  uint8_t& operator[](size_t i) { return data_[i]; }
  uint8_t operator[](size_t i) const { return data_[i]; }
  // Equal sizes and bytes, compared in constant time.
  friend bool operator==(const SecretBytes& a, const SecretBytes& b) {
    return a.size_ == b.size_ && CRYPTO_memcmp(a.data(), b.data(), a.size_) == 0;
  }

 private:
  std::unique_ptr<uint8_t[]> data_;
  size_t size_ = 0;
};

}  // namespace tls
