// Server chain verification: path, anchors, validity, serverAuth and name rules.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "tests/unit/support/pki_fixture.h"
#include "tls/config.h"
#include "tls/x509/certificate.h"

namespace {

using std::chrono::hours;
using std::chrono::system_clock;
using testpki::CertProfile;
using testpki::Issued;
using Ext = std::vector<std::pair<std::string, std::string>>;

// Kept as a duration, so that 30 * kDay (720 hours) converts to the seconds profile() takes
// without a cast.
constexpr auto kDay = hours(24);

// The two times are offsets from the present, not dates. The default window opened an hour ago and
// closes in 30 days, so a check at the current time falls inside it; -10 * kDay to -kDay gives a
// certificate that expired yesterday.
CertProfile profile(std::string cn, bool ca, Ext ext = {},
                    std::chrono::seconds notBefore = -hours(1),
                    std::chrono::seconds notAfter = 30 * kDay) {
  CertProfile s;
  s.cn = std::move(cn);
  s.ca = ca;
  s.extensions = std::move(ext);
  s.notBefore = notBefore;
  s.notAfter = notAfter;
  return s;
}

// The member order matters: default initializers run in the order of declaration, and the
// intermediate is signed with the root, so the root has to be declared before it.
struct ChainPki {
  Issued root = testpki::issue(profile("verify root", true));
  Issued inter = testpki::issue(profile("verify intermediate", true), &root);
  // It has no part in the path from leaf to root. Tests use it as a CA file that does not match,
  // and as the issuer of a leaf that must fail.
  Issued other = testpki::issue(profile("unrelated root", true));

