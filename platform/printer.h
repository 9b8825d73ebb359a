#pragma once
// The one printer. Each message is formatted whole and handed to the file
// descriptor in one write; nothing is buffered; the result of the write is ignored.
#include <fmt/format.h>

#include <string_view>

#include "platform/error.h"

namespace platform {

// Writes `text` to `fd` in one call (a lock keeps concurrent messages whole).
void writeWhole(int fd, std::string_view text);
// Ignore SIGPIPE so a closed pipe or socket is an error value, not a death.
void ignoreSigpipe();

template <typename... Args>
void out(fmt::format_string<Args...> f, Args&&... args) {
  writeWhole(1, fmt::format(f, std::forward<Args>(args)...));
}
template <typename... Args>
void errOut(fmt::format_string<Args...> f, Args&&... args) {
  writeWhole(2, fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace platform

// "%v" with an error: its message text.
template <>
struct fmt::formatter<platform::Error> : fmt::formatter<std::string_view> {
  template <typename Ctx>
  auto format(const platform::Error& e, Ctx& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message(), ctx);
  }
};
