#pragma once
#include "platform/error.h"

namespace platform {

// The fatal stop: "panic: " and the error's text on standard error, then exit
// status 2 at once. No destructor runs and no other thread is waited for, since
// those threads may still be inside a handshake.
[[noreturn]] void fatal(const Error& err);

}  // namespace platform
