/*
 * Each timer is a detached thread that sleeps until a steady-clock moment and then runs its
 * callback.
 */
#include "platform/timer.h"

#include <algorithm>
#include <thread>

namespace platform {

void afterFunc(std::chrono::milliseconds delay, std::function<void()> callback) {
  const auto when = std::chrono::steady_clock::now() + delay;
  std::thread([when, callback = std::move(callback)] {
    std::this_thread::sleep_until(when);
    callback();
  }).detach();
}

void afterFunc(std::shared_ptr<StartSignal> start, std::chrono::milliseconds delay,
               std::function<void()> callback) {
  if (!start) return afterFunc(delay, std::move(callback));
  const auto armed = std::chrono::steady_clock::now();
  std::thread([start = std::move(start), armed, delay, callback = std::move(callback)] {
    // With a delay of 30 s, armed at 10 s and opened at 12 s, it fires at 42 s; opened at 7 s, it
    // fires at 40 s.
    std::this_thread::sleep_until(std::max(armed, start->wait()) + delay);
    callback();
  }).detach();
}

}  // namespace platform
