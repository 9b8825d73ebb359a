// A scripted TLS 1.3 server built from our own key schedule and record
// protection, so it can send what no real server sends: a bad Finished, a bad
// signature, a forbidden scheme, an unoffered ALPN. Each fault must fail the
// handshake step that checks it, with the RFC's alert, and leave that step's
// "had err" line as the last trace line.
#include <gtest/gtest.h>
#include <openssl/x509.h>
#include <sys/socket.h>

#include <algorithm>
#include <functional>
#include <map>
#include <thread>

#include "platform/limits.h"
#include "tests/unit/support/peer_process.h"
#include "tests/unit/support/pki_fixture.h"
#include "tests/unit/support/scripted_peer.h"
#include "tests/unit/support/trace_recorder.h"
#include "tls/conn.h"
#include "tls/crypto/cipher_state.h"
#include "tls/crypto/ecdh.h"
#include "tls/crypto/key_schedule.h"
#include "tls/crypto/signature_schemes.h"
#include "tls/crypto/suites.h"
#include "tls/messages/tls13.h"
#include "tls/record/handshake_message.h"
#include "tls/record/layer.h"
#include "tls/record/transcript.h"
#include "tls/wire/alert.h"
#include "tls/x509/pem.h"

namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::ByteView;
using testsupport::TraceRecorder;

enum class Fault {
  none,
  certRequest,          // not a fault: a CertificateRequest (no names) before the Certificate
  badFinished,          // one bit of verify_data flipped
  shortFinished,        // verify_data one byte short (the rest of it right)
  badSignature,         // one bit of the CertificateVerify signature flipped
  pkcs1Scheme,          // an RSA leaf's genuine rsa_pkcs1_sha256 CertificateVerify
  wrongCurveScheme,     // ecdsa_secp384r1_sha384 with a P-256 key
  unofferedAlpn,        // EncryptedExtensions names a protocol the client did not offer,
                        // with a line feed and a terminal escape in its name
  noCertificate,        // an empty certificate list
  certRequestBadSig,    // a CertificateRequest, then a bad signature
  finishedBeforeCerts,  // Finished where the Certificate belongs
  ticketAndData,        // not a fault: a NewSessionTicket and "hi" right after Finished
  eeExtension,          // EncryptedExtensions carries Server13::extension
  entryExtension,       // the leaf's CertificateEntry carries Server13::extension
  emptyRecordInCert,    // an empty application_data record between two Certificate fragments
  alertInCert,          // a fatal bad_certificate alert between two Certificate fragments
};

Bytes handshakeMsg(uint8_t type, const Bytes& body) {
  tls::Writer w;
  w.u8(type);
  w.vec24(body);
  return w.take();
}

// The client's key share and session id from its ClientHello record.
void readClientHello(const Bytes& rec, Bytes& sessionId, Bytes& keyShare) {
  tls::Reader r(ByteView(rec).subspan(5 + 4 + 2 + 32));
  tls::Reader suites, comp, exts;
  r.vec8(sessionId);
  r.prefixed16(suites);
  r.prefixed8(comp);
  r.prefixed16(exts);
  while (!exts.empty()) {
    uint16_t type;
    tls::Reader e;
    exts.u16(type);
    exts.prefixed16(e);
    if (type != tls::kExtKeyShare) continue;
    tls::Reader list;
    uint16_t group;
    e.prefixed16(list);
    list.u16(group);
    list.vec16(keyShare);
  }
}

// The server after its Finished: records sealed under its application keys,
// collected and written on flush(), so that records flushed together arrive
// together. A KeyUpdate moves the server's keys on for the records after it.
struct AppOut {
  AppOut(int fd, const tls::CipherSuite& suite, tls::SecretBytes secret)
      : fd(fd), suite(suite), secret(std::move(secret)) {}
  int fd;
  const tls::CipherSuite& suite;
  tls::SecretBytes secret;
  std::unique_ptr<tls::CipherState> seal = tls::newTls13CipherState(suite, secret).value;
  Bytes wire;

