/*
 * Compares platform::hexDump with exact dumps and checks the column arithmetic behind them, using
 * range() to build counting byte sequences of a chosen length.
 */
#include "platform/hexdump.h"

#include <gtest/gtest.h>

namespace {

platform::Bytes range(size_t n, uint8_t first = 0) {
  platform::Bytes b(n);
  // The cast wraps at 256, so range(300) holds 0x20 at offset 288.
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
  return b;
}

TEST(HexDump, CertificateRequestOf19Bytes) {
  const platform::Bytes req = {0x0d, 0x00, 0x00, 0x0f, 0x00, 0x00, 0x0c, 0x00, 0x0d, 0x00,
                               0x08, 0x00, 0x06, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01};
  EXPECT_EQ(platform::hexDump(req),
            "00000000  0d 00 00 0f 00 00 0c 00  0d 00 08 00 06 04 03 08  |................|\n"
            "00000010  04 04 01                                          |...|\n");
}

TEST(HexDump, ExactlyTwoFullLinesHaveNoShortLine) {
  std::string dump = platform::hexDump(range(32, 0x30));
  EXPECT_EQ(dump,
            "00000000  30 31 32 33 34 35 36 37  38 39 3a 3b 3c 3d 3e 3f  |0123456789:;<=>?|\n"
            "00000010  40 41 42 43 44 45 46 47  48 49 4a 4b 4c 4d 4e 4f  |@ABCDEFGHIJKLMNO|\n");
  // A full line is 8 offset digits, 2 blanks, 23 characters per group of eight with 2 blanks after
  // each group, 18 for the barred text and a newline: 79.
  EXPECT_EQ(dump.size(), 2u * 79);
}

TEST(HexDump, PrintableBoundariesAndShortLinesKeepTheBarColumn) {
  // 31 and 127 are not printable, 32 and 126 are.
  EXPECT_EQ(platform::hexDump(platform::Bytes{31, 32, 126, 127, 0xff}),
            "00000000  1f 20 7e 7f ff                                    |. ~..|\n");
  for (size_t n : {1, 7, 8, 9, 15, 17, 24}) {
    std::string dump = platform::hexDump(range(n));
    // Starting at size - 2 skips the final newline, so this finds the one before the last line, or
    // npos for a one-line dump.
    size_t lastLine = dump.rfind('\n', dump.size() - 2);
    lastLine = lastLine == std::string::npos ? 0 : lastLine + 1;
    EXPECT_EQ(dump.find('|', lastLine) - lastLine, 60u) << "n=" << n;
    EXPECT_EQ(dump.back(), '\n');
  }
  EXPECT_EQ(platform::hexDump({}), "");
}

TEST(HexDump, OffsetsCountPastOneByte) {
  std::string dump = platform::hexDump(range(300));
  EXPECT_NE(dump.find("\n00000120  20 21 22 23 24 25 26 27  28 29 2a 2b"), std::string::npos);
}

}  // namespace
