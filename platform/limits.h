#pragma once
// Every limit of the program in one place: the time limits and the bounds on what
// a server controls (sizes, counts, lengths). None is configurable.
#include <chrono>
#include <cstddef>

namespace platform {

// The connect timeout, the probe timer, the keep-alive period and the HTTP
// client's overall limit.
inline constexpr std::chrono::seconds kTimeLimit{30};

}  // namespace platform
