#pragma once
// Protocol version code points, as they stand in records and hellos.
#include <cstdint>

namespace tls {

constexpr uint16_t kVersionTls10 = 0x0301;
constexpr uint16_t kVersionTls11 = 0x0302;
constexpr uint16_t kVersionTls12 = 0x0303;
constexpr uint16_t kVersionTls13 = 0x0304;

}  // namespace tls