  // Without an issuer the shared intermediate signs. A caller that only wants other dates passes
  // nullptr for it to reach the last two parameters.
  Issued leaf(Ext ext, const Issued* by = nullptr, std::chrono::seconds notBefore = -hours(1),
              std::chrono::seconds notAfter = 30 * kDay) {
    return testpki::issue(profile("verify leaf", false, std::move(ext), notBefore, notAfter),
                          by ? by : &inter);
  }
  // It holds a DNS name and an address, so one leaf serves both the rows that match and the row
  // that expects both to be listed in the error. A new leaf is issued per call, so a test that
  // compares objects has to keep the one it got.
  Issued localhostLeaf() { return leaf({{"subjectAltName", "DNS:localhost,IP:127.0.0.1"}}); }
};

// Built on the first call and kept until the program ends, so the tests share one root and
// intermediate, and the lambdas in the table may hold a reference to it after cases() has
// returned.
ChainPki& pki() {
  static ChainPki p;
  return p;
}

// The chain and the pool are functions, so a row can issue its special certificates when it runs
// and not while the table is being built.
struct Case {
  const char* name;
  std::function<std::vector<Issued>()> chain;  // what the server sends, leaf first
  // The trust anchors of the row. They need not be roots: AnchorIsAnIntermediate puts only the
  // intermediate here and verifies.
  std::function<std::vector<Issued>()> pool;
  std::string serverName;
  std::string failure;  // empty: verifies; else a part of the error text
  // Added to the current time for the check. Rows that leave it out get zero; 60 * kDay lands
  // beyond the 30 days for which the default certificates are valid.
  system_clock::duration clockOffset{};
};

std::vector<Issued> rootOnly() { return {pki().root}; }

// The rows outlive this function, so their lambdas copy the local certificates and helpers and
// take only the shared PKI by reference.
std::vector<Case> cases() {
  ChainPki& p = pki();
  // The usual message of a server: the leaf first, then the intermediate that signed it.
  auto viaInter = [&p](Issued leaf) { return std::vector<Issued>{leaf, p.inter}; };
  // Issues the leaf at once, while the table is built, and returns a function that hands out that
  // same leaf with the intermediate. The argument is a subjectAltName value as OpenSSL's
  // configuration syntax writes it.
  auto sans = [&p, viaInter](std::string s) {
    auto leaf = p.leaf({{"subjectAltName", s}});
    return [=] { return viaInter(leaf); };
  };
  // One leaf for several rows, so that they differ only in what is sent, trusted or asked for.
  auto good = p.localhostLeaf();
  // No issuer is given, so it signs itself. The two rows that use it send the same certificate and
  // differ in the pool alone: listed there it verifies, absent it fails with a message of its own.
  auto selfSigned =
      testpki::issue(profile("self-signed", false, {{"subjectAltName", "DNS:localhost"}}));
  // Failure texts are matched as parts of the message. The depths in them count from the leaf: 0
  // is the leaf, 1 the intermediate, 2 the root when the server sends it.
  return {
      {"IntermediateChain", [=] { return viaInter(good); }, rootOnly, "localhost", ""},
      {"MissingIntermediate", [=] { return std::vector<Issued>{good}; }, rootOnly, "localhost",
       "the issuer \"CN=verify intermediate,O=mtls-probe test\" of certificate \"CN=verify "
       "leaf,O=mtls-probe test\" (depth 0) is not among the CA file's certificates"},
      {"AnchorIsAnIntermediate", [=] { return std::vector<Issued>{good}; },
       [&p] { return std::vector<Issued>{p.inter}; }, "localhost", ""},
      {"UnrelatedRoot", [=] { return viaInter(good); },
       [&p] { return std::vector<Issued>{p.other}; }, "localhost",
       "certificate signed by unknown authority: the issuer \"CN=verify root,O=mtls-probe test\""},
      {"SelfSignedLeafInPool", [=] { return std::vector<Issued>{selfSigned}; },
       [=] { return std::vector<Issued>{selfSigned}; }, "localhost", ""},
      {"SelfSignedLeafNotInPool", [=] { return std::vector<Issued>{selfSigned}; }, rootOnly,
       "localhost",
       "the server's certificate \"CN=self-signed,O=mtls-probe test\" is self-signed and is not "
       "among the CA file's certificates"},
      {"ServerSendsAnUntrustedRoot",
       [=, &p] {
         // Sending a root does not make it trusted: the path is complete here, but the pool holds
         // only the unrelated root, so the error names the certificate at depth 2.
         return std::vector<Issued>{good, p.inter, p.root};
       },
       [&p] { return std::vector<Issued>{p.other}; }, "localhost",
       "the server's chain ends in the self-signed certificate \"CN=verify root,O=mtls-probe "
       "test\" (depth 2)"},
      {"ExpiredLeaf", [=, &p] { return viaInter(p.leaf({}, nullptr, -10 * kDay, -kDay)); },
       rootOnly, "", "(depth 0) has expired: it is valid from "},
      {"NotYetValidLeaf", [=, &p] { return viaInter(p.leaf({}, nullptr, kDay, 10 * kDay)); },
       rootOnly, "", "(depth 0) is not valid yet: it is valid from "},
      {"ExpiredIntermediate",
       [&p] {
         // Only the intermediate is out of date; the leaf it signs has the default window, so the
         // error has to point at depth 1.
         Issued inter =
             testpki::issue(profile("old intermediate", true, {}, -10 * kDay, -kDay), &p.root);
         return std::vector<Issued>{p.leaf({}, &inter), inter};
       },
       rootOnly, "", "\"CN=old intermediate,O=mtls-probe test\" (depth 1) has expired"},
      {"CheckedAtTheGivenTime", [=] { return viaInter(good); }, rootOnly, "localhost",
       "has expired", 60 * kDay},
      {"IntermediateWithClientAuthOnly",
       [&p] {
         // An extended key usage list on a CA restricts what is below it. The leaf carries no
         // list, so the failure can come only from the intermediate.
         Issued inter = testpki::issue(
             profile("client-only intermediate", true, {{"extendedKeyUsage", "clientAuth"}}),
             &p.root);
         return std::vector<Issued>{p.leaf({}, &inter), inter};
       },
       rootOnly, "",
       "certificate \"CN=client-only intermediate,O=mtls-probe test\" (depth 1) has an extended "
       "key usage list without serverAuth"},
      {"IntermediateWithAnyEku",
       [&p] {
         // The counterpart of the row above: anyExtendedKeyUsage stands in for serverAuth, so the
         // path holds.
         Issued inter = testpki::issue(
             profile("any intermediate", true, {{"extendedKeyUsage", "anyExtendedKeyUsage"}}),
             &p.root);
         return std::vector<Issued>{p.leaf({}, &inter), inter};
       },
       rootOnly, "", ""},
      {"LeafWithClientAuthOnly",
       [=, &p] {
         // The same rule at depth 0, under an intermediate that has no list.
         return viaInter(p.leaf({{"extendedKeyUsage", "clientAuth"}}));
       },
       rootOnly, "", "(depth 0) has an extended key usage list without serverAuth"},
      {"LeafWithoutEkuOrDigitalSignature",
       [=, &p] {
         // A key usage without digitalSignature and a missing extended key usage list are both
         // accepted; only a list that is present and lacks serverAuth is refused.
         return viaInter(p.leaf(
             {{"keyUsage", "critical,nonRepudiation"}, {"subjectAltName", "DNS:localhost"}}));
       },
       rootOnly, "localhost", ""},
      {"IssuerThatIsNotACa",
       [&p] {
         // Its signature on the leaf is genuine, so the only thing wrong with the path is that
         // basicConstraints denies it the right to issue. The row checks the depth named in the
         // error and leaves the wording open.
         Issued notCa = testpki::issue(
             profile("not a ca", false, {{"basicConstraints", "critical,CA:FALSE"}}), &p.root);
         return std::vector<Issued>{p.leaf({}, &notCa), notCa};
       },
       rootOnly, "", "(depth 1)"},
      {"ForgedSignature",
       [&p] {
         // Same issuer name as the intermediate, other key.
         Issued fake = testpki::issue(profile("verify intermediate", true), &p.root);
         // The leaf comes from the other key, but the real intermediate is sent. The issuer name
         // fits, so it is the signature check that has to reject the pair.
         return std::vector<Issued>{p.leaf({}, &fake), p.inter};
       },
       rootOnly, "", "does not verify with its issuer's public key"},
      {"CommonNameOnlyLeaf",
       [=, &p] { return viaInter(testpki::issue(profile("localhost", false), &p.inter)); },
       rootOnly, "localhost",
       "is not valid for the name localhost: it holds no subject alternative names"},
      {"NameMismatchListsTheLeafNames", [=] { return viaInter(good); }, rootOnly, "example.com",
       "is not valid for the name example.com: it holds only DNS:localhost, IP:127.0.0.1"},
      {"DnsCaseAndFinalDot", sans("DNS:LocalHost."), rootOnly, "localHOST.", ""},
      {"DnsNoFinalDotOnEitherSide", sans("DNS:localhost"), rootOnly, "localhost.", ""},
      {"WildcardOneLabel", sans("DNS:*.example.com"), rootOnly, "a.Example.com", ""},
      {"WildcardNotZeroLabels", sans("DNS:*.example.com"), rootOnly, "example.com",
       "not valid for the name"},
      {"WildcardNotTwoLabels", sans("DNS:*.example.com"), rootOnly, "a.b.example.com",
       "not valid for the name"},
      {"NoPartialWildcard", sans("DNS:f*.example.com"), rootOnly, "foo.example.com",
       "not valid for the name"},
      {"WildcardOnlyFirstLabel", sans("DNS:a.*.example.com"), rootOnly, "a.b.example.com",
       "not valid for the name"},
      {"Ipv4San", sans("IP:127.0.0.1"), rootOnly, "127.0.0.1", ""},
      {"Ipv4Mismatch", sans("IP:127.0.0.1"), rootOnly, "127.0.0.2",
       "is not valid for the address 127.0.0.2: it holds only IP:127.0.0.1"},
      {"Ipv4NeedsAnIpSan", sans("DNS:127.0.0.1"), rootOnly, "127.0.0.1",
       "not valid for the address"},
      {"Ipv6San", sans("IP:::1"), rootOnly, "::1", ""},
      {"Ipv6LongForm", sans("IP:0:0:0:0:0:0:0:1"), rootOnly, "::1", ""},
      {"Ipv6Mismatch", sans("IP:::2,DNS:localhost"), rootOnly, "::1", "it holds only IP:::2"},
      // The server's names are quoted escaped: no forged line, no terminal escape.
      // UTF-8 stays readable.
      {"ServerTextInTheErrorIsEscaped",
       [=, &p] {
         // In the expected text the escape character becomes \x1b and the newline \x0a, and the
         // name's single backslash appears as \x5c twice. The two bytes of the last letter of the
         // name are valid UTF-8 and stay; 0xff, which is not, and the control character 0x7f are
         // escaped.
         return viaInter(testpki::issue(
             profile("evil\x1b[2J\nVORN DEBUG x\\ Zo\xc3\xab", false,
                     {{"subjectAltName", "DNS:a\x1b]0;t\x07.test,DNS:\xff\x7f.test"}}),
             &p.inter));
       },
       rootOnly, "localhost",
       "the certificate \"CN=evil\\x1b[2J\\x0aVORN DEBUG x\\x5c\\x5c Zo\xc3\xab,"
       "O=mtls-probe test\" is not valid for the name localhost: it holds only "
       "DNS:a\\x1b]0;t\\x07.test, DNS:\\xff\\x7f.test"},
  };
}

// Builds the sent chain and the pool of a row, verifies once and compares either the returned leaf
// or the error text and alert.
TEST(VerifyServerChain, Rules) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    std::vector<tls::X509Ptr> certs;
    for (const auto& i : c.chain()) certs.push_back(i.cert);
    // A new pool for each row, so that no anchor carries over into the next one.
    tls::CertPool pool;
    for (const auto& i : c.pool()) pool.add(i.cert);
    auto [verified, err] =
        tls::verifyServerChain(certs, &pool, c.serverName, system_clock::now() + c.clockOffset);
    // Cases without a name test the path alone. The name check comes after the
    // path, and an empty name matches nothing, so a good path meets exactly that.
    std::string failure = c.failure;
    // Rows that expect a path error keep their own text: ExpiredLeaf has no name either, but fails
    // before the name is looked at.
    if (c.serverName.empty() && failure.empty())
      failure = "cannot be checked against a server name";
    // The result has to hold the very object that was passed in, not an equal copy. EXPECT does
    // not stop the test, so the second check keeps a failed result from being read.
    if (failure.empty()) {
      EXPECT_FALSE(err) << err.message();
      if (!err) {
        EXPECT_EQ(verified.leaf().get(), certs[0].get());
      }
    } else {
      ASSERT_TRUE(err);
      EXPECT_NE(err.message().find(failure), std::string::npos) << err.message();
      // The alert is the same for every failing row, whether the path, a date, a usage or the name
      // is at fault; only the text tells them apart.
      EXPECT_EQ(err.alert(), 42);
    }
  }
}

