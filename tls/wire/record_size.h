#pragma once
// The sizes of a record that the protocol fixes, for the record layer and the
// cipher states alike.
#include <cstddef>

namespace tls {

constexpr size_t kMaxPlaintext = 1 << 14;                     // RFC 8446 5.1, RFC 5246 6.2.1
constexpr size_t kMaxTls13Ciphertext = kMaxPlaintext + 256;   // RFC 8446 5.2
constexpr size_t kMaxTls12Ciphertext = kMaxPlaintext + 2048;  // RFC 5246 6.2.3

}  // namespace tls
