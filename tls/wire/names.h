#pragma once
// How code points read in our texts: "0x1301", "TLS 1.2", "key_share (0x0033)".
#include <cstdint>
#include <string>

namespace tls {

// A 16-bit code point (suite, scheme, group, version) as "0x1301".
std::string hex16(uint16_t v);
// "TLS 1.2", or "0x0305" for a version without a name.
std::string versionName(uint16_t v);
// A named group as our texts name it: "secp256r1", or "group 0x0100" for one
// without a name.
std::string groupName(uint16_t group);
// An extension as our texts name it: "server_name (0x0000)", or "0xfe0d" for a
// type without a name.
std::string extensionName(uint16_t type);

}  // namespace tls
