// The chain choice and the chain test: their trace sequences, the byte-for-byte CA
// name comparison, and the signature-scheme selection at each version.
#include "tls/handshake/client_auth.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

#include "support/trace_recorder.h"

namespace {

using platform::Bytes;
using testsupport::TraceRecorder;
using tls::CertificateChain;
using tls::CertificateRequestInfo;

// The key size is passed as size_t because the OpenSSL function is variadic and reads that exact
// type; a plain int would be undefined behaviour. When key generation fails the result holds null,
// which EVP_PKEY_free accepts.
std::shared_ptr<EVP_PKEY> makeKey(const char* type, const char* curve = nullptr) {
  EVP_PKEY* k = nullptr;
  if (std::string(type) == "RSA")
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
  else if (curve)
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", curve);
  else
    k = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  return std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
}

// A distinguished name "O=<org>, CN=<cn>" with the strings in the given ASN.1 type.
std::shared_ptr<X509_NAME> makeName(const std::string& cn, int stringType = V_ASN1_UTF8STRING) {
  std::shared_ptr<X509_NAME> name(X509_NAME_new(), X509_NAME_free);
  // The length is passed explicitly, -1 appends the entry at the end and 0 starts a new RDN, so
  // the name's encoding follows the order of the calls: O first, then CN. The string type applies
  // to both entries.
  auto add = [&](const char* field, const std::string& value) {
    X509_NAME_add_entry_by_txt(name.get(), field, stringType,
                               reinterpret_cast<const unsigned char*>(value.data()),
                               static_cast<int>(value.size()), -1, 0);
  };
  add("O", "client auth test");
  add("CN", cn);
  return name;
}

// With a null `out`, i2d_X509_NAME allocates the buffer itself; the bytes are copied before
// OPENSSL_free releases it. This is the form in which a certificate request carries its CA names.
Bytes nameDer(const X509_NAME* name) {
  unsigned char* out = nullptr;
  int len = i2d_X509_NAME(name, &out);
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// A certificate for `key` that names `issuer`; who signs it does not matter here.
Bytes makeCert(EVP_PKEY* key, const X509_NAME* issuer, const std::string& subjectCn) {
  // One signing key serves each certificate of the run, which saves a key generation per call. It
  // is unrelated to `issuer`, so these certificates would not pass a real signature check.
  static auto signer = makeKey("EC", "P-256");
  std::unique_ptr<X509, decltype(&X509_free)> x(X509_new(), X509_free);
  // The field counts from zero: 2 means X.509 version 3.
  X509_set_version(x.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x.get()), 7);
  X509_set_issuer_name(x.get(), issuer);
  // OpenSSL copies the name, so the temporary from makeName may be released at the end of this
  // statement.
  X509_set_subject_name(x.get(), makeName(subjectCn).get());
  // Valid from one hour ago to one hour ahead, so a test run always falls inside the period.
  X509_gmtime_adj(X509_getm_notBefore(x.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x.get()), 3600);
  X509_set_pubkey(x.get(), key);
  // Signing comes last because the signature covers the fields set above; a later change would
  // leave it stale.
  X509_sign(x.get(), signer.get(), EVP_sha256());
  unsigned char* out = nullptr;
  int len = i2d_X509(x.get(), &out);
  Bytes der(out, out + len);
  OPENSSL_free(out);
  return der;
}

// The tests compare the returned shared_ptr with the one made here, so they check that the very
// same chain object was chosen and not an equal one. An empty `narrowing` puts no limit on the
// schemes the key may use.
std::shared_ptr<const CertificateChain> chainOf(std::shared_ptr<EVP_PKEY> key,
                                                std::vector<Bytes> certs,
                                                std::vector<uint16_t> narrowing = {}) {
  auto c = std::make_shared<CertificateChain>();
  c->certificates = std::move(certs);
  c->privateKey = std::move(key);
  c->supportedSignatureAlgorithms = std::move(narrowing);
  return c;
}

std::string hex(const Bytes& b) { return TraceRecorder::hex(b); }

// Keys and names are static and made once for the suite, as RSA key generation is slow; tests only
// read them. The recorder is an ordinary member, and since gtest builds a new fixture for each
// test, it starts empty every time.
class ClientAuthTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    ecKey = makeKey("EC", "P-256");
    rsaKey = makeKey("RSA");
    n1 = makeName("CA one");
    n2 = makeName("CA two");
    interName = makeName("intermediate");
  }
  static inline std::shared_ptr<EVP_PKEY> ecKey, rsaKey;
  static inline std::shared_ptr<X509_NAME> n1, n2, interName;

  // The default schemes are rsa_pss_rsae_sha256 and ecdsa_secp256r1_sha256, so both the RSA and
  // the P-256 key of the fixture fit. Unless a test changes the list, the CA names alone decide.
  CertificateRequestInfo request(std::vector<Bytes> cas, uint16_t version = tls::kVersionTls13) {
    CertificateRequestInfo info;
    info.acceptableCAs = std::move(cas);
    info.signatureSchemes = {0x0804, 0x0403};
    info.version = version;
    return info;
  }
  tls::Config configWith(std::vector<std::shared_ptr<const CertificateChain>> chains) {
    tls::Config c;
    c.certificates = std::move(chains);
    return c;
  }
  TraceRecorder rec;
};

