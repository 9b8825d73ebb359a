// The signing thread: signatures asked for from many threads at once all come
// back, each the caller's own, and all are made on one thread.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <set>
#include <thread>
#include <vector>

#include "tests/unit/support/pki_fixture.h"
#include "tls/crypto/signature_schemes.h"
#include "tls/crypto/signer.h"
#include "tls/x509/keypair.h"

namespace {

using platform::Bytes;
using platform::Result;
using platform::view;

TEST(Signer, ConcurrentCallersGetTheirOwnSignatureFromOneThread) {
  auto [chain, err] = tls::loadKeyPair(view(testpki::text("client-rsa.pem")),
                                       view(testpki::text("client-rsa.key")));
  ASSERT_FALSE(err) << err.message();
  EVP_PKEY* key = chain->privateKey.get();

  std::mutex mu;
  std::set<std::thread::id> signers;
  std::atomic<int> verified{0};
  std::vector<std::thread> callers;
  for (int i = 0; i < 6; ++i) {
    callers.emplace_back([&, i] {
      Bytes message(32, static_cast<uint8_t>(i));
      auto sig = tls::runOnSigner([&]() -> Result<Bytes> {
        {
          std::lock_guard<std::mutex> lock(mu);
          signers.insert(std::this_thread::get_id());
        }
        return tls::signWithScheme(key, 0x0804, message);
      });
      ASSERT_FALSE(sig.err) << sig.err.message();
      if (!tls::verifyWithScheme(key, 0x0804, message, sig.value)) ++verified;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(verified.load(), 6);
  ASSERT_EQ(signers.size(), 1u);
  EXPECT_NE(*signers.begin(), std::this_thread::get_id());

  // An error made on the signing thread comes back unchanged.
  auto failed = tls::runOnSigner([]() -> Result<Bytes> { return {{}, platform::Error("no")}; });
  EXPECT_EQ(failed.err.message(), "no");
}

}  // namespace
