// The concurrency of the KV probe: the bounded channel, the one-shot timer and
// MakeTLSConn's time-out path, where the caller closes a connection whose
// handshake is still running on another thread. Built and run under TSan in CI.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "main/tls_probe.h"
#include "platform/channel.h"
#include "platform/timer.h"
#include "tests/unit/support/loopback.h"
#include "tests/unit/support/peer_process.h"
#include "tests/unit/support/pki_fixture.h"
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

class MakeTLSConnTimeout : public ::testing::Test {
 protected:
  static std::string pem(const std::string& name) { return testpki::text(name); }
};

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

// A real TLS 1.3 peer: the handshake task also waits for the server's verdict on
// our certificate while the caller waits on errChannel, then the caller reads the
// state and closes. TSan checks that hand-over.
std::vector<std::string> tls13Server(const std::string& clientCa) {
  return {"openssl",
          "s_server",
          "-accept",
          "127.0.0.1:{port}",
          "-tls1_3",
          "-naccept",
          "1",
          "-cert",
          testpki::path("server.pem"),
          "-key",
          testpki::path("server.key"),
          "-verifyCAfile",
          testpki::path(clientCa),
          "-Verify",
          "1",
          "-verify_return_error"};
}

TEST(MakeTLSConnPeer, SuccessHandsTheConnectionToTheCaller) {
  testsupport::PeerProcess server(tls13Server("ca.pem"));
  ASSERT_TRUE(server.ok()) << server.output();
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const std::string ca = testpki::text("ca.pem"), cert = testpki::text("client.pem"),
                    key = testpki::text("client.key");
  testsupport::StdoutCapture cap;
  ProbeResult r = makeTLSConnWith(platform::Dialer(10s), address, platform::view(ca),
                                  platform::view(cert), platform::view(key));
  ASSERT_FALSE(r.err) << r.err.message();
  ASSERT_NE(r.conn, nullptr);
  EXPECT_NE(r.config, nullptr);
  EXPECT_FALSE(r.conn->close());
  std::string out = cap.finish();
  EXPECT_NE(
      out.find("DEBUG tlsConn connectionState: HandshakeComplete true ServerName  PeerCerts: [0x"),
      std::string::npos)
      << out;
}

TEST(MakeTLSConnPeer, RejectedClientCertificateFailsTheProbe) {
  testsupport::PeerProcess server(tls13Server("other-ca.pem"));
  ASSERT_TRUE(server.ok()) << server.output();
  const std::string address = "127.0.0.1:" + std::to_string(server.port());
  const std::string ca = testpki::text("ca.pem"), cert = testpki::text("client.pem"),
                    key = testpki::text("client.key");
  testsupport::StdoutCapture cap;
  ProbeResult r = makeTLSConnWith(platform::Dialer(10s), address, platform::view(ca),
                                  platform::view(cert), platform::view(key));
  std::string out = cap.finish();
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.conn, nullptr);
  EXPECT_NE(out.find("VORN DEBUG flush...\nTLS handshake failed when connecting to " + address +
                     ", err=" + r.err.message() + "\n"),
            std::string::npos)
      << out;
}

TEST(MakeTLSConn, EmptyCaInputFailsFirst) {
  testsupport::StdoutCapture cap;
  ProbeResult r = MakeTLSConn("127.0.0.1:1", {}, {}, {});
  EXPECT_EQ(r.err.message(),
            "No certificate has been provided. Can't establish ssl connection to 127.0.0.1:1");
  EXPECT_EQ(cap.finish(), "");
}

}  // namespace
