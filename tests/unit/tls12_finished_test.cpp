// The server's ChangeCipherSpec and Finished, checked against a scripted TLS 1.2
// server (RSA key exchange, so the script can take the pre-master secret with the
// server key): the right Finished completes the handshake, a wrong one is a
// decrypt_error, and the Finished must follow the ChangeCipherSpec. The same server
// rewrites the version of its protected record, and floods HelloRequests after the
// handshake while it reads nothing.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <thread>

#include "support/conn_talk.h"
#include "support/peer_process.h"
#include "support/pki_fixture.h"
#include "tls/crypto/suites.h"
#include "tls/crypto/tls12_keys.h"
#include "tls/messages/tls12.h"
#include "tls/record/handshake_message.h"
#include "tls/record/layer.h"
#include "tls/wire/alert.h"
#include "tls/wire/codec.h"

namespace {

using platform::Bytes;
using platform::ByteView;

constexpr uint16_t kSuite = 0x002F;     // TLS_RSA_WITH_AES_128_CBC_SHA
constexpr uint16_t kGcmSuite = 0x009C;  // TLS_RSA_WITH_AES_128_GCM_SHA256

enum class Ending {
  rightFinished,
  wrongFinished,
  shortFinished,  // the right verify_data less its last byte
  finishedWithoutCcs,
  finishedAndHelloRequest,  // the right Finished, a HelloRequest behind it in its record
};

struct ServerScript {
  Ending ending = Ending::rightFinished;
  uint16_t suite = kSuite;
  uint16_t finishedRecordVersion = 0x0303;  // the header of the protected Finished record
  // After the handshake: HelloRequests, 4096 to a record, as fast as the socket
  // takes them, and nothing read (the server's receive buffer is kept small).
  bool floodHelloRequests = false;
};

// A blocking socket with a 10 s read limit, and records over it.
struct Wire {
  int fd;
  Bytes in;
  bool fill(size_t n) {
    uint8_t buf[4096];
    while (in.size() < n) {
      ssize_t got = ::read(fd, buf, sizeof buf);
      if (got < 0 && errno == EINTR)
        continue;  // a read with a time limit ends so when the process was stopped
      if (got <= 0) return false;
      in.insert(in.end(), buf, buf + got);
    }
    return true;
  }
  bool readRecord(uint8_t& type, Bytes& body) {
    if (!fill(5)) return false;
    size_t len = size_t(in[3]) << 8 | in[4];
    if (!fill(5 + len)) return false;
    type = in[0];
    body.assign(in.begin() + 5, in.begin() + 5 + static_cast<std::ptrdiff_t>(len));
    in.erase(in.begin(), in.begin() + 5 + static_cast<std::ptrdiff_t>(len));
    return true;
  }
  void writeRecord(uint8_t type, ByteView body, uint16_t version = 0x0303) {
    tls::Writer w;
    w.u8(type);
    w.u16(version);
    w.vec16(body);
    (void)!::send(fd, w.data().data(), w.size(), MSG_NOSIGNAL);
  }
};

class ScriptedRsaServer {
 public:
  explicit ScriptedRsaServer(Ending ending) : ScriptedRsaServer(ServerScript{.ending = ending}) {}
  explicit ScriptedRsaServer(ServerScript script) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (script.floodHelloRequests) {
      int small = 4096;  // inherited by the accepted socket
      ::setsockopt(listenFd_, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
    }
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listenFd_, 1);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script] { serve(script); });
  }
  ~ScriptedRsaServer() {
    stop_.store(true);
    ::shutdown(listenFd_, SHUT_RDWR);
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
  }
  int port() const { return port_; }
  // The alert the client sent after the server's Finished (decrypted), or empty.
  Bytes clientAlert() {
    if (thread_.joinable()) thread_.join();
    return alert_;
  }

 private:
  void serve(const ServerScript& script) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Wire wire{fd, {}};
    run(wire, script);
    ::close(fd);
  }

  void run(Wire& wire, const ServerScript& script) {
    const Ending ending = script.ending;
    const tls::CipherSuite& suite = *tls::findSuite(script.suite);
    uint8_t type = 0;
    Bytes clientHello;
    if (!wire.readRecord(type, clientHello)) return;
    Bytes clientRandom(clientHello.begin() + 6, clientHello.begin() + 38);
    Bytes serverRandom(32, 0x5a);

    tls::Writer sh;
    sh.u16(0x0303);
    sh.bytes(serverRandom);
    sh.u8(0);
    sh.u16(script.suite);
    sh.u8(0);
    {
      tls::Prefixed exts(sh, 2);
      sh.u16(0xff01);
      sh.vec16(Bytes{0});
    }
    auto leaf = testpki::load("server-rsa");
    unsigned char* der = nullptr;
    int derLen = i2d_X509(leaf.cert.get(), &der);
    Bytes leafDer(der, der + derLen);
    OPENSSL_free(der);
    Bytes transcript = clientHello;
    tls::Writer flight;
    for (Bytes m : {tls::handshakeMessage(tls::kServerHello, sh.data()).value,
                    tls::buildCertificate12({leafDer}).value,
                    tls::handshakeMessage(tls::kServerHelloDone, {}).value}) {
      flight.bytes(m);
      transcript.insert(transcript.end(), m.begin(), m.end());
    }
    wire.writeRecord(tls::kHandshake, flight.data());

    // ClientKeyExchange, ChangeCipherSpec, Finished.
    Bytes cke;
    if (!wire.readRecord(type, cke) || type != tls::kHandshake || cke[0] != tls::kClientKeyExchange)
      return;
    transcript.insert(transcript.end(), cke.begin(), cke.end());
    Bytes preMaster(256);
    size_t pmsLen = preMaster.size();
    std::unique_ptr<EVP_PKEY_CTX, decltype(&EVP_PKEY_CTX_free)> dec(
        EVP_PKEY_CTX_new_from_pkey(nullptr, leaf.key.get(), nullptr), EVP_PKEY_CTX_free);
    if (EVP_PKEY_decrypt_init(dec.get()) != 1 ||
        EVP_PKEY_decrypt(dec.get(), preMaster.data(), &pmsLen, cke.data() + 6, cke.size() - 6) != 1)
      return;
    preMaster.resize(pmsLen);
    auto keys = tls::deriveTls12Keys(0x0303, suite, preMaster, clientRandom, serverRandom);
    if (keys.err) return;
    Bytes ccs, sealed, finished;
    if (!wire.readRecord(type, ccs) || type != tls::kChangeCipherSpec) return;
    if (!wire.readRecord(type, sealed) ||
        keys.value.clientCipher->open(type, 0x0303, sealed, finished))
      return;
    transcript.insert(transcript.end(), finished.begin(), finished.end());

    auto verify =
        tls::tls12VerifyData(0x0303, suite, keys.value.masterSecret, "server finished", transcript);
    if (ending == Ending::wrongFinished) verify.value[0] ^= 0x80;
    if (ending == Ending::shortFinished) verify.value.pop_back();
    if (ending != Ending::finishedWithoutCcs) wire.writeRecord(tls::kChangeCipherSpec, Bytes{1});
    uint8_t outer = 0;
    Bytes last = tls::buildFinished12(verify.value).value;
    if (ending == Ending::finishedAndHelloRequest) last.insert(last.end(), {0, 0, 0, 0});
    auto record = keys.value.serverCipher->seal(tls::kHandshake, 0x0303, last, outer);
    wire.writeRecord(outer, record.value, script.finishedRecordVersion);
    if (script.floodHelloRequests) return flood(wire, *keys.value.serverCipher);

    Bytes body;
    if (wire.readRecord(type, body) && type == tls::kAlert) {
      Bytes plain;
      if (!keys.value.clientCipher->open(type, 0x0303, body, plain)) alert_ = plain;
    }
  }

  // Until the client goes or the test ends; a full socket is waited on in short
  // slices so that the end of the test is seen.
  void flood(Wire& wire, tls::CipherState& cipher) {
    Bytes requests(16384, 0);  // 4096 empty HelloRequests
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!stop_.load() && std::chrono::steady_clock::now() < until) {
      uint8_t outer = 0;
      auto sealed = cipher.seal(tls::kHandshake, 0x0303, requests, outer);
      tls::Writer w;
      w.u8(outer);
      w.u16(0x0303);
      w.vec16(sealed.value);
      for (size_t done = 0; done < w.size();) {
        pollfd p{wire.fd, POLLOUT, 0};
        if (::poll(&p, 1, 100) <= 0) {
          if (stop_.load() || std::chrono::steady_clock::now() >= until) return;
          continue;
        }
        ssize_t n =
            ::send(wire.fd, w.data().data() + done, w.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n < 0 && errno != EAGAIN && errno != EINTR) return;
        if (n > 0) done += static_cast<size_t>(n);
      }
    }
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  Bytes alert_;
};

