// The client key pair loader: every key format it takes and every failure it names.
#include "tls/x509/keypair.h"

#include <gtest/gtest.h>
#include <openssl/pem.h>

#include <string>

#include "main/tls_probe.h"
#include "tests/unit/support/pki_fixture.h"
#include "tls/x509/pem.h"

namespace {

using platform::view;
using testpki::KeyFormat;
using testpki::KeyType;

std::string leafFor(KeyType type, testpki::Issued* out = nullptr) {
  static testpki::Issued ca = testpki::load("ca");
  testpki::CertProfile profile;
  profile.cn = "client";
  profile.keyType = type;
  profile.extensions = {{"extendedKeyUsage", "clientAuth"}};
  auto issued = testpki::issue(profile, &ca);
  if (out) *out = issued;
  return testpki::certPem(issued.cert.get());
}

struct FormatCase {
  const char* name;
  KeyType type;
  KeyFormat format;
  const char* label;  // the PEM label the key is written under
};

class KeyFormats : public ::testing::TestWithParam<FormatCase> {};

TEST_P(KeyFormats, LoadsAndMatchesTheLeaf) {
  const auto& c = GetParam();
  testpki::Issued issued;
  std::string cert = leafFor(c.type, &issued);
  std::string key = testpki::keyPem(issued.key.get(), c.format);
  ASSERT_EQ(tls::pemDecodeAll(view(key)).at(0).type, c.label);

  auto [chain, err] = tls::loadKeyPair(view(cert), view(key));
  ASSERT_FALSE(err) << err.message();
  ASSERT_EQ(chain->certificates.size(), 1u);
  ASSERT_NE(chain->privateKey, nullptr);
  EXPECT_EQ(EVP_PKEY_eq(chain->privateKey.get(), issued.key.get()), 1);
  ASSERT_NE(chain->leaf, nullptr);
  EXPECT_EQ(X509_cmp(chain->leaf.get(), issued.cert.get()), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, KeyFormats,
    ::testing::Values(
        FormatCase{"Pkcs1Rsa", KeyType::rsa2048, KeyFormat::typeSpecific, "RSA PRIVATE KEY"},
        FormatCase{"Pkcs8Rsa", KeyType::rsa2048, KeyFormat::pkcs8, "PRIVATE KEY"},
        FormatCase{"Pkcs8P256", KeyType::ecP256, KeyFormat::pkcs8, "PRIVATE KEY"},
        FormatCase{"Pkcs8P384", KeyType::ecP384, KeyFormat::pkcs8, "PRIVATE KEY"},
        FormatCase{"Pkcs8P521", KeyType::ecP521, KeyFormat::pkcs8, "PRIVATE KEY"},
        FormatCase{"Pkcs8Ed25519", KeyType::ed25519, KeyFormat::pkcs8, "PRIVATE KEY"},
        FormatCase{"Sec1P256", KeyType::ecP256, KeyFormat::typeSpecific, "EC PRIVATE KEY"},
        FormatCase{"Sec1P384", KeyType::ecP384, KeyFormat::typeSpecific, "EC PRIVATE KEY"}),
    [](const auto& info) { return info.param.name; });

// The label names a form, but the bytes decide: each form is taken under any
// private key label.
TEST(KeyPair, AnyFormUnderAnyPrivateKeyLabel) {
  struct Case {
    KeyType type;
    KeyFormat format;
    std::string label;
  } cases[] = {{KeyType::rsa2048, KeyFormat::pkcs8, "RSA PRIVATE KEY"},
               {KeyType::rsa2048, KeyFormat::typeSpecific, "PRIVATE KEY"},
               {KeyType::ecP256, KeyFormat::typeSpecific, "PRIVATE KEY"},
               {KeyType::ecP256, KeyFormat::pkcs8, "EC PRIVATE KEY"},
               {KeyType::ecP256, KeyFormat::typeSpecific, "RSA PRIVATE KEY"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    testpki::Issued issued;
    std::string cert = leafFor(c.type, &issued);
    std::string key = testpki::keyPem(issued.key.get(), c.format);
    std::string label = tls::pemDecodeAll(view(key)).at(0).type;
    for (std::string edge : {"-----BEGIN ", "-----END "}) {
      std::string line = edge + label + "-----";
      key.replace(key.find(line), line.size(), edge + c.label + "-----");
    }
    ASSERT_EQ(tls::pemDecodeAll(view(key)).at(0).type, c.label);
    auto [chain, err] = tls::loadKeyPair(view(cert), view(key));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(EVP_PKEY_eq(chain->privateKey.get(), issued.key.get()), 1);
  }
}

struct FailCase {
  const char* name;
  std::string cert;
  std::string key;
  std::string reason;  // a part of the loader's error text
};

std::vector<FailCase> failCases() {
  std::string cert = testpki::text("client.pem");
  std::string key = testpki::text("client.key");
  testpki::Issued other;
  leafFor(KeyType::ecP256, &other);
  std::string garbageKey = "-----BEGIN PRIVATE KEY-----\naGVsbG8=\n-----END PRIVATE KEY-----\n";
  std::string garbageCert = "-----BEGIN CERTIFICATE-----\naGVsbG8=\n-----END CERTIFICATE-----\n";
  testpki::Issued ed448;
  std::string ed448Cert = leafFor(KeyType::ed448, &ed448);
  testpki::Issued rsa;
  std::string rsaCert = leafFor(KeyType::rsa2048, &rsa);
  return {
      {"CertInputOnlyText", "no blocks here", key,
       "no PEM data found in the client certificate input"},
      {"SwitchedInputs", key, cert, "the certificate and key inputs look switched"},
      {"CertInputOtherBlocks", "-----BEGIN X509 CRL-----\naGk=\n-----END X509 CRL-----\n", key,
       "no \"CERTIFICATE\" block in the client certificate input (found \"X509 CRL\")"},
      {"EmptyKey", cert, "", "no PEM data found in the client key input"},
      {"CertificateAsKey", cert, cert, "holds a certificate where the private key was expected"},
      {"NoKeyBlock", cert, "-----BEGIN EC PARAMETERS-----\naGk=\n-----END EC PARAMETERS-----\n",
       "no private key block in the client key input (found \"EC PARAMETERS\")"},
      {"KeyDoesNotParse", cert, garbageKey, "does not parse"},
      {"EncryptedPkcs8", rsaCert, testpki::keyPem(rsa.key.get(), KeyFormat::pkcs8Encrypted),
       "is encrypted"},
      {"EncryptedLegacy", rsaCert, testpki::keyPem(rsa.key.get(), KeyFormat::legacyEncrypted),
       "is encrypted"},
      {"LeafDoesNotParse", garbageCert, key, "the first client certificate does not parse"},
      {"KeyOfAnotherKind", cert, testpki::text("client-rsa.key"),
       "the certificate holds ECDSA, the key is RSA"},
      {"UnsupportedAlgorithm", ed448Cert, testpki::keyPem(ed448.key.get(), KeyFormat::pkcs8),
       "the client certificate's public key algorithm is not supported"},
      {"KeyOfAnotherCertificate", cert, testpki::keyPem(other.key.get(), KeyFormat::pkcs8),
       "does not belong to the client certificate"},
  };
}

TEST(KeyPair, EachFailureSaysWhatIsWrong) {
  for (const auto& c : failCases()) {
    SCOPED_TRACE(c.name);
    auto [chain, err] = tls::loadKeyPair(view(c.cert), view(c.key));
    EXPECT_EQ(chain, nullptr);
    EXPECT_NE(err.message().find(c.reason), std::string::npos) << err.message();
    // What MakeTLSConn returns carries the loader's error.
    auto [config, configErr] =
        buildProbeConfig("localhost:1", view(testpki::text("ca.pem")), view(c.cert), view(c.key));
    EXPECT_EQ(config, nullptr);
    EXPECT_EQ(configErr.message(),
              "Failed to parse client certificate and client key. err=" + err.message());
  }
}

// A key that belongs to a later certificate of the input: the input is out of
// order, whether or not the first certificate's key is of the key's kind.
TEST(KeyPair, ChainOutOfOrderNamesTheCertificateTheKeyBelongsTo) {
  std::string chained = testpki::text("client-chain.pem");
  const std::string end = "-----END CERTIFICATE-----\n";
  std::string leaf = chained.substr(0, chained.find(end) + end.size());
  struct Row {
    const char* name;
    std::string cert;
    std::string key;
    std::string subject;
  } rows[] = {
      {"SameKind", testpki::text("inter.pem") + leaf, testpki::text("client-chain.key"),
       "\"CN=test client via intermediate,O=mtls-probe test\""},
      {"OtherKind", testpki::text("ca.pem") + testpki::text("client-rsa.pem"),
       testpki::text("client-rsa.key"), "\"CN=test client rsa,O=mtls-probe test\""},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto [chain, err] = tls::loadKeyPair(view(row.cert), view(row.key));
    EXPECT_EQ(chain, nullptr);
    EXPECT_NE(err.message().find(row.subject), std::string::npos) << err.message();
    EXPECT_NE(err.message().find("the leaf certificate must come first"), std::string::npos)
        << err.message();
  }
}

// Leaf, then its CA, with the CA's key: the order is right, the key is wrong.
TEST(KeyPair, TheKeyOfTheCAThatIssuedTheLeafIsNamedAsSuch) {
  std::string cert = testpki::text("client.pem") + testpki::text("ca.pem");
  auto [chain, err] = tls::loadKeyPair(view(cert), view(testpki::text("ca.key")));
  EXPECT_EQ(chain, nullptr);
  for (const char* fact : {"is that of certificate 2 of the 2", "the CA that issued the first",
                           "the order is right, but the key is the CA's"})
    EXPECT_NE(err.message().find(fact), std::string::npos) << fact << "\n" << err.message();
  EXPECT_EQ(err.message().find("must come first"), std::string::npos) << err.message();
}

TEST(KeyPair, ChainKeepsInputOrderAndKeyMayFollowOtherBlocks) {
  std::string certs = "junk\n" + testpki::text("client-chain.pem");
  std::string key =
      "-----BEGIN EC PARAMETERS-----\nBggqhkjOPQMBBw==\n-----END EC PARAMETERS-----\n" +
      testpki::text("client-chain.key");
  auto [chain, err] = tls::loadKeyPair(view(certs), view(key));
  ASSERT_FALSE(err) << err.message();
  auto blocks = tls::pemDecodeAll(view(certs));
  ASSERT_EQ(chain->certificates.size(), 2u);
  EXPECT_EQ(chain->certificates[0], blocks[0].contents);
  EXPECT_EQ(chain->certificates[1], blocks[1].contents);
}

TEST(KeyPair, EmptyCertificateInputMeansNoChainAndKeyIsIgnored) {
  auto [config, err] =
      buildProbeConfig("localhost:1", view(testpki::text("ca.pem")), {}, view("garbage"));
  ASSERT_FALSE(err) << err.message();
  EXPECT_TRUE(config->certificates.empty());
}

}  // namespace

namespace {

std::string pemOf(const std::string& label, const platform::Bytes& der) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio(bio, label.c_str(), "", der.data(), static_cast<long>(der.size()));
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len));
  BIO_free(bio);
  return out;
}

}  // namespace