// A missing issuer is told with what the client knows: how many certificates the
// server sent, and the subjects the CA file holds (a few, then a count).
TEST(VerifyServerChain, MissingIssuerNamesTheChainLengthAndTheCaFile) {
  ChainPki& p = pki();
  auto leaf = p.localhostLeaf();
  // Two roots of one name: the key identifiers let the path builder tell them apart.
  Ext ski = {{"subjectKeyIdentifier", "hash"}};
  // Both roots have the same subject but keys of their own, so the identifiers hashed from those
  // keys differ.
  Issued akiRoot = testpki::issue(profile("aki root", true, ski));
  Issued twinRoot = testpki::issue(profile("aki root", true, ski));
  // The leaf carries the key identifier of the root that signed it. With only the twin in the
  // pool, the name matches and the identifier does not, which is what SameNameOtherKey needs.
  Issued akiLeaf = testpki::issue(
      profile("aki leaf", false,
              {{"subjectAltName", "DNS:localhost"}, {"authorityKeyIdentifier", "keyid:always"}}),
      &akiRoot);
  // Five certificates in a known order: the error quotes the first four and counts the last as
  // "and 1 more", so "pool five" must not appear.
  std::vector<Issued> fivePool = {p.other};
  for (const char* cn : {"pool two", "pool three", "pool four", "pool five"})
    fivePool.push_back(testpki::issue(profile(cn, true)));
  // A row gives parts the error must contain and parts it must not. WrongCaFile sends two
  // certificates, so a message that speaks of "only its leaf" would be wrong there.
  struct Row {
    const char* name;
    std::vector<tls::X509Ptr> sent;
    std::vector<Issued> pool;
    std::vector<std::string> present;
    std::vector<std::string> absent;
  } rows[] = {
      {"LeafAlone",
       {leaf.cert},
       {p.root},
       {"the server sent only its leaf", "(it holds only \"CN=verify root,O=mtls-probe test\")"},
       {}},
      {"WrongCaFile",
       {leaf.cert, p.inter.cert},
       {p.other},
       {"it holds only \"CN=unrelated root,O=mtls-probe test\""},
       {"only its leaf"}},
      {"SameNameOtherKey",
       {akiLeaf.cert},
       {twinRoot},
       {"holds a certificate of that name, but its key is not the one that signed \"CN=aki "
        "leaf,O=mtls-probe test\""},
       {}},
      {"ManyCas",
       {leaf.cert, p.inter.cert},
       fivePool,
       {"\"CN=unrelated root,O=mtls-probe test\", \"CN=pool two,O=mtls-probe test\"",
        "\"CN=pool four,O=mtls-probe test\" and 1 more)"},
       {"pool five"}},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    tls::CertPool pool;
    for (const auto& i : row.pool) pool.add(i.cert);
    auto r = tls::verifyServerChain(row.sent, &pool, "localhost", system_clock::now());
    // Without an error there is no message to search, so the test stops here.
    ASSERT_TRUE(r.err);
    for (const auto& fact : row.present)
      EXPECT_NE(r.err.message().find(fact), std::string::npos) << fact << "\n" << r.err.message();
    for (const auto& fact : row.absent)
      EXPECT_EQ(r.err.message().find(fact), std::string::npos) << fact << "\n" << r.err.message();
  }
}

