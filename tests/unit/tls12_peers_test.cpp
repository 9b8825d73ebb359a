// The TLS 1.0-1.2 full handshake against real peers nobody here wrote (openssl
// s_server, gnutls-serv), each started on a loopback port by the test: every suite
// they negotiate with us, both key exchanges, RSA and ECDSA certificates on both
// sides, and application data both ways after each handshake.
#include <gtest/gtest.h>
#include <openssl/x509.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "support/conn_talk.h"
#include "support/peer_process.h"
#include "support/pki_fixture.h"
#include "support/trace_recorder.h"

namespace {

using testsupport::PeerProcess;
using testsupport::Talk;
using testsupport::talk;
using testsupport::TraceRecorder;

// Builds the command line for one s_server. `cert` is a base name in the PKI directory:
// "server-rsa" gives server-rsa.pem and server-rsa.key, so both files must exist. The "{port}"
// text is left as it stands for whoever runs the command. `extra` goes last and carries what a
// single test adds.
std::vector<std::string> sServer(const std::string& versionFlag, const std::string& cert,
                                 std::vector<std::string> extra) {
  // With -www, s_server answers a GET with a status page about the connection, which is where the
  // tests find "HTTP/1.0 200 ok" and the cipher line.
  std::vector<std::string> argv = {"openssl",   "s_server",
                                   "-accept",   "127.0.0.1:{port}",
                                   "-cert",     testpki::path(cert + ".pem"),
                                   "-key",      testpki::path(cert + ".key"),
                                   versionFlag, "-www"};
  argv.insert(argv.end(), extra.begin(), extra.end());
  return argv;
}

// The trace of a handshake in which no client certificate is asked for. Version 0x0303 with one
// server certificate gives "helloBuilt ", "versionAccepted 0303", "tls12FirstMessageRead" and
// "tls12ServerCertificates 1". Callers compare the whole list for equality, so order counts, an
// additional line fails, and the space that ends "helloBuilt " is part of the text. Tests with a
// client certificate append their lines to it.
std::vector<std::string> handshakeOnly(uint16_t version, size_t serverCerts) {
  // A uint16_t takes at most four hex digits, so the digits and the terminating zero fit.
  char v[8];
  snprintf(v, sizeof v, "%04x", version);
  return {"helloBuilt ", std::string("versionAccepted ") + v, "tls12FirstMessageRead",
          "tls12ServerCertificates " + std::to_string(serverCerts)};
}

// The subject name as it appears in trace lines: the raw encoded name, in the hex form of the
// recorder's own helper. The certificate is held in a local because rawSubject is handed a bare
// pointer into it.
std::string subjectHex(const std::string& name) {
  auto cert = testpki::load(name).cert;
  return TraceRecorder::hex(tls::rawSubject(cert.get()));
}

// The empty line ends the request, and HTTP/1.0 needs no Host header, so both kinds of server can
// answer it as it is.
const char* kGet = "GET / HTTP/1.0\r\n\r\n";

// One row of the OpenSSL table. `flag` and `version` must mean the same protocol, and `cipher` and
// `suite` the same suite: the first of each pair sets up the server, the second is what our side
// must report. `cert` must hold a key the suite can authenticate with.
struct SuiteCase {
  const char* name;  // test name
  const char* flag;  // s_server's version flag
  uint16_t version;
  const char* cert;    // server certificate of the PKI
  const char* cipher;  // s_server's name for the suite
  uint16_t suite;
};

class OpenSslSuites : public ::testing::TestWithParam<SuiteCase> {};

TEST_P(OpenSslSuites, HandshakeAndDataBothWays) {
  const SuiteCase& c = GetParam();
  std::string cipher = c.cipher;
  // TLS 1.0 and 1.1 sign with MD5 and SHA-1, which OpenSSL refuses at its higher security levels.
  // "AES128-SHA" thus becomes "AES128-SHA:@SECLEVEL=0" on the command line, while c.cipher keeps
  // the plain name for the page check below.
  if (c.version < tls::kVersionTls12) cipher += ":@SECLEVEL=0";
  auto argv = sServer(c.flag, c.cert, {"-cipher", cipher});
  // Asked before the server is started, so that a suite or version this openssl build lacks shows
  // up as a skip with its reason and not as a failed handshake.
  if (auto why = testsupport::opensslLacksFor(argv); !why.empty()) GTEST_SKIP() << why;
  PeerProcess peer(argv);
  // A fatal assertion, since without a running peer there is no port to talk to.
  ASSERT_TRUE(peer.ok()) << peer.output();
  Talk t = talk(peer.port(), testsupport::clientConfig(nullptr), kGet);
  ASSERT_FALSE(t.err) << t.err.message() << "\npeer: " << peer.output();
  EXPECT_EQ(t.state.version, c.version);
  EXPECT_EQ(t.state.cipherSuite, c.suite);
  EXPECT_TRUE(t.state.handshakeComplete);
  // The server is given no chain and no CA file here, so it sends its leaf alone.
  ASSERT_EQ(t.state.peerCertificates.size(), 1u);
  EXPECT_FALSE(t.state.certificateRequested);
  // The page is the server's view of this very connection.
  EXPECT_NE(t.reply.find("HTTP/1.0 200 ok"), std::string::npos) << t.reply;
  // The page also lists other cipher names, so the search includes the words "Cipher is " to hit
  // the line about the negotiated suite.
  EXPECT_NE(t.reply.find(std::string("Cipher is ") + c.cipher), std::string::npos) << t.reply;
  EXPECT_EQ(t.events, handshakeOnly(c.version, 1));
}

// Versions are wire values: 0x0303 is TLS 1.2, 0x0302 is TLS 1.1, 0x0301 is TLS 1.0. The GCM and
// ChaCha20 suites exist only from TLS 1.2 on, so the older versions have CBC rows only, under the
// same numbers as in 1.2 (ECDHE-RSA-AES128-SHA is 0xC013 in all three). "RsaKx" rows use plain RSA
// key exchange, where the server sends no ServerKeyExchange, and therefore need the RSA
// certificate.
const SuiteCase kOpenSslSuites[] = {
    {"Tls12EcdsaAes128Gcm", "-tls1_2", 0x0303, "server", "ECDHE-ECDSA-AES128-GCM-SHA256", 0xC02B},
    {"Tls12EcdsaAes256Gcm", "-tls1_2", 0x0303, "server", "ECDHE-ECDSA-AES256-GCM-SHA384", 0xC02C},
    {"Tls12EcdsaChaCha", "-tls1_2", 0x0303, "server", "ECDHE-ECDSA-CHACHA20-POLY1305", 0xCCA9},
    {"Tls12EcdsaAes128Cbc", "-tls1_2", 0x0303, "server", "ECDHE-ECDSA-AES128-SHA", 0xC009},
    {"Tls12EcdsaAes256Cbc", "-tls1_2", 0x0303, "server", "ECDHE-ECDSA-AES256-SHA", 0xC00A},
    {"Tls12RsaAes128Gcm", "-tls1_2", 0x0303, "server-rsa", "ECDHE-RSA-AES128-GCM-SHA256", 0xC02F},
    {"Tls12RsaAes256Gcm", "-tls1_2", 0x0303, "server-rsa", "ECDHE-RSA-AES256-GCM-SHA384", 0xC030},
    {"Tls12RsaChaCha", "-tls1_2", 0x0303, "server-rsa", "ECDHE-RSA-CHACHA20-POLY1305", 0xCCA8},
    {"Tls12RsaAes128Cbc", "-tls1_2", 0x0303, "server-rsa", "ECDHE-RSA-AES128-SHA", 0xC013},
    {"Tls12RsaAes256Cbc", "-tls1_2", 0x0303, "server-rsa", "ECDHE-RSA-AES256-SHA", 0xC014},
    {"Tls12RsaKxAes128Gcm", "-tls1_2", 0x0303, "server-rsa", "AES128-GCM-SHA256", 0x009C},
    {"Tls12RsaKxAes256Gcm", "-tls1_2", 0x0303, "server-rsa", "AES256-GCM-SHA384", 0x009D},
    {"Tls12RsaKxAes128Cbc", "-tls1_2", 0x0303, "server-rsa", "AES128-SHA", 0x002F},
    {"Tls12RsaKxAes256Cbc", "-tls1_2", 0x0303, "server-rsa", "AES256-SHA", 0x0035},
    {"Tls11EcdsaAes128Cbc", "-tls1_1", 0x0302, "server", "ECDHE-ECDSA-AES128-SHA", 0xC009},
    {"Tls11EcdsaAes256Cbc", "-tls1_1", 0x0302, "server", "ECDHE-ECDSA-AES256-SHA", 0xC00A},
    {"Tls11RsaAes128Cbc", "-tls1_1", 0x0302, "server-rsa", "ECDHE-RSA-AES128-SHA", 0xC013},
    {"Tls11RsaAes256Cbc", "-tls1_1", 0x0302, "server-rsa", "ECDHE-RSA-AES256-SHA", 0xC014},
    {"Tls11RsaKxAes128Cbc", "-tls1_1", 0x0302, "server-rsa", "AES128-SHA", 0x002F},
    {"Tls11RsaKxAes256Cbc", "-tls1_1", 0x0302, "server-rsa", "AES256-SHA", 0x0035},
    {"Tls10EcdsaAes128Cbc", "-tls1", 0x0301, "server", "ECDHE-ECDSA-AES128-SHA", 0xC009},
    {"Tls10EcdsaAes256Cbc", "-tls1", 0x0301, "server", "ECDHE-ECDSA-AES256-SHA", 0xC00A},
    {"Tls10RsaAes128Cbc", "-tls1", 0x0301, "server-rsa", "ECDHE-RSA-AES128-SHA", 0xC013},
    {"Tls10RsaAes256Cbc", "-tls1", 0x0301, "server-rsa", "ECDHE-RSA-AES256-SHA", 0xC014},
    {"Tls10RsaKxAes128Cbc", "-tls1", 0x0301, "server-rsa", "AES128-SHA", 0x002F},
    {"Tls10RsaKxAes256Cbc", "-tls1", 0x0301, "server-rsa", "AES256-SHA", 0x0035},
};
// The row's name becomes the end of the test name, as in
// Tls12/OpenSslSuites.HandshakeAndDataBothWays/Tls12RsaChaCha. GoogleTest wants these names unique
// within the table and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(Tls12, OpenSslSuites, ::testing::ValuesIn(kOpenSslSuites),
                         [](const auto& info) { return std::string(info.param.name); });