// The forms each label names are read straight from their ASN.1 structure; what
// they may leave out is filled in as the generic decoder would, and what does
// not stand alone is refused like there.
TEST(KeyPair, LabelledFormsReadDirectlyKeepTheGenericRules) {
  for (KeyFormat format : {KeyFormat::pkcs8, KeyFormat::typeSpecific}) {
    SCOPED_TRACE(format == KeyFormat::pkcs8 ? "PKCS #8" : "SEC 1");
    // RFC 5915 3: the public key is optional in an ECPrivateKey.
    testpki::Issued issued;
    std::string cert = leafFor(KeyType::ecP256, &issued);
    ASSERT_EQ(EVP_PKEY_set_int_param(issued.key.get(), "include-public", 0), 1);
    std::string key = testpki::keyPem(issued.key.get(), format);
    auto [chain, err] = tls::loadKeyPair(view(cert), view(key));
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(EVP_PKEY_eq(chain->privateKey.get(), issued.key.get()), 1);
  }
  for (KeyType type : {KeyType::rsa2048, KeyType::ecP384}) {
    for (KeyFormat format : {KeyFormat::pkcs8, KeyFormat::typeSpecific}) {
      testpki::Issued issued;
      std::string cert = leafFor(type, &issued);
      auto block = tls::pemDecodeAll(view(testpki::keyPem(issued.key.get(), format))).at(0);
      SCOPED_TRACE(block.type);
      platform::Bytes der = block.contents;
      der.push_back(0);  // one byte after the structure
      auto [chain, err] = tls::loadKeyPair(view(cert), view(pemOf(block.type, der)));
      EXPECT_EQ(chain, nullptr);
      EXPECT_NE(err.message().find("does not parse"), std::string::npos) << err.message();
    }
  }
}
