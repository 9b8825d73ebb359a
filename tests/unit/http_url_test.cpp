/*
 * Checks how URLs are built from connection strings, parsed, written back as text and resolved
 * against a base. Most tests walk a table or list of inputs, and each parse result has its error
 * checked before its value is used. The parsed value is then compared in the forms a request
 * needs: full text, request target and address to dial. The tests share no state, so they can run
 * in any order.
 */
#include <gtest/gtest.h>

#include "http/url.h"
#include "main/rest_probe.h"

namespace http {
namespace {

TEST(Url, ProbeUrlKeepsEverythingButThePath) {
  struct Case {
    const char* connStr;
    const char* url;
    const char* requestUri;
    const char* dial;
  } cases[] = {
      {"127.0.0.1:19001", "https://127.0.0.1:19001/pools/default", "/pools/default",
       "127.0.0.1:19001"},
      {"127.0.0.1:19001/a/b", "https://127.0.0.1:19001/pools/default", "/pools/default",
       "127.0.0.1:19001"},
      {"h:1?x=1&y=2", "https://h:1/pools/default?x=1&y=2", "/pools/default?x=1&y=2", "h:1"},
      {"h:1/p#frag", "https://h:1/pools/default#frag", "/pools/default", "h:1"},
      {"u:pw@h:1", "https://u:pw@h:1/pools/default", "/pools/default", "h:1"},
      {"localhost", "https://localhost/pools/default", "/pools/default", "localhost:443"},
      {"[::1]:8443", "https://[::1]:8443/pools/default", "/pools/default", "[::1]:8443"},
      {"h:", "https://h:/pools/default", "/pools/default", "h:443"},
  };
  for (const auto& c : cases) {
    auto u = vekServerUrl(c.connStr);
    ASSERT_FALSE(u.err) << c.connStr << ": " << u.err.message();
    EXPECT_EQ(u.value.text(), c.url) << c.connStr;
    EXPECT_EQ(u.value.requestUri(), c.requestUri) << c.connStr;
    EXPECT_EQ(u.value.dialAddress(), c.dial) << c.connStr;
  }
}

TEST(Url, TextsThatDoNotParse) {
  for (const char* connStr : {"h:abc", "h:12x", "[::1", "[::1]x", "h o:1", "h:1\n", "a:b:c"}) {
    auto u = vekServerUrl(connStr);
    EXPECT_TRUE(u.err) << connStr;
  }
  auto u = vekServerUrl("h:abc");
  EXPECT_EQ(u.err.message(), "invalid URL \"https://h:abc\": the port \"abc\" is not a number");
}

// Only the password is masked, always by five x's, so "secret" with its six letters does not show
// its length.
TEST(Url, PasswordHiddenOnRequest) {
  auto u = parseUrl("https://me:secret@h:1/x");
  ASSERT_FALSE(u.err);
  EXPECT_EQ(u.value.text(false), "https://me:xxxxx@h:1/x");
  EXPECT_EQ(u.value.hostname(), "h");
}

TEST(Url, RequestLineEscapesWhatMayNotStandRaw) {
  auto u = parseUrl("http://h/a b\"c");
  ASSERT_FALSE(u.err);
  EXPECT_EQ(u.value.requestUri(), "/a%20b%22c");
}

// RFC 3986 5.4.1 and 5.4.2 (a selection), base "http://a/b/c/d;p?q".
TEST(Url, ResolvesReferencesAsRfc3986Says) {
  auto base = parseUrl("http://a/b/c/d;p?q");
  ASSERT_FALSE(base.err);
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g:h", "g:h"},
      {"g", "http://a/b/c/g"},
      {"./g", "http://a/b/c/g"},
      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},
      {"//g", "http://g"},
      {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},
      {"#s", "http://a/b/c/d;p?q#s"},
      {"", "http://a/b/c/d;p?q"},
      {".", "http://a/b/c/"},
      {"..", "http://a/b/"},
      {"../g", "http://a/b/g"},
      {"../../g", "http://a/g"},
      {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},
      {"g/../h", "http://a/b/c/h"},
      {"https://other:9/x", "https://other:9/x"},
  };
  // A relative path replaces what follows the base's last slash, so "g" turns /b/c/d;p into
  // /b/c/g. Steps above the root are dropped: "../../../g" gives /g. "?y" keeps the path, and "#s"
  // keeps the query too.
  for (const auto& c : cases) {
    auto ref = parseUrl(c.ref);
    ASSERT_FALSE(ref.err) << c.ref;
    EXPECT_EQ(resolveReference(base.value, ref.value).text(), c.want) << c.ref;
  }
}

// A target without an authority whose path lost a dot segment ("/.//x" becomes
// "//x") must not format as if "x" were its host.
TEST(Url, ResolvedPathOpeningWithTwoSlashesStaysAPath) {
  // The two rounds reach the same path differently: once the reference brings its own scheme
  // without a host, once it takes the scheme from a base that has no host.
  for (const char* baseText : {"https://a/b", "s:b"}) {
    auto base = parseUrl(baseText);
    auto ref =
        parseUrl(std::string(baseText).starts_with("https") ? "https:/.//evil/p" : "/.//evil/p");
    ASSERT_FALSE(base.err || ref.err) << baseText;
    Url target = resolveReference(base.value, ref.value);
    EXPECT_EQ(target.path, "//evil/p");
    std::string text = target.text();
    auto back = parseUrl(text);
    ASSERT_FALSE(back.err) << text;
    EXPECT_FALSE(back.value.hasAuthority) << text;
    EXPECT_EQ(back.value.hostname(), "") << text;
  }
}

}  // namespace
}  // namespace http
