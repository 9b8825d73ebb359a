// The TLS 1.2 full handshake against a scripted peer that sends canned records no
// real server would: messages out of order, an unasked-for CertificateStatus, a
// renegotiation_info that is not empty. Each case checks the trace lines written,
// the error, and the alert the peer received.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "support/conn_talk.h"
#include "support/pki_fixture.h"
#include "tls/crypto/signature_schemes.h"
#include "tls/messages/hello.h"
#include "tls/record/handshake_message.h"
#include "tls/record/layer.h"
#include "tls/wire/alert.h"
#include "tls/wire/codec.h"

namespace {

using platform::Bytes;

Bytes record(uint8_t type, const Bytes& payload, uint16_t version = 0x0303) {
  tls::Writer w;
  w.u8(type);
  w.u16(version);
  w.vec16(payload);
  return w.take();
}

Bytes handshake(uint8_t type, const Bytes& body) {
  tls::Writer w;
  w.u8(type);
  w.vec24(body);
  return w.take();
}

struct HelloOptions {
  bool statusRequest = false;
  Bytes renegotiationInfo = {0x00};  // the extension's data: an empty renegotiated_connection
  std::vector<uint16_t> extraExtensions;
  std::string alpn;  // the protocol selected; empty: no ALPN extension
  uint16_t suite = 0xC02F;
  bool retryRandom = false;  // the HelloRetryRequest's random (RFC 8446 4.1.3)
};

Bytes serverHello(const HelloOptions& o) {
  tls::Writer w;
  w.u16(0x0303);
  static const uint8_t kRetry[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11,
                                     0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
                                     0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e,
                                     0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  for (int i = 0; i < 32; ++i)  // no downgrade marker
    w.u8(o.retryRandom ? kRetry[i] : static_cast<uint8_t>(0x40 + i));
  w.u8(0);  // session id
  w.u16(o.suite);
  w.u8(0);
  {
    tls::Prefixed exts(w, 2);
    w.u16(0xff01);
    w.vec16(o.renegotiationInfo);
    if (o.statusRequest) {
      w.u16(5);
      w.u16(0);
    }
    for (uint16_t e : o.extraExtensions) {
      w.u16(e);
      w.u16(0);
    }
    if (!o.alpn.empty()) {
      w.u16(tls::kExtAlpn);
      tls::Prefixed e(w, 2);
      tls::Prefixed list(w, 2);
      w.vec8(platform::view(o.alpn));
    }
  }
  return handshake(tls::kServerHello, w.take());
}

Bytes certificateMessage(const std::vector<Bytes>& ders) {
  tls::Writer w;
  {
    tls::Prefixed list(w, 3);
    for (const Bytes& d : ders) w.vec24(d);
  }
  return handshake(tls::kCertificate, w.take());
}

Bytes serverLeafDer() {
  auto leaf = testpki::load("server").cert;
  unsigned char* out = nullptr;
  int len = i2d_X509(leaf.get(), &out);
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

Bytes certificateStatus() {
  tls::Writer w;
  w.u8(1);  // ocsp
  w.vec24(Bytes{0x30, 0x03, 0x0a, 0x01, 0x00});
  return handshake(tls::kCertificateStatus, w.take());
}

// One connection: reads the ClientHello, sends `flight` as one handshake record
// (its header carrying `flightVersion`) and the ready-made records of `tail`, then
// keeps what the client sends until it closes (all bounded by 10 s).
class CannedFlightPeer {
 public:
  // The flight may depend on the ClientHello (a signed ServerKeyExchange covers its random).
  using Script = std::function<Bytes(platform::ByteView clientHello)>;
  explicit CannedFlightPeer(Bytes flight, Bytes tail = {}, uint16_t flightVersion = 0x0303)
      : CannedFlightPeer(Script([flight](platform::ByteView) { return flight; }), std::move(tail),
                         flightVersion) {}
  explicit CannedFlightPeer(Script script, Bytes tail = {}, uint16_t flightVersion = 0x0303)
      : tail_(std::move(tail)), flightVersion_(flightVersion) {
    listenFd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ::bind(listenFd_, reinterpret_cast<sockaddr*>(&a), len);
    ::listen(listenFd_, 1);
    ::getsockname(listenFd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, script = std::move(script)] { serve(script); });
  }
  ~CannedFlightPeer() {
    ::shutdown(listenFd_, SHUT_RDWR);  // an accept still waiting gives up
    if (thread_.joinable()) thread_.join();
    ::close(listenFd_);
  }
  int port() const { return port_; }
  // Everything the client wrote after its ClientHello, once it has closed.
  Bytes received() {
    if (thread_.joinable()) thread_.join();
    return after_;
  }

 private:
  void serve(const Script& script) {
    int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) return;
    timeval tv{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    Bytes in;
    uint8_t buf[4096];
    // The ClientHello: one record (our client never splits it).
    while (in.size() < 5 || in.size() < 5 + (size_t(in[3]) << 8 | in[4])) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;  // a timed read ends so when the process was stopped
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
    }
    Bytes hello;
    if (in.size() >= 5) {
      size_t end = 5 + (size_t(in[3]) << 8 | in[4]);
      hello.assign(in.begin() + 5, in.begin() + std::min(end, in.size()));
      in.erase(in.begin(), in.begin() + std::min(end, in.size()));
    }
    Bytes rec = record(tls::kHandshake, script(hello), flightVersion_);
    rec.insert(rec.end(), tail_.begin(), tail_.end());
    (void)!::send(fd, rec.data(), rec.size(), MSG_NOSIGNAL);
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;  // a timed read ends so when the process was stopped
      if (n <= 0) break;
      in.insert(in.end(), buf, buf + n);
    }
    after_ = in;
    ::close(fd);
  }

