// TLS 1.0-1.2 record protection: every suite round-trips, records built by hand
// with libcrypto (the peer's view of the format) open, and every integrity
// failure is the same bad_record_mac.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <limits>
#include <string>

#include "support/test_vectors.h"
#include "tls/crypto/cipher_state.h"

namespace {

using platform::Bytes;
using platform::ByteView;
using testvectors::hex;

// Suites for TLS 1.0 to 1.2 only; newTls12CipherState refuses a TLS 1.3 suite, as the last test
// checks. Each entry must be known to findSuite, whose result is dereferenced without a check.
const uint16_t kAllSuites[] = {0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC009, 0xC013,
                               0xC00A, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035, 0xC012, 0x000A};

struct SuiteKeys {
  Bytes key, macKey, iv;
};

// Fills each part with its own byte value, at the length the suite asks for, so that mixing up the
// key, the MAC key and the IV would change the records. Writer, reader and the hand-built records
// all use these same values.
SuiteKeys keysFor(const tls::CipherSuite& s) {
  return {Bytes(s.keyLen, 0x11), Bytes(s.macLen, 0x22), Bytes(s.ivLen, 0x33)};
}

// Each call gives a new state that starts at sequence number 0. The check is an EXPECT because a
// gtest ASSERT cannot be used in a function that returns a value.
std::unique_ptr<tls::CipherState> stateFor(const tls::CipherSuite& s, const SuiteKeys& k) {
  auto st = tls::newTls12CipherState(s, k.key, k.macKey, k.iv);
  EXPECT_FALSE(st.err) << st.err.message();
  return std::move(st.value);
}

// Appends the low 16 bits in network byte order: 16385 becomes 40 01. Higher bits are dropped.
void put16(Bytes& b, size_t v) {
  b.push_back(static_cast<uint8_t>(v >> 8));
  b.push_back(static_cast<uint8_t>(v));
}

// seq || type || version || length, the MAC input head and the AEAD additional data.
Bytes pseudoHeader(uint64_t seq, uint8_t type, uint16_t version, size_t len) {
  Bytes h;
  // Most significant byte first, so sequence number 5 becomes seven zero bytes and then 05. The
  // whole header is 8 + 1 + 2 + 2 = 13 bytes.
  for (int i = 7; i >= 0; --i) h.push_back(static_cast<uint8_t>(seq >> (8 * i)));
  h.push_back(type);
  put16(h, version);
  // The length of the plaintext content, without IV, MAC, padding or tag.
  put16(h, len);
  return h;
}

// Runs each test below once per suite and gives the protocol versions that suite may be used with.
// The versions are in ascending order; LimitsAndSequenceEnd takes the last one and relies on it
// being TLS 1.2.
struct Suite : ::testing::TestWithParam<uint16_t> {
  const tls::CipherSuite& suite() const { return *tls::findSuite(GetParam()); }
  std::vector<uint16_t> versions() const {
    if (suite().tls12Only) return {0x0303};
    return {0x0301, 0x0302, 0x0303};
  }
};

TEST_P(Suite, RecordsRoundTripInOrder) {
  for (uint16_t version : versions()) {
    SCOPED_TRACE("version " + std::to_string(version));
    SuiteKeys k = keysFor(suite());
    auto writer = stateFor(suite(), k);
    auto reader = stateFor(suite(), k);
    // 15, 16 and 17 lie around the AES block size, 0 is an empty record and 16384 is the largest
    // plaintext allowed.
    for (size_t len : {0, 1, 15, 16, 17, 100, 16384}) {
      Bytes pt(len);
      // The bytes depend on both position and length, so a record returned from an earlier round
      // would not compare equal: at length 15 they start 15, 22, 29.
      for (size_t i = 0; i < len; ++i) pt[i] = static_cast<uint8_t>(i * 7 + len);
      uint8_t outer = 0;
      auto body = writer->seal(23, version, pt, outer);
      ASSERT_FALSE(body.err) << body.err.message();
      EXPECT_EQ(outer, 23);
      // TLS 1.2 lets protection add at most 2048 bytes to a full record.
      EXPECT_LE(body.value.size(), 16384u + 2048u);
      // open takes the type by reference and may write to it, so it gets a copy and is checked
      // afterwards.
      uint8_t type = outer;
      Bytes back;
      auto err = reader->open(type, version, body.value, back);
      ASSERT_FALSE(err) << err.message() << " at length " << len;
      EXPECT_EQ(type, 23);
      EXPECT_EQ(back, pt);
    }
    // The version is bound into the MAC / additional data.
    uint8_t outer = 0;
    auto body = writer->seal(22, version, Bytes(10, 1), outer);
    uint8_t type = 22;
    Bytes back;
    // Flipping the low bit turns 0x0303 into 0x0302 and back. Both carry an explicit IV in CBC
    // records, so the layout stays the same and only the authenticated version differs.
    EXPECT_EQ(reader->open(type, version ^ 1, body.value, back).alert(), 20);
  }
}

TEST_P(Suite, TamperedTruncatedAndReplayedRecordsAreOneError) {
  for (uint16_t version : versions()) {
    SCOPED_TRACE("version " + std::to_string(version));
    SuiteKeys k = keysFor(suite());
    auto writer = stateFor(suite(), k);
    uint8_t outer = 0;
    Bytes good = writer->seal(23, version, Bytes(40, 9), outer).value;
    std::vector<std::pair<std::string, Bytes>> bad;
    // First, middle and last byte. In a GCM record of 8 + 40 + 16 = 64 bytes these are positions
    // 0, 32 and 63: the explicit nonce, the ciphertext and the tag.
    for (size_t pos : {size_t{0}, good.size() / 2, good.size() - 1}) {
      Bytes b = good;
      b[pos] ^= 0x01;
      bad.emplace_back("byte " + std::to_string(pos) + " changed", b);
    }
    bad.emplace_back("last byte cut", Bytes(good.begin(), good.end() - 1));
    bad.emplace_back("last block cut", Bytes(good.begin(), good.end() - 16));
    bad.emplace_back("empty", Bytes{});
    std::string message;
    for (const auto& [name, body] : bad) {
      SCOPED_TRACE(name);
      // A new reader for each body keeps it at sequence number 0, the number the record was sealed
      // with, so the damage is the only reason to fail.
      auto reader = stateFor(suite(), k);
      uint8_t type = 23;
      Bytes back;
      auto err = reader->open(type, version, body, back);
      ASSERT_TRUE(err);
      EXPECT_EQ(err.alert(), 20);
      // The first failure sets the text and all later ones must match it; a peer could otherwise
      // learn from the error which check failed.
      if (message.empty()) message = err.message();
      EXPECT_EQ(err.message(), message);
    }
    // The good record, but read as the second record: the sequence number differs.
    auto reader = stateFor(suite(), k);
    reader->setSequence(1);
    uint8_t type = 23;
    Bytes back;
    // Leaves out CBC suites at TLS 1.0, where opening a record also depends on the ciphertext
    // block before it.
    if (version >= 0x0302 || suite().aead) {
      EXPECT_EQ(reader->open(type, version, good, back).message(), message);
    }
  }
}

TEST_P(Suite, LimitsAndSequenceEnd) {
  SuiteKeys k = keysFor(suite());
  uint16_t version = versions().back();
  auto reader = stateFor(suite(), k);
  uint8_t type = 23;
  Bytes back;
  // The suite's IV length takes the body past the limit and keeps a CBC body at whole blocks, for
  // example 18432 + 16 for AES. The zeros would never authenticate, so alert 22 instead of 20
  // shows that the size is checked before the record is decrypted.
  auto err = reader->open(type, version, Bytes(16384 + 2048 + suite().ivLen, 0), back);
  EXPECT_EQ(err.alert(), 22) << err.message();

  auto writer = stateFor(suite(), k);
  uint8_t outer = 0;
  EXPECT_TRUE(writer->seal(23, version, Bytes(16385, 0), outer).err);
  // At the highest sequence number, sealing must fail: the counter would wrap afterwards, and a
  // repeated number would repeat an AEAD nonce.
  writer->setSequence(std::numeric_limits<uint64_t>::max());
  EXPECT_TRUE(writer->seal(23, version, Bytes(1, 0), outer).err);
}

INSTANTIATE_TEST_SUITE_P(AllSuites, Suite, ::testing::ValuesIn(kAllSuites), [](const auto& info) {
  // Drops the first four characters of the suite's name. What remains must be unique and hold only
  // letters, digits and underscores, or gtest rejects it as a test name.
  return std::string(tls::findSuite(info.param)->name).substr(4);
});

// ---- records as a peer builds them, with libcrypto directly ----

Bytes hmacSha1(ByteView key, ByteView data) {
  Bytes out(20);
  unsigned int len = 0;
  HMAC(EVP_sha1(), key.data(), static_cast<int>(key.size()), data.data(), data.size(), out.data(),
       &len);
  return out;
}

// Encrypts without adding padding, so the input must already be whole blocks. EVP_EncryptUpdate
// then delivers all the output and no final call is needed.
Bytes rawCbc(const EVP_CIPHER* cipher, ByteView key, ByteView iv, ByteView in) {
  Bytes out(in.size());
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.data());
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size()));
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Describes one hand-built CBC record, the damage done to it and the expected result.
struct CbcShape {
  const char* name;
  size_t contentLen;
  int padLen;      // the padding_length byte; its count of padding bytes follow the MAC
  int badPadByte;  // index of a padding byte to change, or -1
  bool badMac;
  int alert;  // -1: opens
};

