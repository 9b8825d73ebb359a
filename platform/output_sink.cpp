/*
 * Keeps messages in memory until their sink is released and from then on passes them straight
 * through; a thread-local pointer ties a thread to its sink, and startTask sets it in each new
 * thread.
 */
#include "platform/output_sink.h"

#include <thread>

#include "platform/limits.h"
#include "platform/printer.h"

namespace platform {

namespace {
thread_local std::shared_ptr<OutputSink> threadSink;
}  // namespace

void OutputSink::write(std::string_view text) {
  std::unique_lock<std::mutex> lock(mu_);
  // The bound is tested before the append, so one message may carry the total past it: with one
  // byte less than 4 MiB held, a 10 MiB message is still taken.
  released_cv_.wait(lock, [&] { return released_ || heldBytes_ < kMaxHeldOutputBytes; });
  if (released_) {
    // Under the sink's lock, so a message never overtakes one still being released.
    writeStraight(1, text);
    return;
  }
  held_.emplace_back(text);
  heldBytes_ += text.size();
}

void OutputSink::release() {
  std::lock_guard<std::mutex> lock(mu_);
  for (const std::string& text : held_) writeStraight(1, text);
  held_.clear();
  heldBytes_ = 0;
  released_ = true;
  released_cv_.notify_all();
}

std::shared_ptr<OutputSink> currentSink() { return threadSink; }

void setCurrentSink(std::shared_ptr<OutputSink> sink) { threadSink = std::move(sink); }

void startTask(std::shared_ptr<OutputSink> sink, std::function<void()> task) {
  std::thread([sink = std::move(sink), task = std::move(task)]() mutable {
    setCurrentSink(std::move(sink));
    task();
  }).detach();
}

// currentSink() runs on the starting thread; the new thread's own pointer begins as null.
void startTask(std::function<void()> task) { startTask(currentSink(), std::move(task)); }

}  // namespace platform
