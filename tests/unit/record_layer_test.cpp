// The record layer and handshake reassembly over a socket pair: alerts turned into
// errors, size limits, the TLS 1.3 dummy ChangeCipherSpec, queueing.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "platform/transport.h"
#include "tls/config.h"
#include "tls/crypto/cipher_state.h"
#include "tls/crypto/suites.h"
#include "tls/record/handshake_reader.h"
#include "tls/wire/alert.h"

namespace {

using platform::Bytes;

struct Pair {
  std::shared_ptr<platform::Transport> transport;
  int peer = -1;
  Pair() {
    int fds[2];
    ::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds);
    transport = std::make_shared<platform::Transport>(fds[0]);
    transport->setReadDeadline(platform::Transport::Clock::now() + std::chrono::seconds(5));
    peer = fds[1];
  }
  ~Pair() { ::close(peer); }
  void send(const Bytes& b) { ASSERT_EQ(::write(peer, b.data(), b.size()), ssize_t(b.size())); }
  Bytes receive() {
    Bytes out(65536);
    ssize_t n = ::recv(peer, out.data(), out.size(), MSG_DONTWAIT);
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
  }
};

Bytes record(uint8_t type, Bytes body) {
  Bytes r = {type, 3, 3, uint8_t(body.size() >> 8), uint8_t(body.size())};
  r.insert(r.end(), body.begin(), body.end());
  return r;
}

TEST(RecordLayer, ReceivedAlertsBecomeErrorsThatNameThem) {
  struct Case {
    uint16_t version;
    Bytes alerts;  // one or more alert records' bodies, concatenated
    std::string error;
    bool eof;
  } cases[] = {
      {0x0304,
       {2, 116},
       "tls: the server sent alert certificate_required (116): the server requires a client "
       "certificate and got none it accepts",
       false},
      {0x0304, {2, 0xfe}, "tls: the server sent unknown alert 0xfe (254)", false},
      {0x0304, {1, 0}, "EOF", true},
      // TLS 1.2 skips warnings; TLS 1.3 only user_canceled.
      {0x0303, {1, 112, 2, 48}, "tls: the server sent alert unknown_ca (48)", false},
      {0x0304, {1, 90, 1, 112}, "tls: the server sent alert unrecognized_name (112)", false},
  };
  for (const auto& c : cases) {
    Pair p;
    tls::RecordLayer rl(p.transport);
    rl.setVersion(c.version);
    for (size_t i = 0; i < c.alerts.size(); i += 2)
      p.send(record(tls::kAlert, {c.alerts[i], c.alerts[i + 1]}));
    tls::Record rec;
    platform::Error err = rl.readRecord(rec);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.message().substr(0, c.error.size()), c.error);
    EXPECT_EQ(tls::isEof(err), c.eof);
    EXPECT_FALSE(err.alert()) << "a received alert is not answered with one of ours";
  }
}

// TLS 1.0-1.2: an alert in a record of the wrong version is still the server's
// alert, with the version fault after it; any other such record is the fault.
TEST(RecordLayer, AnAlertInARecordOfTheWrongVersionIsStillTheServersAlert) {
  const std::string fault =
      "the server sent a record with version TLS 1.0 (0x0301) on a TLS 1.2 connection";
  struct Case {
    uint8_t type;
    Bytes body;
    std::string starts;  // the error's opening
    bool serverAlert;
  } cases[] = {
      {tls::kAlert, {2, 42}, "tls: the server sent alert bad_certificate (42): ", true},
      {tls::kAlert, {1, 112}, "tls: " + fault, false},  // a warning: nothing of its own to say
      {tls::kHandshake, {20, 0, 0, 0}, "tls: " + fault, false},
  };
  for (const auto& c : cases) {
    Pair p;
    tls::RecordLayer rl(p.transport);
    rl.setVersion(0x0303);
    Bytes r = record(c.type, c.body);
    r[2] = 1;  // TLS 1.0 in the record header
    p.send(r);
    tls::Record rec;
    platform::Error err = rl.readRecord(rec);
    ASSERT_TRUE(err);
    EXPECT_TRUE(err.message().starts_with(c.starts)) << err.message();
    EXPECT_NE(err.message().find(fault), std::string::npos) << err.message();
    EXPECT_EQ(rl.serverAlert().has_value(), c.serverAlert);
    if (c.serverAlert) {
      EXPECT_TRUE(rl.serverAlert()->err.sameAs(err));
      EXPECT_FALSE(err.alert()) << "the server's alert is not answered";
    } else {
      EXPECT_EQ(err.alert(), tls::kProtocolVersion);
    }
  }
}

