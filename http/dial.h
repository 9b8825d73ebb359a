#pragma once
// Opening TCP connections for the HTTP client, bounded by a deadline.
#include <string>

#include "http/stream.h"
#include "platform/error.h"

namespace http {

// Resolves `host` and connects to `port` with the process's dialer rules (its
// addresses raced) before `deadline`. Returns the connected socket.
platform::Result<int> dialTcp(const std::string& host, const std::string& port,
                              Clock::time_point deadline);

}  // namespace http
