#pragma once
// The one printer. Each message is formatted whole and handed to the file
// descriptor in one write; nothing is buffered; the result of the write is ignored.
#include <fmt/format.h>

#include <new>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Writes `text` to `fd` in one call (a lock keeps concurrent messages whole);
// standard output goes into the calling thread's sink when it has one
// (platform/output_sink.h).
void writeWhole(int fd, std::string_view text);
// Writes `text` to `fd` in one call, past any sink.
void writeStraight(int fd, std::string_view text);
// Ignore SIGPIPE so a closed pipe or socket is an error value, not a death.
void ignoreSigpipe();

// The message formatted into a string of exactly its size (a server's reply body
// can make a line tens of MiB long); when even that does not fit in the memory
// left, a short notice goes out in its place instead of the process ending.
template <typename... Args>
void writeFormatted(int fd, fmt::string_view f, const Args&... args) {
  std::string text;
  try {
    text.resize(fmt::formatted_size(fmt::runtime(f), args...));
    fmt::format_to(text.data(), fmt::runtime(f), args...);
  } catch (const std::bad_alloc&) {
    writeWhole(fd, "(a message was dropped: it did not fit in the memory left)\n");
    return;
  }
  writeWhole(fd, text);
}

// The format string is checked at compile time here, at each call.
template <typename... Args>
void out(fmt::format_string<Args...> f, Args&&... args) {
  writeFormatted(1, fmt::string_view(f), args...);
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