TEST(RecordLayer, Tls13ClearAlertIsTheServersWordOnlyDuringTheHandshake) {
  const Bytes secret(32, 7);
  for (bool handshakeDone : {false, true}) {
    Pair p;
    tls::RecordLayer rl(p.transport);
    rl.setVersion(0x0304);
    auto cipher = tls::newTls13CipherState(*tls::findSuite(0x1301), secret);
    ASSERT_FALSE(cipher.err);
    rl.setReadCipher(std::move(cipher.value));
    if (handshakeDone) rl.refuseClearAlerts();
    p.send(record(tls::kAlert, {2, 42}));  // what a forger on the path could send
    tls::Record rec;
    platform::Error err = rl.readRecord(rec);
    ASSERT_TRUE(err);
    if (handshakeDone) {
      EXPECT_EQ(err.alert(), tls::kUnexpectedMessage) << err.message();
    } else {
      EXPECT_TRUE(err.message().starts_with("tls: the server sent alert bad_certificate (42)"))
          << err.message();
      EXPECT_FALSE(err.alert());
    }
  }
  // Nor does a clear close_notify end the stream once the application keys are in.
  Pair p;
  tls::RecordLayer rl(p.transport);
  rl.setVersion(0x0304);
  rl.setReadCipher(std::move(tls::newTls13CipherState(*tls::findSuite(0x1301), secret).value));
  rl.refuseClearAlerts();
  p.send(record(tls::kAlert, {1, 0}));
  tls::Record rec;
  platform::Error err = rl.readRecord(rec);
  EXPECT_FALSE(tls::isEof(err));
  EXPECT_EQ(err.alert(), tls::kUnexpectedMessage);
}

// The header's version: any before the ServerHello (version 0), the negotiated one
// after it up to TLS 1.2, and under TLS 1.3 legacy_record_version, never read.
TEST(RecordLayer, RecordVersionAfterTheServerHello) {
  struct Case {
    uint16_t negotiated;
    uint16_t header;
    bool accepted;
  } cases[] = {
      {0, 0x0301, true},       {0, 0x0300, true},       {0x0303, 0x0303, true},
      {0x0302, 0x0302, true},  {0x0303, 0x0301, false}, {0x0301, 0x0303, false},
      {0x0303, 0x0304, false}, {0x0304, 0x0303, true},  {0x0304, 0x0301, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << std::hex << c.negotiated << " " << c.header);
    Pair p;
    tls::RecordLayer rl(p.transport);
    rl.setVersion(c.negotiated);
    Bytes wire = record(tls::kHandshake, {tls::kServerHelloDone, 0, 0, 0});
    wire[1] = uint8_t(c.header >> 8);
    wire[2] = uint8_t(c.header);
    p.send(wire);
    tls::Record rec;
    platform::Error err = rl.readRecord(rec);
    if (c.accepted) {
      EXPECT_FALSE(err) << err.message();
    } else {
      EXPECT_EQ(err.alert(), tls::kProtocolVersion) << err.message();
    }
  }
}

TEST(RecordLayer, LimitsAndMalformedRecords) {
  struct Case {
    Bytes wire;
    uint8_t alert;
  } cases[] = {
      {{23, 3, 3, 0x48, 0x01}, tls::kRecordOverflow},             // 18433 > 16384 + 2048
      {{0x48, 0x54, 0x54, 0x50, 0x2f}, tls::kUnexpectedMessage},  // "HTTP/"
      {record(tls::kAlert, {2}), tls::kDecodeError},
      {record(tls::kHandshake, {}), tls::kUnexpectedMessage},
  };
  for (const auto& c : cases) {
    Pair p;
    tls::RecordLayer rl(p.transport);
    p.send(c.wire);
    tls::Record rec;
    platform::Error err = rl.readRecord(rec);
    ASSERT_TRUE(err);
    EXPECT_EQ(err.alert(), c.alert) << err.message();
  }
}

TEST(RecordLayer, QueueingHoldsRecordsUntilOneFlush) {
  Pair p;
  tls::RecordLayer rl(p.transport);
  rl.setWriteVersion(0x0303);
  rl.startQueueing();
  ASSERT_FALSE(rl.writeRecord(tls::kChangeCipherSpec, Bytes{1}));
  ASSERT_FALSE(rl.writeRecord(tls::kHandshake, Bytes{20, 0, 0, 0}));
  EXPECT_TRUE(p.receive().empty());
  ASSERT_FALSE(rl.flush());
  EXPECT_FALSE(rl.queueing());
  EXPECT_EQ(p.receive(), (Bytes{20, 3, 3, 0, 1, 1, 22, 3, 3, 0, 4, 20, 0, 0, 0}));
  // An alert while queueing flushes what was queued with it.
  rl.startQueueing();
  ASSERT_FALSE(rl.writeRecord(tls::kHandshake, Bytes{11, 0, 0, 0}));
  ASSERT_FALSE(rl.sendAlert(tls::kFatal, tls::kBadCertificate));
  EXPECT_TRUE(rl.alertSent());
  EXPECT_EQ(p.receive(), (Bytes{22, 3, 3, 0, 4, 11, 0, 0, 0, 21, 3, 3, 0, 2, 2, 42}));
}

