#pragma once
// The one reading of a "host:port" text, shared by the probe's server name, the
// dialer and the URL's authority. The rule: a text that opens with "[" holds the
// host up to the first "]" (an IPv6 literal, possibly with a zone), and then
// either nothing or ":" and the port; any other text splits at its last ":". A
// zone ("%eth0", "%25eth0" as a URL writes it) belongs to the host: it goes to the
// resolver as written, and is no part of the address literal.
#include <optional>
#include <string>
#include <string_view>

namespace platform {

struct AddressParts {
  // Brackets removed; the zone kept.
  std::string_view host;
  // The host as written, brackets included ("[::1]").
  std::string_view hostText;
  // The text after the ":" that ends the host; none when no ":" follows it.
  std::optional<std::string_view> port;
  bool bracketed = false;
  enum class Problem {
    none,
    missingCloseBracket,  // "[" without "]": host runs to the end, no port
    textAfterBracket,     // "]" followed by something other than ":"
  } problem = Problem::none;
};

// Splits `text` by the rule above; never fails: a malformed text reports its
// problem and each caller words its own error.
AddressParts splitAddress(std::string_view text);

// "[host]" when the text is bracketed at both ends, else the text.
std::string_view withoutBrackets(std::string_view host);
// The text before the zone's "%" (a "%" in the first place starts no zone).
std::string_view withoutZone(std::string_view host);

// "host:port", bracketing a host that holds a ":" (an IPv6 literal).
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace platform
