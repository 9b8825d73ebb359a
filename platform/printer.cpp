#include "platform/printer.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "platform/output_sink.h"

namespace platform {

namespace {
std::mutex& printerLock() {
  static auto* m = new std::mutex;  // never destroyed: other threads may print at exit
  return *m;
}
}  // namespace

void writeWhole(int fd, std::string_view text) {
  if (fd == 1) {
    if (std::shared_ptr<OutputSink> sink = currentSink()) {
      sink->write(text);
      return;
    }
  }
  writeStraight(fd, text);
}

void writeStraight(int fd, std::string_view text) {
  std::lock_guard<std::mutex> lock(printerLock());
  // One write normally takes it all; a pipe may take a large message in parts,
  // and a lost tail would corrupt the line.
  while (!text.empty()) {
    ssize_t n = ::write(fd, text.data(), text.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the result of the write is ignored
    text.remove_prefix(static_cast<size_t>(n));
  }
}

void ignoreSigpipe() { ::signal(SIGPIPE, SIG_IGN); }

}  // namespace platform