  static Bytes ticketMsg() {
    return {4, 0, 0, 16, 0, 0, 0, 60, 1, 2, 3, 4, 1, 9, 0, 2, 7, 7, 0, 0};
  }
  // The largest NewSessionTicket RFC 8446 4.6.1 allows, but for its extensions:
  // a 255-byte nonce and a 65,535-byte ticket.
  static Bytes largestTicketMsg() {
    tls::Writer w;
    w.u32(60);
    w.u32(0x01020304);
    w.vec8(Bytes(255, 0x11));
    w.vec16(Bytes(65535, 0x22));
    w.vec16(Bytes{});
    return handshakeMsg(tls::kNewSessionTicket, w.data());
  }
  void record(uint8_t type, const Bytes& data) {
    uint8_t outer;
    Bytes body = seal->seal(type, 0x0303, data, outer).value;
    wire.insert(wire.end(), {outer, 3, 3, uint8_t(body.size() >> 8), uint8_t(body.size())});
    wire.insert(wire.end(), body.begin(), body.end());
  }
  // A handshake message in records of at most 16384 bytes.
  void message(const Bytes& msg) {
    for (size_t at = 0; at < msg.size(); at += 16384)
      record(tls::kHandshake,
             Bytes(msg.begin() + at, msg.begin() + std::min(msg.size(), at + 16384)));
  }
  void ticket() { record(tls::kHandshake, ticketMsg()); }
  void keyUpdate(bool requested = false) {
    record(tls::kHandshake, Bytes{tls::kKeyUpdate, 0, 0, 1, uint8_t(requested)});
    secret = tls::nextTrafficSecret(tls::suiteHash(suite), secret).value;
    seal = tls::newTls13CipherState(suite, secret).value;
  }
  void alert(uint8_t level, uint8_t description) { record(tls::kAlert, Bytes{level, description}); }
  void data(const char* text) { record(tls::kApplicationData, platform::toBytes(text)); }
  void flush() {
    testsupport::sendAll(fd, wire);
    wire.clear();
  }
  void pause(std::chrono::milliseconds d) {
    flush();
    std::this_thread::sleep_for(d);
  }
  void eof() {
    flush();
    ::shutdown(fd, SHUT_WR);
  }
  // The connection reset (RST) once the script returns: the socket closes with
  // a zero linger time.
  void reset() {
    flush();
    linger l{1, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    resetNow = true;
  }
  // What is queued, cut after `head` bytes: the rest follows `later`.
  void cut(size_t head, std::chrono::milliseconds later) {
    Bytes rest(wire.begin() + std::min(head, wire.size()), wire.end());
    wire.resize(std::min(head, wire.size()));
    pause(later);
    wire = rest;
    flush();
  }
  bool resetNow = false;
};
// What the server sends at a point of the script; flushed when it returns.
using Script = std::function<void(AppOut&)>;

struct Server13 {
  Fault fault;
  Bytes clientRecords;  // what the client sent after its ClientHello, decrypted
  bool ran = false;
  Script verdict;  // after the client's close_notify; none: only drain what the client sends
  std::vector<std::string> seen;   // the client's records after the flight, in the verdict script
  Script afterFinished = nullptr;  // right after the client's Finished (with a verdict script)
  uint16_t extension = 0;          // for eeExtension and entryExtension: its type and body
  Bytes extensionBody = {};
  Script halfRtt = nullptr;  // right after the server's Finished, before reading the client

