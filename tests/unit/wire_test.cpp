/*
 * Exercises the wire Writer and Reader with round trips, hand-made bytes and lengths that exceed
 * the input or the prefix. A Writer holds a failure as state: writing carries on after it, and the
 * tests look at the error afterwards through finish() or error().
 */
#include <fmt/format.h>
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
  // Written after p's scope has ended, so this byte lies outside the prefix, whose length is 3 (a
  // u8 and a u16).
  w.u8(9);
  Reader r(w.data());
  Reader child;
  ASSERT_TRUE(r.prefixed16(child));
  EXPECT_EQ(child.remaining(), 3u);
  uint32_t v;
  EXPECT_FALSE(child.u32(v));  // only 3 bytes inside the prefix
  uint8_t a;
  uint16_t b;
  // The failed u32 consumed nothing: the same three bytes still read as 1 and 0x0203.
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

// A length prefix that cannot hold its contents fails the writer (never aborts),
// and the error names the field; the largest length that fits still works.
TEST(Wire, ContentsTooLongForTheirPrefixFailTheWriter) {
  struct Case {
    int width;
    size_t max;
  } cases[] = {{1, 0xff}, {2, 0xffff}, {3, 0xffffff}};
  for (const Case& c : cases) {
    Writer fits;
    {
      Prefixed p(fits, c.width, "the list");
      fits.bytes(Bytes(c.max, 7));
    }
    auto ok = fits.finish();
    ASSERT_FALSE(ok.err) << c.width << ": " << ok.err.message();
    EXPECT_EQ(ok.value.size(), c.width + c.max);
    EXPECT_EQ(ok.value[c.width - 1], 0xff);

    Writer over;
    {
      Prefixed p(over, c.width, "the list");
      // One byte too many: at width 1, 256 bytes against a limit of 255.
      over.bytes(Bytes(c.max + 1, 7));
    }
    auto bad = over.finish();
    ASSERT_TRUE(bad.err) << c.width;
    EXPECT_EQ(bad.err.message(),
              fmt::format("the list would take {} bytes, more than its {}-bit length field "
                          "allows ({})",
                          c.max + 1, 8 * c.width, c.max));
  }
}

TEST(Wire, FirstFieldThatDidNotFitIsReportedThroughAppend) {
  Writer inner;
  // Both names exceed the 255 bytes that an 8-bit length holds. The first error, for 300 bytes,
  // must survive the second and the append into outer.
  inner.vec8(Bytes(300, 1), "the inner name");
  inner.vec8(Bytes(400, 1), "a later name");
  Writer outer;
  outer.u8(1);
  outer.vec16(Bytes(3, 0));
  {
    Prefixed p(outer, 2, "the block");
    outer.append(inner);
  }
  ASSERT_TRUE(outer.error());
  EXPECT_EQ(outer.error().message().rfind("the inner name would take 300 bytes", 0), 0u)
      << outer.error().message();
  EXPECT_TRUE(outer.finish().err);
}

}  // namespace
}  // namespace tls
