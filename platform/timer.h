#pragma once
#include <chrono>
#include <functional>
#include <memory>

#include "platform/start_signal.h"

namespace platform {

// A one-shot timer: `callback` runs on a thread of its own once `delay` has
// passed. It cannot be stopped; the thread is detached and whatever the callback
// needs must be owned by it (capture shared_ptrs).
void afterFunc(std::chrono::milliseconds delay, std::function<void()> callback);
// The same, with `delay` counted from the later of now and the moment `start`
// opens (null: from now).
void afterFunc(std::shared_ptr<StartSignal> start, std::chrono::milliseconds delay,
               std::function<void()> callback);

}  // namespace platform
