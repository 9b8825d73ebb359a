/*
 * Each call starts a detached thread that sleeps until a steady-clock moment fixed beforehand,
 * then runs the callback.
 */
#include "platform/timer.h"

#include <thread>

namespace platform {

void afterFunc(std::chrono::milliseconds delay, std::function<void()> callback) {
  const auto when = std::chrono::steady_clock::now() + delay;
  std::thread([when, callback = std::move(callback)] {
    std::this_thread::sleep_until(when);
    callback();
  }).detach();
}

}  // namespace platform
