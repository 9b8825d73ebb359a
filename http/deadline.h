#pragma once
// The client's overall time limit, and the errors that say it ran out.
#include <chrono>

#include "http/stream.h"
#include "platform/error.h"

namespace http {

struct Deadline {
  Clock::time_point at = Clock::time_point::max();
  std::chrono::milliseconds limit{0};  // the whole limit, for the error texts
  bool passed() const { return Clock::now() >= at; }
};

// The limit ran out before the reply headers arrived (connect, handshake, send included).
platform::Error headersTimeoutError(const Deadline& d);
// The limit ran out while the body was being read.
platform::Error bodyTimeoutError(const Deadline& d);

}  // namespace http