// content || MAC || padding || padding_length, encrypted; with the explicit IV in front
// from TLS 1.1 on.
Bytes peerCbcRecord(const tls::CipherSuite& s, const SuiteKeys& k, uint16_t version,
                    const CbcShape& shape, ByteView iv) {
  Bytes content(shape.contentLen, 0x5a);
  // Sequence number 0 and type 23 are fixed here, so the record opens only as the first one of a
  // new reader.
  Bytes macInput = pseudoHeader(0, 23, version, content.size());
  macInput.insert(macInput.end(), content.begin(), content.end());
  Bytes mac = hmacSha1(k.macKey, macInput);
  // Changed after the MAC is computed and before the padding is added, so the padding stays
  // correct.
  if (shape.badMac) mac[3] ^= 0x40;
  Bytes plain = content;
  plain.insert(plain.end(), mac.begin(), mac.end());
  size_t padStart = plain.size();
  // The padding bytes and the length byte all hold padLen, hence the one extra. For empty content,
  // padLen 11 adds twelve bytes of 0x0b: 0 + 20 + 12 = 32, two AES blocks.
  plain.insert(plain.end(), shape.padLen + 1, static_cast<uint8_t>(shape.padLen));
  if (shape.badPadByte >= 0) plain[padStart + shape.badPadByte] ^= 0x01;
  EXPECT_EQ(plain.size() % s.ivLen, 0u) << shape.name << ": the fixture's lengths do not fit";
  Bytes body;
  if (version >= 0x0302) body.assign(iv.begin(), iv.end());
  Bytes ct = rawCbc(tls::suiteEvpCipher(s), k.key, iv, plain);
  body.insert(body.end(), ct.begin(), ct.end());
  return body;
}