// The server asks for a client certificate and refuses the connection without one
// it can verify (-verify_return_error), so a page proves our Certificate and
// CertificateVerify were accepted.
struct ClientCertCase {
  const char* name;
  const char* flag;
  uint16_t version;
  const char* client;                     // identity of the PKI
  bool listCAs;                           // -CAfile (names in the request) or -verifyCAfile (none)
  std::vector<std::string> chooseEvents;  // after "clientCertificateChains 1"
};

class OpenSslClientCert : public ::testing::TestWithParam<ClientCertCase> {};

TEST_P(OpenSslClientCert, ChainChosenSentAndAccepted) {
  const ClientCertCase& c = GetParam();
  // Capital -Verify makes the certificate mandatory; the lower-case form used further down only
  // asks for one. Depth 2 leaves room for the client-chain row, whose leaf reaches the root
  // through an intermediate.
  std::vector<std::string> extra = {"-Verify", "2", "-verify_return_error",
                                    c.listCAs ? "-CAfile" : "-verifyCAfile",
                                    testpki::path("ca.pem")};
  // The suite is not pinned in this test, so DEFAULT keeps the usual list and only the security
  // level is lowered for TLS 1.0 and 1.1.
  if (c.version < tls::kVersionTls12) extra.insert(extra.end(), {"-cipher", "DEFAULT:@SECLEVEL=0"});
  auto argv = sServer(c.flag, "server-rsa", extra);
  if (auto why = testsupport::opensslLacksFor(argv); !why.empty()) GTEST_SKIP() << why;
  PeerProcess peer(argv);
  ASSERT_TRUE(peer.ok()) << peer.output();
  Talk t = talk(peer.port(), testsupport::clientConfig(c.client), kGet);
  ASSERT_FALSE(t.err) << t.err.message() << "\npeer: " << peer.output();
  EXPECT_EQ(t.state.version, c.version);
  EXPECT_TRUE(t.state.certificateRequested);
  EXPECT_NE(t.reply.find("HTTP/1.0 200 ok"), std::string::npos) << t.reply;
  // With -CAfile the server also sends the root from that file, and the count includes it.
  auto want = handshakeOnly(c.version, c.listCAs ? 2 : 1);
  want.push_back("clientCertificateChains 1");
  // The choice of a chain is traced after the line that counts the configured chains, so the row's
  // own lines go last.
  want.insert(want.end(), c.chooseEvents.begin(), c.chooseEvents.end());
  EXPECT_EQ(t.events, want);
}

