/*
 * Records the time of the first opening under a mutex and wakes the waiters; a later open() leaves
 * that time as it was.
 */
#include "platform/start_signal.h"

namespace platform {

void StartSignal::open() {
  std::lock_guard<std::mutex> lock(mu_);
  if (!at_) at_ = Clock::now();
  cv_.notify_all();
}

StartSignal::Clock::time_point StartSignal::wait() {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return at_.has_value(); });
  return *at_;
}

std::optional<StartSignal::Clock::time_point> StartSignal::openedAt() {
  std::lock_guard<std::mutex> lock(mu_);
  return at_;
}

}  // namespace platform
