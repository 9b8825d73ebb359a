#include "tls/x509/pem.h"

#include <gtest/gtest.h>

#include <string>

#include "tests/unit/support/pki_fixture.h"

namespace tls {
namespace {

using platform::toBytes;
using platform::view;

// "hello" in base64 is aGVsbG8=; "hi" is aGk=.
struct DecodeCase {
  const char* name;
  std::string input;
  std::vector<std::string> types;     // blocks found, in order
  std::vector<std::string> contents;  // their decoded contents
};

class PemDecode : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(PemDecode, FindsExactlyTheWellFormedBlocks) {
  const auto& c = GetParam();
  auto blocks = pemDecodeAll(view(c.input));
  ASSERT_EQ(blocks.size(), c.types.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    EXPECT_EQ(blocks[i].type, c.types[i]) << i;
    EXPECT_EQ(std::string(blocks[i].contents.begin(), blocks[i].contents.end()), c.contents[i])
        << i;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PemDecode,
    ::testing::Values(
        DecodeCase{"TextAroundBlocksIgnored",
                   "subject=CN x\nissuer: y\n-----BEGIN A-----\naGVsbG8=\n-----END A-----\n"
                   "trailing text\n-----BEGIN B-----\naGk=\n-----END B-----",
                   {"A", "B"},
                   {"hello", "hi"}},
        DecodeCase{"CrLfLineEnds",
                   "-----BEGIN A-----\r\naGVs\r\nbG8=\r\n-----END A-----\r\n",
                   {"A"},
                   {"hello"}},
        DecodeCase{"NoPaddingAndTwoPads",
                   "-----BEGIN A-----\nYWJj\n-----END A-----\n"
                   "-----BEGIN B-----\nYQ==\n-----END B-----\n",
                   {"A", "B"},
                   {"abc", "a"}},
        DecodeCase{"EmptyBody", "-----BEGIN A-----\n-----END A-----\n", {"A"}, {""}},
        DecodeCase{"MismatchedEndSkipped",
                   "-----BEGIN A-----\naGk=\n-----END B-----\n-----BEGIN C-----\naGk=\n"
                   "-----END C-----\n",
                   {"C"},
                   {"hi"}},
        DecodeCase{"BadBase64Skipped",
                   "-----BEGIN A-----\naG!k\n-----END A-----\n-----BEGIN B-----\naGk\n"
                   "-----END B-----\n-----BEGIN C-----\naG=k\n-----END C-----\n"
                   "-----BEGIN D-----\naGk=\n-----END D-----\n",
                   {"D"},
                   {"hi"}},
        DecodeCase{"MissingEndSkipped", "-----BEGIN A-----\naGk=\n", {}, {}},
        DecodeCase{
            "MarkerNotAtLineStartIgnored", "x -----BEGIN A-----\naGk=\n-----END A-----\n", {}, {}},
        DecodeCase{"TextAfterEndMarkerMakesItMalformed",
                   "-----BEGIN A-----\naGk=\n-----END A----- junk\n",
                   {},
                   {}},
        DecodeCase{"NestedBeginRestartsAtInnerBlock",
                   "-----BEGIN A-----\naGk=\n-----BEGIN B-----\naGVsbG8=\n-----END B-----\n",
                   {"B"},
                   {"hello"}},
        DecodeCase{"OnlyText", "no pem here\n", {}, {}}),
    [](const auto& info) { return info.param.name; });

TEST(Pem, HeadersAreReportedAndNeedABlankLine) {
  std::string good =
      "-----BEGIN RSA PRIVATE KEY-----\nProc-Type: 4,ENCRYPTED\nDEK-Info: AES-256-CBC,00\n\n"
      "aGk=\n-----END RSA PRIVATE KEY-----\n";
  auto blocks = pemDecodeAll(view(good));
  ASSERT_EQ(blocks.size(), 1u);
  ASSERT_EQ(blocks[0].headers.size(), 2u);
  EXPECT_EQ(blocks[0].headers[0],
            (std::pair<std::string, std::string>{"Proc-Type", "4,ENCRYPTED"}));
  EXPECT_EQ(blocks[0].headers[1].first, "DEK-Info");
  EXPECT_EQ(std::string(blocks[0].contents.begin(), blocks[0].contents.end()), "hi");

  std::string noBlank = "-----BEGIN A-----\nName: v\naGk=\n-----END A-----\n";
  EXPECT_TRUE(pemDecodeAll(view(noBlank)).empty());
}

TEST(Pem, DecodeAdvancesPastEachBlock) {
  std::string two = "-----BEGIN A-----\naGk=\n-----END A-----\ntail";
  ByteView in = view(two);
  auto first = pemDecode(in);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(platform::asText(in), "tail");
  EXPECT_FALSE(pemDecode(in).has_value());
  EXPECT_TRUE(in.empty());
}

TEST(Pem, RoundTripsARealCertificate) {
  auto blocks = pemDecodeAll(view(testpki::text("ca.pem")));
  ASSERT_EQ(blocks.size(), 1u);
  EXPECT_EQ(blocks[0].type, "CERTIFICATE");
  EXPECT_TRUE(blocks[0].headers.empty());
  auto cert = parseCertificate(blocks[0].contents);
  EXPECT_FALSE(cert.err) << cert.err.message();
}

}  // namespace
}  // namespace tls