  int listenFd_ = -1;
  int port_ = 0;
  std::thread thread_;
  Bytes after_;
  Bytes tail_;
  uint16_t flightVersion_;
};

Bytes fatalAlert(uint8_t description) { return record(tls::kAlert, {2, description}); }

std::vector<std::string> lines(size_t n) {
  std::vector<std::string> all = {"helloBuilt ", "versionAccepted 0303", "tls12FirstMessageRead",
                                  "tls12ServerCertificates 1"};
  all.resize(n);
  return all;
}

struct ScriptCase {
  const char* name;
  Bytes flight;
  size_t traceEvents;                        // how many of lines() are written
  std::string errorPart;                     // a part of the error text
  uint8_t alert;                             // the fatal alert the peer must receive
  std::vector<std::string> moreEvents = {};  // after lines(traceEvents)
  Bytes before = {};                         // records the client sends ahead of its alert
  Bytes tail = {};                           // records the server sends after the flight
  uint16_t flightVersion = 0x0303;           // the flight record's header version
};

class Tls12Script : public ::testing::TestWithParam<ScriptCase> {};

TEST_P(Tls12Script, TraceErrorAndAlert) {
  const ScriptCase& c = GetParam();
  CannedFlightPeer peer(c.flight, c.tail, c.flightVersion);
  auto t = testsupport::talk(peer.port(), testsupport::clientConfig(nullptr), "");
  ASSERT_TRUE(t.err);
  EXPECT_NE(t.err.message().find(c.errorPart), std::string::npos) << t.err.message();
  auto want = lines(c.traceEvents);
  want.insert(want.end(), c.moreEvents.begin(), c.moreEvents.end());
  EXPECT_EQ(t.events, want);
  Bytes sent = c.before;
  Bytes alert = fatalAlert(c.alert);
  sent.insert(sent.end(), alert.begin(), alert.end());
  EXPECT_EQ(peer.received(), sent);
}