TEST_F(ClientAuthTest, NoAcceptableCAsTakesTheFirstChainWhoseKeyFits) {
  auto chain = chainOf(ecKey, {makeCert(ecKey.get(), n1.get(), "leaf")});
  auto got = tls::getClientCertificate(configWith({chain}), request({}), &rec);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value, chain);
  // With no names to compare, a single line stands where the issuer checks would be.
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"clientCertificateChains 1", "noAcceptableCAs",
                                                    "chainChosen"}));
}

TEST_F(ClientAuthTest, LeafIssuerMatchingTheSecondName) {
  auto chain = chainOf(ecKey, {makeCert(ecKey.get(), n2.get(), "leaf")});
  auto got = tls::getClientCertificate(configWith({chain}),
                                       request({nameDer(n1.get()), nameDer(n2.get())}), &rec);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value, chain);
  // The issuer line comes first, then one line for each name as it is compared, in the server's
  // order. The match itself is still written, so the list ends with the name that fitted.
  EXPECT_EQ(rec.events(), (std::vector<std::string>{
                              "clientCertificateChains 1",
                              "checkingCertIssuer " + hex(nameDer(n2.get())),
                              "acceptableCA " + hex(nameDer(n1.get())),
                              "acceptableCA " + hex(nameDer(n2.get())),
                              "chainChosen",
                          }));
}

// Finding no chain is not an error: the caller gets a non-null chain object without certificates
// or key, which lets the handshake go on with an empty Certificate message.
TEST_F(ClientAuthTest, TwoCertificateChainMatchingNoNameGivesTheEmptyCertificate) {
  auto other = makeName("someone else");
  auto chain = chainOf(ecKey, {makeCert(ecKey.get(), interName.get(), "leaf"),
                               makeCert(ecKey.get(), other.get(), "intermediate")});
  auto got = tls::getClientCertificate(configWith({chain}),
                                       request({nameDer(n1.get()), nameDer(n2.get())}), &rec);
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(got.value->certificates.empty());
  EXPECT_FALSE(got.value->privateKey);
  auto ca1 = "acceptableCA " + hex(nameDer(n1.get()));
  auto ca2 = "acceptableCA " + hex(nameDer(n2.get()));
  // Two certificates against two names give four comparisons. The walk starts again at the first
  // name for each certificate, and the refusal is written only once the whole chain has been
  // tried.
  EXPECT_EQ(rec.events(), (std::vector<std::string>{
                              "clientCertificateChains 1",
                              "checkingCertIssuer " + hex(nameDer(interName.get())),
                              ca1,
                              ca2,
                              "checkingCertIssuer " + hex(nameDer(other.get())),
                              ca1,
                              ca2,
                              "chainUnsupported: chain is not signed by an acceptable CA",
                          }));
}