TEST(Tls12Finished, RightFinishedCompletesTheHandshake) {
  ScriptedRsaServer server(Ending::rightFinished);
  auto t = testsupport::talk(server.port(), testsupport::clientConfig(nullptr), "");
  EXPECT_FALSE(t.err) << t.err.message();
  EXPECT_TRUE(t.state.handshakeComplete);
  EXPECT_EQ(t.state.cipherSuite, kSuite);
}

TEST(Tls12Finished, WrongOrShortFinishedIsADecryptError) {
  for (Ending ending : {Ending::wrongFinished, Ending::shortFinished}) {
    SCOPED_TRACE(ending == Ending::wrongFinished ? "one bit flipped" : "one byte short");
    ScriptedRsaServer server(ending);
    auto t = testsupport::talk(server.port(), testsupport::clientConfig(nullptr), "");
    ASSERT_TRUE(t.err);
    EXPECT_NE(t.err.message().find("Finished message is incorrect"), std::string::npos)
        << t.err.message();
    // The alert goes out under the new keys, as every record after our Finished.
    EXPECT_EQ(server.clientAlert(), (Bytes{2, tls::kDecryptError}));
  }
}

TEST(Tls12Finished, FinishedBeforeChangeCipherSpecIsUnexpected) {
  ScriptedRsaServer server(Ending::finishedWithoutCcs);
  auto t = testsupport::talk(server.port(), testsupport::clientConfig(nullptr), "");
  ASSERT_TRUE(t.err);
  EXPECT_NE(t.err.message().find("where its ChangeCipherSpec was expected"), std::string::npos)
      << t.err.message();
  EXPECT_EQ(server.clientAlert(), (Bytes{2, tls::kUnexpectedMessage}));
}

