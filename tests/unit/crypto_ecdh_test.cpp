// ECDH on the three NIST curves: RFC 8448's P-256 exchange, agreement between
// fresh keys, and refusal of points that are not uncompressed curve points.
#include <gtest/gtest.h>

#include "support/test_vectors.h"
#include "tls/crypto/ecdh.h"

namespace {

using platform::Bytes;
using testvectors::hex;

// Holds the ECDH key type to published numbers, to itself and to bad input. Key pairs loaded with
// fromPrivate must reproduce their public points and reach one shared secret from both sides. Keys
// from generate are then paired on each supported group, and their secrets have to match. Group
// numbers outside that set and malformed peer points must come back as errors, the latter with a
// fixed alert.
TEST(Ecdh, Rfc8448HelloRetryP256Exchange) {
  auto v = testvectors::rfc8448("hello-retry.txt");
  auto client = tls::EcdhKey::fromPrivate(23, v["client_p256_private"]);
  ASSERT_FALSE(client.err) << client.err.message();
  EXPECT_EQ(hex(client.value->publicKey()), hex(v["client_p256_public"]));
  auto shared = client.value->sharedSecret(v["server_p256_public"]);
  ASSERT_FALSE(shared.err) << shared.err.message();
  EXPECT_EQ(hex(shared.value), hex(v["ecdhe_shared_secret"]));
  // And from the server's side.
  auto server = tls::EcdhKey::fromPrivate(23, v["server_p256_private"]);
  ASSERT_FALSE(server.err);
  EXPECT_EQ(hex(server.value->publicKey()), hex(v["server_p256_public"]));
  EXPECT_EQ(hex(server.value->sharedSecret(v["client_p256_public"]).value),
            hex(v["ecdhe_shared_secret"]));
}

TEST(Ecdh, FreshKeysAgreeOnEveryGroup) {
  struct G {
    uint16_t group;
    size_t pointLen, secretLen;
  };
  // An uncompressed point is one prefix byte plus two coordinates, so group 24 gives 1 + 48 + 48 =
  // 97. P-521 coordinates round up from 521 bits to 66 bytes, hence 133.
  for (const G& g : {G{23, 65, 32}, G{24, 97, 48}, G{25, 133, 66}}) {
    SCOPED_TRACE(g.group);
    EXPECT_TRUE(tls::isSupportedGroup(g.group));
    auto a = tls::EcdhKey::generate(g.group);
    auto b = tls::EcdhKey::generate(g.group);
    ASSERT_FALSE(a.err) << a.err.message();
    ASSERT_FALSE(b.err);
    EXPECT_EQ(a.value->group(), g.group);
    ASSERT_EQ(a.value->publicKey().size(), g.pointLen);
    EXPECT_EQ(a.value->publicKey()[0], 0x04);
    EXPECT_NE(a.value->publicKey(), b.value->publicKey());
    auto ab = a.value->sharedSecret(b.value->publicKey());
    auto ba = b.value->sharedSecret(a.value->publicKey());
    ASSERT_FALSE(ab.err) << ab.err.message();
    EXPECT_EQ(ab.value.size(), g.secretLen);  // the x-coordinate, zero-padded
    EXPECT_EQ(ab.value, ba.value);
  }
}

TEST(Ecdh, UnsupportedGroupsAreRefused) {
  for (uint16_t group : {0, 22, 26, 29, 30, 0x0100}) {
    EXPECT_FALSE(tls::isSupportedGroup(group));
    EXPECT_TRUE(tls::EcdhKey::generate(group).err) << group;
  }
}

TEST(Ecdh, BadPeerPointsAreIllegalParameter) {
  auto v = testvectors::rfc8448("hello-retry.txt");
  auto client = tls::EcdhKey::fromPrivate(23, v["client_p256_private"]);
  ASSERT_FALSE(client.err);
  Bytes good = v["server_p256_public"];
  Bytes offCurve = good;
  // X, the prefix and the length stay valid, so only a check of the curve equation can reject this
  // point.
  offCurve.back() ^= 1;
  Bytes compressed(good.begin(), good.begin() + 33);
  // The prefix is 2 or 3 by the parity of Y, so this encodes the same valid point and is refused
  // for its form alone.
  compressed[0] = 0x02 | (good.back() & 1);
  Bytes hybrid = good;
  // Both coordinates and the parity bit are right here; only the prefix byte differs from the
  // accepted 4.
  hybrid[0] = 0x06 | (good.back() & 1);
  auto p384 = tls::EcdhKey::generate(24);
  const std::pair<const char*, Bytes> cases[] = {
      {"off the curve", offCurve},
      {"compressed", compressed},
      {"hybrid form", hybrid},
      {"point at infinity", Bytes{0x00}},
      {"empty", Bytes{}},
      {"truncated", Bytes(good.begin(), good.end() - 1)},
      {"all zero coordinates",
       [] {
         Bytes b(65, 0);
         b[0] = 4;
         return b;
       }()},
      {"a P-384 point", p384.value->publicKey()},
  };
  for (const auto& [name, point] : cases) {
    SCOPED_TRACE(name);
    auto r = client.value->sharedSecret(point);
    ASSERT_TRUE(r.err);
    EXPECT_EQ(r.err.alert(), 47) << r.err.message();
  }
}

}  // namespace