// The leaf was issued by the intermediate, which the server did not name, so the match comes from
// the issuer of the second certificate. A test of the leaf alone would refuse this chain.
TEST_F(ClientAuthTest, SecondCertificatesIssuerMatches) {
  auto chain = chainOf(ecKey, {makeCert(ecKey.get(), interName.get(), "leaf"),
                               makeCert(ecKey.get(), n1.get(), "intermediate")});
  auto got = tls::getClientCertificate(configWith({chain}), request({nameDer(n1.get())}), &rec);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value, chain);
  auto ca1 = "acceptableCA " + hex(nameDer(n1.get()));
  EXPECT_EQ(rec.events(), (std::vector<std::string>{
                              "clientCertificateChains 1",
                              "checkingCertIssuer " + hex(nameDer(interName.get())),
                              ca1,
                              "checkingCertIssuer " + hex(nameDer(n1.get())),
                              ca1,
                              "chainChosen",
                          }));
}

TEST_F(ClientAuthTest, NoConfiguredChainStillWritesTheCountLine) {
  auto got = tls::getClientCertificate(configWith({}), request({nameDer(n1.get())}), &rec);
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(got.value->certificates.empty());
  // The count is written before the loop over the chains, so zero chains still leave one line, and
  // no refusal line follows because nothing was tested.
  EXPECT_EQ(rec.events(), (std::vector<std::string>{"clientCertificateChains 0"}));
}

// The leaf's issuer is acceptable here, so the key is the only ground for refusal. The trace must
// hold no checkingCertIssuer line: the signature scheme is tested before the names.
TEST_F(ClientAuthTest, KeyFittingNoSchemeIsRefusedBeforeAnyNameIsCompared) {
  auto chain = chainOf(ecKey, {makeCert(ecKey.get(), n1.get(), "leaf")});
  auto info = request({nameDer(n1.get())});
  info.signatureSchemes = {0x0804, 0x0503};  // RSA-PSS, and ECDSA on P-384 only
  auto got = tls::getClientCertificate(configWith({chain}), info, &rec);
  ASSERT_FALSE(got.err);
  EXPECT_TRUE(got.value->certificates.empty());
  EXPECT_EQ(rec.events(),
            (std::vector<std::string>{
                "clientCertificateChains 1",
                "chainUnsupported: the client key (ECDSA P-256) can sign none of the schemes the "
                "server accepts: rsa_pss_rsae_sha256, ecdsa_secp384r1_sha384",
            }));
}

// The three chains are wrong CA, fit, fit. The first is refused with its reason, the second is
// chosen, and the third leaves no trace line because the search stops at the first fit.
TEST_F(ClientAuthTest, SeveralChainsFirstFitWinsLaterOnesUntouched) {
  auto wrongCa = chainOf(ecKey, {makeCert(ecKey.get(), n2.get(), "a")});
  auto fits = chainOf(rsaKey, {makeCert(rsaKey.get(), n1.get(), "b")});
  auto later = chainOf(ecKey, {makeCert(ecKey.get(), n1.get(), "c")});
  auto got = tls::getClientCertificate(configWith({wrongCa, fits, later}),
                                       request({nameDer(n1.get())}), &rec);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value, fits);
  auto ca1 = "acceptableCA " + hex(nameDer(n1.get()));
  EXPECT_EQ(rec.events(), (std::vector<std::string>{
                              "clientCertificateChains 3",
                              "checkingCertIssuer " + hex(nameDer(n2.get())),
                              ca1,
                              "chainUnsupported: chain is not signed by an acceptable CA",
                              "checkingCertIssuer " + hex(nameDer(n1.get())),
                              ca1,
                              "chainChosen",
                          }));
}

