// The facts added to a server's alert about the client certificate, for the cases
// the real peers of the integration test do not produce: certificates not yet
// valid, key usages, names a server sends, nothing configured, certificate types.
#include "tls/handshake/refusal.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>

#include <chrono>

#include "tests/unit/support/pki_fixture.h"
#include "tls/handshake/client_auth.h"
#include "tls/handshake/tls12/request_info.h"
#include "tls/wire/alert.h"
#include "tls/x509/certificate.h"

namespace {

using namespace std::chrono_literals;
using platform::Bytes;
using platform::Error;

constexpr std::chrono::seconds kDay = 24h;

// i2d_X509 is handed a null pointer, so it allocates the buffer itself. The bytes are copied into
// `b` before OPENSSL_free releases that buffer.
Bytes der(const tls::X509Ptr& cert) {
  unsigned char* out = nullptr;
  int len = i2d_X509(cert.get(), &out);
  Bytes b(out, out + len);
  OPENSSL_free(out);
  return b;
}

// The order of `certs` matters: the first one must be the leaf, because the chain takes its
// private key and leaf from the front, and the rest follow in the order they are to be sent. An
// empty list is not allowed, since front() is read unconditionally.
std::shared_ptr<tls::CertificateChain> chainOf(const std::vector<testpki::Issued>& certs) {
  auto chain = std::make_shared<tls::CertificateChain>();
  for (const auto& c : certs) chain->certificates.push_back(der(c.cert));
  chain->privateKey = certs.front().key;
  chain->leaf = certs.front().cert;
  return chain;
}

Bytes subjectDer(const testpki::Issued& c) { return tls::rawSubject(c.cert.get()); }

// It ends with the closing quote of a printed name. An expectation writes the opening quote
// itself, so "\"CN=sent" + O matches the whole quoted subject and not just its beginning.
const std::string O = ",O=mtls-probe test\"";  // every test name ends so

testpki::CertProfile profile(std::string cn, bool ca = false) {
  testpki::CertProfile p;
  p.cn = std::move(cn);
  p.ca = ca;
  return p;
}
// Both times are offsets from the present, not absolute dates, and may be negative: -30 days to -2
// days makes a certificate that ran out two days ago.
testpki::CertProfile valid(std::string cn, std::chrono::seconds from, std::chrono::seconds until,
                           bool ca = false) {
  testpki::CertProfile p = profile(std::move(cn), ca);
  p.notBefore = from;
  p.notAfter = until;
  return p;
}
// A list given here is used as it stands. Pki::leaf adds its clientAuth default just to a profile
// without extensions, so a test that wants clientAuth beside another extension has to name both.
testpki::CertProfile withExt(std::string cn, std::vector<std::pair<std::string, std::string>> ext) {
  testpki::CertProfile p = profile(std::move(cn));
  p.extensions = std::move(ext);
  return p;
}

struct RefusalPki {
  testpki::Issued root = testpki::issue(profile("unit root", true));
  testpki::Issued inter = testpki::issue(profile("unit intermediate", true), &root);
  // Without an issuer the root signs directly. Passing &inter gives a leaf that needs the
  // intermediate beside it to reach the root.
  testpki::Issued leaf(testpki::CertProfile p, const testpki::Issued* issuer = nullptr) {
    if (p.extensions.empty()) p.extensions = {{"extendedKeyUsage", "clientAuth"}};
    return testpki::issue(p, issuer ? issuer : &root);
  }
};

// The facts for a chain that went out in answer to a TLS 1.3 request listing `names`.
std::string factsForSent(const std::vector<testpki::Issued>& certs, std::vector<Bytes> names,
                         const tls::Config& config = tls::defaultConfig()) {
  // The record is filled by hand and skips the chain choice, so a test can state facts about a
  // chain that the choice would not have picked for these names.
  tls::ClientCertRecord record;
  record.answered = true;
  record.request.version = tls::kVersionTls13;
  record.request.acceptableCAs = std::move(names);
  record.sent = chainOf(certs);
  return tls::refusalFacts(record, config, std::chrono::system_clock::now());
}

TEST(RefusalFacts, EachSentCertificateIsCheckedForValidityAndUsage) {
  RefusalPki pki;
  auto early = pki.leaf(valid("early", 3 * kDay - 60s, 30 * kDay));
  auto expiredInter =
      testpki::issue(valid("old intermediate", -30 * kDay, -2 * kDay, true), &pki.root);
  auto viaOld = pki.leaf(profile("via old"), &expiredInter);
  auto noSign = pki.leaf(withExt("no sign", {{"keyUsage", "keyEncipherment,keyAgreement"},
                                             {"extendedKeyUsage", "clientAuth"}}));
  auto odd = pki.leaf(withExt("odd usage", {{"extendedKeyUsage", "serverAuth,1.2.3.4"}}));
  auto anyUsage = pki.leaf(withExt("any usage", {{"extendedKeyUsage", "anyExtendedKeyUsage"}}));
  std::vector<Bytes> rootListed = {subjectDer(pki.root)};

  struct Case {
    std::vector<testpki::Issued> chain;
    std::string fact;
  } cases[] = {
      {{early}, "; the certificate is not valid before "},
      {{early}, " UTC, 3 days from now"},
      {{viaOld, expiredInter}, "; the intermediate \"CN=old intermediate" + O + " expired on "},
      {{viaOld, expiredInter}, " UTC, 2 days ago"},
      {{noSign},
       "; the certificate has a keyUsage without digitalSignature (it allows only "
       "keyEncipherment, keyAgreement)"},
      {{odd},
       "; the certificate has an extendedKeyUsage without clientAuth (it allows only "
       "serverAuth, 1.2.3.4)"},
  };
  for (const auto& c : cases) {
    std::string facts = factsForSent(c.chain, rootListed);
    EXPECT_NE(facts.find(c.fact), std::string::npos) << facts;
    EXPECT_EQ(facts.find("looks sound"), std::string::npos) << facts;
  }
  // anyExtendedKeyUsage allows client authentication.
  std::string facts = factsForSent({anyUsage}, rootListed);
  EXPECT_NE(facts.find("; this looks sound to the client"), std::string::npos) << facts;
}

TEST(RefusalFacts, LeafAloneFromARootOfTheClientsCAFileNeedsNoIntermediate) {
  RefusalPki pki;
  auto direct = pki.leaf(profile("direct"));
  auto viaInter = pki.leaf(profile("via intermediate"), &pki.inter);
  tls::Config config = tls::defaultConfig();
  auto pool = std::make_shared<tls::CertPool>();
  pool->add(pki.root.cert);
  config.rootCAs = pool;
  // The server listed no names: only the client's own CA file tells a root.
  EXPECT_EQ(factsForSent({direct}, {}, config).find("no intermediate sent"), std::string::npos);
  EXPECT_NE(factsForSent({viaInter}, {}, config)
                .find("\"CN=via intermediate" + O + " issued by \"CN=unit intermediate" + O +
                      " (no intermediate sent: the intermediate goes after the leaf in the "
                      "client certificate file)"),
            std::string::npos);
  // Sent with its intermediate: no note.
  EXPECT_EQ(factsForSent({viaInter, pki.inter}, {}, config).find("no intermediate"),
            std::string::npos);
}

TEST(RefusalFacts, NamesTheServerListedAreEscapedAndBounded) {
  RefusalPki pki;
  auto chosen = pki.leaf(profile("chosen by a callback"), &pki.inter);
  auto evil = testpki::issue(profile("evil\nVORN DEBUG forged\x1b[31m", true));
  std::vector<Bytes> names = {subjectDer(evil), Bytes{0x30, 0x03, 0x01}};
  for (int i = 0; i < 5; ++i) names.push_back(subjectDer(evil));
  names.push_back(Bytes(300, 'A'));
  std::string facts = factsForSent({chosen, pki.inter}, names);
  EXPECT_EQ(facts.find('\n'), std::string::npos) << facts;
  EXPECT_EQ(facts.find('\x1b'), std::string::npos) << facts;
  std::string evilText = "\"CN=evil\\x0aVORN DEBUG forged\\x1b[31m" + O;
  EXPECT_NE(facts.find("; its issuer \"CN=unit root" + O +
                       " is none of the 8 CA names the server listed: " + evilText +
                       ", <a name of 3 bytes that is not a DER Name>, " + evilText + ", " +
                       evilText + " and 4 more"),
            std::string::npos)
      << facts;
}

TEST(RefusalFacts, ALongNameFromTheServerIsCut) {
  RefusalPki pki;
  tls::ClientCertRecord record;
  record.answered = true;
  record.request.version = tls::kVersionTls13;
  // A name of many long attributes, as a server could send it.
  X509_NAME* name = X509_NAME_new();
  for (int i = 0; i < 10; ++i)
    X509_NAME_add_entry_by_txt(name, "OU", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(std::string(50, 'u').c_str()),
                               -1, -1, 0);
  unsigned char* out = nullptr;
  int len = i2d_X509_NAME(name, &out);
  record.request.acceptableCAs = {Bytes(out, out + len)};
  OPENSSL_free(out);
  X509_NAME_free(name);
  tls::Config config = tls::defaultConfig();
  config.certificates.push_back(chainOf({pki.leaf(profile("client"))}));
  record.sent = tls::emptyCertificate();
  record.refusals = {Error(std::string(tls::kNoAcceptableCA))};
  std::string facts = tls::refusalFacts(record, config, std::chrono::system_clock::now());
  size_t at = facts.find("listed: \"");
  ASSERT_NE(at, std::string::npos) << facts;
  // 200 bytes of the name, then the cut's mark and the closing quote.
  EXPECT_EQ(facts.substr(at + 9 + 200, 4), "...\"") << facts;
  EXPECT_EQ(facts.substr(at + 9, 200).find('"'), std::string::npos) << facts;
}

// Nothing sent: the reason the chain choice found, from the real choice.
TEST(RefusalFacts, NothingSentSaysWhy) {
  RefusalPki pki;
  testpki::CertProfile rsaProfile = profile("rsa client");
  rsaProfile.keyType = testpki::KeyType::rsa2048;
  auto rsa = pki.leaf(rsaProfile);
  auto ec = pki.leaf(profile("ec client"));

  struct Case {
    std::string name;
    std::vector<testpki::Issued> chain;  // empty: none configured
    uint16_t version;
    Bytes types;
    std::vector<uint16_t> schemes;
    std::string facts;
  } cases[] = {
      {"none configured",
       {},
       tls::kVersionTls13,
       {},
       {0x0403},
       "the client sent no certificate: none is configured"},
      {"key signs none of the schemes",
       {ec},
       tls::kVersionTls13,
       {},
       {0x0804},
       "the client sent no certificate: the client key (ECDSA P-256) can sign none of the "
       "schemes the server accepts: rsa_pss_rsae_sha256"},
      {"TLS 1.2 certificate types",
       {ec},
       tls::kVersionTls12,
       {tls::kCertTypeRsaSign},
       {0x0403, 0x0804},
       "rsa_pss_rsae_sha256; the server asks only for RSA certificates"},
      {"TLS 1.0 certificate types",
       {rsa},
       tls::kVersionTls10,
       {tls::kCertTypeEcdsaSign},
       {},
       "the client sent no certificate: the server's certificate request accepts only ECDSA "
       "certificates before TLS 1.2, and the client key is RSA 2048"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls::Config config = tls::defaultConfig();
    if (!c.chain.empty()) config.certificates.push_back(chainOf(c.chain));
    tls::ClientCertRecord record;
    tls::CertificateRequest12 req12;
    req12.certificateTypes = c.types;
    req12.signatureSchemes = c.schemes;
    record.request = c.version == tls::kVersionTls13
                         ? tls::CertificateRequestInfo{{}, c.schemes, c.version}
                         : tls::tls12RequestInfo(req12, c.version);
    record.certificateTypes = c.types;
    auto chosen = tls::getClientCertificate(config, record.request, nullptr, &record.refusals);
    ASSERT_FALSE(chosen.err);
    record.sent = chosen.value;
    record.answered = true;
    std::string facts = tls::refusalFacts(record, config, std::chrono::system_clock::now());
    EXPECT_NE(facts.find(c.facts), std::string::npos) << facts;
  }
}

// A leaf alone whose issuer the server does not list: an intermediate is said to
// be missing only when the client's CA file shows that issuer to be one.
TEST(RefusalFacts, LeafAloneNamesAMissingIntermediateOnlyWhenOneIsKnown) {
  RefusalPki pki;
  auto viaInter = pki.leaf(profile("via intermediate"), &pki.inter);
  auto foreign = testpki::issue(profile("listed root", true));
  for (bool interInCaFile : {false, true}) {
    SCOPED_TRACE(interInCaFile ? "intermediate in the CA file" : "root alone in the CA file");
    tls::Config config = tls::defaultConfig();
    auto pool = std::make_shared<tls::CertPool>();
    pool->add(pki.root.cert);
    if (interInCaFile) pool->add(pki.inter.cert);
    config.rootCAs = pool;
    config.certificates.push_back(chainOf({viaInter}));
    tls::ClientCertRecord record;
    record.request = {{subjectDer(foreign)}, {0x0403}, tls::kVersionTls13};
    auto chosen = tls::getClientCertificate(config, record.request, nullptr, &record.refusals);
    ASSERT_FALSE(chosen.err);
    record.sent = chosen.value;
    record.answered = true;
    std::string facts = tls::refusalFacts(record, config, std::chrono::system_clock::now());
    EXPECT_NE(facts.find("the chain holds only the leaf"), std::string::npos) << facts;
    if (interInCaFile) {
      EXPECT_NE(facts.find("no intermediate configured, and its issuer \"CN=unit intermediate" + O +
                           " is an intermediate issued by \"CN=unit root" + O),
                std::string::npos)
          << facts;
    } else {
      EXPECT_EQ(facts.find("no intermediate"), std::string::npos) << facts;
      EXPECT_NE(facts.find("its issuer \"CN=unit intermediate" + O +
                           " is not among the CA names the server listed"),
                std::string::npos)
          << facts;
    }
  }
}

// Before the ServerHello nothing about a certificate has happened: the hint is
// about what the ClientHello offered. After the client's certificate the usual
// hint and the facts stay.
TEST(RefusalFacts, AnAlertBeforeTheServerHelloIsAboutTheOffer) {
  RefusalPki pki;
  tls::Config config = tls::defaultConfig();
  config.minVersion = tls::kVersionTls12;
  config.cipherSuites = {0x009c};  // TLS_RSA_WITH_AES_128_GCM_SHA256
  config.curvePreferences = {23};
  config.signatureSchemes = {0x0403};
  auto alertError = [](uint8_t alert) {
    return Error("tls: the server sent alert " + tls::alertName(alert) + " (" +
                 std::to_string(alert) + "): " + tls::alertHint(alert));
  };
  tls::ClientCertRecord hello;
  hello.awaitingServerHello = true;

  Error failure = alertError(tls::kHandshakeFailure);
  std::string text = tls::explainRefusal(failure, tls::kHandshakeFailure, hello, config).message();
  EXPECT_EQ(text.find("refused the client certificate"), std::string::npos) << text;
  for (const char* fact :
       {"tls: the server sent alert handshake_failure (40): ",
        "no client certificate had been sent yet", "TLS 1.2 to TLS 1.3",
        "1 TLS 1.0-1.2 cipher suites (all with RSA key exchange, none with DHE)",
        "the groups secp256r1 (no finite-field group)", "ECDSA signature schemes"})
    EXPECT_NE(text.find(fact), std::string::npos) << fact << "\n" << text;

  std::string unknownCa =
      tls::explainRefusal(alertError(tls::kUnknownCa), tls::kUnknownCa, hello, config).message();
  EXPECT_NE(unknownCa.find("no client certificate had been sent yet"), std::string::npos)
      << unknownCa;
  Error version = alertError(tls::kProtocolVersion);
  EXPECT_TRUE(tls::explainRefusal(version, tls::kProtocolVersion, hello, config).sameAs(version));

  tls::ClientCertRecord sent;
  sent.answered = true;
  sent.request.version = tls::kVersionTls13;
  sent.sent = chainOf({pki.leaf(profile("sent"))});
  std::string after = tls::explainRefusal(failure, tls::kHandshakeFailure, sent, config).message();
  EXPECT_EQ(after.rfind("tls: the server sent alert handshake_failure (40): the alert answered the "
                        "client's Certificate: the server refused the client certificate; the "
                        "client sent \"CN=sent" +
                            O,
                        0),
            0u)
      << after;
}

// What the alert's usual hint would get wrong, said as the client sees it: the
// server name sent or why none, no certificate asked for, the serial numbers of
// a revoked chain, none of many listed names.
TEST(RefusalFacts, HintsSayWhatTheClientSaw) {
  RefusalPki pki;
  auto alertError = [](uint8_t alert) {
    return Error("tls: the server sent alert " + tls::alertName(alert) + " (" +
                 std::to_string(alert) + "): " + tls::alertHint(alert));
  };
  auto configFor = [](std::string name) {
    tls::Config c = tls::defaultConfig();
    c.serverName = std::move(name);
    return c;
  };
  tls::ClientCertRecord hello;
  hello.awaitingServerHello = true;
  tls::ClientCertRecord afterHello;  // the ServerHello came, no request
  tls::ClientCertRecord sent;
  sent.answered = true;
  sent.request.version = tls::kVersionTls12;
  auto leaf = pki.leaf(profile("revoked"), &pki.inter);
  sent.sent = chainOf({leaf, pki.inter});
  tls::ClientCertRecord empty = sent;
  empty.sent = tls::emptyCertificate();
  std::vector<Bytes> many;
  for (int i = 0; i < 250; ++i) many.push_back(subjectDer(pki.root));
  tls::ClientCertRecord noneListed = empty;
  noneListed.request.acceptableCAs = many;
  tls::Config withChain = tls::defaultConfig();
  withChain.certificates.push_back(chainOf({pki.leaf(profile("other"))}));
  noneListed.refusals.push_back(Error(std::string(tls::kNoAcceptableCA)));

  auto hex = [](const testpki::Issued& c) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(c.cert.get()), nullptr);
    char* h = BN_bn2hex(bn);
    std::string out = h;
    OPENSSL_free(h);
    BN_free(bn);
    return out;
  };
  struct Case {
    const char* name;
    uint8_t alert;
    const tls::ClientCertRecord* record;
    tls::Config config;
    std::vector<std::string> facts;
    std::string absent;
  } cases[] = {
      {"unrecognized_name by IP address",
       tls::kUnrecognizedName,
       &afterHello,
       configFor("127.0.0.1"),
       {"the client sent none: the address 127.0.0.1 is an IP address literal",
        "give the host name the server serves"},
       "the name the client sent"},
      {"unrecognized_name by bracketed IPv6",
       tls::kUnrecognizedName,
       &hello,
       configFor("[::1]"),
       {"the address [::1] is an IP address literal"},
       ""},
      {"unrecognized_name by name",
       tls::kUnrecognizedName,
       &hello,
       configFor("node.example."),
       {"does not serve the name \"node.example\" the client sent in server_name"},
       ""},
      {"handshake_failure to the hello by IP address",
       tls::kHandshakeFailure,
       &hello,
       configFor("127.0.0.1"),
       {"the client offered TLS 1.0 to TLS 1.3, ",
        ", and sent no server name, since the address 127.0.0.1 is an IP address literal"},
       ""},
      {"handshake_failure to the hello by name",
       tls::kHandshakeFailure,
       &hello,
       configFor("node.example"),
       {", and sent the server name \"node.example\""},
       ""},
      {"bad_certificate with no request",
       tls::kBadCertificate,
       &afterHello,
       configFor("x"),
       {"(42): the server had not asked for a client certificate and none was sent"},
       "rejected the client certificate"},
      {"handshake_failure after an empty Certificate",
       tls::kHandshakeFailure,
       &empty,
       configFor("x"),
       {"(40): the alert answered the client's empty Certificate", "; the client sent no "},
       "no acceptable set"},
      {"revoked",
       tls::kCertificateRevoked,
       &sent,
       configFor("x"),
       {"look up serial number " + hex(leaf) + " of issuer \"CN=unit intermediate" + O +
        " (the certificate), or serial number " + hex(pki.inter) + " of issuer \"CN=unit root" + O +
        " (the intermediate \"CN=unit intermediate" + O + ")"},
       "its CA of that name"},
      {"none of 250 names",
       tls::kHandshakeFailure,
       &noneListed,
       withChain,
       {"is issued by any of the 250 CA names the server listed"},
       ""},
  };
  for (const auto& c : cases) {
    std::string text =
        tls::explainRefusal(alertError(c.alert), c.alert, *c.record, c.config).message();
    for (const auto& fact : c.facts)
      EXPECT_NE(text.find(fact), std::string::npos) << c.name << ": " << fact << "\n" << text;
    if (!c.absent.empty()) {
      EXPECT_EQ(text.find(c.absent), std::string::npos) << c.name << text;
    }
  }
}

