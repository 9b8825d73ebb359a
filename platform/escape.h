#pragma once
#include <string>
#include <string_view>

namespace platform {

// Text that a peer chose, made safe to quote inside one of our own error texts:
// valid UTF-8 passes unchanged except control characters (C0, DEL, C1), which
// become \xNN (byte-wise), as does every byte that is not part of a valid UTF-8
// sequence, and the backslash itself (\x5c), so the escaped text reads back
// unambiguously. A server thus cannot forge an output line or send a terminal
// escape through our messages.
std::string escapePeerText(std::string_view text);

// A server's text that we print as it is (the REST reply's body), made unable to
// drive the terminal: C0 controls other than tab, line feed and a carriage return
// right before a line feed, DEL, the C1 controls (U+0080..U+009F, encoded
// 0xc2 0x80..0x9f) and a lone byte 0x80..0x9f outside any valid UTF-8 sequence
// (a C1 control to an 8-bit terminal) become \xNN, byte-wise. Everything else,
// printable text, valid UTF-8, the backslash and other bytes, passes unchanged.
std::string escapeTerminalText(std::string_view text);

}  // namespace platform
