// TLS 1.0-1.2 handshake messages over the bounded reader, and the request
// information the chain choice is given for a TLS 1.2 / 1.1 CertificateRequest.
#include <gtest/gtest.h>

#include "tls/handshake/client_auth.h"
#include "tls/handshake/tls12/request_info.h"
#include "tls/messages/tls12.h"
#include "tls/record/handshake_message.h"
#include "tls/record/layer.h"
#include "tls/wire/alert.h"

namespace {

using platform::Bytes;

TEST(Messages12, CertificateRoundTripAndMalformedLists) {
  std::vector<Bytes> certs = {{0x30, 0x01, 0x00}, {0x30, 0x00}};
  Bytes msg = tls::buildCertificate12(certs).value;
  ASSERT_EQ(msg[0], tls::kCertificate);
  std::vector<Bytes> back;
  ASSERT_FALSE(tls::parseCertificate12(platform::ByteView(msg).subspan(4), back));
  EXPECT_EQ(back, certs);

  // An empty list parses (the handshake refuses it); these do not.
  EXPECT_FALSE(tls::parseCertificate12(Bytes{0, 0, 0}, back));
  EXPECT_TRUE(back.empty());
  const std::vector<Bytes> malformed = {
      {},                        // no list
      {0, 0, 3, 0, 0, 0},        // a zero-length certificate
      {0, 0, 4, 0, 0, 2, 0x30},  // certificate longer than the list
      {0, 0, 0, 0xff},           // bytes after the list
  };
  for (const Bytes& body : malformed) {
    platform::Error err = tls::parseCertificate12(body, back);
    ASSERT_TRUE(err) << ::testing::PrintToString(body);
    EXPECT_EQ(err.alert(), tls::kDecodeError);
  }
}

TEST(Messages12, EcdheServerKeyExchangeKeepsWhatTheSignatureCovers) {
  const Bytes params = {3, 0, 23, 3, 4, 0xaa, 0xbb};
  Bytes body = params;
  body.insert(body.end(), {0x04, 0x03, 0, 2, 0x11, 0x22});
  tls::EcdheServerParams p;
  ASSERT_FALSE(tls::parseEcdheServerKeyExchange(body, true, p));
  EXPECT_EQ(p.group, 23);
  EXPECT_EQ(p.point, (Bytes{4, 0xaa, 0xbb}));
  EXPECT_EQ(p.paramsRaw, params);
  EXPECT_EQ(p.scheme, 0x0403);
  EXPECT_EQ(p.signature, (Bytes{0x11, 0x22}));

  // Before TLS 1.2 no scheme precedes the signature.
  Bytes legacy = params;
  legacy.insert(legacy.end(), {0, 1, 0x33});
  ASSERT_FALSE(tls::parseEcdheServerKeyExchange(legacy, false, p));
  EXPECT_EQ(p.scheme, 0);
  EXPECT_EQ(p.signature, (Bytes{0x33}));

  // RFC 8422 5.4: explicit curves are not named curves.
  Bytes explicitCurve = {1, 0, 23, 1, 4, 0, 1, 0x33};
  EXPECT_EQ(tls::parseEcdheServerKeyExchange(explicitCurve, false, p).alert(),
            tls::kIllegalParameter);
  Bytes trailing = legacy;
  trailing.push_back(0);
  EXPECT_EQ(tls::parseEcdheServerKeyExchange(trailing, false, p).alert(), tls::kDecodeError);
  Bytes noPoint = {3, 0, 23, 0, 0, 1, 0x33};
  EXPECT_EQ(tls::parseEcdheServerKeyExchange(noPoint, false, p).alert(), tls::kDecodeError);
}

TEST(Messages12, CertificateRequestLayoutsByVersion) {
  // types {rsa_sign, ecdsa_sign}, schemes {0x0804, 0x0403}, names {"AB"} (not DER: only bytes).
  const Bytes tls12 = {2, 1, 64, 0, 4, 0x08, 0x04, 0x04, 0x03, 0, 4, 0, 2, 'A', 'B'};
  tls::CertificateRequest12 req;
  ASSERT_FALSE(tls::parseCertificateRequest12(tls12, true, req));
  EXPECT_EQ(req.certificateTypes, (Bytes{1, 64}));
  EXPECT_EQ(req.signatureSchemes, (std::vector<uint16_t>{0x0804, 0x0403}));
  EXPECT_EQ(req.certificateAuthorities, (std::vector<Bytes>{{'A', 'B'}}));

  const Bytes tls11 = {1, 1, 0, 0};
  ASSERT_FALSE(tls::parseCertificateRequest12(tls11, false, req));
  EXPECT_TRUE(req.signatureSchemes.empty());
  EXPECT_TRUE(req.certificateAuthorities.empty());
  // The TLS 1.1 layout read as TLS 1.2 has bytes missing, and the other way round bytes over.
  EXPECT_TRUE(tls::parseCertificateRequest12(tls11, true, req));
  EXPECT_TRUE(tls::parseCertificateRequest12(tls12, false, req));
  const Bytes oddSchemes = {1, 1, 0, 3, 4, 3, 0, 0, 0};
  EXPECT_TRUE(tls::parseCertificateRequest12(oddSchemes, true, req));
}

TEST(Messages12, CertificateStatusIsAnOcspResponse) {
  Bytes ocsp;
  ASSERT_FALSE(tls::parseCertificateStatus(Bytes{1, 0, 0, 2, 0x30, 0x00}, ocsp));
  EXPECT_EQ(ocsp, (Bytes{0x30, 0x00}));
  EXPECT_TRUE(tls::parseCertificateStatus(Bytes{2, 0, 0, 2, 0x30, 0x00}, ocsp));  // not ocsp
  EXPECT_TRUE(tls::parseCertificateStatus(Bytes{1, 0, 0, 0}, ocsp));              // empty
}

struct InfoCase {
  const char* what;
  uint16_t version;
  Bytes types;
  std::vector<uint16_t> schemes;
  std::vector<uint16_t> want;
};

TEST(Tls12RequestInfo, SchemesFilteredByCertificateTypes) {
  const std::vector<uint16_t> serverList = {0x0804, 0x0403, 0x0807, 0x0401, 0x0203, 0x9999};
  const std::vector<InfoCase> cases = {
      {"1.2 both types keeps known schemes in order",
       0x0303,
       {1, 64},
       serverList,
       {0x0804, 0x0403, 0x0807, 0x0401, 0x0203}},
      {"1.2 rsa_sign only", 0x0303, {1}, serverList, {0x0804, 0x0401}},
      {"1.2 ecdsa_sign only", 0x0303, {64}, serverList, {0x0403, 0x0807, 0x0203}},
      {"1.2 no usable type", 0x0303, {2}, serverList, {}},
      {"1.1 both types: the offer's PKCS #1 and ECDSA schemes, in offer order",
       0x0302,
       {64, 1},
       {},
       {0x0403, 0x0401, 0x0501, 0x0601, 0x0503, 0x0603, 0x0201, 0x0203}},
      {"1.0 rsa_sign", 0x0301, {1}, {}, {0x0401, 0x0501, 0x0601, 0x0201}},
      {"1.0 ecdsa_sign", 0x0301, {64}, {}, {0x0403, 0x0503, 0x0603, 0x0203}},
      {"1.1 neither", 0x0302, {2}, {}, {}},
  };
  for (const auto& c : cases) {
    tls::CertificateRequest12 req;
    req.certificateTypes = c.types;
    req.signatureSchemes = c.schemes;
    req.certificateAuthorities = {{0x30, 0x00}};
    auto info = tls::tls12RequestInfo(req, c.version);
    EXPECT_EQ(info.signatureSchemes, c.want) << c.what;
    EXPECT_EQ(info.version, c.version) << c.what;
    EXPECT_EQ(info.acceptableCAs, req.certificateAuthorities) << c.what;
  }
}

// A TLS 1.2 request that leaves no usable scheme falls back to SHA-1 with the key's
// algorithm in the chain test (RFC 5246 7.4.1.4.1).
TEST(Tls12RequestInfo, EmptySchemeListMeansSha1) {
  tls::CertificateRequest12 req;
  req.certificateTypes = {64};
  req.signatureSchemes = {0x0804};  // RSA-PSS only, but only ecdsa_sign offered
  auto info = tls::tls12RequestInfo(req, 0x0303);
  ASSERT_TRUE(info.signatureSchemes.empty());
  tls::CertificateChain chain;
  chain.privateKey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"), EVP_PKEY_free);
  auto scheme = tls::selectSignatureScheme(info.version, chain, info.signatureSchemes);
  ASSERT_FALSE(scheme.err) << scheme.err.message();
  EXPECT_EQ(scheme.value, 0x0203);
}

}  // namespace