TEST_F(ClientAuthTest, UnparseableSecondCertificateKeepsTheParserErrorAsCause) {
  // The leaf names "CA two" while the server accepts only "CA one", so the walk must go on to the
  // second entry. That entry is a SEQUENCE of length 3 whose contents are no certificate. Had the
  // leaf matched, the bad entry would never have been parsed.
  auto chain =
      chainOf(ecKey, {makeCert(ecKey.get(), n2.get(), "leaf"), Bytes{0x30, 0x03, 1, 2, 3}});
  auto info = request({nameDer(n1.get())});
  platform::Error err = tls::SupportsCertificate(info, *chain, &rec);
  ASSERT_TRUE(err);
  ASSERT_TRUE(err.cause());
  // The number in the message counts from zero, so #1 is the second certificate. The parser's own
  // error is both appended to the text and kept as the cause.
  EXPECT_EQ(err.message(), "failed to parse certificate #1 in the chain: " + err.cause().message());
  EXPECT_FALSE(err.cause().message().empty());
  // The lines with the chain count and the outcome are absent because SupportsCertificate is
  // called directly; getClientCertificate writes those. The second certificate has no issuer line
  // either, since parsing it failed first.
  EXPECT_EQ(rec.events(), (std::vector<std::string>{
                              "checkingCertIssuer " + hex(nameDer(n2.get())),
                              "acceptableCA " + hex(nameDer(n1.get())),
                          }));
}

// If the leaf were parsed from the list, its single byte would give a parse error; success shows
// that the already parsed `leaf` was used for the first position.
TEST_F(ClientAuthTest, ParsedLeafStandsForTheFirstCertificate) {
  Bytes leafDer = makeCert(ecKey.get(), n1.get(), "leaf");
  auto parsed = tls::parseCertificate(leafDer);
  ASSERT_FALSE(parsed.err);
  CertificateChain chain;
  chain.certificates = {Bytes{0x01}};  // never parsed: the leaf is given
  chain.privateKey = ecKey;
  chain.leaf = parsed.value;
  EXPECT_FALSE(tls::SupportsCertificate(request({nameDer(n1.get())}), chain, nullptr));
}

// Both names read the same, but PrintableString and UTF8String have different ASN.1 tags, so their
// DER differs. Names are compared as bytes, without the normalising that X509_NAME_cmp would do.
TEST_F(ClientAuthTest, SameNameInAnotherStringTypeDoesNotMatch) {
  auto printable = makeName("CA one", V_ASN1_PRINTABLESTRING);
  ASSERT_NE(nameDer(printable.get()), nameDer(n1.get()));
  auto chain = chainOf(ecKey, {makeCert(ecKey.get(), n1.get(), "leaf")});
  platform::Error err =
      tls::SupportsCertificate(request({nameDer(printable.get())}), *chain, nullptr);
  EXPECT_EQ(err.message(), "chain is not signed by an acceptable CA");
}

// The configured chain would fit this request, so getting the callback's error shows that the
// callback replaces the search entirely and that its error is passed on unchanged.
TEST_F(ClientAuthTest, ApplicationCallbackIsAskedAndNothingIsTraced) {
  auto chain = chainOf(ecKey, {makeCert(ecKey.get(), n1.get(), "leaf")});
  tls::Config c = configWith({chain});
  c.getClientCertificate = [](const CertificateRequestInfo&) {
    return platform::Result<std::shared_ptr<const CertificateChain>>{nullptr,
                                                                     platform::Error("no thanks")};
  };
  auto got = tls::getClientCertificate(c, request({}), &rec);
  EXPECT_EQ(got.err.message(), "no thanks");
  EXPECT_TRUE(rec.events().empty());
}

// The trace pointer may be null, and that must not alter which chain is chosen.
TEST_F(ClientAuthTest, NullTraceIsSilentAndGivesTheSameChoice) {
  auto chain = chainOf(ecKey, {makeCert(ecKey.get(), n2.get(), "leaf")});
  auto got = tls::getClientCertificate(configWith({chain}), request({nameDer(n2.get())}), nullptr);
  ASSERT_FALSE(got.err);
  EXPECT_EQ(got.value, chain);
}

// `peer` is the server's list in its order of preference, and `narrowing` is the chain's own
// limit, where empty means none. `curve` is null for key types that take no curve.
struct SchemeCase {
  const char* what;
  const char* keyType;
  const char* curve;
  uint16_t version;
  std::vector<uint16_t> peer;
  std::vector<uint16_t> narrowing;
  uint16_t want;  // 0: no scheme fits
};