  void run(int fd, const Bytes& helloRecord) {
    const tls::CipherSuite& suite = *tls::findSuite(0x1301);
    const EVP_MD* md = tls::suiteHash(suite);
    Bytes sid, clientShare;
    readClientHello(helloRecord, sid, clientShare);
    auto key = tls::EcdhKey::generate(23).value;
    tls::SecretBytes shared = key->sharedSecret(clientShare).value;

    tls::Writer sh;
    sh.u16(0x0303);
    sh.bytes(Bytes(32, 0x5a));
    sh.vec8(sid);
    sh.u16(0x1301);
    sh.u8(0);
    {
      tls::Prefixed exts(sh, 2);
      sh.u16(tls::kExtSupportedVersions);
      sh.vec16(Bytes{0x03, 0x04});
      sh.u16(tls::kExtKeyShare);
      tls::Prefixed e(sh, 2);
      sh.u16(23);
      sh.vec16(key->publicKey());
    }
    Bytes shMsg = handshakeMsg(tls::kServerHello, sh.data());

    tls::Transcript transcript;
    transcript.setHash(md);
    transcript.add(ByteView(helloRecord).subspan(5));
    transcript.add(shMsg);
    tls::HandshakeSchedule hs = tls::EarlySchedule(md).withHandshakeSecret(shared).value;
    tls::SecretBytes cHS = hs.clientHandshakeTraffic(transcript.sum()).value;
    tls::SecretBytes sHS = hs.serverHandshakeTraffic(transcript.sum()).value;
    auto seal = tls::newTls13CipherState(suite, sHS).value;

    Bytes wire = {tls::kHandshake, 3, 3, uint8_t(shMsg.size() >> 8), uint8_t(shMsg.size())};
    wire.insert(wire.end(), shMsg.begin(), shMsg.end());
    wire.insert(wire.end(), {tls::kChangeCipherSpec, 3, 3, 0, 1, 1});
    auto sealRecord = [&](uint8_t type, const Bytes& data) {
      uint8_t outer;
      Bytes body = seal->seal(type, 0x0303, data, outer).value;
      wire.insert(wire.end(), {outer, 3, 3, uint8_t(body.size() >> 8), uint8_t(body.size())});
      wire.insert(wire.end(), body.begin(), body.end());
    };
    auto send = [&](const Bytes& msg) {
      transcript.add(msg);
      sealRecord(tls::kHandshake, msg);
    };

    tls::Writer ee;
    {
      tls::Prefixed exts(ee, 2);
      if (fault == Fault::unofferedAlpn) {
        ee.u16(tls::kExtAlpn);
        tls::Prefixed e(ee, 2);
        tls::Prefixed list(ee, 2);
        ee.vec8(platform::view("h2\n\x1b[0m"));
      }
      if (fault == Fault::eeExtension) {
        ee.u16(extension);
        ee.vec16(extensionBody);
      }
    }
    send(handshakeMsg(tls::kEncryptedExtensions, ee.data()));
    if (fault == Fault::certRequest || fault == Fault::certRequestBadSig) {
      // empty context; signature_algorithms: ecdsa_secp256r1_sha256
      send(Bytes{13, 0, 0, 11, 0, 0, 8, 0, 13, 0, 4, 0, 2, 4, 3});
    }
    if (fault == Fault::finishedBeforeCerts) {
      send(tls::buildFinished(tls::finishedVerifyData(md, sHS, transcript.sum()).value).value);
    } else {
      // The PKCS #1 v1.5 row signs with an RSA leaf, so that its key fits the scheme
      // and its signature verifies: only the rule that TLS 1.3 takes no PKCS #1 v1.5
      // (RFC 8446 4.2.3) can refuse it.
      auto leaf = testpki::load(fault == Fault::pkcs1Scheme ? "server-rsa" : "server");
      Bytes der(i2d_X509(leaf.cert.get(), nullptr));
      uint8_t* p = der.data();
      i2d_X509(leaf.cert.get(), &p);
      std::vector<Bytes> chain;
      if (fault != Fault::noCertificate) chain.push_back(der);
      Bytes certMsg = tls::buildCertificate13({}, chain, {}, {}).value;
      if (fault == Fault::entryExtension) {
        tls::Writer c;
        c.u8(0);  // empty context
        {
          tls::Prefixed list(c, 3);
          c.vec24(der);
          tls::Prefixed exts(c, 2);
          c.u16(extension);
          c.vec16(extensionBody);
        }
        certMsg = handshakeMsg(tls::kCertificate, c.data());
      }
      if (fault == Fault::emptyRecordInCert || fault == Fault::alertInCert) {
        transcript.add(certMsg);
        size_t half = certMsg.size() / 2;
        sealRecord(tls::kHandshake, Bytes(certMsg.begin(), certMsg.begin() + half));
        if (fault == Fault::emptyRecordInCert) sealRecord(tls::kApplicationData, {});
        if (fault == Fault::alertInCert) sealRecord(tls::kAlert, Bytes{2, tls::kBadCertificate});
        sealRecord(tls::kHandshake, Bytes(certMsg.begin() + half, certMsg.end()));
      } else {
        send(certMsg);
      }
      uint16_t scheme = fault == Fault::pkcs1Scheme ? 0x0401 : 0x0403;
      Bytes content = tls::certificateVerifyContent(true, transcript.sum());
      Bytes sig = tls::signWithScheme(leaf.key.get(), scheme, content).value;
      if (fault == Fault::badSignature || fault == Fault::certRequestBadSig) sig[10] ^= 1;
      if (fault == Fault::wrongCurveScheme) scheme = 0x0503;
      send(tls::buildCertificateVerify(scheme, sig).value);
      Bytes verify = tls::finishedVerifyData(md, sHS, transcript.sum()).value;
      if (fault == Fault::badFinished) verify[0] ^= 0x80;
      // RFC 8446 4.4.4: verify_data is as long as the hash; what is there is right.
      if (fault == Fault::shortFinished) verify.pop_back();
      send(tls::buildFinished(verify).value);
    }
    if (fault == Fault::ticketAndData) {
      tls::SecretBytes sAP =
          hs.withMasterSecret().value.serverApplicationTraffic(transcript.sum()).value;
      auto app = tls::newTls13CipherState(suite, sAP).value;
      auto sealApp = [&](uint8_t type, const Bytes& data) {
        uint8_t outer;
        Bytes body = app->seal(type, 0x0303, data, outer).value;
        wire.insert(wire.end(), {outer, 3, 3, uint8_t(body.size() >> 8), uint8_t(body.size())});
        wire.insert(wire.end(), body.begin(), body.end());
      };
      sealApp(tls::kHandshake, Bytes{4, 0, 0, 16, 0, 0, 0, 60, 1, 2, 3, 4, 1, 9, 0, 2, 7, 7, 0, 0});
      sealApp(tls::kApplicationData, platform::toBytes("hi"));
    }
    testsupport::sendAll(fd, wire);
    ran = true;
    if (verdict) return answerVerdict(fd, suite, hs, transcript.sum(), cHS);

    // Decrypt what comes back with the client's handshake key.
    Bytes back = testsupport::drainRecords(fd, 2000ms);
    auto open = tls::newTls13CipherState(suite, cHS).value;
    for (size_t at = 0; at + 5 <= back.size();) {
      size_t len = size_t(back[at + 3]) << 8 | back[at + 4];
      uint8_t type = back[at];
      ByteView body(back.data() + at + 5, len);
      Bytes plain;
      if (type == tls::kApplicationData && !open->open(type, 0x0303, body, plain)) {
        clientRecords.push_back(type);
        clientRecords.insert(clientRecords.end(), plain.begin(), plain.end());
      } else {
        clientRecords.push_back(type);
        clientRecords.insert(clientRecords.end(), body.begin(), body.end());
      }
      at += 5 + len;
    }
  }

