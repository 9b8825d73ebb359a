// The one host:port rule, and that its three users read a text the same way.
#include "platform/host_port.h"

#include <gtest/gtest.h>

#include "http/url.h"
#include "main/tls_probe.h"
#include "platform/dialer.h"

namespace {

using Problem = platform::AddressParts::Problem;

struct Case {
  const char* text;
  const char* host;
  const char* hostText;
  const char* port;  // null: no port
  bool bracketed;
  Problem problem;
};

const Case kCases[] = {
    {"127.0.0.1:11994", "127.0.0.1", "127.0.0.1", "11994", false, Problem::none},
    {"localhost:1", "localhost", "localhost", "1", false, Problem::none},
    {"localhost", "localhost", "localhost", nullptr, false, Problem::none},
    {"host:", "host", "host", "", false, Problem::none},
    {":443", "", "", "443", false, Problem::none},
    {"", "", "", nullptr, false, Problem::none},
    {"[::1]:443", "::1", "[::1]", "443", true, Problem::none},
    {"[::1]", "::1", "[::1]", nullptr, true, Problem::none},
    {"[::1]:", "::1", "[::1]", "", true, Problem::none},
    {"[fe80::1%eth0]:8", "fe80::1%eth0", "[fe80::1%eth0]", "8", true, Problem::none},
    {"[fe80::1%25eth0]:8", "fe80::1%25eth0", "[fe80::1%25eth0]", "8", true, Problem::none},
    {"[]:1", "", "[]", "1", true, Problem::none},
    // Unbracketed IPv6: split at the last colon; the dialer refuses the host.
    {"::1", ":", ":", "1", false, Problem::none},
    {"::1:80", "::1", "::1", "80", false, Problem::none},
    {"[::1:80", "::1:80", "[::1:80", nullptr, true, Problem::missingCloseBracket},
    {"[::1]x:80", "::1", "[::1]", nullptr, true, Problem::textAfterBracket},
    {"[::1]]:80", "::1", "[::1]", nullptr, true, Problem::textAfterBracket},
    // The port is whatever follows: each user checks it by its own rule.
    {"h:1:2", "h:1", "h:1", "2", false, Problem::none},
    {"[a]:b:c", "a", "[a]", "b:c", true, Problem::none},
};

TEST(SplitAddress, Table) {
  for (const auto& c : kCases) {
    platform::AddressParts p = platform::splitAddress(c.text);
    EXPECT_EQ(p.host, c.host) << c.text;
    EXPECT_EQ(p.hostText, c.hostText) << c.text;
    ASSERT_EQ(p.port.has_value(), c.port != nullptr) << c.text;
    if (c.port) {
      EXPECT_EQ(*p.port, c.port) << c.text;
    }
    EXPECT_EQ(p.bracketed, c.bracketed) << c.text;
    EXPECT_EQ(p.problem, c.problem) << c.text;
  }
}

// Where the dialer and the URL both take a text, they agree with the rule on the
// host and the port; the probe's server name is the host as written.
TEST(SplitAddress, DialerUrlAndServerNameAgree) {
  for (const auto& c : kCases) {
    platform::AddressParts p = platform::splitAddress(c.text);
    EXPECT_EQ(GetHostName(c.text), p.hostText) << c.text;
    auto dialed = platform::splitHostPort(c.text);
    if (!dialed.err) {
      EXPECT_EQ(dialed.value.host, p.host) << c.text;
      EXPECT_EQ(dialed.value.port, *p.port) << c.text;
    }
    auto url = http::parseUrl(std::string("https://") + c.text + "/");
    if (!url.err) {
      EXPECT_EQ(url.value.hostname(), p.host) << c.text;
      EXPECT_EQ(url.value.port(), p.port.value_or("")) << c.text;
    }
    if (!dialed.err && !url.err) {
      EXPECT_EQ(url.value.dialAddress(), platform::joinHostPort(p.host, *p.port)) << c.text;
    }
  }
}

TEST(SplitAddress, BracketsZonesAndJoining) {
  EXPECT_EQ(platform::withoutBrackets("[::1]"), "::1");
  EXPECT_EQ(platform::withoutBrackets("[::1"), "[::1");
  EXPECT_EQ(platform::withoutBrackets("::1]"), "::1]");
  EXPECT_EQ(platform::withoutBrackets("[]"), "");
  EXPECT_EQ(platform::withoutZone("fe80::1%eth0"), "fe80::1");
  EXPECT_EQ(platform::withoutZone("fe80::1%25eth0"), "fe80::1");
  EXPECT_EQ(platform::withoutZone("%1.2.3.4"), "%1.2.3.4");
  EXPECT_EQ(platform::withoutZone("a%b%c"), "a%b");
  EXPECT_EQ(platform::joinHostPort("::1", "443"), "[::1]:443");
  EXPECT_EQ(platform::joinHostPort("fe80::1%eth0", "8"), "[fe80::1%eth0]:8");
  EXPECT_EQ(platform::joinHostPort("h", "80"), "h:80");
  EXPECT_EQ(platform::joinHostPort("", ""), ":");
}

}  // namespace
