#pragma once
// A bounded FIFO queue for several producers and one consumer. A producer waits
// only when the queue is full, so a capacity equal to the number of producers
// never makes one wait, also after the consumer has stopped reading.
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>

namespace platform {

template <typename T>
class Channel {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  void put(T value) {
    std::unique_lock<std::mutex> lock(mu_);
    notFull_.wait(lock, [&] { return items_.size() < capacity_; });
    items_.push_back(std::move(value));
    notEmpty_.notify_one();
  }

  // The oldest value, waiting until there is one.
  T take() {
    std::unique_lock<std::mutex> lock(mu_);
    notEmpty_.wait(lock, [&] { return !items_.empty(); });
    T value = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return value;
  }

  size_t size() const {
    std::lock_guard<std::mutex> lock(mu_);
    return items_.size();
  }

 private:
  const size_t capacity_;
  mutable std::mutex mu_;
  std::condition_variable notEmpty_, notFull_;
  std::deque<T> items_;
};

}  // namespace platform
