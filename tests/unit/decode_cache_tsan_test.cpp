// Decode once: the same certificate or key bytes give the one shared object, in
// every configuration of the process and from any thread.
#include <gtest/gtest.h>

#include <thread>
#include <vector>

#include "main/tls_probe.h"
#include "tests/unit/support/pki_fixture.h"
#include "tls/x509/certificate.h"
#include "tls/x509/decode_cache.h"
#include "tls/x509/keypair.h"
#include "tls/x509/pem.h"

namespace {

using platform::Bytes;
using platform::view;

TEST(DecodeCache, KeepsTheFirstObjectAndNoMoreThanItsCapacity) {
  tls::DecodeCache<int> cache(2);
  Bytes a = {1, 2}, b = {1, 2, 3}, c = {2};
  EXPECT_EQ(cache.find(a), nullptr);
  auto first = cache.keep(a, std::make_shared<int>(1));
  EXPECT_EQ(cache.keep(a, std::make_shared<int>(2)), first);  // the first one stays
  EXPECT_EQ(cache.find(a), first);
  EXPECT_EQ(cache.find(Bytes{1}), nullptr);  // a prefix is other bytes
  cache.keep(b, std::make_shared<int>(3));
  auto overflow = std::make_shared<int>(4);
  EXPECT_EQ(cache.keep(c, overflow), overflow);  // handed back, not kept
  EXPECT_EQ(cache.find(c), nullptr);
  EXPECT_EQ(*cache.find(b), 3);
}

TEST(DecodeCache, ProbeConfigurationsShareTheirCertificatesAndKey) {
  Bytes ca = testpki::bytes("ca.pem"), cert = testpki::bytes("client-chain.pem"),
        key = testpki::bytes("client-chain.key");
  auto one = buildProbeConfig("127.0.0.1:1", ca, cert, key);
  auto two = buildProbeConfig("127.0.0.1:2", ca, cert, key);
  ASSERT_FALSE(one.err) << one.err.message();
  ASSERT_FALSE(two.err) << two.err.message();
  EXPECT_NE(one.value, two.value);  // each call has its own configuration
  EXPECT_EQ(one.value->rootCAs->certificates(), two.value->rootCAs->certificates());
  const auto& a = *one.value->certificates.at(0);
  const auto& b = *two.value->certificates.at(0);
  EXPECT_EQ(a.privateKey, b.privateKey);
  EXPECT_EQ(a.leaf, b.leaf);

  // The leaf as a server would send it parses to the same object; the
  // intermediate after it is another one.
  auto blocks = tls::pemDecodeAll(cert);
  ASSERT_EQ(blocks.size(), 2u);
  EXPECT_EQ(tls::parseCertificate(blocks[0].contents).value, a.leaf);
  auto inter = tls::parseCertificate(blocks[1].contents);
  ASSERT_FALSE(inter.err);
  EXPECT_NE(inter.value, a.leaf);
  // Bytes that do not parse are an error each time, never an entry.
  Bytes truncated(blocks[0].contents.begin(), blocks[0].contents.end() - 1);
  EXPECT_TRUE(tls::parseCertificate(truncated).err);
  EXPECT_TRUE(tls::parseCertificate(truncated).err);
}

TEST(DecodeCache, ThreadsDecodingTheSameBytesGetOneObject) {
  Bytes der = tls::pemDecodeAll(testpki::bytes("server.pem")).at(0).contents;
  // Nothing in this program has parsed server.pem before: the threads race for it.
  std::vector<tls::X509Ptr> got(8);
  std::vector<std::thread> threads;
  for (auto& slot : got)
    threads.emplace_back([&der, &slot] { slot = tls::parseCertificate(der).value; });
  for (auto& t : threads) t.join();
  for (const auto& cert : got) {
    ASSERT_NE(cert, nullptr);
    EXPECT_EQ(cert, got[0]);
  }
}

}  // namespace
