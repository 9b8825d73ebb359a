#pragma once
#include <string>

#include "platform/bytes.h"
#include "platform/error.h"

namespace platform {

// The whole file, bytes as they are. Errors read "open PATH: cause" or
// "read PATH: cause" with the path exactly as given (a directory opens and fails
// at read: "read DIR: is a directory"). More than kMaxFileBytes is
// "read PATH: file too large", whatever kind of file it is.
Result<Bytes> readFile(const std::string& path);
// The whole file, or the fatal stop with readFile's error.
Bytes readOrDie(const std::string& path);

}  // namespace platform