// Reads each shape at all three versions. Shapes that open must return the exact content, which
// covers padding far beyond the minimum: 12 + 20 + 256 = 288 bytes, 18 blocks. The others must
// fail with one alert and one text.
TEST(CbcRecord, PeerBuiltRecordsAndBadPadding) {
  // AES (16-byte blocks): content + 20 + padLen + 1 must fill whole blocks.
  const CbcShape shapes[] = {
      {"minimal padding", 11, 0, -1, false, -1},
      {"long padding", 11, 16 * 15, -1, false, -1},
      {"longest padding", 12, 255, -1, false, -1},
      {"empty content", 0, 11, -1, false, -1},
      {"one padding byte wrong", 11, 16, 7, false, 20},
      {"first padding byte wrong", 11, 16, 0, false, 20},
      {"padding length beyond the record", 11, 32, -1, false, -1},  // rewritten below
      {"MAC wrong, padding right", 11, 16, -1, true, 20},
      {"MAC and padding wrong", 11, 16, 3, true, 20},
  };
  const tls::CipherSuite& s = *tls::findSuite(0x002F);
  SuiteKeys k = keysFor(s);
  Bytes iv(16, 0x77);
  for (uint16_t version : {0x0301, 0x0302, 0x0303}) {
    std::string message;
    for (const auto& shape : shapes) {
      SCOPED_TRACE(std::string(shape.name) + ", version " + std::to_string(version));
      Bytes body = peerCbcRecord(s, k, version, shape, iv);
      int alert = shape.alert;
      if (std::string(shape.name) == "padding length beyond the record") {
        // A padding_length byte larger than the record: encrypt a last block
        // whose final byte claims 255 bytes of padding in a 4-block record.
        Bytes plain(48, 0xff);
        Bytes ct = rawCbc(tls::suiteEvpCipher(s), k.key, iv, plain);
        body = version >= 0x0302 ? iv : Bytes{};
        body.insert(body.end(), ct.begin(), ct.end());
        // Overrides the row's -1, which fits only the record that was just replaced.
        alert = 20;
      }
      // Matters for TLS 1.0 only; from TLS 1.1 on the IV comes with the record.
      SuiteKeys readKeys = k;
      readKeys.iv = iv;  // TLS 1.0: the chained IV starts from the key block's IV
      auto reader = stateFor(s, readKeys);
      uint8_t type = 23;
      Bytes back;
      auto err = reader->open(type, version, body, back);
      if (alert < 0) {
        ASSERT_FALSE(err) << err.message();
        EXPECT_EQ(back, Bytes(shape.contentLen, 0x5a));
      } else {
        ASSERT_TRUE(err);
        EXPECT_EQ(err.alert(), 20);
        if (message.empty()) message = err.message();
        EXPECT_EQ(err.message(), message) << "failures must not tell padding from MAC";
      }
    }
  }
}