  // Reads the client's records one by one, runs afterFinished after its Finished
  // and the verdict script after its close_notify, and goes on reading until the
  // client closes.
  void answerVerdict(int fd, const tls::CipherSuite& suite, const tls::HandshakeSchedule& hs,
                     const Bytes& throughFinished, const tls::SecretBytes& cHS) {
    tls::MasterSchedule ks = hs.withMasterSecret().value;
    auto openHs = tls::newTls13CipherState(suite, cHS).value;
    auto openApp =
        tls::newTls13CipherState(suite, ks.clientApplicationTraffic(throughFinished).value).value;
    AppOut out(fd, suite, ks.serverApplicationTraffic(throughFinished).value);
    if (halfRtt) {  // RFC 8446 2: the server may send data before the client's flight
      halfRtt(out);
      out.flush();
    }
    bool finished = false;
    for (;;) {
      Bytes rec = testsupport::readRecordFrom(fd, 3000ms);
      if (rec.empty()) return;  // the client closed (or went quiet)
      if (rec[0] == tls::kChangeCipherSpec) continue;
      uint8_t type = rec[0];
      Bytes plain;
      if ((finished ? openApp : openHs)->open(type, 0x0303, ByteView(rec).subspan(5), plain) ||
          plain.empty()) {
        seen.push_back("undecryptable record");
        return;
      }
      if (type == tls::kHandshake) {
        seen.push_back("handshake " + std::to_string(plain[0]));
        if (plain[0] == tls::kFinished && !finished && afterFinished) {
          afterFinished(out);
          out.flush();
        }
        finished = finished || plain[0] == tls::kFinished;
        continue;
      }
      seen.push_back("type " + std::to_string(type) + " " + TraceRecorder::hex(plain));
      if (type != tls::kAlert || plain != Bytes{1, 0}) continue;
      verdict(out);
      out.flush();
      if (out.resetNow) return;  // the peer closes the socket: with linger 0, a reset
    }
  }
};

struct FaultCase {
  std::string name;
  Fault fault;
  int failingStep;  // 0: success
  uint8_t alert;    // 0: none of ours (the server's own alert ended the handshake)
  std::string errorHas;
  uint16_t extension = 0;  // for the faults that add one
  Bytes extensionBody = {};
};

class Tls13ServerFault : public testing::TestWithParam<FaultCase> {};

TEST_P(Tls13ServerFault, FailsTheRightStepWithTheRightAlert) {
  const FaultCase& c = GetParam();
  Server13 server{c.fault, {}, false, nullptr, {}, nullptr, c.extension, c.extensionBody};
  testsupport::ScriptedPeer peer([&](int fd, const Bytes& hello) { server.run(fd, hello); });
  TraceRecorder rec;
  auto config = std::make_shared<tls::Config>(tls::defaultConfig());
  auto pool = std::make_shared<tls::CertPool>();
  tls::appendCertsFromPem(*pool, testpki::bytes("ca.pem"));
  config->rootCAs = pool;
  config->serverName = "127.0.0.1";
  config->observer = &rec;
  auto conn = tls::Conn::client(testsupport::connectLoopback(peer.port()), config);
  conn->setDeadline(tls::Conn::Clock::now() + 10s);
  platform::Error err = conn->handshake();
  (void)conn->close();
  peer.join();
  ASSERT_TRUE(server.ran);

  auto names = rec.names();
  if (c.failingStep == 0) {
    ASSERT_FALSE(err) << err.message() << "\n" << rec.joined();
    EXPECT_EQ(names.back(), "stepStart 9");
    // The client's flight: Finished (type 20) sealed as handshake.
    const Bytes finished = {tls::kHandshake, tls::kFinished, 0, 0, 32};  // inner type, header
    EXPECT_NE(std::search(server.clientRecords.begin(), server.clientRecords.end(),
                          finished.begin(), finished.end()),
              server.clientRecords.end())
        << TraceRecorder::hex(server.clientRecords);
    return;
  }
  ASSERT_TRUE(err);
  EXPECT_NE(err.message().find(c.errorHas), std::string::npos) << err.message();
  std::string step = std::to_string(c.failingStep);
  EXPECT_EQ(names.back(), "stepFailure " + step) << rec.joined();
  EXPECT_EQ(names[names.size() - 2].substr(0, 9) == "stepStart" ? names[names.size() - 2]
                                                                : names[names.size() - 3],
            "stepStart " + step)
      << rec.joined();
  // The trace has the step's own error; the one returned may add the client's view
  // of a refusal around it.
  std::string traced = rec.events().back();
  EXPECT_TRUE(traced == "stepFailure " + step + ": " + err.message() ||
              traced == "stepFailure " + step + ": " + err.cause().message())
      << traced << "\n"
      << err.message();
  if (c.alert == 0) return;
  // Our alert, sealed under our handshake key: inner type 21, fatal, the description.
  Bytes alert = {tls::kAlert, 2, c.alert};
  EXPECT_NE(std::search(server.clientRecords.begin(), server.clientRecords.end(), alert.begin(),
                        alert.end()),
            server.clientRecords.end())
      << err.message();
}

INSTANTIATE_TEST_SUITE_P(
    Scripted, Tls13ServerFault,
    testing::Values(
        FaultCase{"WellFormedFlightSucceeds", Fault::none, 0, 0, ""},
        FaultCase{"CertificateRequestWithoutNamesSucceeds", Fault::certRequest, 0, 0, ""},
        FaultCase{"UnofferedAlpn", Fault::unofferedAlpn, 4, tls::kUnsupportedExtension,
                  "application protocol \"h2\\x0a\\x1b[0m\" although the client offered none"},
        FaultCase{"EmptyServerCertificate", Fault::noCertificate, 5, tls::kDecodeError,
                  "no certificate"},
        FaultCase{"BadSignature", Fault::badSignature, 5, tls::kDecryptError,
                  "CertificateVerify signature"},
        FaultCase{"Pkcs1SchemeInTls13", Fault::pkcs1Scheme, 5, tls::kIllegalParameter,
                  "tls: the server signed its CertificateVerify with rsa_pkcs1_sha256, which the "
                  "client did not offer for TLS 1.3"},
        FaultCase{"SchemeForAnotherCurve", Fault::wrongCurveScheme, 5, tls::kIllegalParameter,
                  "does not fit"},
        FaultCase{"CertRequestThenBadSignature", Fault::certRequestBadSig, 5, tls::kDecryptError,
                  "CertificateVerify signature"},
        FaultCase{"FinishedWhereCertificateBelongs", Fault::finishedBeforeCerts, 5,
                  tls::kUnexpectedMessage, "Certificate"},
        FaultCase{"BadFinished", Fault::badFinished, 6, tls::kDecryptError, "Finished"},
        FaultCase{"FinishedOneByteShort", Fault::shortFinished, 6, tls::kDecryptError,
                  "tls: the server's Finished does not match the handshake transcript"},
        // RFC 8446 4.2: nothing the client did not offer (unsupported_extension),
        // nothing offered that the message may not carry (illegal_parameter). The
        // client sends no server_name to 127.0.0.1.
        FaultCase{"UnknownExtensionInEncryptedExtensions", Fault::eeExtension, 4,
                  tls::kUnsupportedExtension,
                  "tls: the server's EncryptedExtensions carries extension 0xfe11, which the "
                  "client did not offer",
                  0xfe11},
        FaultCase{"ServerNameUnsentInEncryptedExtensions", Fault::eeExtension, 4,
                  tls::kUnsupportedExtension,
                  "server_name (0x0000), which the client did not offer", 0},
        FaultCase{"MaxFragmentLengthInEncryptedExtensions", Fault::eeExtension, 4,
                  tls::kUnsupportedExtension, "max_fragment_length (0x0001), which the client", 1,
                  Bytes{1}},
        FaultCase{"HeartbeatInEncryptedExtensions", Fault::eeExtension, 4,
                  tls::kUnsupportedExtension, "heartbeat (0x000f), which the client", 15, Bytes{1}},
        FaultCase{"OfferedEcPointFormatsInEncryptedExtensions", Fault::eeExtension, 4,
                  tls::kIllegalParameter,
                  "ec_point_formats (0x000b), which TLS 1.3 does not allow there", 11, Bytes{1, 0}},
        // What real servers send when they would have liked another group.
        FaultCase{"SupportedGroupsInEncryptedExtensionsSucceeds", Fault::eeExtension, 0, 0, "", 10,
                  Bytes{0, 2, 0, 23}},
        FaultCase{"UnknownExtensionInCertificateEntry", Fault::entryExtension, 5,
                  tls::kUnsupportedExtension,
                  "tls: the server's Certificate (the entry of certificate #0) carries extension "
                  "0xfe11, which the client did not offer",
                  0xfe11},
        // RFC 8446 5.1: nothing between the fragments of one message; an alert
        // there is still the server's word, reported as such.
        FaultCase{"EmptyRecordBetweenCertificateFragments", Fault::emptyRecordInCert, 5,
                  tls::kUnexpectedMessage,
                  "tls: the server sent an empty application_data record between two fragments "
                  "of its Certificate message"},
        FaultCase{"AlertBetweenCertificateFragments", Fault::alertInCert, 5, 0,
                  "alert bad_certificate"}),
    [](const auto& info) { return info.param.name; });

TEST(Tls13ServerFault, CertificateRequestLineComesBeforeTheFailure) {
  Server13 server{Fault::certRequestBadSig, {}, false, nullptr, {}};
  testsupport::ScriptedPeer peer([&](int fd, const Bytes& hello) { server.run(fd, hello); });
  TraceRecorder rec;
  auto config = std::make_shared<tls::Config>(tls::defaultConfig());
  auto pool = std::make_shared<tls::CertPool>();
  tls::appendCertsFromPem(*pool, testpki::bytes("ca.pem"));
  config->rootCAs = pool;
  config->serverName = "127.0.0.1";
  config->observer = &rec;
  auto conn = tls::Conn::client(testsupport::connectLoopback(peer.port()), config);
  conn->setDeadline(tls::Conn::Clock::now() + 10s);
  ASSERT_TRUE(conn->handshake());
  (void)conn->close();
  peer.join();
  auto ev = rec.events();
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[ev.size() - 3], "stepStart 5");
  // The dump is of the message as received, header included.
  EXPECT_EQ(ev[ev.size() - 2], "certificateRequestReceived 0d00000b000008000d000400020403");
  EXPECT_EQ(ev.back().substr(0, 15), "stepFailure 5: ");
}