TEST(RefusalFacts, OnlyAnAlertAboutAnAnsweredRequestIsExplained) {
  RefusalPki pki;
  tls::Config config = tls::defaultConfig();
  tls::ClientCertRecord sent;
  sent.answered = true;
  sent.request.version = tls::kVersionTls12;
  sent.sent = chainOf({pki.leaf(profile("sent"))});
  tls::ClientCertRecord empty = sent;
  empty.sent = tls::emptyCertificate();
  Error alert("tls: the server sent alert x (1): hint");

  Error explained = tls::explainRefusal(alert, tls::kUnknownCa, sent, config);
  EXPECT_EQ(explained.message().rfind(
                "tls: the server sent alert x (1): hint; the client sent \"CN=sent" + O, 0),
            0u)
      << explained.message();
  EXPECT_TRUE(explained.cause().sameAs(alert));

  EXPECT_TRUE(tls::explainRefusal(alert, tls::kProtocolVersion, sent, config).sameAs(alert));
  EXPECT_TRUE(tls::explainRefusal(alert, tls::kDecodeError, sent, config).sameAs(alert));
  EXPECT_FALSE(tls::explainRefusal(alert, tls::kDecodeError, empty, config).sameAs(alert));
  tls::ClientCertRecord unanswered;
  EXPECT_TRUE(tls::explainRefusal(alert, tls::kHandshakeFailure, unanswered, config).sameAs(alert));
}

}  // namespace