// The same two certificates are verified twice while the pool grows in between, and the path gets
// shorter from three to two.
TEST(VerifyServerChain, PathEndsAtTheFirstPoolCertificate) {
  ChainPki& p = pki();
  auto leaf = p.localhostLeaf();
  tls::CertPool pool;
  pool.add(p.root.cert);
  auto full =
      tls::verifyServerChain({leaf.cert, p.inter.cert}, &pool, "localhost", system_clock::now());
  ASSERT_FALSE(full.err) << full.err.message();
  // Leaf, intermediate and root. This has to be an ASSERT, because the lines below index the
  // second and third entries.
  ASSERT_EQ(full.value.chain().size(), 3u);
  EXPECT_EQ(full.value.chain()[1].get(), p.inter.cert.get());  // the caller's own object
  // The root was not sent and is found through the pool, so it is compared by content; X509_cmp
  // returns 0 for equal certificates.
  EXPECT_EQ(X509_cmp(full.value.chain()[2].get(), p.root.cert.get()), 0);

  // The root stays in the pool, yet the path now stops at the intermediate, which is reached
  // first.
  pool.add(p.inter.cert);
  auto partial =
      tls::verifyServerChain({leaf.cert, p.inter.cert}, &pool, "localhost", system_clock::now());
  ASSERT_FALSE(partial.err) << partial.err.message();
  EXPECT_EQ(partial.value.chain().size(), 2u);
}