TEST(Tls13ServerFault, TicketIsSkippedAndEarlyDataIsKeptForRead) {
  Server13 server{Fault::ticketAndData, {}, false, nullptr, {}};
  testsupport::ScriptedPeer peer([&](int fd, const Bytes& hello) { server.run(fd, hello); });
  auto config = std::make_shared<tls::Config>(tls::defaultConfig());
  auto pool = std::make_shared<tls::CertPool>();
  tls::appendCertsFromPem(*pool, testpki::bytes("ca.pem"));
  config->rootCAs = pool;
  config->serverName = "127.0.0.1";
  auto conn = tls::Conn::client(testsupport::connectLoopback(peer.port()), config);
  conn->setDeadline(tls::Conn::Clock::now() + 10s);
  ASSERT_FALSE(conn->handshake());
  // The ticket is no verdict and no error; the data after it is still read after
  // our close_notify, which closes only our side.
  EXPECT_FALSE(conn->closeNotifyAndAwaitVerdict(1s));
  EXPECT_TRUE(conn->write(platform::view("late")));
  uint8_t buf[8];
  auto r = conn->read(buf);
  ASSERT_FALSE(r.err) << r.err.message();
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.value), "hi");
  (void)conn->close();
  peer.join();
}

std::shared_ptr<tls::Conn> connectTo(testsupport::ScriptedPeer& peer) {
  auto config = std::make_shared<tls::Config>(tls::defaultConfig());
  auto pool = std::make_shared<tls::CertPool>();
  tls::appendCertsFromPem(*pool, testpki::bytes("ca.pem"));
  config->rootCAs = pool;
  config->serverName = "127.0.0.1";
  auto conn = tls::Conn::client(testsupport::connectLoopback(peer.port()), config);
  conn->setDeadline(tls::Conn::Clock::now() + 10s);
  return conn;
}

