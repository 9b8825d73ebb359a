// Defaults of the TLS client configuration, GetHostName, the server-name rule and
// what the probe's configuration step fills in.
#include "tls/config.h"

#include <gtest/gtest.h>

#include <array>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

#include "main/tls_probe.h"
#include "tests/unit/support/pki_fixture.h"
#include "tls_trace/line_writer.h"

namespace {

using platform::view;

// Only the last colon counts, and the brackets stay. "::1" has its last colon at index 1, which
// leaves ":", so an IPv6 address needs brackets and a port to come through whole. Text without a
// colon is returned unchanged.
TEST(GetHostName, TextBeforeTheLastColon) {
  const std::pair<const char*, const char*> cases[] = {
      {"127.0.0.1:11994", "127.0.0.1"},
      {"localhost:11994", "localhost"},
      {"[::1]:11994", "[::1]"},
      {"::1", ":"},
      {"localhost", "localhost"},
      {"", ""},
      {"host:", "host"},
      {":443", ""},
      {"[fe80::1%eth0]:8", "[fe80::1%eth0]"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(GetHostName(in), want) << in;
}

// One configured name gives two results. An IP literal, with or without brackets or zone, is not
// sent but is still verified, without brackets and zone. A host name loses its trailing dots only
// in the sent form: "example.com.." sends "example.com" and verifies as "example.com..".
TEST(ServerName, LiteralsSendNothingNamesLoseTrailingDots) {
  struct Case {
    const char* configured;
    // Empty means that no server name is sent.
    const char* sent;
    const char* verified;
  };
  const Case cases[] = {
      {"localhost", "localhost", "localhost"},
      {"example.com.", "example.com", "example.com."},
      {"example.com..", "example.com", "example.com.."},
      {"127.0.0.1", "", "127.0.0.1"},
      {"[::1]", "", "::1"},
      {"::1", "", "::1"},
      {"[fe80::1%eth0]", "", "fe80::1"},
      {"fe80::1%25eth0", "", "fe80::1"},
      {"1.2.3.4%x", "", "1.2.3.4"},
      {"%1.2.3.4", "%1.2.3.4", "%1.2.3.4"},  // "%" first: no zone, not a literal
      {"[localhost]", "[localhost]", "[localhost]"},
      {"1.2.3", "1.2.3", "1.2.3"},
      {":", ":", ":"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(tls::serverNameToSend(c.configured), c.sent) << c.configured;
    EXPECT_EQ(tls::verificationName(c.configured), c.verified) << c.configured;
  }
}

// Without AES hardware the two ChaCha20-Poly1305 suites, 0xCCA9 and 0xCCA8, move from fifth and
// sixth place to the front, and the others keep their order. The TLS 1.3 list does the same with
// 0x1303.
TEST(Defaults, SuiteOrderFollowsTheHardwareRule) {
  const std::vector<uint16_t> withAes = {0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8,
                                         0xC009, 0xC013, 0xC00A, 0xC014, 0x009C, 0x009D,
                                         0x002F, 0x0035, 0xC012, 0x000A};
  const std::vector<uint16_t> withoutAes = {0xCCA9, 0xCCA8, 0xC02B, 0xC02F, 0xC02C, 0xC030,
                                            0xC009, 0xC013, 0xC00A, 0xC014, 0x009C, 0x009D,
                                            0x002F, 0x0035, 0xC012, 0x000A};
  EXPECT_EQ(tls::defaultCipherSuites(true), withAes);
  EXPECT_EQ(tls::defaultCipherSuites(false), withoutAes);
  EXPECT_EQ(tls::defaultTls13CipherSuites(true), (std::vector<uint16_t>{0x1301, 0x1302, 0x1303}));
  EXPECT_EQ(tls::defaultTls13CipherSuites(false), (std::vector<uint16_t>{0x1303, 0x1301, 0x1302}));
}

#if defined(__x86_64__)
// The kernel's view of the processor is an independent witness of cpuid.
TEST(Defaults, HardwareAesGcmAgreesWithTheKernel) {
  std::ifstream in("/proc/cpuinfo");
  std::string line;
  // The loop has no body: it stops with the first "flags" line in `line`. If the file can't be
  // opened, `line` stays empty and the test is skipped.
  while (std::getline(in, line) && !line.starts_with("flags")) {
  }
  if (line.empty()) GTEST_SKIP() << "no /proc/cpuinfo";
  std::istringstream flags(line.substr(line.find(':') + 1));
  // Splitting at white space makes whole words, so "aes" is not found inside a longer flag such as
  // "vaes".
  std::set<std::string> have{std::istream_iterator<std::string>(flags), {}};
  EXPECT_EQ(tls::hasHardwareAesGcm(), have.count("aes") && have.count("pclmulqdq"));
}
#endif

TEST(Defaults, DefaultConfigFillsEverySetting) {
  tls::Config c = tls::defaultConfig();
  bool hw = tls::hasHardwareAesGcm();
  EXPECT_EQ(c.cipherSuites, tls::defaultCipherSuites(hw));
  EXPECT_EQ(c.tls13CipherSuites, tls::defaultTls13CipherSuites(hw));
  EXPECT_EQ(c.signatureSchemes,
            (std::vector<uint16_t>{0x0804, 0x0403, 0x0807, 0x0805, 0x0806, 0x0401, 0x0501, 0x0601,
                                   0x0503, 0x0603, 0x0201, 0x0203}));
  EXPECT_EQ(c.curvePreferences, (std::vector<uint16_t>{23, 24, 25}));
  EXPECT_EQ(c.minVersion, tls::kVersionTls10);
  EXPECT_EQ(c.maxVersion, tls::kVersionTls13);
  EXPECT_TRUE(c.verifyServer);
  EXPECT_TRUE(c.nextProtos.empty());
  EXPECT_TRUE(c.certificates.empty());
  EXPECT_EQ(c.rootCAs, nullptr);
  // An ASSERT, because both functions are called below and calling an empty std::function would
  // throw.
  ASSERT_TRUE(c.random && c.now);
  std::array<uint8_t, 32> a{}, b{};
  EXPECT_FALSE(c.random(a));
  EXPECT_FALSE(c.random(b));
  // Two draws of 32 random bytes are equal with a chance of 1 in 2^256, so equality means that the
  // source repeats itself or left the arrays at zero.
  EXPECT_NE(a, b);
  auto skew = c.now() - std::chrono::system_clock::now();
  // The clock is read twice, a moment apart, so the test allows a difference under five seconds
  // instead of asking for equality.
  EXPECT_LT(std::chrono::abs(skew), std::chrono::seconds(5));
}

TEST(ProbeConfig, HoldsPoolChainNameGroupsAndTheLineWriter) {
  auto [config, err] =
      buildProbeConfig("[::1]:11994", view(testpki::text("ca.pem") + testpki::text("inter.pem")),
                       view(testpki::text("client.pem")), view(testpki::text("client.key")));
  ASSERT_FALSE(err) << err.message();
  // The brackets stay in the configuration, as GetHostName leaves them; they are removed only when
  // the name to send or to verify is worked out.
  EXPECT_EQ(config->serverName, "[::1]");
  ASSERT_NE(config->rootCAs, nullptr);
  EXPECT_EQ(config->rootCAs->size(), 2u);
  ASSERT_EQ(config->certificates.size(), 1u);
  EXPECT_EQ(config->certificates[0]->certificates.size(), 1u);
  EXPECT_EQ(config->curvePreferences, (std::vector<uint16_t>{23, 24, 25}));
  EXPECT_TRUE(config->verifyServer);
  // The addresses are compared: the config must point to the one shared line writer and not to
  // another observer of the same type.
  EXPECT_EQ(config->observer, &trace::lineWriter());
  EXPECT_FALSE(config->getClientCertificate);
  EXPECT_EQ(config->signatureSchemes, tls::defaultSignatureSchemes());
}

}  // namespace
