#pragma once
// Random bytes from libcrypto's generator, which the system seeds.
#include <cstdint>
#include <span>

#include "platform/error.h"

namespace tls {

// Fills `out` (of any size) from the generator; an error when it fails.
platform::Error systemRandom(std::span<uint8_t> out);

}  // namespace tls
