// Signature schemes: sign/verify per scheme and key, the TLS 1.3 CertificateVerify
// signatures of RFC 8448, the legacy TLS 1.0/1.1 forms, and which key fits which
// scheme at which version.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

#include <map>
#include <string>

#include "support/pki_fixture.h"
#include "support/test_vectors.h"
#include "tls/crypto/key_schedule.h"
#include "tls/crypto/signature_schemes.h"
#include "tls/record/transcript.h"

namespace {

using platform::Bytes;
using platform::ByteView;
using testpki::KeyType;
using testvectors::hex;

// Makes an RSA-family key by algorithm name. Each step runs only if the one before it succeeded,
// so a failure leaves key null: the expectation reports it and the caller gets an empty pointer.
// Setting the RSA bit count fails for other key types, so this helper serves only "RSA" and
// "RSA-PSS".
tls::EvpPkeyPtr generated(const char* type, int bits) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new_from_name(nullptr, type, nullptr);
  EVP_PKEY* key = nullptr;
  if (ctx && EVP_PKEY_keygen_init(ctx) == 1 && EVP_PKEY_CTX_set_rsa_keygen_bits(ctx, bits) == 1) {
    EVP_PKEY_keygen(ctx, &key);
  }
  EVP_PKEY_CTX_free(ctx);
  EXPECT_NE(key, nullptr) << "cannot make a " << type << " key";
  return tls::EvpPkeyPtr(key, EVP_PKEY_free);
}

// One key of each kind, made once per program.
struct SigningKeys {
  tls::EvpPkeyPtr p256 = testpki::makeKey(KeyType::ecP256);
  tls::EvpPkeyPtr p384 = testpki::makeKey(KeyType::ecP384);
  tls::EvpPkeyPtr p521 = testpki::makeKey(KeyType::ecP521);
  tls::EvpPkeyPtr rsa = testpki::makeKey(KeyType::rsa2048);
  tls::EvpPkeyPtr ed = testpki::makeKey(KeyType::ed25519);
  tls::EvpPkeyPtr rsa1024 = generated("RSA", 1024);
  tls::EvpPkeyPtr rsaPss = generated("RSA-PSS", 2048);
  // The result is borrowed from this struct and must not be freed. A name missing from the map
  // makes at() throw, so a typo in a test table fails loudly instead of passing a null key on.
  EVP_PKEY* byName(const std::string& n) const {
    const std::map<std::string, EVP_PKEY*> m = {{"p256", p256.get()},    {"p384", p384.get()},
                                                {"p521", p521.get()},    {"rsa", rsa.get()},
                                                {"ed25519", ed.get()},   {"rsa1024", rsa1024.get()},
                                                {"rsaPss", rsaPss.get()}};
    return m.at(n);
  }
};

const SigningKeys& keys() {
  // Built on the first call and then shared by the tests, since RSA key generation is slow. Tests
  // must treat the keys as read-only.
  static const SigningKeys k;
  return k;
}

TEST(SignatureSchemes, EverySchemeSignsAndVerifies) {
  const std::pair<uint16_t, const char*> cases[] = {
      {0x0804, "rsa"},    {0x0805, "rsa"},    {0x0806, "rsa"},    {0x0401, "rsa"},
      {0x0501, "rsa"},    {0x0601, "rsa"},    {0x0201, "rsa"},    {0x0403, "p256"},
      {0x0503, "p384"},   {0x0603, "p521"},   {0x0203, "p384"},   {0x0807, "ed25519"},
      {0x0809, "rsaPss"}, {0x080a, "rsaPss"}, {0x080b, "rsaPss"},
  };
  Bytes message(300, 0xab);
  for (const auto& [scheme, keyName] : cases) {
    const tls::SchemeInfo* info = tls::schemeInfo(scheme);
    ASSERT_NE(info, nullptr) << scheme;
    SCOPED_TRACE(info->name);
    EVP_PKEY* key = keys().byName(keyName);
    // PSS and ECDSA signatures contain fresh randomness, so there is no fixed value to compare
    // with; the check is that the same key and scheme verify the result.
    auto sig = tls::signWithScheme(key, scheme, message);
    ASSERT_FALSE(sig.err) << sig.err.message();
    EXPECT_FALSE(tls::verifyWithScheme(key, scheme, message, sig.value));

    Bytes otherMessage = message;
    otherMessage[0] ^= 1;
    auto err = tls::verifyWithScheme(key, scheme, otherMessage, sig.value);
    // A well-formed signature that does not match must carry TLS alert 51, decrypt_error, because
    // the handshake sends the alert the error names.
    EXPECT_EQ(err.alert(), 51) << err.message();
    Bytes badSig = sig.value;
    // ECDSA signatures are DER, so a flip in the middle may damage an integer or the framing
    // around it. Both must end in the same alert.
    badSig[badSig.size() / 2] ^= 0x10;
    EXPECT_EQ(tls::verifyWithScheme(key, scheme, message, badSig).alert(), 51);
    // An empty signature must be an error too; which alert it carries is left open here.
    EXPECT_TRUE(tls::verifyWithScheme(key, scheme, message, {}));
  }
}

