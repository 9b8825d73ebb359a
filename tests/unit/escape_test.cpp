#include "platform/escape.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(EscapePeerText, KeepsPrintableUtf8AndEscapesTheRest) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"h2", "h2"},
      {"", ""},
      {"node-1.example", "node-1.example"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92"},
      {"a\nVORN DEBUG forged", "a\\x0aVORN DEBUG forged"},
      {"\x1b[2J", "\\x1b[2J"},
      {std::string("a\0b", 3), "a\\x00b"},
      {"\x7f", "\\x7f"},
      {"back\\slash", "back\\x5cslash"},
      {"\xc2\x9b", "\\xc2\\x9b"},                    // C1 control (CSI)
      {"\xff\xfe", "\\xff\\xfe"},                    // never valid in UTF-8
      {"\xc3", "\\xc3"},                             // truncated sequence
      {"\xc0\xaf", "\\xc0\\xaf"},                    // overlong "/"
      {"\xed\xa0\x80", "\\xed\\xa0\\x80"},           // a surrogate
      {"\xf4\x90\x80\x80", "\\xf4\\x90\\x80\\x80"},  // past U+10FFFF
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::escapePeerText(c.in), c.out) << c.out;
  }
}

// A reply's body: only what would drive the terminal changes.
TEST(EscapeTerminalText, EscapesOnlyWhatDrivesTheTerminal) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"", ""},
      {"Not Found", "Not Found"},
      {"a\tb\nc\r\nd", "a\tb\nc\r\nd"},  // tab, line feed, CR LF
      {"back\\slash \"q\" ~", "back\\slash \"q\" ~"},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92", "caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x94\x92"},
      {"\xc2\xa0\xc2\xbf", "\xc2\xa0\xc2\xbf"},  // U+00A0, U+00BF: past the C1 range
      {"\x1b[2J\x1b]0;title\x07", "\\x1b[2J\\x1b]0;title\\x07"},
      {"line\rover", "line\\x0dover"},  // a CR not before a LF
      {"end\r", "end\\x0d"},
      {std::string("a\0b\x08\x7f", 5), "a\\x00b\\x08\\x7f"},
      {"\xc2\x80\xc2\x9b[2J\xc2\x9f", "\\xc2\\x80\\xc2\\x9b[2J\\xc2\\x9f"},  // C1 controls
      {"\x9b[2J", "\\x9b[2J"},               // a lone C1 byte (8-bit CSI)
      {"\xe9t\xe9 \xff", "\xe9t\xe9 \xff"},  // Latin-1 text and other stray bytes stay
  };
  for (const auto& c : cases) {
    EXPECT_EQ(platform::escapeTerminalText(c.in), c.out) << c.out;
  }
}

}  // namespace
