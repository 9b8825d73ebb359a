// Handshake message parsers: every truncation and any trailing byte is a
// decode_error; builders and parsers agree; duplicates and missing mandatory
// extensions are refused.
#include <gtest/gtest.h>

#include <functional>

#include "tls/messages/hello.h"
#include "tls/messages/tls13.h"
#include "tls/record/handshake_message.h"
#include "tls/record/layer.h"
#include "tls/wire/alert.h"

namespace {

using platform::Bytes;
using platform::ByteView;
using platform::Error;

Bytes serverHelloBody() {
  tls::Writer w;
  w.u16(0x0303);
  w.bytes(Bytes(32, 7));
  w.vec8(Bytes(32, 9));
  w.u16(0x1301);
  w.u8(0);
  {
    tls::Prefixed exts(w, 2);
    w.u16(tls::kExtSupportedVersions);
    w.vec16(Bytes{3, 4});
    w.u16(tls::kExtKeyShare);
    tls::Prefixed e(w, 2);
    w.u16(23);
    w.vec16(Bytes(65, 4));
  }
  return w.take();
}

Bytes certificateRequestBody() {
  // context, then signature_algorithms, certificate_authorities (two names),
  // status_request and signed_certificate_timestamp.
  tls::Writer w;
  w.vec8({});
  {
    tls::Prefixed exts(w, 2);
    w.u16(tls::kExtSignatureAlgorithms);
    w.vec16(Bytes{0, 4, 4, 3, 8, 4});
    w.u16(tls::kExtCertificateAuthorities);
    {
      tls::Prefixed e(w, 2);
      tls::Prefixed list(w, 2);
      w.vec16(Bytes{0x30, 0x01, 0x0a});
      w.vec16(Bytes{0x30, 0x00});
    }
    w.u16(tls::kExtStatusRequest);
    w.vec16({});
    w.u16(tls::kExtSct);
    w.vec16({});
  }
  return w.take();
}

Bytes body(const Bytes& message) { return Bytes(message.begin() + 4, message.end()); }

struct ParserCase {
  std::string name;
  Bytes valid;
  std::function<Error(ByteView)> parse;
};

std::vector<ParserCase> parsers() {
  std::vector<Bytes> certs = {Bytes{0x30, 1, 2}, Bytes{0x30, 3}};
  return {
      {"ServerHello", serverHelloBody(),
       [](ByteView b) {
         tls::ServerHello sh;
         return tls::parseServerHello(b, sh);
       }},
      {"CertificateRequest", certificateRequestBody(),
       [](ByteView b) {
         tls::CertificateRequest13 r;
         return tls::parseCertificateRequest13(b, r);
       }},
      {"Certificate", body(tls::buildCertificate13({}, certs, Bytes{1, 2, 3}, {Bytes{4, 5}}).value),
       [](ByteView b) {
         tls::Certificate13 c;
         return tls::parseCertificate13(b, c);
       }},
      {"CertificateVerify", body(tls::buildCertificateVerify(0x0403, Bytes(70, 1)).value),
       [](ByteView b) {
         tls::CertificateVerify cv;
         return tls::parseCertificateVerify(b, cv);
       }},
      {"EncryptedExtensions", Bytes{0, 9, 0, 16, 0, 5, 0, 3, 2, 'h', '2'},
       [](ByteView b) {
         tls::EncryptedExtensions ee;
         return tls::parseEncryptedExtensions(b, ee);
       }},
      {"NewSessionTicket", Bytes{0, 0, 0, 1, 0, 0, 0, 2, 1, 9, 0, 2, 7, 7, 0, 0},
       [](ByteView b) {
         tls::NewSessionTicket13 t;
         return tls::parseNewSessionTicket13(b, t);
       }},
  };
}

TEST(Messages13, EveryTruncationAndTrailingByteIsRefused) {
  for (const auto& p : parsers()) {
    ASSERT_FALSE(p.parse(p.valid)) << p.name << ": " << p.parse(p.valid).message();
    for (size_t n = 0; n < p.valid.size(); ++n) {
      Error err = p.parse(ByteView(p.valid).first(n));
      // A ServerHello may end right after its compression method (RFC 5246 7.4.1.3).
      if (p.name == "ServerHello" && n == 2 + 32 + 33 + 3) {
        EXPECT_FALSE(err);
        continue;
      }
      ASSERT_TRUE(err) << p.name << " accepted " << n << " of " << p.valid.size() << " bytes";
      EXPECT_EQ(err.alert(), tls::kDecodeError) << p.name << " at " << n;
    }
    Bytes longer = p.valid;
    longer.push_back(0);
    Error err = p.parse(longer);
    ASSERT_TRUE(err) << p.name << " accepted a trailing byte";
  }
}

TEST(Messages13, CertificateRoundTripKeepsOcspAndSctsOnTheLeafOnly) {
  std::vector<Bytes> certs = {Bytes{0x30, 1, 2}, Bytes{0x30, 3}};
  Bytes msg =
      tls::buildCertificate13(Bytes{5}, certs, Bytes{1, 2, 3}, {Bytes{4, 5}, Bytes{6}}).value;
  EXPECT_EQ(msg[0], tls::kCertificate);
  tls::Certificate13 c;
  ASSERT_FALSE(tls::parseCertificate13(body(msg), c));
  EXPECT_EQ(c.context, Bytes{5});
  ASSERT_EQ(c.entries.size(), 2u);
  EXPECT_EQ(c.entries[0].certData, certs[0]);
  EXPECT_EQ(c.entries[0].ocspResponse, (Bytes{1, 2, 3}));
  EXPECT_EQ(c.entries[0].signedCertificateTimestamps, (std::vector<Bytes>{{4, 5}, {6}}));
  EXPECT_TRUE(c.entries[1].ocspResponse.empty());
  EXPECT_TRUE(c.entries[1].signedCertificateTimestamps.empty());
  // The empty certificate: context and an empty list.
  EXPECT_EQ(tls::buildCertificate13({}, {}, {}, {}).value, (Bytes{11, 0, 0, 4, 0, 0, 0, 0}));
}

TEST(Messages13, CertificateRequestFields) {
  tls::CertificateRequest13 r;
  ASSERT_FALSE(tls::parseCertificateRequest13(certificateRequestBody(), r));
  EXPECT_EQ(r.signatureAlgorithms, (std::vector<uint16_t>{0x0403, 0x0804}));
  EXPECT_EQ(r.certificateAuthorities, (std::vector<Bytes>{{0x30, 0x01, 0x0a}, {0x30, 0x00}}));
  EXPECT_TRUE(r.ocspStapling);
  EXPECT_TRUE(r.sct);
  // RFC 8446 4.3.2: signature_algorithms is mandatory.
  Error err = tls::parseCertificateRequest13(Bytes{0, 0, 4, 0, 18, 0, 0}, r);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.alert(), tls::kMissingExtension);
}