TEST(RecordLayer, LargeWritesSplitAt16384) {
  Pair p;
  tls::RecordLayer rl(p.transport);
  rl.startQueueing();
  ASSERT_FALSE(rl.writeRecord(tls::kApplicationData, Bytes(16385, 7)));
  ASSERT_FALSE(rl.flush());
  Bytes got;
  for (Bytes b; !(b = p.receive()).empty();) got.insert(got.end(), b.begin(), b.end());
  ASSERT_EQ(got.size(), 5 + 16384 + 5 + 1u);
  EXPECT_EQ(Bytes(got.begin(), got.begin() + 5), (Bytes{23, 3, 1, 0x40, 0}));
  EXPECT_EQ(Bytes(got.begin() + 5 + 16384, got.begin() + 5 + 16384 + 5), (Bytes{23, 3, 1, 0, 1}));
}

TEST(HandshakeReader, ReassemblesAcrossAndWithinRecords) {
  Pair p;
  tls::RecordLayer rl(p.transport);
  tls::HandshakeReader reader(rl);
  // Message A (type 8, 5 bytes body) split over two records, with message B
  // (type 11, 1 byte) in the second record.
  p.send(record(tls::kHandshake, {8, 0, 0, 5, 1, 2}));
  p.send(record(tls::kHandshake, {3, 4, 5, 11, 0, 0, 1, 9}));
  tls::HandshakeMessage a, b;
  ASSERT_FALSE(reader.next(a));
  EXPECT_EQ(a.type, 8);
  EXPECT_EQ(a.raw, (Bytes{8, 0, 0, 5, 1, 2, 3, 4, 5}));
  EXPECT_TRUE(reader.hasBuffered());  // B is waiting: a key change here would split records
  ASSERT_FALSE(reader.next(b));
  EXPECT_EQ(b.raw, (Bytes{11, 0, 0, 1, 9}));
  EXPECT_FALSE(reader.hasBuffered());
}

TEST(HandshakeReader, DummyChangeCipherSpecOnlyInTls13) {
  for (uint16_t version : {uint16_t(0x0304), uint16_t(0x0303)}) {
    Pair p;
    tls::RecordLayer rl(p.transport);
    rl.setVersion(version);
    tls::HandshakeReader reader(rl);
    p.send(record(tls::kChangeCipherSpec, {1}));
    p.send(record(tls::kHandshake, {20, 0, 0, 0}));
    tls::HandshakeMessage m;
    platform::Error err = reader.next(m);
    if (version == 0x0304) {
      EXPECT_FALSE(err) << err.message();
      EXPECT_EQ(m.type, tls::kFinished);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.alert(), tls::kUnexpectedMessage);
    }
  }
}

TEST(HandshakeReader, PeerCloseIsReportedAsEof) {
  Pair p;
  tls::RecordLayer rl(p.transport);
  tls::HandshakeReader reader(rl);
  ::shutdown(p.peer, SHUT_WR);
  tls::HandshakeMessage m;
  platform::Error err = reader.next(m);
  ASSERT_TRUE(err);
  EXPECT_TRUE(tls::isEof(err));
  EXPECT_NE(err.message().find("closed the connection"), std::string::npos);
}

TEST(Transport, ShutdownFromAnotherThreadEndsABlockedRead) {
  Pair p;
  p.transport->setReadDeadline(platform::Transport::Clock::time_point::max());
  std::thread t([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    p.transport->shutdown();
  });
  uint8_t buf[8];
  auto start = std::chrono::steady_clock::now();
  auto r = p.transport->read(buf);
  t.join();
  EXPECT_TRUE(r.err);
  EXPECT_FALSE(tls::isEof(r.err));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
}

TEST(Transport, DeadlineGivesATimeout) {
  Pair p;
  p.transport->setReadDeadline(platform::Transport::Clock::now() + std::chrono::milliseconds(50));
  uint8_t buf[8];
  auto r = p.transport->read(buf);
  EXPECT_TRUE(tls::isTimeout(r.err)) << r.err.message();
}

}  // namespace