// Signs through the library and verifies with OpenSSL directly, because verifying with the
// library's own code could not show which salt length was used.
TEST(SignatureSchemes, PssSaltIsAsLongAsTheHash) {
  Bytes message(100, 1);
  for (uint16_t scheme : {0x0804, 0x0805, 0x0806}) {
    const tls::SchemeInfo* info = tls::schemeInfo(scheme);
    SCOPED_TRACE(info->name);
    auto sig = tls::signWithScheme(keys().rsa.get(), scheme, message);
    ASSERT_FALSE(sig.err);
    int hashLen = EVP_MD_get_size(info->md());
    // A verifier told the exact salt length accepts only that length.
    for (int salt : {hashLen, hashLen + 1}) {
      EVP_MD_CTX* md = EVP_MD_CTX_new();
      EVP_PKEY_CTX* pctx = nullptr;
      // The pctx set here belongs to md and is freed with it, so it needs no free of its own.
      EVP_DigestVerifyInit(md, &pctx, info->md(), nullptr, keys().rsa.get());
      // The padding mode has to come first: OpenSSL refuses the MGF1 hash and the salt length
      // while the context is not set to PSS.
      EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING);
      EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, info->md());
      EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, salt);
      int ok =
          EVP_DigestVerify(md, sig.value.data(), sig.value.size(), message.data(), message.size());
      EVP_MD_CTX_free(md);
      // One comparison covers both rounds. For SHA-256 a salt of 32 must verify and 33 must not.
      // Only a return of exactly 1 is success, as OpenSSL reports failures as 0 or a negative
      // number.
      EXPECT_EQ(ok == 1, salt == hashLen) << "salt " << salt;
    }
  }
}

// RFC 8446 4.4.3: 64 spaces, the context string, a zero byte, the transcript hash.
Bytes certificateVerifyInput(ByteView transcriptHash) {
  // With a SHA-256 transcript the result is 64 + 33 + 1 + 32 = 130 bytes.
  Bytes in(64, 0x20);
  std::string context = "TLS 1.3, server CertificateVerify";
  in.insert(in.end(), context.begin(), context.end());
  in.push_back(0);
  in.insert(in.end(), transcriptHash.begin(), transcriptHash.end());
  return in;
}

TEST(SignatureSchemes, Rfc8448ServerCertificateVerify) {
  for (bool retry : {false, true}) {
    auto v = testvectors::rfc8448(retry ? "hello-retry.txt" : "simple-1rtt.txt");
    SCOPED_TRACE(v.name());
    tls::Transcript t;
    if (retry) {
      t.add(v["client_hello_1"]);
      // The hash must be chosen before the replacement, which folds the first ClientHello into a
      // message_hash message holding its digest. Only then may the HelloRetryRequest be added, or
      // the digest would cover it as well.
      t.setHash(EVP_sha256());
      t.replaceWithMessageHash();
      t.add(v["hello_retry_request"]);
      t.add(v["client_hello_2"]);
    } else {
      // The ClientHello goes in before the hash is known, as in a real handshake where the
      // ServerHello settles the cipher suite.
      t.add(v["client_hello"]);
      t.setHash(EVP_sha256());
    }
    // The transcript stops at Certificate, because CertificateVerify signs only the messages
    // before itself.
    for (const char* m : {"server_hello", "encrypted_extensions", "certificate"}) t.add(v[m]);
    // Certificate: header(4) context<0>(1) list<3> entry<3>: the DER follows at 11.
    const Bytes& certMsg = v["certificate"];
    // Guards the subtraction below, which would wrap around for a shorter message.
    ASSERT_GT(certMsg.size(), 11u);
    const unsigned char* p = certMsg.data() + 11;
    // d2i_X509 reads one DER object, so the length is only an upper bound and the extension bytes
    // after the certificate do no harm.
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certMsg.size() - 11));
    ASSERT_NE(cert, nullptr);
    // Borrowed from cert, so the certificate is freed only after the last check that uses pub.
    EVP_PKEY* pub = X509_get0_pubkey(cert);
    // CertificateVerify: header(4) scheme(2) signature<2>.
    const Bytes& cv = v["certificate_verify"];
    ASSERT_EQ(cv[4] << 8 | cv[5], 0x0804);
    // The signature starts after 4 header bytes, 2 scheme bytes and 2 length bytes, at offset 8.
    ByteView sig = ByteView(cv).subspan(8);
    Bytes input = certificateVerifyInput(t.sum());
    EXPECT_FALSE(tls::verifyWithScheme(pub, 0x0804, input, sig));
    // The same signature under another scheme of the key, or over another hash, fails.
    EXPECT_TRUE(tls::verifyWithScheme(pub, 0x0805, input, sig));
    // The last input byte is the last byte of the transcript hash, so this stands for a handshake
    // that differs in some message.
    input.back() ^= 1;
    EXPECT_EQ(tls::verifyWithScheme(pub, 0x0804, input, sig).alert(), 51);
    // A 1024-bit key is too short for PSS with SHA-512 (RFC 8017 9.1.1).
    EXPECT_TRUE(tls::keyFitsScheme(pub, 0x0804, 0x0304));
    // PSS needs hash + salt + 2 bytes: 64 + 64 + 2 = 130 for SHA-512, but a 1024-bit modulus gives
    // 128. SHA-256 needs only 66 and fits.
    EXPECT_FALSE(tls::keyFitsScheme(pub, 0x0806, 0x0304));
    X509_free(cert);
  }
}