// Covers the two edges of the input: an empty list from the server, and a null pool, which selects
// the system's trust store.
TEST(VerifyServerChain, NoCertificateAndSystemStore) {
  tls::CertPool pool;
  pool.add(pki().root.cert);
  auto none = tls::verifyServerChain({}, &pool, "localhost", system_clock::now());
  EXPECT_EQ(none.err.alert(), 42);
  EXPECT_NE(none.err.message().find("the server sent no certificate"), std::string::npos);

  // A private root is in no distribution's trust store.
  auto leaf = pki().localhostLeaf();
  auto sys = tls::verifyServerChain({leaf.cert, pki().inter.cert}, nullptr, "localhost",
                                    system_clock::now());
  // The message is read next and exists only on failure, so this one stops the test.
  ASSERT_TRUE(sys.err);
  EXPECT_NE(sys.err.message().find("is not among the system's trust store"), std::string::npos)
      << sys.err.message();
  // No CA file is in use, so none is asked about.
  EXPECT_EQ(sys.err.message().find("CA file"), std::string::npos) << sys.err.message();
}

// These certificates are loaded, not issued by the test. The first two are sent alone and so must
// chain directly to the CA; the last needs its intermediate sent along.
TEST(VerifyServerChain, GenPkiServerCertificatesVerify) {
  tls::CertPool pool;
  pool.add(testpki::load("ca").cert);
  // Two certificates times three hosts make six checks, so both must cover the DNS name and both
  // address families.
  for (const char* name : {"server", "server-rsa"}) {
    for (const char* host : {"localhost", "127.0.0.1", "::1"}) {
      auto [v, err] = tls::verifyServerChain({testpki::load(name).cert}, &pool,
                                             tls::verificationName(host), system_clock::now());
      EXPECT_FALSE(err) << name << " " << host << ": " << err.message();
    }
  }
  auto [v, err] =
      tls::verifyServerChain({testpki::load("server-inter").cert, testpki::load("inter").cert},
                             &pool, "localhost", system_clock::now());
  EXPECT_FALSE(err) << err.message();
}

}  // namespace

