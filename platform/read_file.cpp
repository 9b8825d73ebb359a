/*
 * Reads a descriptor to its end in pieces of up to 64 KiB and gathers them in memory, handing back
 * either all the bytes or an Error that names the failed step and the path, never a partial
 * result. The second function turns that Error into the fatal stop.
 */
#include "platform/read_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/errno_text.h"
#include "platform/fatal.h"
#include "platform/limits.h"

namespace platform {

Result<Bytes> readFile(const std::string& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return {{}, Error("open " + path + ": " + errnoText(errno))};

  Bytes data;
  uint8_t buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may overwrite errno, and the message needs the cause of the
      // failed read.
      int saved = errno;
      ::close(fd);
      return {{}, Error("read " + path + ": " + errnoText(saved))};
    }
    if (n == 0) break;
    // Counted as read, not taken from the file's size: a pipe or a device has none.
    if (data.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return {{}, Error("read " + path + ": " + errnoText(EFBIG))};
    }
    data.insert(data.end(), buf, buf + n);
  }
  ::close(fd);
  return {std::move(data), Error()};
}

Bytes readOrDie(const std::string& path) {
  auto [data, err] = readFile(path);
  if (err) fatal(err);
  return data;
}

}  // namespace platform
