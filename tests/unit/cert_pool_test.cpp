// The CA input: which blocks count, the pool's contents and the error texts.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>

#include "main/tls_config_step.h"
#include "main/tls_probe.h"
#include "tests/unit/support/pki_fixture.h"
#include "tls/x509/certificate.h"
#include "tls/x509/pem.h"

namespace {

using platform::view;

// Puts a header line and the blank line that ends the headers right after the BEGIN line of the
// first block; later blocks in the text stay as they were. The certificate bytes themselves are
// unchanged, so a refusal can come only from the headers.
std::string withHeaders(std::string pem) {
  return pem.insert(pem.find('\n') + 1, "Comment: from the test\n\n");
}

// One CA input and the number of distinct certificates the pool must hold after reading it.
struct PoolCase {
  const char* name;
  std::string caInput;
  size_t poolSize;  // 0: "invalid certificate"
};

std::vector<PoolCase> poolCases() {
  std::string ca = testpki::text("ca.pem");
  // The PEM framing is well formed here and only the contents fail to parse as a certificate, so
  // the block is dropped after decoding, not before.
  std::string garbage = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  return {
      {"OnlyAPrivateKey", testpki::text("ca.key"), 0},
      {"OnlyText", "this file holds no PEM block\n", 0},
      {"GarbageCertificateBlock", garbage, 0},
      {"CertificateWithHeaders", withHeaders(ca), 0},
      {"CertificateUnderAnotherLabel",
       "-----BEGIN TRUSTED CERTIFICATE-----\n" +
           ca.substr(ca.find('\n') + 1, ca.find("-----END") - ca.find('\n') - 1) +
           "-----END TRUSTED CERTIFICATE-----\n",
       0},
      {"OneGoodOneGarbage", garbage + ca, 1},
      {"SameCertificateTwice", ca + ca, 1},
      {"KeyThenTwoCertificates", testpki::text("ca.key") + ca + testpki::text("inter.pem"), 2},
  };
}

// Takes each input down two paths: straight into a pool, and through buildProbeConfig. A pool that
// ends up empty must turn into an error with no configuration, while one good certificate is
// enough to succeed even beside a block that does not parse.
TEST(CaPool, CountsOnlyPlainParsableCertificateBlocks) {
  for (const auto& c : poolCases()) {
    SCOPED_TRACE(c.name);
    tls::CertPool pool;
    tls::appendCertsFromPem(pool, view(c.caInput));
    EXPECT_EQ(pool.size(), c.poolSize);

    auto [config, err] = buildProbeConfig("127.0.0.1:11994", view(c.caInput), {}, {});
    if (c.poolSize == 0) {
      EXPECT_EQ(err.message(), "invalid certificate");
      EXPECT_EQ(config, nullptr);
    } else {
      // Has to be an ASSERT: the next lines dereference config, which is null when building
      // failed.
      ASSERT_FALSE(err) << err.message();
      ASSERT_NE(config->rootCAs, nullptr);
      EXPECT_EQ(config->rootCAs->size(), c.poolSize);
    }
  }
}

// A block the pool could not read is noted with its line, and the verifier's
// text on an unknown issuer names it beside what the file holds.
TEST(CaPool, UnreadCertificateBlocksAreNotedWithTheirLine) {
  std::string ca = testpki::text("ca.pem");
  std::string inter = testpki::text("inter.pem");
  auto lines = [](const std::string& s) { return std::count(s.begin(), s.end(), '\n'); };
  auto at = [&](const std::string& before) { return std::to_string(lines(before) + 1); };
  // Three ways to fail: this one decodes as PEM but is no certificate, while the bad base64 and
  // the missing END line are both reported as a malformed PEM block.
  const std::string badDer = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  const std::string badBase64 = "-----BEGIN CERTIFICATE-----\n!!!!\n-----END CERTIFICATE-----\n";
  const std::string noEnd = "-----BEGIN CERTIFICATE-----\nMIIB\n";
  struct Case {
    const char* name;
    std::string input;
    std::vector<std::string> unread;
  } cases[] = {
      {"BadDer",
       ca + badDer,
       {"the CERTIFICATE block at line " + at(ca) +
        " (it does not parse as an X.509 certificate)"}},
      {"BadBase64BeforeAGoodOne",
       "# CA file\n" + badBase64 + ca,
       {"the CERTIFICATE block at line 2 (not a well-formed PEM block)"}},
      {"Headers",
       ca + withHeaders(inter),
       {"the CERTIFICATE block at line " + at(ca) + " (it carries PEM headers)"}},
      {"NoEndLine",
       ca + noEnd,
       {"the CERTIFICATE block at line " + at(ca) + " (not a well-formed PEM block)"}},
      {"KeyAndCertificates", testpki::text("ca.key") + ca + inter, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls::CertPool pool;
    tls::appendCertsFromPem(pool, view(c.input));
    // Compares the whole list, so an extra note fails as well. The case with a private key expects
    // an empty list: blocks of another kind are not noted.
    EXPECT_EQ(pool.unread(), c.unread);
  }

  tls::CertPool pool;
  tls::appendCertsFromPem(pool, view(ca + badDer));
  tls::CertPool server;
  tls::appendCertsFromPem(server, view(testpki::text("other-server.pem")));
  // The server certificate does not chain to the one root in the pool, so verification fails and
  // its text must name both the root held and the block left unread.
  auto r = tls::verifyServerChain(server.certificates(), &pool, "localhost",
                                  std::chrono::system_clock::now());
  ASSERT_TRUE(r.err);
  EXPECT_NE(
      r.err.message().find("(it holds only \"CN=mtls-probe test root,O=mtls-probe test\"; it could "
                           "not read the CERTIFICATE block at line " +
                           at(ca) + " (it does not parse as an X.509 certificate))"),
      std::string::npos)
      << r.err.message();
}

// The return value counts the certificates read (2 for the doubled text), while the pool's size
// counts distinct ones (1).
TEST(CaPool, DuplicateStillCountsAndKeepsFirstObject) {
  std::string ca = testpki::text("ca.pem");
  tls::CertPool pool;
  EXPECT_EQ(tls::appendCertsFromPem(pool, view(ca + ca)), 2u);
  ASSERT_EQ(pool.size(), 1u);
  // Parsing the same text again gives a second object with equal contents. Adding it must leave
  // the first pointer in place, which shows that duplicates are recognised by content and not by
  // address.
  auto again = tls::pemDecodeAll(view(ca));
  auto parsed = tls::parseCertificate(again[0].contents);
  auto* first = pool.certificates()[0].get();
  pool.add(parsed.value);
  EXPECT_EQ(pool.size(), 1u);
  EXPECT_EQ(pool.certificates()[0].get(), first);
}

// The address goes into the text as given, brackets and port included; an empty one leaves the
// sentence ending in a space.
TEST(CaPool, EmptyCaErrorText) {
  EXPECT_EQ(emptyCaError("[::1]:11994").message(),
            "No certificate has been provided. Can't establish ssl connection to [::1]:11994");
  EXPECT_EQ(emptyCaError("").message(),
            "No certificate has been provided. Can't establish ssl connection to ");
}

// Appends one zero byte to a good certificate. A DER decoder such as d2i_X509 stops at the end of
// the structure, so the parser must itself notice that input is left over.
TEST(CaPool, ParseCertificateRejectsTrailingBytes) {
  auto block = tls::pemDecodeAll(view(testpki::text("ca.pem")))[0];
  block.contents.push_back(0);
  EXPECT_TRUE(tls::parseCertificate(block.contents).err);
}

}  // namespace
