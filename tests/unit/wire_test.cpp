#include <gtest/gtest.h>

#include "tls/wire/codec.h"

namespace tls {
namespace {

TEST(Wire, PrefixedChildCannotReadPastItsLength) {
  Writer w;
  {
    Prefixed p(w, 2);
    w.u8(1);
    w.u16(0x0203);
  }
  w.u8(9);
  Reader r(w.data());
  Reader child;
  ASSERT_TRUE(r.prefixed16(child));
  EXPECT_EQ(child.remaining(), 3u);
  uint32_t v;
  EXPECT_FALSE(child.u32(v));  // only 3 bytes inside the prefix
  uint8_t a;
  uint16_t b;
  EXPECT_TRUE(child.u8(a) && child.u16(b));
  EXPECT_EQ(b, 0x0203);
  EXPECT_TRUE(child.empty());
  EXPECT_TRUE(r.u8(a));
  EXPECT_EQ(a, 9);
  EXPECT_TRUE(r.empty());
}

TEST(Wire, LengthBeyondInputFails) {
  const uint8_t bad[] = {0x00, 0x05, 1, 2};
  Reader r(bad);
  Reader child;
  EXPECT_FALSE(r.prefixed16(child));
  const uint8_t u24[] = {0x00, 0x00, 0x02, 7, 8};
  Reader r2(u24);
  Bytes out;
  EXPECT_TRUE(r2.vec24(out));
  EXPECT_EQ(out, (Bytes{7, 8}));
}

}  // namespace
}  // namespace tls