// A function and not a constant array, because the expected lines contain subjects read from the
// PKI's certificates. GoogleTest calls it while registering tests, so those files must exist
// before any test body runs.
std::vector<ClientCertCase> clientCertCases() {
  std::string ca = "acceptableCA " + subjectHex("ca");
  std::string leafIssuedByRoot = "checkingCertIssuer " + subjectHex("ca");
  // The trace when the leaf's issuer is itself in the server's list: the issuer looked for, the
  // listed name, then the choice. With an intermediate the first round finds no match, since the
  // list holds only the root, and a second round checks the intermediate's issuer. That is why the
  // chain row repeats the acceptableCA line.
  std::vector<std::string> byRoot = {leafIssuedByRoot, ca, "chainChosen"};
  // With -verifyCAfile the request lists no names, so there is nothing to match and the configured
  // chain is taken without an issuer check.
  std::vector<std::string> anyCA = {"noAcceptableCAs", "chainChosen"};
  return {
      {"Tls12EcdsaNoNames", "-tls1_2", 0x0303, "client", false, anyCA},
      {"Tls12EcdsaNames", "-tls1_2", 0x0303, "client", true, byRoot},
      {"Tls12RsaNames", "-tls1_2", 0x0303, "client-rsa", true, byRoot},
      {"Tls12Ed25519", "-tls1_2", 0x0303, "client-ed25519", false, anyCA},
      // The leaf's issuer is the intermediate; the intermediate's issuer is listed.
      {"Tls12ChainViaIntermediate",
       "-tls1_2",
       0x0303,
       "client-chain",
       true,
       {"checkingCertIssuer " + subjectHex("inter"), ca, leafIssuedByRoot, ca, "chainChosen"}},
      {"Tls11Rsa", "-tls1_1", 0x0302, "client-rsa", true, byRoot},
      {"Tls11Ecdsa", "-tls1_1", 0x0302, "client", true, byRoot},
      {"Tls10Rsa", "-tls1", 0x0301, "client-rsa", true, byRoot},
      {"Tls10Ecdsa", "-tls1", 0x0301, "client", false, anyCA},
  };
}
INSTANTIATE_TEST_SUITE_P(Tls12, OpenSslClientCert, ::testing::ValuesIn(clientCertCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The client has no certificate and the server insists on one, so the server ends the handshake
// and our error must come from its alert.
TEST(OpenSslTls12, NoChainConfiguredServerRequiringOneRefuses) {
  PeerProcess peer(
      sServer("-tls1_2", "server", {"-Verify", "1", "-verifyCAfile", testpki::path("ca.pem")}));
  ASSERT_TRUE(peer.ok());
  Talk t = talk(peer.port(), testsupport::clientConfig(nullptr), kGet);
  ASSERT_TRUE(t.err);
  EXPECT_NE(t.err.message().find("alert"), std::string::npos) << t.err.message();
  auto want = handshakeOnly(0x0303, 1);
  // A count of zero is the last line: with no chain to look at, neither an issuer check nor a
  // choice is traced.
  want.push_back("clientCertificateChains 0");
  EXPECT_EQ(t.events, want);
}

// The server asks but does not insist (lower-case -verify), and names only a CA that did not issue
// the client's certificate. The client must hold its chain back and still complete the handshake
// and get the page.
TEST(OpenSslTls12, ChainOfAnotherCaIsNotSentToAnOptionalRequest) {
  PeerProcess peer(
      sServer("-tls1_2", "server", {"-verify", "1", "-CAfile", testpki::path("other-ca.pem")}));
  ASSERT_TRUE(peer.ok());
  Talk t = talk(peer.port(), testsupport::clientConfig("client"), kGet);
  ASSERT_FALSE(t.err) << t.err.message() << "\npeer: " << peer.output();
  EXPECT_NE(t.reply.find("HTTP/1.0 200 ok"), std::string::npos);
  // The count stays 1 although -CAfile is given: the root in that file did not issue the server's
  // certificate, so the server has no issuer to add to its leaf.
  auto want = handshakeOnly(0x0303, 1);
  // One round only: the leaf's issuer is compared with the single name listed, they differ, and
  // the chain is dropped with the reason in the trace.
  want.insert(want.end(), {"clientCertificateChains 1", "checkingCertIssuer " + subjectHex("ca"),
                           "acceptableCA " + subjectHex("other-ca"),
                           "chainUnsupported: chain is not signed by an acceptable CA"});
  EXPECT_EQ(t.events, want);
}

TEST(OpenSslTls12, UntrustedServerChainFailsAfterTheCountLine) {
  PeerProcess peer(sServer("-tls1_2", "other-server", {}));
  ASSERT_TRUE(peer.ok());
  Talk t = talk(peer.port(), testsupport::clientConfig(nullptr), kGet);
  ASSERT_TRUE(t.err);
  // The certificates are counted before they are verified, so a chain that fails verification
  // still leaves all four lines, and nothing after them.
  EXPECT_EQ(t.events, handshakeOnly(0x0303, 1));
  EXPECT_TRUE(t.reply.empty());
  // The verifier's own words reach the caller; the server learns bad_certificate.
  EXPECT_FALSE(t.err.message().empty());
  // The server is another process and logs the alert in its own time, so this waits for the text
  // instead of looking once.
  EXPECT_TRUE(peer.waitForOutput("bad certificate")) << peer.output();
}

TEST(OpenSslTls12, IntermediateSentByTheServerIsCounted) {
  // -cert_chain makes the server send the intermediate after its leaf. The client needs it to link
  // the leaf to its root, and the root itself is not sent, which gives two certificates.
  PeerProcess peer(sServer("-tls1_2", "server-inter", {"-cert_chain", testpki::path("inter.pem")}));
  ASSERT_TRUE(peer.ok());
  Talk t = talk(peer.port(), testsupport::clientConfig(nullptr), kGet);
  ASSERT_FALSE(t.err) << t.err.message();
  EXPECT_EQ(t.state.peerCertificates.size(), 2u);
  EXPECT_EQ(t.events, handshakeOnly(0x0303, 2));
}

// A second, independent implementation.
struct GnutlsCase {
  // One row of the GnuTLS table. The priority string narrows the server to one version, key
  // exchange and cipher, so `version` and `suite` are the only outcome it leaves. `cert` must fit
  // the key exchange, as in the OpenSSL rows.
  const char* name;
  const char* priority;
  const char* cert;
  uint16_t version;
  uint16_t suite;
};

class GnutlsSuites : public ::testing::TestWithParam<GnutlsCase> {};

TEST_P(GnutlsSuites, HandshakeAndDataBothWays) {
  const GnutlsCase& c = GetParam();
  if (auto why = testsupport::gnutlsLacks(c.priority); !why.empty()) GTEST_SKIP() << why;
  // --disable-client-cert keeps the server from sending a CertificateRequest. Without it the trace
  // could go on past the four lines expected below.
  PeerProcess peer({"gnutls-serv", "--port", "{port}", "--http", "--disable-client-cert",
                    "--priority", c.priority, "--x509certfile",
                    testpki::path(std::string(c.cert) + ".pem"), "--x509keyfile",
                    testpki::path(std::string(c.cert) + ".key")});
  ASSERT_TRUE(peer.ok()) << peer.output();
  Talk t = talk(peer.port(), testsupport::clientConfig(nullptr), kGet);
  ASSERT_FALSE(t.err) << t.err.message() << "\npeer: " << peer.output();
  EXPECT_EQ(t.state.version, c.version);
  EXPECT_EQ(t.state.cipherSuite, c.suite);
  // gnutls-serv writes "OK" in capitals where s_server writes "ok", and the search is
  // case-sensitive.
  EXPECT_NE(t.reply.find("HTTP/1.0 200 OK"), std::string::npos) << t.reply;
  EXPECT_EQ(t.events, handshakeOnly(c.version, 1));
}

// A priority starting with NONE enables nothing by itself, so each string must add a version, key
// exchange, cipher, MAC, signatures, groups and the null compression. The MAC is AEAD for GCM and
// ChaCha20 and SHA1 for CBC. The 3DES suites (0xC012 and 0x000A) are covered only in this table.
const GnutlsCase kGnutlsSuites[] = {
    {"Tls12EcdheRsaAes128Gcm",
     "NONE:+VERS-TLS1.2:+ECDHE-RSA:+AES-128-GCM:+AEAD:+SIGN-ALL:+GROUP-ALL:+COMP-NULL",
     "server-rsa", 0x0303, 0xC02F},
    {"Tls12EcdheRsaAes256Gcm",
     "NONE:+VERS-TLS1.2:+ECDHE-RSA:+AES-256-GCM:+AEAD:+SIGN-ALL:+GROUP-ALL:+COMP-NULL",
     "server-rsa", 0x0303, 0xC030},
    {"Tls12EcdheRsaChaCha",
     "NONE:+VERS-TLS1.2:+ECDHE-RSA:+CHACHA20-POLY1305:+AEAD:+SIGN-ALL:+GROUP-ALL:+COMP-NULL",
     "server-rsa", 0x0303, 0xCCA8},
    {"Tls12EcdheEcdsaChaCha",
     "NONE:+VERS-TLS1.2:+ECDHE-ECDSA:+CHACHA20-POLY1305:+AEAD:+SIGN-ALL:+GROUP-ALL:+COMP-NULL",
     "server", 0x0303, 0xCCA9},
    {"Tls12EcdheRsa3des",
     "NONE:+VERS-TLS1.2:+ECDHE-RSA:+3DES-CBC:+SHA1:+SIGN-ALL:+GROUP-ALL:+COMP-NULL", "server-rsa",
     0x0303, 0xC012},
    {"Tls12Rsa3des", "NONE:+VERS-TLS1.2:+RSA:+3DES-CBC:+SHA1:+SIGN-ALL:+GROUP-ALL:+COMP-NULL",
     "server-rsa", 0x0303, 0x000A},
    {"Tls10EcdheRsa3des",
     "NONE:+VERS-TLS1.0:+ECDHE-RSA:+3DES-CBC:+SHA1:+SIGN-ALL:+GROUP-ALL:+COMP-NULL", "server-rsa",
     0x0301, 0xC012},
    {"Tls11RsaAes128Cbc",
     "NONE:+VERS-TLS1.1:+RSA:+AES-128-CBC:+SHA1:+SIGN-ALL:+GROUP-ALL:+COMP-NULL", "server-rsa",
     0x0302, 0x002F},
    {"Tls10EcdheEcdsaAes256Cbc",
     "NONE:+VERS-TLS1.0:+ECDHE-ECDSA:+AES-256-CBC:+SHA1:+SIGN-ALL:+GROUP-ALL:+COMP-NULL", "server",
     0x0301, 0xC00A},
};
INSTANTIATE_TEST_SUITE_P(Tls12, GnutlsSuites, ::testing::ValuesIn(kGnutlsSuites),
                         [](const auto& info) { return std::string(info.param.name); });

// The other implementation verifies our CertificateVerify too, the TLS 1.0/1.1
// MD5+SHA-1 and SHA-1 signatures included.
struct GnutlsClientCase {
  // One row: the protocol the server is limited to and the client identity that must pass its
  // check. The server certificate is the same for all rows.
  const char* name;
  const char* priority;
  uint16_t version;
  const char* client;
};

class GnutlsClientCert : public ::testing::TestWithParam<GnutlsClientCase> {};

TEST_P(GnutlsClientCert, RequiredCertificateIsVerified) {
  const GnutlsClientCase& c = GetParam();
  if (auto why = testsupport::gnutlsLacks(c.priority); !why.empty()) GTEST_SKIP() << why;
  // --require-client-cert refuses a client without a certificate, and --verify-client-cert checks
  // the one sent against ca.pem. A page in the reply therefore means that both steps passed.
  PeerProcess peer({"gnutls-serv", "--port", "{port}", "--http", "--require-client-cert",
                    "--verify-client-cert", "--x509cafile", testpki::path("ca.pem"), "--priority",
                    c.priority, "--x509certfile", testpki::path("server.pem"), "--x509keyfile",
                    testpki::path("server.key")});
  ASSERT_TRUE(peer.ok()) << peer.output();
  Talk t = talk(peer.port(), testsupport::clientConfig(c.client), kGet);
  ASSERT_FALSE(t.err) << t.err.message() << "\npeer: " << peer.output();
  EXPECT_EQ(t.state.version, c.version);
  EXPECT_NE(t.reply.find("HTTP/1.0 200 OK"), std::string::npos) << t.reply;
  // ca.pem is given here too, yet the count is 1: gnutls-serv sends just what its certificate file
  // holds, whereas s_server adds the root from -CAfile.
  auto want = handshakeOnly(c.version, 1);
  // The names in --x509cafile go into the request, so the client finds its issuer listed in the
  // first round.
  want.insert(want.end(), {"clientCertificateChains 1", "checkingCertIssuer " + subjectHex("ca"),
                           "acceptableCA " + subjectHex("ca"), "chainChosen"});
  EXPECT_EQ(t.events, want);
}

// NORMAL without TLS 1.3 leaves TLS 1.2 as the highest version, which is the one negotiated. The
// older rows remove every version and add back one.
const GnutlsClientCase kGnutlsClientCases[] = {
    {"Tls12Rsa", "NORMAL:-VERS-TLS1.3", 0x0303, "client-rsa"},
    {"Tls12Ecdsa", "NORMAL:-VERS-TLS1.3", 0x0303, "client"},
    {"Tls11Rsa", "NORMAL:-VERS-ALL:+VERS-TLS1.1", 0x0302, "client-rsa"},
    {"Tls10Ecdsa", "NORMAL:-VERS-ALL:+VERS-TLS1.0", 0x0301, "client"},
};
INSTANTIATE_TEST_SUITE_P(Tls12, GnutlsClientCert, ::testing::ValuesIn(kGnutlsClientCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace

namespace {

TEST(OpenSslTls12, StapledOcspResponseIsTaken) {
  // A real OCSP response from openssl's responder (status "unknown": the index is empty).
  std::string dir = testpki::dir();
  // `: >` empties the index, which is what makes the status "unknown". The root signs the response
  // itself, so no separate responder certificate is needed. -no_nonce suits a response that is
  // stored and served later. The && links stop at the first step that fails and pass its status on
  // to the check below.
  std::string cmd = "cd '" + dir + "' && : > ocsp-index.txt && " +
                    "openssl ocsp -issuer ca.pem -cert server.pem -no_nonce -reqout ocsp-req.der "
                    ">/dev/null 2>&1 && " +
                    "openssl ocsp -index ocsp-index.txt -rsigner ca.pem -rkey ca.key -CA ca.pem "
                    "-reqin ocsp-req.der -respout ocsp-resp.der -ndays 1 >/dev/null 2>&1";
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  platform::Bytes response = testpki::bytes("ocsp-resp.der");
  ASSERT_FALSE(response.empty());
  // s_server reads the response from the file and staples it when the client's hello asks for a
  // status.
  PeerProcess peer(sServer("-tls1_2", "server", {"-status_file", testpki::path("ocsp-resp.der")}));
  ASSERT_TRUE(peer.ok()) << peer.output();
  Talk t = talk(peer.port(), testsupport::clientConfig(nullptr), kGet);
  ASSERT_FALSE(t.err) << t.err.message() << "\npeer: " << peer.output();
  EXPECT_NE(t.reply.find("HTTP/1.0 200 ok"), std::string::npos);
  // The stapled response adds no line to the trace, and its "unknown" status does not fail the
  // handshake.
  EXPECT_EQ(t.events, handshakeOnly(0x0303, 1));
}

// After the handshake the server asks to renegotiate: the client refuses with a
// no_renegotiation warning and reads on. (This server then gives up on the
// connection when it reads the warning; that is its choice, RFC 5246 7.4.1.1.)
TEST(OpenSslTls12, RenegotiationRequestIsRefusedAndIgnored) {
  // Spelled out instead of using sServer, because -www must be absent: only then does s_server
  // send its standard input to the client and obey commands such as "R".
  PeerProcess peer({"openssl", "s_server", "-accept", "127.0.0.1:{port}", "-cert",
                    testpki::path("server.pem"), "-key", testpki::path("server.key"), "-tls1_2"});
  ASSERT_TRUE(peer.ok());
  // The connection is driven by hand here, since the test has to keep it open after the handshake
  // and read while the server's request arrives.
  int fd = testsupport::connectLoopback(peer.port());
  ASSERT_GE(fd, 0);
  auto conn = tls::Conn::client(fd, testsupport::clientConfig(nullptr));
  conn->setDeadline(tls::Conn::Clock::now() + std::chrono::seconds(20));
  // handshake() returns an error value, so false means success.
  ASSERT_FALSE(conn->handshake());
  // s_server takes "R" as a command only when it arrives in a read of its own, and
  // says nothing we could wait for (its stdio is buffered): pace the two inputs.
  peer.input("R\n");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  peer.input("after renegotiation request\n");
  std::string got;
  uint8_t buf[256];
  // A read may return any part of the line, so the pieces are collected until the newline is
  // there. The server's renegotiation request arrives ahead of the text and must not surface as an
  // error from read.
  while (got.find('\n') == std::string::npos) {
    auto r = conn->read(buf);
    ASSERT_FALSE(r.err) << r.err.message() << "\npeer: " << peer.output();
    got.append(reinterpret_cast<const char*>(buf), r.value);
  }
  // Exact equality also shows that no bytes of the handshake message leaked into the application
  // data.
  EXPECT_EQ(got, "after renegotiation request\n");
  // This is how OpenSSL words the no_renegotiation alert, so its appearance proves that the
  // warning was sent and not merely that the request was ignored.
  EXPECT_TRUE(peer.waitForOutput("no renegotiation")) << peer.output();
  (void)conn->close();
}

}  // namespace

namespace {

// An Ed25519 server certificate from the test root, written next to gen-pki's files.
std::string ed25519Server() {
  // A static initialised by a lambda runs once per process, so the certificate is issued and
  // written on the first call and later calls just return the name. That name is a base name for
  // sServer, which adds .pem and .key.
  static const std::string name = [] {
    testpki::Issued root = testpki::load("ca");
    testpki::CertProfile profile;
    profile.cn = "localhost";
    profile.keyType = testpki::KeyType::ed25519;
    profile.extensions = {{"subjectAltName", "IP:127.0.0.1,IP:::1,DNS:localhost"},
                          {"extendedKeyUsage", "serverAuth"}};
    testpki::Issued leaf = testpki::issue(profile, &root);
    std::string base = testpki::path("server-ed25519");
    FILE* f = std::fopen((base + ".pem").c_str(), "w");
    std::fputs(testpki::certPem(leaf.cert.get()).c_str(), f);
    std::fclose(f);
    f = std::fopen((base + ".key").c_str(), "w");
    // Ed25519 private keys have no older key-specific PEM form, so PKCS#8 is the format to write.
    std::fputs(testpki::keyPem(leaf.key.get(), testpki::KeyFormat::pkcs8).c_str(), f);
    std::fclose(f);
    return std::string("server-ed25519");
  }();
  return name;
}

// The signature schemes both sides sign with at TLS 1.2, pinned on the server:
// -sigalgs for its ServerKeyExchange, -client_sigalgs for what it accepts in our
// CertificateVerify. A completed handshake with a page proves both signatures.
struct SchemeCase {
  const char* name;
  std::string serverCert;
  std::vector<std::string> extra;
  const char* client;                     // null: no client certificate asked for
  std::vector<std::string> chooseEvents;  // after "clientCertificateChains 1"
};

class OpenSslSchemes : public ::testing::TestWithParam<SchemeCase> {};

TEST_P(OpenSslSchemes, BothSignaturesAccepted) {
  const SchemeCase& c = GetParam();
  // The row is const and shared, so the client certificate options are added to a copy.
  std::vector<std::string> extra = c.extra;
  // A client identity in the row also switches on the server's request. -verifyCAfile is used so
  // that the request lists no CA names, which is why such rows expect "noAcceptableCAs".
  if (c.client)
    extra.insert(extra.end(), {"-Verify", "1", "-verify_return_error", "-verifyCAfile",
                               testpki::path("ca.pem")});
  auto argv = sServer("-tls1_2", c.serverCert, extra);
  if (auto why = testsupport::opensslLacksFor(argv); !why.empty()) GTEST_SKIP() << why;
  PeerProcess peer(argv);
  ASSERT_TRUE(peer.ok()) << peer.output();
  Talk t = talk(peer.port(), testsupport::clientConfig(c.client), kGet);
  ASSERT_FALSE(t.err) << t.err.message() << "\npeer: " << peer.output();
  EXPECT_NE(t.reply.find("HTTP/1.0 200 ok"), std::string::npos) << t.reply;
  auto want = handshakeOnly(0x0303, 1);
  if (c.client) {
    want.push_back("clientCertificateChains 1");
    want.insert(want.end(), c.chooseEvents.begin(), c.chooseEvents.end());
  }
  EXPECT_EQ(t.events, want);
}

// Rows with SHA-1 schemes lower the security level, as OpenSSL would otherwise refuse to use them.
// The Ed25519 row pins an ECDHE-ECDSA suite because TLS 1.2 has no suites named for Ed25519 and
// uses the ECDSA ones. As this runs during test registration, ed25519Server() writes its files
// then, whichever tests are selected.
std::vector<SchemeCase> schemeCases() {
  const std::vector<std::string> chosen = {"noAcceptableCAs", "chainChosen"};
  return {
      {"ServerRsaPkcs1Sha256", "server-rsa", {"-sigalgs", "RSA+SHA256"}, nullptr, {}},
      {"ServerRsaPkcs1Sha512", "server-rsa", {"-sigalgs", "RSA+SHA512"}, nullptr, {}},
      {"ServerRsaPkcs1Sha1",
       "server-rsa",
       {"-sigalgs", "RSA+SHA1", "-cipher", "DEFAULT:@SECLEVEL=0"},
       nullptr,
       {}},
      {"ServerRsaPssSha384", "server-rsa", {"-sigalgs", "RSA-PSS+SHA384"}, nullptr, {}},
      // TLS 1.2 ECDSA schemes name the hash only: a P-256 key may sign with SHA-384.
      {"ServerEcdsaP256WithSha384", "server", {"-sigalgs", "ECDSA+SHA384"}, nullptr, {}},
      {"ServerEcdsaSha1",
       "server",
       {"-sigalgs", "ECDSA+SHA1", "-cipher", "DEFAULT:@SECLEVEL=0"},
       nullptr,
       {}},
      {"ServerEd25519", ed25519Server(), {"-cipher", "ECDHE-ECDSA-AES128-GCM-SHA256"}, nullptr, {}},
      {"ClientRsaPkcs1Sha256", "server", {"-client_sigalgs", "RSA+SHA256"}, "client-rsa", chosen},
      {"ClientRsaPkcs1Sha1",
       "server",
       {"-client_sigalgs", "RSA+SHA1", "-cipher", "DEFAULT:@SECLEVEL=0"},
       "client-rsa",
       chosen},
      {"ClientRsaPssSha512", "server", {"-client_sigalgs", "RSA-PSS+SHA512"}, "client-rsa", chosen},
      {"ClientEcdsaP256WithSha512",
       "server",
       {"-client_sigalgs", "ECDSA+SHA512"},
       "client",
       chosen},
      {"ClientEcdsaSha1",
       "server",
       {"-client_sigalgs", "ECDSA+SHA1", "-cipher", "DEFAULT:@SECLEVEL=0"},
       "client",
       chosen},
  };
}
INSTANTIATE_TEST_SUITE_P(Tls12, OpenSslSchemes, ::testing::ValuesIn(schemeCases()),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(OpenSslTls12, ClientKeyFittingNoRequestedSchemeSendsNoCertificate) {
  // The request is optional and accepts RSA signatures only, while the "client" identity holds a
  // P-256 key. Sending no certificate is then the way to finish the handshake.
  PeerProcess peer(sServer("-tls1_2", "server",
                           {"-verify", "1", "-verifyCAfile", testpki::path("ca.pem"),
                            "-client_sigalgs", "RSA+SHA256:RSA-PSS+SHA256"}));
  ASSERT_TRUE(peer.ok());
  Talk t = talk(peer.port(), testsupport::clientConfig("client"), kGet);
  ASSERT_FALSE(t.err) << t.err.message();
  auto want = handshakeOnly(0x0303, 1);
  // The reason lists the schemes in the order of -client_sigalgs. No "noAcceptableCAs" line comes
  // before it, so the key is found unfit before CA names are considered.
  want.insert(want.end(), {"clientCertificateChains 1",
                           "chainUnsupported: the client key (ECDSA P-256) can sign none of the "
                           "schemes the server accepts: rsa_pkcs1_sha256, rsa_pss_rsae_sha256"});
  EXPECT_EQ(t.events, want);
}

}  // namespace

namespace {

// The rows above skip on what the peer says it lacks: the asking itself must tell a
// feature this build has from one it does not.
TEST(PeerFeatures, AskingThePeerTellsWhatItLacks) {
  // An empty string means that nothing is lacking, which is what lets the tests above go on
  // instead of skipping. Both outcomes are checked, since a helper that always named a reason
  // would skip every row unnoticed.
  EXPECT_EQ(testsupport::opensslLacksFor(sServer("-tls1_2", "server", {})), "");
  std::string why =
      testsupport::opensslLacksFor(sServer("-tls1_2", "server", {"-cipher", "NO-SUCH-SUITE"}));
  EXPECT_NE(why.find("no cipher match"), std::string::npos) << why;
  // The server runs, but a version pinned on both sides that the server will not
  // speak completes no handshake.
  why = testsupport::opensslLacks(sServer("-tls1_2", "server", {}), {"-tls1_3"});
  EXPECT_NE(why.find("completes no handshake"), std::string::npos) << why;
  EXPECT_EQ(testsupport::gnutlsLacks("NORMAL"), "");
  // An unknown keyword and a priority with a version but no ciphers must both give a reason. The
  // exact wording is GnuTLS's own and is not compared.
  EXPECT_NE(testsupport::gnutlsLacks("NORMAL:+NO-SUCH-KEYWORD"), "");
  EXPECT_NE(testsupport::gnutlsLacks("NONE:+VERS-TLS1.2"), "");  // no suite left
}

}  // namespace