// RFC 5246 6.2.1: the protection covers the negotiated version, not the header's,
// so a rewritten header would pass it; the record layer refuses it, under an
// AEAD suite and a CBC one alike.
TEST(Tls12Finished, ProtectedRecordWithAnotherVersionIsAProtocolVersionError) {
  for (uint16_t suite : {kSuite, kGcmSuite}) {
    SCOPED_TRACE(suite);
    ScriptedRsaServer server(ServerScript{.suite = suite, .finishedRecordVersion = 0x0302});
    auto t = testsupport::talk(server.port(), testsupport::clientConfig(nullptr), "");
    ASSERT_TRUE(t.err);
    EXPECT_EQ(t.err.message(),
              "tls: the server sent a record with version TLS 1.1 (0x0302) on a TLS 1.2 "
              "connection; every record after the ServerHello must carry the negotiated version");
    EXPECT_EQ(server.clientAlert(), (Bytes{2, tls::kProtocolVersion}));
  }
}

// A server that floods HelloRequests after the handshake and reads nothing: each
// no_renegotiation answer waits on a full socket until the connection's deadline
// ends the read, and the close that follows then waits for nothing (the bound is a
// generous one under the close_notify's own budget of 5 s).
TEST(Tls12Finished, CloseAfterTheDeadlineWaitsForNothing) {
  ScriptedRsaServer server(ServerScript{.suite = kGcmSuite, .floodHelloRequests = true});
  int fd = testsupport::connectLoopback(server.port());
  ASSERT_GE(fd, 0);
  int small = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto conn = tls::Conn::client(fd, testsupport::clientConfig(nullptr));
  conn->setDeadline(tls::Conn::Clock::now() + std::chrono::seconds(20));
  platform::Error handshakeErr = conn->handshake();
  ASSERT_FALSE(handshakeErr) << handshakeErr.message();
  auto deadline = tls::Conn::Clock::now() + std::chrono::milliseconds(500);
  conn->setDeadline(deadline);
  uint8_t buf[64];
  auto r = conn->read(buf);
  // Either the deadline ends the read, or the count of post-handshake messages in a
  // row does; the close after the deadline must wait for nothing in both cases.
  EXPECT_TRUE(tls::isTimeout(r.err) ||
              r.err.message().find("kept sending HelloRequest") != std::string::npos)
      << r.err.message();
  std::this_thread::sleep_until(deadline + std::chrono::milliseconds(10));
  auto start = std::chrono::steady_clock::now();
  (void)conn->close();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(2500));
}

// The Finished ends the server's flight: nothing of another message may follow
// it in its record.
TEST(Tls12Finished, HandshakeBytesAfterTheFinishedAreUnexpected) {
  ScriptedRsaServer server(Ending::finishedAndHelloRequest);
  auto t = testsupport::talk(server.port(), testsupport::clientConfig(nullptr), "");
  ASSERT_TRUE(t.err);
  EXPECT_EQ(t.err.message(), "tls: the server's Finished shares a record with a later message");
  EXPECT_EQ(server.clientAlert(), (Bytes{2, tls::kUnexpectedMessage}));
}

}  // namespace
