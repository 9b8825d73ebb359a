// The TLS 1.3 client against peers nobody here wrote: openssl s_server and
// Python's ssl module, each started on a free loopback port by the test.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "tests/unit/support/peer_process.h"
#include "tests/unit/support/pki_fixture.h"
#include "tests/unit/support/trace_recorder.h"
#include "tls/conn.h"
#include "tls/record/handshake_message.h"
#include "tls/record/layer.h"
#include "tls/wire/alert.h"
#include "tls/x509/keypair.h"
#include "tls/x509/pem.h"

namespace {

using namespace std::chrono_literals;
using testsupport::PeerProcess;
using testsupport::TraceRecorder;

// Builds a client configuration from a fresh copy of the defaults, trusting just the roots in
// caFile. An empty clientName leaves the certificate list empty, which tests use for a client with
// nothing to present or one that relies on a callback. The recorder is handed over as a plain
// pointer and may be null, so the caller has to keep it alive as long as the connection can report
// to it. The tests do so by declaring it before the connection.
std::shared_ptr<tls::Config> makeConfig(const std::string& clientName, const TraceRecorder* rec,
                                        const std::string& caFile = "ca.pem") {
  auto config = std::make_shared<tls::Config>(tls::defaultConfig());
  auto pool = std::make_shared<tls::CertPool>();
  tls::appendCertsFromPem(*pool, testpki::bytes(caFile));
  config->rootCAs = pool;
  if (!clientName.empty()) {
    // A load error is recorded with EXPECT, since ASSERT works only in functions returning void
    // and this one returns the configuration.
    auto pair =
        tls::loadKeyPair(testpki::bytes(clientName + ".pem"), testpki::bytes(clientName + ".key"));
    EXPECT_FALSE(pair.err) << pair.err.message();
    config->certificates.push_back(pair.value);
  }
  config->serverName = "127.0.0.1";
  config->observer = rec;
  return config;
}

// Connection and error travel together because the tests need both: after a failed handshake they
// still close the connection, and after a good one they go on reading and closing.
struct Handshake {
  std::shared_ptr<tls::Conn> conn;
  platform::Error err;
};

// Connects and runs the handshake to its end without judging the result. Some callers want success
// and others want a particular failure, so err is left to them.
Handshake handshakeWith(int port, std::shared_ptr<tls::Config> config) {
  int fd = testsupport::connectLoopback(port);
  EXPECT_GE(fd, 0);
  Handshake h;
  h.conn = tls::Conn::client(fd, config);
  // The deadline is set before handshake() so that it already applies there, and a peer that stops
  // answering cannot hold up the test run.
  h.conn->setDeadline(tls::Conn::Clock::now() + 15s);
  h.err = h.conn->handshake();
  return h;
}

// Waits (bounded) until the peer's output holds `needle`.
bool peerSays(const PeerProcess& peer, const std::string& needle) {
  // The peer is another process, so its output can lag behind what the client has already seen.
  // One hundred looks 20 ms apart give it about two seconds.
  for (int i = 0; i < 100; ++i) {
    if (peer.output().find(needle) != std::string::npos) return true;
    std::this_thread::sleep_for(20ms);
  }
  return false;
}

// Command line for an s_server that speaks only TLS 1.3 and ends after one connection. The -msg
// option makes it print each protocol message with its bytes, which is the text the tests search
// for alerts and records. The extra arguments go last, after the common ones.
std::vector<std::string> sServer(const std::string& cert, std::vector<std::string> extra) {
  std::vector<std::string> argv = {"openssl", "s_server",
                                   "-accept", "127.0.0.1:{port}",
                                   "-cert",   testpki::path(cert + ".pem"),
                                   "-key",    testpki::path(cert + ".key"),
                                   "-tls1_3", "-naccept",
                                   "1",       "-msg"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// The part of the trace shared by every successful handshake, up to step 5. Later steps are added
// by the test, since a certificate request puts extra lines between them. The comparison is exact,
// so the space after helloBuilt matters.
const std::vector<std::string> kSuccessSteps = {
    "helloBuilt ", "versionAccepted 0304", "tls13Entry",  "stepStart 1",
    "stepStart 2", "stepStart 3",          "stepStart 4", "stepStart 5"};

// One successful handshake: how to start the server, which client key pair to configure, and what
// the connection state and the trace must then show.
struct SuccessCase {
  std::string name;
  std::string serverCert;
  std::vector<std::string> serverArgs;
  std::string clientName;
  uint16_t suite;
  // Zero and -1 differ: with 0 the server does ask for a certificate but names no CA, so the
  // request lines are expected in the trace with a count of 0.
  int caCount;  // -1: no CertificateRequest
  // Kept apart from caCount because a request alone does not lead to a choice:
  // NoClientChainConfigured has a count of 1 and still expects false.
  bool chainChosen;
};

class Tls13Success : public testing::TestWithParam<SuccessCase> {};

// Compares the whole trace in order, not just single events, so a step that is missing, repeated
// or out of place fails the case. Lines about choosing the client certificate are taken out first
// and checked separately below.
TEST_P(Tls13Success, CompletesAndTracesEveryStep) {
  const SuccessCase& c = GetParam();
  auto argv = sServer(c.serverCert, c.serverArgs);
  // A non-empty answer is the reason this machine's openssl cannot run the case, which is then
  // skipped instead of failed.
  if (auto why = testsupport::opensslLacksFor(argv); !why.empty()) GTEST_SKIP() << why;
  PeerProcess peer(argv);
  ASSERT_TRUE(peer.ok()) << peer.output();
  TraceRecorder rec;
  auto h = handshakeWith(peer.port(), makeConfig(c.clientName, &rec));
  ASSERT_FALSE(h.err) << h.err.message() << "\n" << rec.joined() << peer.output();
  auto st = h.conn->connectionState();
  EXPECT_TRUE(st.handshakeComplete);
  EXPECT_EQ(st.version, tls::kVersionTls13);
  EXPECT_EQ(st.cipherSuite, c.suite);
  EXPECT_EQ(st.serverName, "");  // an address literal sends no server_name
  EXPECT_FALSE(st.peerCertificates.empty());

  auto names = rec.names();
  std::vector<std::string> want = kSuccessSteps;
  // With caCount 1 the list becomes steps 1 to 5, certificateRequestReceived, steps 6 and 7,
  // sendClientCertStart, serverCACount 1, and finally steps 8 and 9. With -1 it is simply steps 1
  // to 9 after the opening lines.
  if (c.caCount >= 0) want.push_back("certificateRequestReceived");
  want.insert(want.end(), {"stepStart 6", "stepStart 7"});
  if (c.caCount >= 0) {
    want.push_back("sendClientCertStart");
    want.push_back("serverCACount " + std::to_string(c.caCount));
  }
  // Strip the client-certificate choice lines (tested with client_auth) and dump bytes.
  std::vector<std::string> got;
  for (auto& n : names) {
    // An event's name ends at the first space. Without a space, find gives npos and substr keeps
    // the whole string.
    std::string head = n.substr(0, n.find(' '));
    // The rest of this line is a dump of the request that differs between runs, so only the name
    // is compared. The loop variable is a reference, but names is not used again afterwards.
    if (head == "certificateRequestReceived") n = head;
    if (head == "serverCA" || head == "clientCertificateChains" || head == "chainChosen" ||
        head == "noAcceptableCAs" || head == "checkingCertIssuer" || head == "acceptableCA" ||
        head == "chainUnsupported")
      continue;
    got.push_back(n);
  }
  want.insert(want.end(), {"stepStart 8", "stepStart 9"});
  EXPECT_EQ(got, want) << rec.joined();
  // This event was filtered out of got, so its presence is checked here, in both directions.
  EXPECT_EQ(rec.has("chainChosen"), c.chainChosen) << rec.joined();
  // The max turns -1 into 0, so a case without a request must show no serverCA lines at all.
  EXPECT_EQ(rec.eventsStartingWith("serverCA ").size(), size_t(std::max(c.caCount, 0)));

  // The server's verdict on our certificate arrives after our side completed.
  EXPECT_FALSE(h.conn->closeNotifyAndAwaitVerdict(2s)) << peer.output();
  EXPECT_FALSE(h.conn->close());
  EXPECT_TRUE(peerSays(peer, "close_notify")) << peer.output();
  // Looked at only after close_notify has shown up, when any earlier alert is already in the
  // output.
  EXPECT_EQ(peer.output().find("fatal"), std::string::npos) << peer.output();
}

const std::string kVerifyReq = "-verify";
// Lower-case -verify asks for a client certificate and upper-case -Verify insists on one, so
// NoClientChainConfigured needs the lower-case form to succeed. A CA given by -CAfile is also
// named in the request, giving a count of 1, while -verifyCAfile uses it for checking only, giving
// 0. Cases without -ciphersuites expect 0x1301, the AES-128 suite. Limiting the server to P-384
// forces a HelloRetryRequest, as the client's first share is for P-256. Each name field becomes
// part of the test name, so it must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    OpensslServer, Tls13Success,
    testing::Values(
        SuccessCase{"Aes128NoCertRequest",
                    "server",
                    {"-ciphersuites", "TLS_AES_128_GCM_SHA256"},
                    "client",
                    0x1301,
                    -1,
                    false},
        SuccessCase{"Aes256",
                    "server",
                    {"-ciphersuites", "TLS_AES_256_GCM_SHA384"},
                    "client",
                    0x1302,
                    -1,
                    false},
        SuccessCase{"Chacha20",
                    "server",
                    {"-ciphersuites", "TLS_CHACHA20_POLY1305_SHA256"},
                    "client",
                    0x1303,
                    -1,
                    false},
        SuccessCase{"RsaServerKey", "server-rsa", {}, "", 0x1301, -1, false},
        SuccessCase{"ServerChainViaIntermediate",
                    "server-inter",
                    {"-cert_chain", testpki::path("inter.pem")},
                    "",
                    0x1301,
                    -1,
                    false},
        SuccessCase{
            "HelloRetryRequestForP384", "server", {"-groups", "P-384"}, "", 0x1301, -1, false},
        // Takes our P-256 share but would have liked P-384: its EncryptedExtensions
        // carries supported_groups, which the client offered.
        SuccessCase{"SupportedGroupsInEncryptedExtensions",
                    "server",
                    {"-groups", "P-384:P-256"},
                    "",
                    0x1301,
                    -1,
                    false},
        SuccessCase{
            "OptionalCertNoNames",
            "server",
            {"-verify", "1", "-verifyCAfile", testpki::path("ca.pem"), "-verify_return_error"},
            "client",
            0x1301,
            0,
            true},
        SuccessCase{"RequiredCertWithNames",
                    "server",
                    {"-Verify", "1", "-CAfile", testpki::path("ca.pem"), "-verify_return_error"},
                    "client",
                    0x1301,
                    1,
                    true},
        SuccessCase{"RsaClientKey",
                    "server",
                    {"-Verify", "1", "-CAfile", testpki::path("ca.pem"), "-verify_return_error"},
                    "client-rsa",
                    0x1301,
                    1,
                    true},
        SuccessCase{"Ed25519ClientKey",
                    "server-rsa",
                    {"-Verify", "1", "-CAfile", testpki::path("ca.pem"), "-verify_return_error"},
                    "client-ed25519",
                    0x1301,
                    1,
                    true},
        SuccessCase{
            "ClientChainLeafAndIntermediate",
            "server",
            {"-Verify", "1", "-verifyCAfile", testpki::path("ca.pem"), "-verify_return_error"},
            "client-chain",
            0x1301,
            0,
            true},
        SuccessCase{"NoClientChainConfigured",
                    "server",
                    {"-verify", "1", "-CAfile", testpki::path("ca.pem")},
                    "",
                    0x1301,
                    1,
                    false}),
    [](const auto& info) { return info.param.name; });

// Uses the server's message dump as a witness of what the client sent: lines with <<< were
// received by the server and lines with >>> were sent by it.
TEST(Tls13Peers, HelloRetryRequestSkipsTheSecondDummyChangeCipherSpec) {
  auto argv = sServer("server", {"-groups", "P-384"});
  if (auto why = testsupport::opensslLacksFor(argv); !why.empty()) GTEST_SKIP() << why;
  PeerProcess peer(argv);
  ASSERT_TRUE(peer.ok());
  TraceRecorder rec;
  auto h = handshakeWith(peer.port(), makeConfig("", &rec));
  ASSERT_FALSE(h.err) << h.err.message();
  (void)h.conn->close();
  // Waiting for the end of the connection first means the copy of the output taken next holds the
  // full handshake.
  ASSERT_TRUE(peerSays(peer, "close_notify"));
  // One ChangeCipherSpec record from us, right after the HelloRetryRequest and
  // before the second ClientHello.
  std::string out = peer.output();
  // The five header bytes are content type 0x14 for ChangeCipherSpec, the version 03 03 and a body
  // length of 1.
  const std::string ccs = "<<< TLS 1.2, RecordHeader [length 0005]\n    14 03 03 00 01";
  size_t first = out.find(ccs);
  ASSERT_NE(first, std::string::npos) << out;
  // Searching from one character past the first match finds a second record if there is one.
  EXPECT_EQ(out.find(ccs, first + 1), std::string::npos) << out;
  // The server's first handshake message answers the first ClientHello, so a ClientHello after it
  // must be the second. If the inner search finds nothing it yields npos, the outer search then
  // fails too, and the next assertion catches both.
  size_t secondHello = out.find("ClientHello", out.find(">>> TLS 1.3, Handshake"));
  ASSERT_NE(secondHello, std::string::npos) << "no HelloRetryRequest round:\n" << out;
  // The dump is written in the order of events, so comparing offsets compares times.
  EXPECT_LT(first, secondHello);
}

// In TLS 1.3 the client is done once it has sent its Finished and does not wait for the server to
// judge its certificate. The refusal therefore cannot show up as a handshake error and has to be
// collected afterwards.
TEST(Tls13Peers, ServerRejectingTheClientCertificateStillCompletesOurSide) {
  // The server trusts only an unrelated CA for clients, so it refuses ours.
  PeerProcess peer(sServer("server", {"-Verify", "1", "-verifyCAfile",
                                      testpki::path("other-ca.pem"), "-verify_return_error"}));
  ASSERT_TRUE(peer.ok());
  TraceRecorder rec;
  auto h = handshakeWith(peer.port(), makeConfig("client", &rec));
  ASSERT_FALSE(h.err) << h.err.message();
  EXPECT_TRUE(h.conn->connectionState().handshakeComplete);
  EXPECT_TRUE(rec.has("stepStart 9"));
  platform::Error verdict = h.conn->closeNotifyAndAwaitVerdict(5s);
  ASSERT_TRUE(verdict);
  // Only the common beginning is matched, so the test does not depend on which alert openssl
  // picks.
  EXPECT_NE(verdict.message().find("tls: the server sent alert "), std::string::npos)
      << verdict.message();
  (void)h.conn->close();
}

// The verdict reaches whoever reads first (the HTTP client reads its reply), with
// what the client can see of the cause: here, that the server named no CA to check.
TEST(Tls13Peers, ARejectedClientCertificateIsExplainedOnTheFirstRead) {
  PeerProcess peer(sServer("server", {"-Verify", "1", "-verifyCAfile",
                                      testpki::path("other-ca.pem"), "-verify_return_error"}));
  ASSERT_TRUE(peer.ok());
  // Without a recorder, the explanation checked below must come from the connection itself and not
  // from the trace.
  auto h = handshakeWith(peer.port(), makeConfig("client", nullptr));
  ASSERT_FALSE(h.err) << h.err.message();
  uint8_t buf[64];
  // Nothing is written or closed beforehand, so this plain read is what meets the server's alert.
  auto r = h.conn->read(buf);
  ASSERT_TRUE(r.err);
  EXPECT_TRUE(r.err.message().starts_with("tls: the server sent alert "));
  EXPECT_NE(r.err.message().find(
                "; the client sent \"CN=test client,O=mtls-probe test\" issued by \"CN=mtls-probe "
                "test root,O=mtls-probe test\"; this looks sound to the client"),
            std::string::npos)
      << r.err.message();
  (void)h.conn->close();
}

// The server's certificate does not lead to the CA in the client's pool. The failure must be the
// last event, carry the same text as the returned error, and also reach the server as an alert.
TEST(Tls13Peers, UntrustedServerCertificateFailsStepFiveWithBadCertificate) {
  PeerProcess peer(sServer("other-server", {}));
  ASSERT_TRUE(peer.ok());
  TraceRecorder rec;
  auto h = handshakeWith(peer.port(), makeConfig("client", &rec));
  ASSERT_TRUE(h.err);
  auto ev = rec.names();
  ASSERT_FALSE(ev.empty());
  EXPECT_EQ(ev.back(), "stepFailure 5") << rec.joined();
  // Using at(0) makes a missing event throw, which gtest reports as a failure, where an index
  // would be undefined behaviour.
  EXPECT_EQ(rec.eventsStartingWith("stepFailure 5: ").at(0), "stepFailure 5: " + h.err.message());
  EXPECT_FALSE(rec.has("stepStart 6"));
  EXPECT_TRUE(peerSays(peer, "fatal bad_certificate")) << peer.output();
  (void)h.conn->close();
}

// The server sends its CertificateRequest before its Certificate, so the request is already traced
// by the time the certificate is turned down.
TEST(Tls13Peers, UntrustedServerWithCertRequestDumpsTheRequestFirst) {
  PeerProcess peer(sServer("other-server", {"-verify", "1"}));
  ASSERT_TRUE(peer.ok());
  TraceRecorder rec;
  auto h = handshakeWith(peer.port(), makeConfig("client", &rec));
  ASSERT_TRUE(h.err);
  auto ev = rec.names();
  // Guards the index arithmetic below, because size() is unsigned and subtracting 3 from a smaller
  // value would wrap around.
  ASSERT_GE(ev.size(), 3u);
  EXPECT_EQ(ev[ev.size() - 3], "stepStart 5");
  // The name certificateRequestReceived is 26 characters long; the cut drops the dumped bytes
  // after it.
  EXPECT_EQ(ev[ev.size() - 2].substr(0, 26), "certificateRequestReceived");
  EXPECT_EQ(ev.back(), "stepFailure 5");
  (void)h.conn->close();
}

TEST(Tls13Peers, X25519OnlyServerHasNoCommonGroup) {
  auto argv = sServer("server", {"-groups", "X25519"});
  // Only that the server runs: the client offers no X25519, so no handshake is asked.
  if (auto why = testsupport::opensslLacks(argv); !why.empty()) GTEST_SKIP() << why;
  PeerProcess peer(argv);
  ASSERT_TRUE(peer.ok());
  TraceRecorder rec;
  auto h = handshakeWith(peer.port(), makeConfig("client", &rec));
  ASSERT_TRUE(h.err);
  EXPECT_NE(h.err.message().find("handshake_failure"), std::string::npos) << h.err.message();
  // The refusal comes in place of a ServerHello, so the trace stops after the hello: no version is
  // accepted, no step starts and no stepFailure is written.
  EXPECT_EQ(rec.names(), std::vector<std::string>{"helloBuilt "}) << rec.joined();
  (void)h.conn->close();
}

TEST(Tls13Peers, PythonSslServerExchangesApplicationData) {
  // Requires a client certificate, sends session tickets, then echoes one line upper-cased.
  std::string script = R"(
import socket, ssl, sys
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
ctx.load_cert_chain(sys.argv[2], sys.argv[3])
ctx.verify_mode = ssl.CERT_REQUIRED
ctx.load_verify_locations(sys.argv[4])
srv = socket.create_server(('127.0.0.1', int(sys.argv[1])))
srv.settimeout(20)
c, _ = srv.accept()
c.settimeout(20)
s = ctx.wrap_socket(c, server_side=True)
print('peer', s.getpeercert()['subject'], flush=True)
data = s.recv(100)
s.sendall(data.upper())
s.recv(100)
print('closed', flush=True)
)";
  // With -c, Python puts the arguments after the script into sys.argv from index 1: port,
  // certificate, key and the CA for checking clients.
  PeerProcess peer({"/usr/bin/python3", "-c", script, "{port}", testpki::path("server.pem"),
                    testpki::path("server.key"), testpki::path("ca.pem")});
  ASSERT_TRUE(peer.ok()) << peer.output();
  TraceRecorder rec;
  auto h = handshakeWith(peer.port(), makeConfig("client", &rec));
  ASSERT_FALSE(h.err) << h.err.message() << peer.output();
  ASSERT_FALSE(h.conn->write(platform::view("hello tls\n")));
  std::string got;
  uint8_t buf[64];
  // TLS delivers a stream, so one read may return only part of the reply. The line is 10 bytes
  // long including the newline, and the loop gathers pieces until it has them all. The session
  // tickets sent ahead of the reply must not appear in the data.
  while (got.size() < 10) {
    auto r = h.conn->read(buf);
    ASSERT_FALSE(r.err) << r.err.message() << peer.output();
    got.append(reinterpret_cast<char*>(buf), r.value);
  }
  EXPECT_EQ(got, "HELLO TLS\n");
  EXPECT_FALSE(h.conn->close());
  // The script prints this only after its second recv returns, which here happens when the client
  // closes.
  EXPECT_TRUE(peerSays(peer, "closed")) << peer.output();
  // This text is in the certificate subject the script prints, so the server did receive and
  // accept the client's certificate.
  EXPECT_NE(peer.output().find("mtls-probe test"), std::string::npos) << peer.output();
}

// Checks the signature made with each type of client key against a second TLS implementation,
// using the algorithm name that the server itself reports.
TEST(Tls13Peers, GnutlsServerRequiringEachClientKeyType) {
  struct Case {
    std::string client, signature;
  } cases[] = {{"client", "ECDSA-SECP256R1-SHA256"},
               {"client-rsa", "RSA-PSS-RSAE-SHA256"},
               {"client-ed25519", "EdDSA-Ed25519"}};
  // Each key type gets its own server process and recorder, so output from one round cannot
  // satisfy the checks of the next.
  for (const auto& c : cases) {
    PeerProcess peer({"gnutls-serv", "-p", "{port}", "--x509certfile", testpki::path("server.pem"),
                      "--x509keyfile", testpki::path("server.key"), "--x509cafile",
                      testpki::path("ca.pem"), "--require-client-cert", "--verify-client-cert",
                      "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3"});
    ASSERT_TRUE(peer.ok()) << peer.output();
    TraceRecorder rec;
    auto h = handshakeWith(peer.port(), makeConfig(c.client, &rec));
    ASSERT_FALSE(h.err) << c.client << ": " << h.err.message() << "\n" << peer.output();
    EXPECT_TRUE(rec.has("chainChosen")) << rec.joined();
    EXPECT_FALSE(h.conn->closeNotifyAndAwaitVerdict(1s));
    EXPECT_TRUE(peerSays(peer, "Client Signature: " + c.signature)) << peer.output();
    (void)h.conn->close();
  }
}

// With an application callback the choice writes no lines; what the callback
// hands back is what step 7 works with: a chain that fits none of the offered
// schemes fails the client certificate step.
TEST(Tls13Peers, CallbackChainThatFitsNoSchemeSendsHandshakeFailure) {
  // Limiting -client_sigalgs to ECDSA with SHA-256 leaves no scheme an RSA key can sign with.
  PeerProcess peer(sServer("server", {"-Verify", "1", "-CAfile", testpki::path("ca.pem"),
                                      "-client_sigalgs", "ECDSA+SHA256"}));
  ASSERT_TRUE(peer.ok());
  TraceRecorder rec;
  // No certificates are configured, so the RSA chain can only come from the callback.
  auto config = makeConfig("", &rec);
  auto rsa = tls::loadKeyPair(testpki::bytes("client-rsa.pem"), testpki::bytes("client-rsa.key"));
  ASSERT_FALSE(rsa.err);
  // The lambda holds its own copy of the loaded chain pointer and returns it with an empty error,
  // meaning success.
  config->getClientCertificate = [chain = rsa.value](const tls::CertificateRequestInfo&) {
    return platform::Result<std::shared_ptr<const tls::CertificateChain>>{chain, {}};
  };
  auto h = handshakeWith(peer.port(), config);
  ASSERT_TRUE(h.err);
  auto names = rec.names();
  // Makes sure there are five names before stepping back five from the end.
  ASSERT_GE(names.size(), 5u);
  std::vector<std::string> tail(names.end() - 5, names.end());
  tail[2] = tail[2].substr(0, tail[2].find(' '));  // the CA name's bytes
  EXPECT_EQ(tail, (std::vector<std::string>{"sendClientCertStart", "serverCACount 1", "serverCA",
                                            "selectSignatureSchemeFailure", "stepFailure 7"}))
      << rec.joined();
  EXPECT_EQ(rec.eventsStartingWith("selectSignatureSchemeFailure: ").at(0),
            "selectSignatureSchemeFailure: " + h.err.message());
  EXPECT_FALSE(rec.has("clientCertificateChains 0"));
  EXPECT_TRUE(peerSays(peer, "fatal handshake_failure")) << peer.output();
  (void)h.conn->close();
}

TEST(Tls13Peers, CallbackErrorIsReturnedUnchangedWithoutAlert) {
  PeerProcess peer(sServer("server", {"-verify", "1"}));
  ASSERT_TRUE(peer.ok());
  TraceRecorder rec;
  auto config = makeConfig("", &rec);
  // Returns an error and no chain. The text must come out of handshake() exactly as written, with
  // no prefix, and appear after the step number in the trace.
  config->getClientCertificate = [](const tls::CertificateRequestInfo&) {
    return platform::Result<std::shared_ptr<const tls::CertificateChain>>{
        nullptr, platform::Error("no chain for this server")};
  };
  auto h = handshakeWith(peer.port(), config);
  ASSERT_TRUE(h.err);
  EXPECT_EQ(h.err.message(), "no chain for this server");
  EXPECT_EQ(rec.names().back(), "stepFailure 7");
  EXPECT_EQ(rec.events().back(), "stepFailure 7: no chain for this server");
  (void)h.conn->close();
  // Absence cannot be polled for, so the server gets a fixed time to print an alert if one was
  // sent, whether by the handshake or by close().
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(peer.output().find("<<< TLS 1.3, Alert"), std::string::npos) << peer.output();
}

// A connection that does not take the queued flight fails step 9, and only step 9:
// the records of steps 2, 7 and 8 were held back until then.
TEST(Tls13Peers, FlushThatCannotWriteFailsStepNine) {
  // A recorder that also interferes: it breaks the connection at the moment the flush step is
  // announced. Calling the base version first keeps that step in the trace.
  struct CutAtFlush : TraceRecorder {
    int fd = -1;
    void stepStart(trace::Tls13Step step) const override {
      TraceRecorder::stepStart(step);
      // SHUT_WR ends only the sending direction, so everything read up to this point is unaffected
      // and the next write fails.
      if (step == trace::Tls13Step::flush) ::shutdown(fd, SHUT_WR);
    }
  } rec;
  PeerProcess peer(sServer("server", {"-verify", "1", "-CAfile", testpki::path("ca.pem")}));
  ASSERT_TRUE(peer.ok());
  // Connects by hand instead of through handshakeWith, because the recorder must know the
  // descriptor before the handshake starts.
  int fd = testsupport::connectLoopback(peer.port());
  rec.fd = fd;
  auto conn = tls::Conn::client(fd, makeConfig("client", &rec));
  conn->setDeadline(tls::Conn::Clock::now() + 15s);
  platform::Error err = conn->handshake();
  ASSERT_TRUE(err);
  auto names = rec.names();
  // Step 8 is followed directly by step 9, so queuing the client's Finished succeeded and the
  // error came only when the records were written out.
  EXPECT_EQ(std::vector<std::string>(names.end() - 3, names.end()),
            (std::vector<std::string>{"stepStart 8", "stepStart 9", "stepFailure 9"}))
      << rec.joined();
  EXPECT_EQ(rec.events().back(), "stepFailure 9: " + err.message());
  EXPECT_FALSE(rec.has("clientFinishedWriteFailure"));
  (void)conn->close();
  std::this_thread::sleep_for(200ms);
  // Nothing of the client's second flight reached the server.
  EXPECT_EQ(peer.output().find("<<< TLS 1.3, Handshake [length 0024], Finished"),
            std::string::npos);
}

}  // namespace