// A path accepted once is remembered for the same certificates, CA file and
// second; every other input is validated afresh, so a changed clock, CA file or
// name still meets its own failure, and a failure is never remembered.
TEST(VerifyServerChain, RememberedPathAnswersOnlyTheSameQuestion) {
  // One call succeeds first; the rows then repeat it with one input changed at a time, so an
  // answer taken wrongly from memory would show as a success or a path length that does not fit.
  ChainPki& p = pki();
  auto leaf = p.localhostLeaf();
  // All rows send this same vector, so the certificates are the same objects throughout.
  std::vector<tls::X509Ptr> sent = {leaf.cert, p.inter.cert};
  // Cut to the whole second so that the Same row, 900ms later, still falls in it. Starting from
  // 0.5s into a second, it would end up in the next one.
  auto at = std::chrono::time_point_cast<std::chrono::seconds>(system_clock::now());
  tls::CertPool pool;
  pool.add(p.root.cert);
  auto first = tls::verifyServerChain(sent, &pool, "localhost", at);
  ASSERT_FALSE(first.err) << first.err.message();

  tls::CertPool samePool;  // another pool of the same objects
  samePool.add(p.root.cert);
  // The chain was accepted a moment ago with another pool; here it has to fail.
  tls::CertPool otherPool;
  otherPool.add(p.other.cert);
  tls::CertPool widerPool;  // the same anchor and one more: the path ends at the intermediate
  // The remembered path has three certificates, so a length of two proves that this pool was
  // judged by itself.
  widerPool.add(p.root.cert);
  widerPool.add(p.inter.cert);
  // The pools are held by pointer, so the rows use the very pool of the first call and not a copy.
  struct Row {
    const char* name;
    const tls::CertPool* pool;
    std::string serverName;
    system_clock::time_point when;
    std::string failure;  // empty: verifies
    // Counts from the leaf to the anchor; failing rows put 0, which is not read.
    size_t pathLength;
  } rows[] = {
      {"Same", &pool, "localhost", at + std::chrono::milliseconds(900), "", 3},
      {"SameObjectsOtherPool", &samePool, "localhost", at, "", 3},
      {"WiderPool", &widerPool, "localhost", at, "", 2},
      {"OtherPool", &otherPool, "localhost", at, "signed by unknown authority", 0},
      {"OtherName", &pool, "other.test", at, "is not valid for the name other.test", 0},
      {"Expired", &pool, "localhost", at + 60 * kDay, "has expired", 0},
      {"NotYetValid", &pool, "localhost", at - 2 * kDay, "is not valid yet", 0},
      {"SameAgainAfterFailures", &pool, "localhost", at, "", 3},
  };
  // The order is part of the test: the last row repeats the first question after four failures and
  // must still succeed. The times fall outside the leaf's window on either side, 60 days against
  // an end at 30 and two days back against a start one hour ago.
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    auto r = tls::verifyServerChain(sent, row.pool, row.serverName, row.when);
    if (row.failure.empty()) {
      ASSERT_FALSE(r.err) << r.err.message();
      EXPECT_EQ(r.value.chain().size(), row.pathLength);
      EXPECT_EQ(r.value.leaf().get(), leaf.cert.get());
    } else {
      ASSERT_TRUE(r.err);
      EXPECT_NE(r.err.message().find(row.failure), std::string::npos) << r.err.message();
    }
  }
  // A chain that failed is validated again each time, not remembered.
  auto bad = p.leaf({{"subjectAltName", "DNS:localhost"}}, &p.other);
  // The second round is the one that could meet a remembered result; it must give the same error
  // as the first.
  for (int i = 0; i < 2; ++i) {
    auto r = tls::verifyServerChain({bad.cert}, &pool, "localhost", at);
    ASSERT_TRUE(r.err);
    EXPECT_NE(r.err.message().find("signed by unknown authority"), std::string::npos);
  }
}