TEST(SelectSignatureScheme, ByVersionKeyAndLists) {
  // For versions before TLS 1.2, whose certificate requests carry no signature schemes, this list
  // stands for a server accepting both ECDSA and RSA. The first entry of the key's kind wins:
  // 0x0401 for RSA, and 0x0403 for ECDSA even with a P-384 key.
  const std::vector<uint16_t> legacyBoth = {0x0403, 0x0503, 0x0603, 0x0401, 0x0501, 0x0601, 0x0201};
  const std::vector<SchemeCase> cases = {
      {"1.2 empty list, RSA: SHA-1 PKCS#1", "RSA", nullptr, 0x0303, {}, {}, 0x0201},
      {"1.2 empty list, ECDSA: ecdsa_sha1", "EC", "P-256", 0x0303, {}, {}, 0x0203},
      {"1.3 empty list: nothing", "EC", "P-256", 0x0304, {}, {}, 0},
      {"1.3 ECDSA curve must match", "EC", "P-256", 0x0304, {0x0503, 0x0403}, {}, 0x0403},
      {"1.2 ECDSA any curve", "EC", "P-256", 0x0303, {0x0503, 0x0403}, {}, 0x0503},
      {"1.3 no PKCS#1 for RSA", "RSA", nullptr, 0x0304, {0x0401}, {}, 0},
      {"1.2 RSA-PSS first", "RSA", nullptr, 0x0303, {0x0804, 0x0401}, {}, 0x0804},
      {"narrowed by the chain", "RSA", nullptr, 0x0303, {0x0804, 0x0401}, {0x0401}, 0x0401},
      {"narrowing leaves nothing", "RSA", nullptr, 0x0303, {0x0804}, {0x0401}, 0},
      {"1.2 Ed25519", "ED25519", nullptr, 0x0303, {0x0403, 0x0807}, {}, 0x0807},
      {"1.1 RSA from the fixed list", "RSA", nullptr, 0x0302, legacyBoth, {}, 0x0401},
      {"1.0 ECDSA P-384 from the fixed list", "EC", "P-384", 0x0301, legacyBoth, {}, 0x0403},
      {"1.0 Ed25519 cannot sign", "ED25519", nullptr, 0x0301, legacyBoth, {}, 0},
      {"1.1 RSA with only ECDSA types", "RSA", nullptr, 0x0302, {0x0403, 0x0503, 0x0603}, {}, 0},
  };
  for (const auto& c : cases) {
    CertificateChain chain;
    chain.privateKey = makeKey(c.keyType, c.curve);
    chain.supportedSignatureAlgorithms = c.narrowing;
    auto got = tls::selectSignatureScheme(c.version, chain, c.peer);
    // Zero marks the cases that must fail; there only the error is checked.
    if (c.want) {
      EXPECT_FALSE(got.err) << c.what << ": " << got.err.message();
      EXPECT_EQ(got.value, c.want) << c.what;
    } else {
      EXPECT_TRUE(got.err) << c.what << " chose " << got.value;
    }
  }
}

// Version 0x0302 is TLS 1.1, where the server states certificate types and not schemes. The error
// therefore speaks of ECDSA certificates instead of listing the three values passed in.
TEST(SelectSignatureScheme, BeforeTls12TheErrorNamesCertificateKinds) {
  CertificateChain chain;
  chain.privateKey = makeKey("RSA");
  auto got = tls::selectSignatureScheme(0x0302, chain, {0x0403, 0x0503, 0x0603});
  EXPECT_EQ(got.err.message(),
            "the server's certificate request accepts only ECDSA certificates before TLS 1.2, and "
            "the client key is RSA 2048");
}

// At TLS 1.3 a P-384 key can't use 0x0403, which is tied to P-256. Known schemes appear by name
// and in the offered order; 0x9999 has no name and appears as hex, so the text still shows the
// server's full list.
TEST(SelectSignatureScheme, ErrorNamesKeyAndOfferedSchemes) {
  CertificateChain chain;
  chain.privateKey = makeKey("EC", "P-384");
  auto got = tls::selectSignatureScheme(0x0304, chain, {0x0804, 0x0403, 0x9999});
  EXPECT_EQ(got.err.message(),
            "the client key (ECDSA P-384) can sign none of the schemes the server accepts: "
            "rsa_pss_rsae_sha256, ecdsa_secp256r1_sha256, 0x9999");
}

}  // namespace
