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

}  // namespace platform
