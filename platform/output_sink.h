#pragma once
// Ordered output for steps that run at the same time: each step writes into its
// own sink, and one sequencer (the probe sequence in main/main.cpp) releases the
// sinks to standard output in the fixed order. A thread writes its standard
// output into the sink it was given; a task started with startTask takes the
// sink of the thread that started it, so a handshake's trace follows its probe.
// A thread without a sink writes straight out, as the printer always did.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace platform {

// Whole messages for standard output, held until release() and then written
// each with one write, in the order they came; once released, each message goes
// out as it comes. A writer waits while kMaxHeldOutputBytes are held, until the
// release.
class OutputSink {
 public:
  OutputSink() = default;
  OutputSink(const OutputSink&) = delete;
  OutputSink& operator=(const OutputSink&) = delete;

  void write(std::string_view text);
  void release();

 private:
  std::mutex mu_;
  std::condition_variable released_cv_;
  bool released_ = false;
  std::deque<std::string> held_;
  size_t heldBytes_ = 0;
};

// The calling thread's sink (null: standard output itself), and setting it.
std::shared_ptr<OutputSink> currentSink();
void setCurrentSink(std::shared_ptr<OutputSink> sink);

// Runs `task` on a detached thread of its own that writes into `sink`.
void startTask(std::shared_ptr<OutputSink> sink, std::function<void()> task);
// The same with the calling thread's sink.
void startTask(std::function<void()> task);

}  // namespace platform
