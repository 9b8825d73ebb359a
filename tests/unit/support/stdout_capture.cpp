#include "tests/unit/support/stdout_capture.h"

#include <unistd.h>

#include <cerrno>
#include <cstdlib>

namespace testsupport {

StdoutCapture::StdoutCapture() {
  int fds[2];
  if (::pipe(fds) != 0) std::abort();
  savedFd_ = ::dup(1);
  ::dup2(fds[1], 1);
  ::close(fds[1]);
  readFd_ = fds[0];
  reader_ = std::thread([this] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(readFd_, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      data_.append(buf, static_cast<size_t>(n));
    }
  });
}

std::string StdoutCapture::finish() {
  if (!finished_) {
    finished_ = true;
    // Dropping the last write end lets the reader see the end of the pipe. A
    // thread that still holds fd 1 (a detached handshake task) writes to the
    // original stdout from here on.
    ::dup2(savedFd_, 1);
    ::close(savedFd_);
    reader_.join();
    ::close(readFd_);
  }
  return data_;
}

StdoutCapture::~StdoutCapture() { finish(); }

}  // namespace testsupport