// Seals the same content twice and decrypts the second record by hand, starting from the last
// ciphertext block of the first. This pins the chaining itself, which a round trip between two of
// our own states could get wrong on both sides.
TEST(CbcRecord, Tls10ChainsTheIvAcrossRecords) {
  const tls::CipherSuite& s = *tls::findSuite(0x000A);  // 3DES: 8-byte blocks
  SuiteKeys k = keysFor(s);
  auto writer = stateFor(s, k);
  uint8_t outer = 0;
  Bytes first = writer->seal(22, 0x0301, Bytes(5, 1), outer).value;
  Bytes second = writer->seal(22, 0x0301, Bytes(5, 1), outer).value;
  // RFC 2246 6.2.3.2: no IV in the record, so the body is whole blocks of
  // content || MAC || padding (5 + 20 + 7 = 32), and the second record's IV is the
  // last block of the first.
  EXPECT_EQ(first.size(), 32u);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  Bytes dec(second.size());
  int n = 0;
  // The first record has 32 bytes, so its last 8-byte block starts at offset 24.
  EVP_DecryptInit_ex(ctx, EVP_des_ede3_cbc(), nullptr, k.key.data(), first.data() + 24);
  // With padding on, EVP_DecryptUpdate would hold back the last block, and the padding length
  // checked below would be missing.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_DecryptUpdate(ctx, dec.data(), &n, second.data(), static_cast<int>(second.size()));
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_EQ(hex(ByteView(dec).first(5)), "0101010101");
  EXPECT_EQ(dec.back(), 6);  // 7 bytes of padding: padding_length 6

  // The reader must follow the same chain: the second record alone does not open.
  auto lateReader = stateFor(s, k);
  // With the sequence number set right, only the IV is wrong. In CBC that garbles just the first
  // block, here the 5 content bytes and 3 bytes of the MAC; the padding still looks correct, so it
  // is the MAC that fails.
  lateReader->setSequence(1);
  uint8_t type = 22;
  Bytes back;
  EXPECT_TRUE(lateReader->open(type, 0x0301, second, back));
}