// Under TLS 1.3 the probe sends its close_notify right after its Finished and
// reads until the server has decided on its certificate: an alert refuses,
// whatever came before it; the server's close_notify, the end of the connection
// or a reset accepts; tickets, data, KeyUpdates, user_canceled and parts of
// messages decide nothing, and silence for the whole wait accepts. A record that
// has begun when the wait is over is read to its end, within the limit. Whatever
// the answer, nothing more goes out afterwards, not even on close(). The
// decision itself is TlsVerdict's (verdict_test.cpp); these rows are the orders
// and timings a server can produce on a real socket.
TEST(Tls13Verdict, ReadsUntilTheServerHasDecided) {
  using tls::kFatal, tls::kWarning;
  constexpr int kRun = platform::kMaxPostHandshakeMessagesInARow;
  const std::chrono::milliseconds kWait = platform::kVerdictWait;
  struct Case {
    const char* name;
    Script answer;
    std::string errorHas;  // empty: accepted
    std::chrono::milliseconds wait = 5000ms;
    std::chrono::milliseconds limit = 0ms;  // 0: the wait
    Script halfRtt = nullptr;
  } cases[] = {
      {"close_notify", [](AppOut& o) { o.alert(kWarning, tls::kCloseNotify); }, ""},
      {"end of the connection", [](AppOut& o) { o.eof(); }, ""},
      {"reset, nothing before it", [](AppOut& o) { o.reset(); }, ""},
      {"ticket, then close_notify",
       [](AppOut& o) {
         o.ticket();
         o.alert(kWarning, tls::kCloseNotify);
       },
       ""},
      {"silence", [](AppOut&) {}, "", 200ms},
      {"ticket, then silence", [](AppOut& o) { o.ticket(); }, "", 300ms},
      {"data, then silence", [](AppOut& o) { o.data("hello"); }, "", 300ms},
      {"KeyUpdate asking for ours, then silence", [](AppOut& o) { o.keyUpdate(true); }, "", 300ms},
      {"the largest ticket, then close_notify",
       [](AppOut& o) {
         o.message(AppOut::largestTicketMsg());
         o.alert(kWarning, tls::kCloseNotify);
       },
       ""},
      {"fatal alert", [](AppOut& o) { o.alert(kFatal, tls::kBadCertificate); }, "bad_certificate"},
      {"alert, then a reset at once",
       [](AppOut& o) {
         o.alert(kFatal, tls::kBadCertificate);
         o.reset();
       },
       "bad_certificate"},
      {"0.5-RTT data, the alert 50 ms after the client's flight",
       [](AppOut& o) {
         o.pause(50ms);
         o.alert(kFatal, tls::kBadCertificate);
       },
       "bad_certificate", 5000ms, 0ms, [](AppOut& o) { o.data("early"); }},
      {"ticket, the alert in the next write",
       [](AppOut& o) {
         o.ticket();
         o.flush();
         o.alert(kFatal, tls::kBadCertificate);
       },
       "bad_certificate"},
      {"data, the alert in the next write",
       [](AppOut& o) {
         o.data("hello");
         o.flush();
         o.alert(kFatal, tls::kBadCertificate);
       },
       "bad_certificate"},
      {"ticket, the alert 0.3 s later",
       [](AppOut& o) {
         o.ticket();
         o.pause(300ms);
         o.alert(kFatal, tls::kBadCertificate);
       },
       "bad_certificate"},
      // A slow certificate check (a revocation lookup) within the probe's own wait.
      {"the alert 1.6 s after the client's flight",
       [](AppOut& o) {
         o.pause(1600ms);
         o.alert(kFatal, tls::kCertificateRevoked);
       },
       "certificate_revoked", kWait},
      {"an alert record cut after 9 bytes, the rest after the wait",
       [kWait](AppOut& o) {
         o.alert(kFatal, tls::kBadCertificate);
         o.cut(9, kWait + 500ms);
       },
       "bad_certificate", kWait, 10000ms},
      {"a record begun and never finished",
       [](AppOut& o) {
         o.alert(kFatal, tls::kBadCertificate);
         o.cut(9, 1500ms);
         o.eof();
       },
       "did not finish", 200ms, 600ms},
      {"KeyUpdate, then the alert",
       [](AppOut& o) {
         o.keyUpdate();
         o.pause(100ms);
         o.alert(kFatal, tls::kBadCertificate);
       },
       "bad_certificate"},
      {"first half of a ticket, then the alert",
       [](AppOut& o) {
         Bytes t = AppOut::ticketMsg();
         o.record(tls::kHandshake, Bytes(t.begin(), t.begin() + 7));
         o.pause(100ms);
         o.alert(kFatal, tls::kCertificateUnknown);
       },
       "certificate_unknown"},
      {"ticket in two records, the alert with the second",
       [](AppOut& o) {
         Bytes t = AppOut::ticketMsg();
         o.record(tls::kHandshake, Bytes(t.begin(), t.begin() + 7));
         o.pause(100ms);
         o.record(tls::kHandshake, Bytes(t.begin() + 7, t.end()));
         o.alert(kFatal, tls::kBadCertificate);
       },
       "bad_certificate"},
      {"ticket and alert together",
       [](AppOut& o) {
         o.ticket();
         o.alert(kFatal, tls::kUnknownCa);
       },
       "unknown_ca"},
      {"user_canceled, then the alert",
       [](AppOut& o) {
         o.alert(kWarning, tls::kUserCanceled);
         o.pause(100ms);
         o.alert(kFatal, tls::kAccessDenied);
       },
       "access_denied"},
      {"the server's close_notify, then an alert",
       [](AppOut& o) {
         o.alert(kWarning, tls::kCloseNotify);
         o.alert(kFatal, tls::kBadCertificate);
       },
       ""},
      {"as many KeyUpdates as a run allows, then close_notify",
       [](AppOut& o) {
         for (int i = 0; i < kRun; ++i) o.keyUpdate();
         o.alert(kWarning, tls::kCloseNotify);
       },
       ""},
      {"one KeyUpdate more than a run allows",
       [](AppOut& o) {
         for (int i = 0; i <= kRun; ++i) o.keyUpdate();
       },
       "kept sending KeyUpdate messages: " + std::to_string(kRun + 1) + " "},
      {"tickets without end",
       [](AppOut& o) {
         for (int i = 0; i < kRun + 8; ++i) o.ticket();
       },
       "kept sending NewSessionTicket messages: " + std::to_string(kRun + 1) + " "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server13 server{Fault::certRequest, {}, false, c.answer, {}, nullptr, 0, {}, c.halfRtt};
    testsupport::ScriptedPeer peer([&](int fd, const Bytes& hello) { server.run(fd, hello); });
    auto conn = connectTo(peer);
    ASSERT_FALSE(conn->handshake());
    ASSERT_TRUE(conn->connectionState().certificateRequested);
    platform::Error verdict =
        conn->closeNotifyAndAwaitVerdict(c.wait, c.limit.count() ? c.limit : c.wait);
    if (c.errorHas.empty())
      EXPECT_FALSE(verdict) << verdict.message();
    else  // an absent error has an empty message
      EXPECT_NE(verdict.message().find(c.errorHas), std::string::npos) << verdict.message();
    EXPECT_TRUE(conn->write(platform::view("late")));
    EXPECT_FALSE(conn->close());
    peer.join();
    // The empty Certificate (no chain configured), the Finished, the close_notify;
    // no alert and no KeyUpdate of ours after it.
    EXPECT_EQ(server.seen,
              (std::vector<std::string>{"handshake 11", "handshake 20", "type 21 0100"}));
  }
}

// Data that arrives while the verdict is awaited is kept for read(), up to a
// bound; past it none is kept, and read() says so instead of returning data with
// a gap in it.
TEST(Tls13Verdict, DataDuringTheWaitIsKeptUpToABound) {
  for (bool flood : {false, true}) {
    SCOPED_TRACE(flood ? "flood" : "within the bound");
    Server13 server{Fault::certRequest,
                    {},
                    false,
                    [flood](AppOut& o) {
                      size_t n = flood ? platform::kMaxDataKeptDuringVerdict / 16000 + 2 : 1;
                      for (size_t i = 0; i < n; ++i)
                        o.record(tls::kApplicationData, Bytes(16000, 'x'));
                      o.alert(tls::kWarning, tls::kCloseNotify);
                    },
                    {}};
    testsupport::ScriptedPeer peer([&](int fd, const Bytes& hello) { server.run(fd, hello); });
    auto conn = connectTo(peer);
    ASSERT_FALSE(conn->handshake());
    EXPECT_FALSE(conn->closeNotifyAndAwaitVerdict(5000ms));
    uint8_t buf[16000];
    auto r = conn->read(buf);
    if (flood) {
      EXPECT_NE(r.err.message().find("were not kept"), std::string::npos) << r.err.message();
    } else {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value, 16000u);
    }
    (void)conn->close();
    peer.join();
  }
}

