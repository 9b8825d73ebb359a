#pragma once
#include <string>

#include "platform/bytes.h"

namespace platform {

// 16 bytes a line: 8-digit offset, two groups of eight hex bytes, |chars|;
// a short last line is padded so its first "|" lines up. Ends with a newline
// (empty input: empty text).
std::string hexDump(ByteView data);

}  // namespace platform
