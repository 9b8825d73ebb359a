#pragma once
// Redirects file descriptor 1 into a pipe for the life of the object, so a test
// can see the exact bytes the printer wrote. A reader thread drains the pipe so a
// large output never blocks the writer.
#include <mutex>
#include <string>
#include <thread>

namespace testsupport {

class StdoutCapture {
 public:
  StdoutCapture();
  ~StdoutCapture();  // restores fd 1
  StdoutCapture(const StdoutCapture&) = delete;
  StdoutCapture& operator=(const StdoutCapture&) = delete;

  // Restores fd 1 and returns everything written while captured.
  std::string finish();

 private:
  int savedFd_ = -1;
  int readFd_ = -1;
  bool finished_ = false;
  std::string data_;
  std::thread reader_;
};

}  // namespace testsupport