// The same count bounds what the HTTP client's reads take: post-handshake
// messages in a row without application data between them.
TEST(Tls13PostHandshake, ReadsTakeABoundedRunOfMessages) {
  constexpr int kRun = platform::kMaxPostHandshakeMessagesInARow;
  const std::string over = std::to_string(kRun + 1);
  struct Case {
    const char* name;
    Script afterFinished;
    std::vector<std::string> reads;  // what each read returns, before the failing one
    std::string errorHas;            // the read after them fails with it; empty: none fails
  } cases[] = {
      {"one KeyUpdate more than a run allows",
       [](AppOut& o) {
         for (int i = 0; i <= kRun; ++i) o.keyUpdate();
         o.data("hi");
       },
       {},
       "the server kept sending KeyUpdate messages: " + over +
           " after the handshake without "
           "application data between them, more than the " +
           std::to_string(kRun) + " this client accepts"},
      {"tickets and KeyUpdates",
       [](AppOut& o) {
         for (int i = 0; i < kRun / 2 + 1; ++i) o.ticket();
         for (int i = 0; i < kRun - kRun / 2; ++i) o.keyUpdate();
         o.data("hi");
       },
       {},
       "kept sending NewSessionTicket and KeyUpdate messages: " + over + " "},
      {"data starts the count again",
       [](AppOut& o) {
         for (int i = 0; i < kRun; ++i) o.ticket();
         o.data("one");
         for (int i = 0; i < kRun; ++i) o.keyUpdate();
         o.data("two");
       },
       {"one", "two"},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Server13 server{Fault::certRequest, {}, false, [](AppOut&) {}, {}};
    server.afterFinished = c.afterFinished;
    testsupport::ScriptedPeer peer([&](int fd, const Bytes& hello) { server.run(fd, hello); });
    auto conn = connectTo(peer);
    ASSERT_FALSE(conn->handshake());
    for (const auto& want : c.reads) {
      uint8_t buf[16];
      auto r = conn->read(buf);
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), r.value), want);
    }
    if (!c.errorHas.empty()) {
      uint8_t buf[16];
      auto r = conn->read(buf);
      EXPECT_NE(r.err.message().find(c.errorHas), std::string::npos) << r.err.message();
    }
    (void)conn->close();
    peer.join();
    // A flood ends with our unexpected_message alert; otherwise close() sends close_notify.
    ASSERT_FALSE(server.seen.empty());
    EXPECT_EQ(server.seen.back(), c.errorHas.empty() ? "type 21 0100" : "type 21 020a");
  }
}

}  // namespace