Bytes concat(std::vector<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

std::vector<ScriptCase> scriptCases() {
  Bytes hello = serverHello({});
  HelloOptions stapling;
  stapling.statusRequest = true;
  HelloOptions renegotiated;
  renegotiated.renegotiationInfo = {0x02, 0xaa, 0xbb};
  HelloOptions ticket;
  ticket.extraExtensions = {35};
  HelloOptions signatureAlgorithms;  // offered, but RFC 5246 7.4.1.4.1: never from a server
  signatureAlgorithms.extraExtensions = {tls::kExtSignatureAlgorithms};
  HelloOptions tls13Suite;
  tls13Suite.suite = 0x1301;
  HelloOptions retryWithoutVersions = tls13Suite;
  retryWithoutVersions.retryRandom = true;
  Bytes cert = certificateMessage({serverLeafDer()});
  auto repeated = [](const Bytes& part, int n) {
    std::vector<Bytes> parts(static_cast<size_t>(n), part);
    return concat(parts);
  };
  Bytes helloRequest = handshake(tls::kHelloRequest, {});
  Bytes warning = record(tls::kAlert, {1, tls::kUserCanceled});
  Bytes done = handshake(tls::kServerHelloDone, {});
  return {
      {"ServerHelloDoneRightAfterServerHello",
       concat({hello, handshake(tls::kServerHelloDone, {})}), 3,
       "sent ServerHelloDone where its Certificate", tls::kUnexpectedMessage},
      {"ServerKeyExchangeRightAfterServerHello",
       concat({hello, handshake(tls::kServerKeyExchange, {3, 0, 23, 1, 4})}), 3,
       "sent ServerKeyExchange where its Certificate", tls::kUnexpectedMessage},
      {"EmptyCertificate", concat({hello, certificateMessage({})}), 3, "empty Certificate",
       tls::kUnexpectedMessage},
      {"CertificateStatusNotAgreed", concat({hello, cert, certificateStatus()}), 3,
       "tls: received unexpected CertificateStatus message", tls::kUnexpectedMessage},
      // Stapling agreed: the status is taken, the chain verifies, and then the ECDHE
      // suite misses its ServerKeyExchange.
      {"CertificateStatusAgreedThenNoKeyExchange",
       concat({serverHello(stapling), cert, certificateStatus(),
               handshake(tls::kServerHelloDone, {})}),
       4, "sent no ServerKeyExchange, which TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256 needs",
       tls::kUnexpectedMessage},
      // The request is answered (no chain: an empty Certificate, held back with the
      // rest of the flight) before the missing key exchange fails, and it goes out
      // ahead of the alert.
      {"CertificateRequestWithoutKeyExchange",
       concat({hello, cert, handshake(tls::kCertificateRequest, {2, 1, 64, 0, 2, 4, 3, 0, 0}),
               handshake(tls::kServerHelloDone, {})}),
       4,
       "sent no ServerKeyExchange",
       tls::kUnexpectedMessage,
       {"clientCertificateChains 0"},
       record(tls::kHandshake, certificateMessage({}))},
      // A TLS 1.3 suite the client offered, chosen for TLS 1.2: said as such, and a
      // HelloRetryRequest without supported_versions is named.
      {"Tls13SuiteForTls12", serverHello(tls13Suite), 2,
       "tls: the server chose TLS_AES_128_GCM_SHA256 (0x1301), a TLS 1.3 cipher suite, for TLS "
       "1.2, which runs only TLS 1.0-1.2 suites",
       tls::kIllegalParameter},
      {"HelloRetryRequestWithoutSupportedVersions", serverHello(retryWithoutVersions), 2,
       "a TLS 1.3 cipher suite, for TLS 1.2: its HelloRetryRequest carries no supported_versions "
       "naming TLS 1.3",
       tls::kIllegalParameter},
      {"RenegotiationInfoNotEmpty", serverHello(renegotiated), 2, "renegotiation_info",
       tls::kHandshakeFailure},
      {"ExtensionNotOffered", serverHello(ticket), 2,
       "extension session_ticket (0x0023), which the client did not offer",
       tls::kUnsupportedExtension},
      {"OfferedExtensionServersMayNotSend", serverHello(signatureAlgorithms), 2,
       "tls: the server's ServerHello carries extension signature_algorithms (0x000d), which a "
       "server may not send there",
       tls::kIllegalParameter},
      // HelloRequests during the handshake are skipped, up to the limit in a row
      // (the 16 here are, and the missing key exchange is found behind them); one
      // more ends the handshake at once (here where a CertificateStatus may come, so
      // before the count line), and so does a mix with records that carry nothing,
      // counted together.
      {"SixteenHelloRequestsAreSkipped", concat({hello, cert, repeated(helloRequest, 16), done}), 4,
       "sent no ServerKeyExchange", tls::kUnexpectedMessage},
      {"HelloRequestFlood", concat({hello, cert, repeated(helloRequest, 17), done}), 3,
       "tls: the server kept sending HelloRequest messages during the handshake (more than 16 in "
       "a row",
       tls::kUnexpectedMessage},
      {"HelloRequestsAndWarningsFlood",
       concat({hello, cert}),
       3,
       "kept sending HelloRequest messages and records that carry nothing during the handshake",
       tls::kUnexpectedMessage,
       {},
       {},
       repeated(concat({record(tls::kHandshake, helloRequest), warning}), 9)},
      // From the ServerHello on, a record must carry the negotiated version; the
      // ServerHello's own record may carry another (TLS 1.0 servers' habit).
      {"RecordVersionRewrittenAfterServerHello",
       hello,
       2,
       "tls: the server sent a record with version TLS 1.0 (0x0301) on a TLS 1.2 connection",
       tls::kProtocolVersion,
       {},
       {},
       record(tls::kHandshake, concat({cert, done}), 0x0301)},
      {"UnknownRecordVersionAfterServerHello",
       hello,
       2,
       "record with version 0x0a0a on a TLS 1.2 connection",
       tls::kProtocolVersion,
       {},
       {},
       record(tls::kHandshake, concat({cert, done}), 0x0a0a)},
      {"ServerHelloRecordInTls10Version",
       hello,
       4,
       "sent no ServerKeyExchange",
       tls::kUnexpectedMessage,
       {},
       {},
       record(tls::kHandshake, concat({cert, done})),
       0x0301},
  };
}
INSTANTIATE_TEST_SUITE_P(Tls12, Tls12Script, ::testing::ValuesIn(scriptCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The server's protocol name is quoted escaped: it cannot forge an output line.
TEST(Tls12Script, UnofferedAlpnIsRefusedAndQuotedEscaped) {
  HelloOptions o;
  o.alpn = "h2\nVORN DEBUG forged";
  CannedFlightPeer peer(serverHello(o));
  auto config = testsupport::clientConfig(nullptr);
  config->nextProtos = {"http/1.1"};
  auto t = testsupport::talk(peer.port(), config, "");
  ASSERT_TRUE(t.err);
  EXPECT_EQ(t.err.message(),
            "tls: the server selected application protocol \"h2\\x0aVORN DEBUG forged\", which "
            "the client did not offer");
  EXPECT_EQ(t.events, lines(2));
  EXPECT_EQ(peer.received(), fatalAlert(tls::kIllegalParameter));
}

}  // namespace

namespace {

Bytes leafDer(const std::string& name) {
  auto cert = testpki::load(name).cert;
  unsigned char* out = nullptr;
  int len = i2d_X509(cert.get(), &out);
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// A ServerKeyExchange as a server holding `identity`'s key would sign it: `group`
// and a point of that group, signed with `scheme` (0: TLS 1.0/1.1 legacy signing),
// then announced as `announced` (to lie about the scheme), optionally corrupted.
struct KeyExchangeScript {
  std::string identity = "server-rsa";
  uint16_t suite = 0xC02F;
  uint16_t version = 0x0303;
  uint16_t group = 23;
  uint16_t scheme = 0x0804;
  uint16_t announced = 0x0804;
  bool corrupt = false;
};

Bytes keyExchangeFlight(const KeyExchangeScript& k, platform::ByteView clientHello) {
  // ClientHello body: type(1) length(3) version(2) random(32).
  Bytes clientRandom(clientHello.begin() + 6, clientHello.begin() + 38);
  tls::Writer sh;
  sh.u16(k.version);
  for (int i = 0; i < 32; ++i) sh.u8(static_cast<uint8_t>(0x40 + i));
  Bytes serverRandom(sh.data().begin() + 2, sh.data().end());
  sh.u8(0);
  sh.u16(k.suite);
  sh.u8(0);
  {
    tls::Prefixed exts(sh, 2);
    sh.u16(0xff01);
    sh.vec16(Bytes{0});
  }

  tls::Writer params;
  params.u8(3);
  params.u16(k.group);
  // Any point: the client rejects before or checks it after the signature.
  Bytes point = k.group == 29 ? Bytes(32, 9) : Bytes(65, 4);
  params.vec8(point);
  Bytes content = clientRandom;
  content.insert(content.end(), serverRandom.begin(), serverRandom.end());
  content.insert(content.end(), params.data().begin(), params.data().end());
  auto key = testpki::load(k.identity).key;
  auto sig = k.scheme ? tls::signWithScheme(key.get(), k.scheme, content)
                      : tls::signLegacy(key.get(), content);
  if (k.corrupt) sig.value[sig.value.size() / 2] ^= 1;
  tls::Writer ske;
  ske.bytes(params.data());
  if (k.version >= 0x0303) ske.u16(k.announced);
  ske.vec16(sig.value);

  tls::Writer flight;
  flight.bytes(handshake(tls::kServerHello, sh.data()));
  flight.bytes(certificateMessage({leafDer(k.identity)}));
  flight.bytes(handshake(tls::kServerKeyExchange, ske.data()));
  flight.bytes(handshake(tls::kServerHelloDone, {}));
  return flight.take();
}

struct KeyExchangeCase {
  const char* name;
  KeyExchangeScript script;
  std::string errorPart;
};

class Tls12KeyExchangeScript : public ::testing::TestWithParam<KeyExchangeCase> {};

// Every failure of the server's key exchange: unexpected_message, after lines 1 and 2.
TEST_P(Tls12KeyExchangeScript, RefusedWithUnexpectedMessage) {
  const KeyExchangeCase& c = GetParam();
  KeyExchangeScript k = c.script;
  CannedFlightPeer peer(CannedFlightPeer::Script(
      [k](platform::ByteView hello) { return keyExchangeFlight(k, hello); }));
  auto t = testsupport::talk(peer.port(), testsupport::clientConfig(nullptr), "");
  ASSERT_TRUE(t.err);
  EXPECT_NE(t.err.message().find(c.errorPart), std::string::npos) << t.err.message();
  std::vector<std::string> want = lines(4);
  char v[32];
  snprintf(v, sizeof v, "versionAccepted %04x", k.version);
  want[1] = v;
  EXPECT_EQ(t.events, want);
  Bytes alert = {tls::kAlert, uint8_t(k.version >> 8), uint8_t(k.version), 0, 2,
                 2,           tls::kUnexpectedMessage};
  EXPECT_EQ(peer.received(), alert);
}

std::vector<KeyExchangeCase> keyExchangeCases() {
  KeyExchangeScript base;
  auto with = [&](auto change) {
    KeyExchangeScript k = base;
    change(k);
    return k;
  };
  return {
      {"CurveNotOffered", with([](auto& k) { k.group = 29; }),
       "curve x25519, which this client did not offer"},
      {"SchemeNotOffered", with([](auto& k) { k.announced = 0x0809; }),
       "signed its key exchange with"},
      {"SchemeNotFittingTheKey", with([](auto& k) { k.announced = 0x0403; }),
       "signed its key exchange with ecdsa_secp256r1_sha256"},
      {"BadSignature", with([](auto& k) { k.corrupt = true; }), "signature is invalid"},
      {"SignedWithAnotherSchemeThanAnnounced", with([](auto& k) { k.announced = 0x0401; }),
       "signature is invalid"},
      {"RsaSuiteWithEcdsaCertificate", with([](auto& k) {
         k.identity = "server";
         k.scheme = k.announced = 0x0403;
       }),
       "certificate holds no RSA key"},
      {"Tls10BadLegacySignature", with([](auto& k) {
         k.version = 0x0301;
         k.suite = 0xC013;
         k.scheme = 0;
         k.corrupt = true;
       }),
       "signature is invalid"},
      {"Tls10EcdsaBadLegacySignature", with([](auto& k) {
         k.identity = "server";
         k.version = 0x0301;
         k.suite = 0xC009;
         k.scheme = 0;
         k.corrupt = true;
       }),
       "signature is invalid"},
  };
}
INSTANTIATE_TEST_SUITE_P(Tls12, Tls12KeyExchangeScript, ::testing::ValuesIn(keyExchangeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
