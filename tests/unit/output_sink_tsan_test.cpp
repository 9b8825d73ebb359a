// Sinks that hold a step's output until its turn, the tasks that write into
// their starter's sink, and the start signal that a step's time counts from.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "platform/channel.h"
#include "platform/dialer.h"
#include "platform/limits.h"
#include "platform/output_sink.h"
#include "platform/printer.h"
#include "platform/start_signal.h"
#include "platform/timer.h"
#include "tests/unit/support/loopback.h"
#include "tests/unit/support/stdout_capture.h"

namespace {

using namespace std::chrono_literals;
using platform::OutputSink;

// Runs `fn` on a task writing into `sink` and waits until it has returned.
void onTask(std::shared_ptr<OutputSink> sink, std::function<void()> fn) {
  auto done = std::make_shared<platform::Channel<bool>>(1);
  platform::startTask(std::move(sink), [fn, done] {
    fn();
    done->put(true);
  });
  (void)done->take();
}

TEST(OutputSink, HeldUntilReleasedThenLiveAndTasksTakeTheirStartersSink) {
  testsupport::StdoutCapture capture;
  auto sink = std::make_shared<OutputSink>();
  onTask(sink, [] {
    platform::out("held {}\n", 1);
    // A task started here writes into the same sink: a handshake's trace follows
    // its probe.
    auto inner = std::make_shared<platform::Channel<bool>>(1);
    platform::startTask([inner] {
      platform::writeWhole(1, "held 2 from a task\n");
      inner->put(true);
    });
    (void)inner->take();
  });
  platform::out("straight out first\n");  // this thread has no sink
  sink->release();
  onTask(sink, [] { platform::out("live after the release\n"); });
  EXPECT_EQ(capture.finish(),
            "straight out first\nheld 1\nheld 2 from a task\nlive after the release\n");
}

TEST(OutputSink, ConcurrentWritersKeepTheirMessagesWholeAndInOrder) {
  testsupport::StdoutCapture capture;
  auto sink = std::make_shared<OutputSink>();
  constexpr int kWriters = 4, kEach = 300;
  std::atomic<int> written{0};
  std::vector<std::thread> writers;
  for (int w = 0; w < kWriters; ++w) {
    writers.emplace_back([&, w] {
      platform::setCurrentSink(sink);
      for (int i = 0; i < kEach; ++i) {
        platform::out("writer {} message {} {}\n", w, i, std::string(static_cast<size_t>(i), 'x'));
        ++written;
      }
    });
  }
  while (written < kWriters * kEach / 2) std::this_thread::yield();
  sink->release();  // while they write
  for (auto& t : writers) t.join();
  std::string out = capture.finish();

  std::vector<int> next(kWriters, 0);
  size_t pos = 0;
  while (pos < out.size()) {
    size_t nl = out.find('\n', pos);
    ASSERT_NE(nl, std::string::npos);
    std::string line = out.substr(pos, nl - pos);
    int w = -1, i = -1;
    ASSERT_EQ(std::sscanf(line.c_str(), "writer %d message %d", &w, &i), 2) << line;
    ASSERT_TRUE(w >= 0 && w < kWriters) << line;
    EXPECT_EQ(i, next[w]) << line;
    EXPECT_EQ(line, "writer " + std::to_string(w) + " message " + std::to_string(i) + " " +
                        std::string(static_cast<size_t>(i), 'x'));
    next[w] = i + 1;
    pos = nl + 1;
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(next[w], kEach);
}

TEST(OutputSink, AWriterWaitsOnceTheBoundIsHeld) {
  testsupport::StdoutCapture capture;
  auto sink = std::make_shared<OutputSink>();
  std::string big(platform::kMaxHeldOutputBytes, 'b');
  big.back() = '\n';
  std::atomic<bool> secondDone{false};
  std::thread writer([&] {
    platform::setCurrentSink(sink);
    platform::writeWhole(1, big);
    platform::writeWhole(1, "after\n");
    secondDone = true;
  });
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(secondDone);
  sink->release();
  writer.join();
  EXPECT_EQ(capture.finish(), big + "after\n");
}

TEST(StartSignal, TimerCountsFromTheOpening) {
  auto start = std::make_shared<platform::StartSignal>();
  auto fired = std::make_shared<platform::Channel<bool>>(1);
  platform::afterFunc(start, 50ms, [fired] { fired->put(true); });
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(fired->size(), 0u);
  start->open();
  EXPECT_TRUE(fired->take());
  EXPECT_TRUE(start->openedAt().has_value());
}

TEST(StartSignal, ConnectLimitCountsFromTheOpening) {
  // A listener whose accept queue is full drops further SYNs: the connect hangs.
  testsupport::SilentListener listener("127.0.0.1", 0);
  ASSERT_TRUE(listener.ok());
  const std::string address = "127.0.0.1:" + std::to_string(listener.port());
  auto filler = platform::Dialer(2s).dial(address);
  ASSERT_FALSE(filler.err) << filler.err.message();

  platform::StartSignal start;
  std::atomic<bool> done{false};
  platform::Error err;
  std::thread dialing([&] {
    auto r = platform::Dialer(200ms).dial(address, &start);
    if (r.value >= 0) ::close(r.value);
    err = r.err;
    done = true;
  });
  std::this_thread::sleep_for(700ms);
  EXPECT_FALSE(done);  // its 0.2 s have not begun
  start.open();
  dialing.join();
  EXPECT_NE(err.message().find("connect to " + address + ": timed out after 0.2s"),
            std::string::npos)
      << err.message();
  ::close(filler.value);
}

}  // namespace