TEST(SignatureSchemes, LegacyRsaIsMd5Sha1WithoutDigestInfo) {
  Bytes message(77, 0x42);
  auto sig = tls::signLegacy(keys().rsa.get(), message);
  ASSERT_FALSE(sig.err) << sig.err.message();
  // Recover the signed block: exactly MD5(m) || SHA-1(m), 36 bytes (RFC 2246 7.4.3).
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keys().rsa.get(), nullptr);
  // No signature digest is set on this context, so recovery strips the padding and returns the
  // payload as it was signed. A DigestInfo prefix would show up as extra bytes.
  ASSERT_EQ(EVP_PKEY_verify_recover_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Bytes recovered(256);
  // Goes in as the buffer's capacity and comes back as the recovered length, hence the resize
  // before the comparison.
  size_t len = recovered.size();
  ASSERT_EQ(
      EVP_PKEY_verify_recover(ctx, recovered.data(), &len, sig.value.data(), sig.value.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  recovered.resize(len);
  Bytes expected =
      testvectors::cat({tls::hashOf(EVP_md5(), message), tls::hashOf(EVP_sha1(), message)});
  EXPECT_EQ(hex(recovered), hex(expected));

  EXPECT_FALSE(tls::verifyLegacy(keys().rsa.get(), message, sig.value));
  Bytes other = message;
  other[5] ^= 1;
  EXPECT_EQ(tls::verifyLegacy(keys().rsa.get(), other, sig.value).alert(), 51);
}

TEST(SignatureSchemes, LegacyEcdsaIsSha1AndEd25519HasNoLegacyForm) {
  Bytes message(50, 7);
  auto sig = tls::signLegacy(keys().p256.get(), message);
  ASSERT_FALSE(sig.err);
  // The legacy ECDSA form must be interchangeable with scheme 0x0203, so a legacy signature is
  // checked through both verifiers.
  EXPECT_FALSE(tls::verifyWithScheme(keys().p256.get(), 0x0203, message, sig.value));
  EXPECT_FALSE(tls::verifyLegacy(keys().p256.get(), message, sig.value));
  EXPECT_TRUE(tls::verifyLegacy(keys().p256.get(), Bytes(50, 8), sig.value));
  EXPECT_TRUE(tls::signLegacy(keys().ed.get(), message).err);
}

TEST(SignatureSchemes, RsaEncryptPkcs1RoundTrips) {
  Bytes premaster(48, 0x03);
  premaster[1] = 0x03;
  auto ct = tls::rsaEncryptPkcs1(keys().rsa.get(), premaster);
  ASSERT_FALSE(ct.err) << ct.err.message();
  // RSA ciphertext is as long as the modulus: 2048 bits are 256 bytes, whatever the size of the
  // plaintext.
  EXPECT_EQ(ct.value.size(), 256u);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(keys().rsa.get(), nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Bytes back(256);
  size_t len = back.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, back.data(), &len, ct.value.data(), ct.value.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  back.resize(len);
  // Comparing the content matters as much as the return code, since decryption alone does not
  // prove that the 48 bytes came back unchanged.
  EXPECT_EQ(back, premaster);
  EXPECT_TRUE(tls::rsaEncryptPkcs1(keys().p256.get(), premaster).err);
}

TEST(SignatureSchemes, KeyFitsSchemeTable) {
  // Columns: TLS 1.3, TLS 1.2, TLS 1.1 (TLS 1.0 is the same as 1.1).
  struct Row {
    const char* key;
    uint16_t scheme;
    bool v13, v12, v11;
  };
  // TLS 1.3 ties each ECDSA scheme to one curve, so p256 with 0x0503 fits only from 1.2 down. It
  // also drops PKCS#1 v1.5, while PSS and Ed25519 do not fit below 1.2. An RSA-PSS key takes only
  // the 0x0809 family, and a plain RSA key never does.
  const Row rows[] = {
      {"rsa", 0x0804, true, true, false},       {"rsa", 0x0805, true, true, false},
      {"rsa", 0x0806, true, true, false},       {"rsa", 0x0401, false, true, true},
      {"rsa", 0x0501, false, true, true},       {"rsa", 0x0601, false, true, true},
      {"rsa", 0x0201, false, true, true},       {"rsa", 0x0403, false, false, false},
      {"rsa", 0x0807, false, false, false},     {"rsa", 0x0809, false, false, false},
      {"rsa1024", 0x0806, false, false, false},  // too short for PSS/SHA-512
      {"rsa1024", 0x0805, true, true, false},   {"rsaPss", 0x0809, true, true, false},
      {"rsaPss", 0x0804, false, false, false},  {"rsaPss", 0x0401, false, false, false},
      {"p256", 0x0403, true, true, true},       {"p256", 0x0503, false, true, true},
      {"p256", 0x0603, false, true, true},      {"p256", 0x0203, false, true, true},
      {"p384", 0x0503, true, true, true},       {"p384", 0x0403, false, true, true},
      {"p521", 0x0603, true, true, true},       {"p521", 0x0503, false, true, true},
      {"p256", 0x0804, false, false, false},    {"p256", 0x0401, false, false, false},
      {"ed25519", 0x0807, true, true, false},   {"ed25519", 0x0403, false, false, false},
      {"p256", 0x0808, false, false, false},  // ed448: not known
      {"rsa", 0x0000, false, false, false},
  };
  for (const Row& r : rows) {
    EVP_PKEY* key = keys().byName(r.key);
    // The trace prints the scheme in decimal, so 0x0804 appears as 2052.
    SCOPED_TRACE(std::string(r.key) + " " + std::to_string(r.scheme));
    EXPECT_EQ(tls::keyFitsScheme(key, r.scheme, 0x0304), r.v13);
    EXPECT_EQ(tls::keyFitsScheme(key, r.scheme, 0x0303), r.v12);
    EXPECT_EQ(tls::keyFitsScheme(key, r.scheme, 0x0302), r.v11);
    EXPECT_EQ(tls::keyFitsScheme(key, r.scheme, 0x0301), r.v11);
  }
  // A missing key is an ordinary "does not fit", so callers may ask without a null check.
  EXPECT_FALSE(tls::keyFitsScheme(nullptr, 0x0403, 0x0304));
}

TEST(SignatureSchemes, KeyKindsAndCurves) {
  EXPECT_EQ(tls::keyType(keys().rsa.get()), EVP_PKEY_RSA);
  EXPECT_EQ(tls::keyType(keys().rsaPss.get()), EVP_PKEY_RSA_PSS);
  EXPECT_EQ(tls::keyType(keys().p384.get()), EVP_PKEY_EC);
  EXPECT_EQ(tls::keyType(keys().ed.get()), EVP_PKEY_ED25519);
  EXPECT_EQ(tls::keyCurve(keys().p256.get()), NID_X9_62_prime256v1);
  EXPECT_EQ(tls::keyCurve(keys().p384.get()), NID_secp384r1);
  EXPECT_EQ(tls::keyCurve(keys().p521.get()), NID_secp521r1);
  // Keys that are not on a named curve report 0.
  EXPECT_EQ(tls::keyCurve(keys().rsa.get()), 0);
  EXPECT_EQ(std::string(tls::schemeInfo(0x0403)->name), "ecdsa_secp256r1_sha256");
  // An unknown scheme gives a null pointer, so code handling a peer's scheme number must check the
  // result before using it.
  EXPECT_EQ(tls::schemeInfo(0x0808), nullptr);
  // Signing refuses a key of the wrong kind instead of producing something else.
  EXPECT_TRUE(tls::signWithScheme(keys().p256.get(), 0x0804, Bytes(3, 1)).err);
  EXPECT_TRUE(tls::signWithScheme(keys().rsa.get(), 0x0403, Bytes(3, 1)).err);
}

}  // namespace
