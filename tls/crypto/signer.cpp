#include "tls/crypto/signer.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <system_error>
#include <thread>

namespace tls {
namespace {

using platform::Bytes;
using platform::Result;

// One signature asked for; the asking thread waits on `done` until the signer
// has filled `result`.
struct Job {
  const std::function<Result<Bytes>()>* sign = nullptr;
  Result<Bytes> result;
  bool finished = false;
};

class Signer {
 public:
  // False when no thread could be started.
  bool start() {
    std::lock_guard<std::mutex> lock(mu_);
    if (started_) return running_;
    started_ = true;
    try {
      std::thread([this] { loop(); }).detach();
      running_ = true;
    } catch (const std::system_error&) {
      running_ = false;
    }
    return running_;
  }

  bool run(Job& job) {
    std::unique_lock<std::mutex> lock(mu_);
    if (!running_) return false;
    jobs_.push_back(&job);
    work_.notify_one();
    done_.wait(lock, [&] { return job.finished; });
    return true;
  }

 private:
  void loop() {
    std::unique_lock<std::mutex> lock(mu_);
    for (;;) {
      work_.wait(lock, [&] { return !jobs_.empty(); });
      Job* job = jobs_.front();
      jobs_.pop_front();
      lock.unlock();
      Result<Bytes> result = (*job->sign)();
      lock.lock();
      job->result = std::move(result);
      job->finished = true;
      done_.notify_all();
    }
  }

  std::mutex mu_;
  std::condition_variable work_, done_;
  std::deque<Job*> jobs_;
  bool started_ = false;
  bool running_ = false;
};

// Never destroyed: the thread waits on it while the process ends.
Signer& signer() {
  static Signer* s = new Signer;
  return *s;
}

}  // namespace

void startSigner() { signer().start(); }

Result<Bytes> runOnSigner(const std::function<Result<Bytes>()>& sign) {
  Job job;
  job.sign = &sign;
  if (signer().start() && signer().run(job)) return std::move(job.result);
  return sign();
}

}  // namespace tls
