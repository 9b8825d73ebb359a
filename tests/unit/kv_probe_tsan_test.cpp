// The concurrency of the KV probe: the bounded channel, the one-shot timer and
// MakeTLSConn's time-out path, where the caller closes a connection whose
// handshake is still running on another thread. Built and run under TSan in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "main/tls_probe.h"
#include "platform/channel.h"
#include "platform/timer.h"
#include "tests/unit/support/loopback.h"
#include "tests/unit/support/stdout_capture.h"

namespace {

using namespace std::chrono_literals;
using platform::Error;

TEST(Channel, ProducersUpToCapacityNeverWaitAndOrderIsKept) {
  auto ch = std::make_shared<platform::Channel<Error>>(2);
  std::thread a([ch] { ch->put(Error("first")); });
  a.join();
  std::thread b([ch] { ch->put(Error()); });
  b.join();  // both returned with nobody reading
  EXPECT_EQ(ch->size(), 2u);
  EXPECT_EQ(ch->take().message(), "first");
  EXPECT_FALSE(ch->take());
}

TEST(Channel, ConsumerWaitsForAProducerOnAnotherThread) {
  platform::Channel<int> ch(2);
  std::thread producer([&] {
    std::this_thread::sleep_for(20ms);
    ch.put(7);
  });
  EXPECT_EQ(ch.take(), 7);
  producer.join();
}

TEST(Timer, CallbackRunsOnItsOwnThreadAfterTheDelay) {
  auto ch = std::make_shared<platform::Channel<std::thread::id>>(1);
  auto start = std::chrono::steady_clock::now();
  platform::afterFunc(50ms, [ch] { ch->put(std::this_thread::get_id()); });
  std::thread::id fired = ch->take();
  EXPECT_NE(fired, std::this_thread::get_id());
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
}

std::string readAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

class MakeTLSConnTimeout : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    char tmpl[] = "/tmp/mtls-tsan-pki-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    pki_ = tmpl;
    std::string cmd = std::string(MTLS_SOURCE_DIR) + "/scripts/gen-pki '" + pki_ + "' >/dev/null";
    ASSERT_EQ(std::system(cmd.c_str()), 0);
  }
  static void TearDownTestSuite() { (void)std::system(("rm -rf '" + pki_ + "'").c_str()); }
  static std::string pem(const std::string& name) { return readAll(pki_ + "/" + name); }
  static std::string pki_;
};
std::string MakeTLSConnTimeout::pki_;

TEST_F(MakeTLSConnTimeout, SilentServerGivesExecTimeoutAndTheHandshakeIsAbandoned) {
  testsupport::SilentListener listener;
  ASSERT_TRUE(listener.ok());
  const std::string address = "127.0.0.1:" + std::to_string(listener.port());
  const std::string ca = pem("ca.pem"), cert = pem("client.pem"), key = pem("client.key");

  testsupport::StdoutCapture cap;
  ProbeResult r = makeTLSConnWith(platform::Dialer(300ms), address, platform::view(ca),
                                  platform::view(cert), platform::view(key));
  // Let the abandoned handshake see its connection closed and end while we watch.
  std::this_thread::sleep_for(200ms);
  std::string out = cap.finish();

  EXPECT_EQ(r.err.message(), "Exec timeout");
  EXPECT_EQ(r.conn, nullptr);
  EXPECT_EQ(r.config, nullptr);
  EXPECT_NE(out.find("TLS handshake failed when connecting to " + address + ", err=Exec timeout\n"),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("DEBUG tlsConn connectionState"), std::string::npos) << out;
}

TEST_F(MakeTLSConnTimeout, ProbesInARowEachHaveTheirOwnTimer) {
  // The first probe's timer fires while the second waits; it must not decide
  // the second one, which ends on its own, later timer.
  const std::string ca = pem("ca.pem"), cert = pem("client.pem"), key = pem("client.key");
  testsupport::SilentListener one, two;
  testsupport::StdoutCapture cap;
  auto start = std::chrono::steady_clock::now();
  ProbeResult first =
      makeTLSConnWith(platform::Dialer(200ms), "127.0.0.1:" + std::to_string(one.port()),
                      platform::view(ca), platform::view(cert), platform::view(key));
  ProbeResult second =
      makeTLSConnWith(platform::Dialer(400ms), "127.0.0.1:" + std::to_string(two.port()),
                      platform::view(ca), platform::view(cert), platform::view(key));
  auto elapsed = std::chrono::steady_clock::now() - start;
  std::this_thread::sleep_for(100ms);
  cap.finish();
  EXPECT_EQ(first.err.message(), "Exec timeout");
  EXPECT_EQ(second.err.message(), "Exec timeout");
  EXPECT_GE(elapsed, 600ms);
}

TEST_F(MakeTLSConnTimeout, ConfigurationErrorLeavesTheTimerArmedWithoutEffect) {
  testsupport::StdoutCapture cap;
  ProbeResult r =
      makeTLSConnWith(platform::Dialer(50ms), "127.0.0.1:1", platform::view("junk"), {}, {});
  std::this_thread::sleep_for(120ms);  // the timer fires into a channel nobody reads
  EXPECT_EQ(r.err.message(), "invalid certificate");
  EXPECT_EQ(cap.finish(), "");
}

TEST(MakeTLSConn, EmptyCaInputFailsFirst) {
  testsupport::StdoutCapture cap;
  ProbeResult r = MakeTLSConn("127.0.0.1:1", {}, {}, {});
  EXPECT_EQ(r.err.message(),
            "No certificate has been provided. Can't establish ssl connection to 127.0.0.1:1");
  EXPECT_EQ(cap.finish(), "");
}

}  // namespace
