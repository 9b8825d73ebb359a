#pragma once
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>

namespace platform {

// The moment a step's time begins, when the step's work may start before it: a
// one-shot signal that records when it was opened.
class StartSignal {
 public:
  using Clock = std::chrono::steady_clock;
  void open();
  // Waits until it is open; returns when it was opened.
  Clock::time_point wait();
  std::optional<Clock::time_point> openedAt();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<Clock::time_point> at_;
};

}  // namespace platform
