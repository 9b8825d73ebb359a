#pragma once
// A fixed table of slots, each found by a hash of its key, behind one mutex; made
// once and never destroyed. The fuzzer-mode stores keep what they remember
// between inputs in one, so that remembering allocates nothing: the fuzzer takes
// an input whose allocations outlive it for a leak. A key overwrites whatever
// the slot its hash picks held before; the slot type says what "empty" is.
#include <cstddef>
#include <mutex>

#include "platform/bytes.h"

namespace platform {

template <typename Slot, size_t N>
struct SlotStore {
  std::mutex mu;
  Slot slots[N];

  // The slot for `key`; hold `mu` while using it.
  Slot& slotFor(ByteView key) { return slots[fnv1a(key) % N]; }

  // The one store of this slot type and size.
  static SlotStore& instance() {
    static auto* store = new SlotStore;  // never destroyed
    return *store;
  }
};

}  // namespace platform