TEST(Messages13, DuplicateExtensionsAreIllegal) {
  tls::EncryptedExtensions ee;
  Error err = tls::parseEncryptedExtensions(Bytes{0, 8, 0, 0, 0, 0, 0, 0, 0, 0}, ee);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.alert(), tls::kIllegalParameter);
  tls::ServerHello sh;
  Bytes b = serverHelloBody();
  b.insert(b.end(), {0, 43, 0, 2, 3, 4});
  size_t extLenAt = 2 + 32 + 33 + 3;
  size_t extLen = b.size() - extLenAt - 2;
  b[extLenAt] = uint8_t(extLen >> 8);
  b[extLenAt + 1] = uint8_t(extLen);
  err = tls::parseServerHello(b, sh);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.alert(), tls::kIllegalParameter);
}

TEST(Messages13, HelloRetryRequestIsRecognisedByItsRandom) {
  Bytes b = serverHelloBody();
  const uint8_t hrr[32] = {0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c,
                           0x02, 0x1e, 0x65, 0xb8, 0x91, 0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb,
                           0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};
  std::copy(std::begin(hrr), std::end(hrr), b.begin() + 2);
  // In a HelloRetryRequest key_share is only the group asked for.
  tls::Writer w;
  w.bytes(ByteView(b).first(2 + 32 + 33 + 3));
  {
    tls::Prefixed exts(w, 2);
    w.u16(tls::kExtSupportedVersions);
    w.vec16(Bytes{3, 4});
    w.u16(tls::kExtKeyShare);
    w.vec16(Bytes{0, 24});
    w.u16(tls::kExtCookie);
    w.vec16(Bytes{0, 2, 0xab, 0xcd});
  }
  tls::ServerHello sh;
  ASSERT_FALSE(tls::parseServerHello(w.data(), sh));
  EXPECT_TRUE(sh.isHelloRetryRequest);
  EXPECT_EQ(sh.selectedGroup, 24);
  EXPECT_EQ(sh.cookie, (Bytes{0xab, 0xcd}));
  EXPECT_FALSE(sh.keyShare);

  // key_share twice: the message is named as the HelloRetryRequest it is.
  tls::Writer twice;
  twice.bytes(ByteView(b).first(2 + 32 + 33 + 3));
  {
    tls::Prefixed exts(twice, 2);
    for (int i = 0; i < 2; ++i) {
      twice.u16(tls::kExtKeyShare);
      twice.vec16(Bytes{0, 24});
    }
  }
  Error err = tls::parseServerHello(twice.data(), sh);
  EXPECT_EQ(err.message(),
            "tls: the server sent extension key_share (0x0033) twice in its HelloRetryRequest");
  EXPECT_EQ(err.alert(), tls::kIllegalParameter);
}

// RFC 8446 4.2.7: EncryptedExtensions may carry the server's groups, a list of
// at least one; anything else is a decode_error.
TEST(Messages13, EncryptedExtensionsSupportedGroupsAreParsed) {
  struct Case {
    const char* name;
    Bytes body;  // the supported_groups extension's body
    bool ok;
    std::vector<uint16_t> groups;
  } cases[] = {
      {"TwoGroups", {0, 4, 0, 29, 0, 23}, true, {29, 23}},
      {"Empty", {}, false, {}},
      {"EmptyList", {0, 0}, false, {}},
      {"OddLength", {0, 3, 0, 29, 0}, false, {}},
      {"LengthPastTheEnd", {0, 6, 0, 29}, false, {}},
      {"TrailingByte", {0, 2, 0, 29, 0}, false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tls::Writer w;
    {
      tls::Prefixed block(w, 2);
      w.u16(tls::kExtSupportedGroups);
      w.vec16(c.body);
    }
    tls::EncryptedExtensions ee;
    Error err = tls::parseEncryptedExtensions(w.data(), ee);
    if (c.ok) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(ee.supportedGroups, c.groups);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.alert(), tls::kDecodeError) << err.message();
    }
  }
}

TEST(Messages13, KeyUpdateValues) {
  bool requested = false;
  EXPECT_FALSE(tls::parseKeyUpdate(Bytes{1}, requested));
  EXPECT_TRUE(requested);
  EXPECT_FALSE(tls::parseKeyUpdate(Bytes{0}, requested));
  EXPECT_FALSE(requested);
  Error err = tls::parseKeyUpdate(Bytes{2}, requested);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.alert(), tls::kIllegalParameter);
  EXPECT_EQ(tls::buildKeyUpdate(true).value, (Bytes{24, 0, 0, 1, 1}));
}

}  // namespace
