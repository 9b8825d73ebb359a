// The verifier's remembered paths from many threads: handshakes on their own
// threads verify the same chain at once, and each gets a whole path.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "tests/unit/support/pki_fixture.h"
#include "tls/config.h"
#include "tls/x509/certificate.h"

namespace {

TEST(VerifiedPathMemo, ThreadsVerifyingTheSameChainEachGetThePath) {
  tls::CertPool pool;
  pool.add(testpki::load("ca").cert);
  std::vector<tls::X509Ptr> sent = {testpki::load("server-inter").cert,
                                    testpki::load("inter").cert};
  auto at = std::chrono::system_clock::now();
  // libcrypto fills some caches of a certificate object (its extensions, its
  // names' canonical forms) on first use without taking every reader's lock; the
  // program's handshakes first meet a certificate one at a time, so this one
  // does too, at a second the threads below do not ask about.
  ASSERT_FALSE(tls::verifyServerChain(sent, &pool, "localhost", at + std::chrono::seconds(10)).err);
  // Half the threads ask about a second that nothing has verified yet.
  std::vector<size_t> lengths(8);
  std::vector<std::thread> threads;
  for (size_t i = 0; i < lengths.size(); ++i) {
    threads.emplace_back([&, i] {
      auto when = at + std::chrono::seconds(i % 2);
      auto r = tls::verifyServerChain(sent, &pool, "localhost", when);
      lengths[i] = r.err ? 0 : r.value.chain().size();
    });
  }
  for (auto& t : threads) t.join();
  for (size_t n : lengths) EXPECT_EQ(n, 3u);
}

}  // namespace