// Builds each record with libcrypto alone and opens it with our reader, then seals the same
// content with our writer. The first half checks the format against an independent construction,
// the second what we put on the wire.
TEST(AeadRecord, PeerBuiltGcmAndChaChaRecordsOpen) {
  struct Case {
    uint16_t suite;
    Bytes explicitNonce;  // GCM: whatever the peer chose; ChaCha: none
  };
  // The nonce of all ff bytes has nothing to do with the sequence number: a reader must take the
  // explicit part from the record and not expect its own counter there.
  for (const Case& c : {Case{0xC02F, testvectors::unhex("0102030405060708")},
                        Case{0xC030, testvectors::unhex("ffffffffffffffff")}, Case{0xCCA8, {}}}) {
    const tls::CipherSuite& s = *tls::findSuite(c.suite);
    SCOPED_TRACE(s.name);
    SuiteKeys k = keysFor(s);
    uint64_t seq = 5;
    Bytes content = testvectors::unhex("68656c6c6f");
    Bytes nonce;
    if (c.explicitNonce.empty()) {
      nonce = k.iv;  // RFC 7905 2: fixed IV XOR padded sequence number
      // The number is XORed into the last eight of the twelve bytes, lowest byte last. With
      // sequence number 5 only the final byte changes: 0x33 ^ 0x05 = 0x36.
      for (int i = 0; i < 8; ++i) nonce[11 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
    } else {
      nonce = k.iv;  // RFC 5288 3: salt || explicit nonce
      // The 4-byte salt from the key block and the 8 bytes sent make the 12-byte GCM nonce.
      nonce.insert(nonce.end(), c.explicitNonce.begin(), c.explicitNonce.end());
    }
    Bytes aad = pseudoHeader(seq, 23, 0x0303, content.size());
    Bytes body = c.explicitNonce;
    size_t start = body.size();
    // Room for ciphertext and a 16-byte tag after the explicit nonce: 8 + 5 + 16 = 29 bytes for
    // GCM, 0 + 5 + 16 = 21 for ChaCha.
    body.resize(start + content.size() + 16);
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n = 0;
    EVP_EncryptInit_ex(ctx, tls::suiteEvpCipher(s), nullptr, k.key.data(), nonce.data());
    // A null output buffer marks the input as additional data, which must go in before any
    // content.
    EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
    EVP_EncryptUpdate(ctx, body.data() + start, &n, content.data(),
                      static_cast<int>(content.size()));
    // Produces no more ciphertext for these ciphers but completes the tag, so it must come before
    // the tag is fetched.
    EVP_EncryptFinal_ex(ctx, body.data() + start + n, &n);
    EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, body.data() + start + content.size());
    EVP_CIPHER_CTX_free(ctx);

    auto reader = stateFor(s, k);
    // The sequence number is part of the additional data, so a reader left at 0 would refuse the
    // record.
    reader->setSequence(seq);
    uint8_t type = 23;
    Bytes back;
    auto err = reader->open(type, 0x0303, body, back);
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(back, content);

    // What we send carries the sequence number as the explicit GCM nonce.
    auto writer = stateFor(s, k);
    writer->setSequence(seq);
    uint8_t outer = 0;
    Bytes ours = writer->seal(23, 0x0303, content, outer).value;
    if (!c.explicitNonce.empty()) {
      EXPECT_EQ(hex(ByteView(ours).first(8)), "0000000000000005");
    } else {
      EXPECT_EQ(hex(ours), hex(body));  // ChaCha is deterministic: the same record
    }
  }
}

// A correctly authenticated record whose content is one byte too long. It has to be built by hand,
// since our own seal refuses 16385 bytes.
TEST(AeadRecord, DecryptedPlaintextAbove16kIsRecordOverflow) {
  const tls::CipherSuite& s = *tls::findSuite(0xCCA8);
  SuiteKeys k = keysFor(s);
  Bytes content(16385, 1);
  // At sequence number 0 the XOR changes nothing, so the nonce is the fixed IV itself.
  Bytes nonce = k.iv;
  Bytes aad = pseudoHeader(0, 23, 0x0303, content.size());
  // 16401 bytes, well under the limit for a protected record, so the size check before decryption
  // lets it pass and the limit on the plaintext must catch it.
  Bytes body(content.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_chacha20_poly1305(), nullptr, k.key.data(), nonce.data());
  EVP_EncryptUpdate(ctx, nullptr, &n, aad.data(), static_cast<int>(aad.size()));
  EVP_EncryptUpdate(ctx, body.data(), &n, content.data(), static_cast<int>(content.size()));
  EVP_EncryptFinal_ex(ctx, body.data() + n, &n);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, body.data() + content.size());
  EVP_CIPHER_CTX_free(ctx);
  auto reader = stateFor(s, k);
  uint8_t type = 23;
  Bytes back;
  EXPECT_EQ(reader->open(type, 0x0303, body, back).alert(), 22);
}

// Each refused call has one thing wrong: a key one byte short, a MAC key of 32 bytes instead of
// 20, a full 12-byte nonce where GCM takes a 4-byte salt, and a TLS 1.3 suite.
TEST(Tls12CipherState, RefusesKeyMaterialOfTheWrongSize) {
  const tls::CipherSuite& cbc = *tls::findSuite(0xC013);
  const tls::CipherSuite& gcm = *tls::findSuite(0xC02F);
  EXPECT_TRUE(tls::newTls12CipherState(cbc, Bytes(15), Bytes(20), Bytes(16)).err);
  EXPECT_TRUE(tls::newTls12CipherState(cbc, Bytes(16), Bytes(32), Bytes(16)).err);
  // A CBC state may be made without an IV: from TLS 1.1 on each record brings its own, and the
  // version is not known when the state is made.
  EXPECT_FALSE(tls::newTls12CipherState(cbc, Bytes(16), Bytes(20), {}).err);
  EXPECT_TRUE(tls::newTls12CipherState(gcm, Bytes(16), {}, Bytes(12)).err);
  EXPECT_TRUE(tls::newTls12CipherState(*tls::findSuite(0x1301), Bytes(16), {}, Bytes(12)).err);
}

}  // namespace
