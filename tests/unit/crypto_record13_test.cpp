// TLS 1.3 record protection against RFC 8448's protected records.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <limits>

#include "support/test_vectors.h"
#include "tls/crypto/cipher_state.h"
#include "tls/crypto/key_schedule.h"

namespace {

using platform::Bytes;
using platform::ByteView;
using testvectors::hex;
using testvectors::unhex;

// The lookup result is dereferenced directly, so the id must be one that findSuite knows. The
// sizes and hash fixed in peerSeal (a 16-byte key, a 12-byte IV, SHA-256) have to match this
// suite.
const tls::CipherSuite& aes128() { return *tls::findSuite(0x1301); }

// Each call builds a fresh state and moves its counter to seq, so a test can start in the middle
// of a connection. EXPECT does not stop the test, hence the null check before setSequence.
std::unique_ptr<tls::CipherState> stateFor(ByteView secret, uint64_t seq = 0) {
  auto s = tls::newTls13CipherState(aes128(), secret);
  EXPECT_FALSE(s.err) << s.err.message();
  if (s.value) s.value->setSequence(seq);
  // The pointer is a member of s and not a local variable, so it is not moved implicitly; a
  // unique_ptr cannot be copied.
  return std::move(s.value);
}

struct ProtectedRecord {
  const char* file;
  const char* record;
  const char* secret;
  // Counts the records already protected under the same secret: in simple-1rtt.txt the client
  // alert is 1 because the application data record took 0.
  uint64_t seq;
  const char* plaintext;  // a name in the file, or hex after "=" when the file has none
  uint8_t type;
};

// "=0100" becomes the two bytes 01 00, while "client_alert" is looked up in the vector file.
Bytes plaintextOf(const testvectors::VectorFile& v, const char* p) {
  return p[0] == '=' ? unhex(p + 1) : v[p];
}

class Rfc8448Record : public ::testing::TestWithParam<ProtectedRecord> {};

// Opening gives the published plaintext and type; sealing it again at the same
// sequence number gives the published record back, byte for byte.
TEST_P(Rfc8448Record, OpensAndSealsBack) {
  const auto& c = GetParam();
  auto v = testvectors::rfc8448(c.file);
  Bytes record = v[c.record];
  ASSERT_GT(record.size(), 5u);
  // Leaves out the five header bytes, because open and seal work on the body alone. The view
  // borrows from record, which must outlive it.
  ByteView body = ByteView(record).subspan(5);
  ASSERT_EQ(record[0], 23);

  auto reader = stateFor(v[c.secret], c.seq);
  // This goes in as the outer type 23 and open overwrites it with the type found inside, for
  // example 22 for a handshake record.
  uint8_t type = record[0];
  Bytes plaintext;
  auto err = reader->open(type, 0x0303, body, plaintext);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(type, c.type);
  EXPECT_EQ(hex(plaintext), hex(plaintextOf(v, c.plaintext)));
  EXPECT_EQ(reader->sequence(), c.seq + 1);

  // The reader has already moved on by one, so sealing needs its own state at the original number
  // to get the same nonce.
  auto writer = stateFor(v[c.secret], c.seq);
  uint8_t outer = 0;
  auto sealed = writer->seal(c.type, 0x0303, plaintext, outer);
  ASSERT_FALSE(sealed.err) << sealed.err.message();
  EXPECT_EQ(outer, 23);
  EXPECT_EQ(hex(sealed.value), hex(body));
}

// Numbers run separately for each secret: s_ap_traffic_0 in simple-1rtt.txt covers the ticket at
// 0, the data at 1 and the alert at 2. A row with a wrong number fails authentication.
INSTANTIATE_TEST_SUITE_P(
    Records, Rfc8448Record,
    ::testing::Values(ProtectedRecord{"simple-1rtt.txt", "server_handshake_record", "s_hs_traffic",
                                      0, "server_handshake_plaintext", 22},
                      ProtectedRecord{"simple-1rtt.txt", "client_finished_record", "c_hs_traffic",
                                      0, "client_finished", 22},
                      ProtectedRecord{"simple-1rtt.txt", "new_session_ticket_record",
                                      "s_ap_traffic_0", 0, "new_session_ticket", 22},
                      ProtectedRecord{"simple-1rtt.txt", "client_app_data_record", "c_ap_traffic_0",
                                      0, "client_app_data", 23},
                      ProtectedRecord{"simple-1rtt.txt", "client_alert_record", "c_ap_traffic_0", 1,
                                      "client_alert", 21},
                      ProtectedRecord{"simple-1rtt.txt", "server_app_data_record", "s_ap_traffic_0",
                                      1, "server_app_data", 23},
                      ProtectedRecord{"simple-1rtt.txt", "server_alert_record", "s_ap_traffic_0", 2,
                                      "server_alert", 21},
                      ProtectedRecord{"hello-retry.txt", "server_handshake_record", "s_hs_traffic",
                                      0, "server_handshake_plaintext", 22},
                      ProtectedRecord{"hello-retry.txt", "client_finished_record", "c_hs_traffic",
                                      0, "client_finished", 22},
                      ProtectedRecord{"hello-retry.txt", "client_alert_record", "c_ap_traffic_0", 0,
                                      "=0100", 21},
                      ProtectedRecord{"hello-retry.txt", "server_alert_record", "s_ap_traffic_0", 0,
                                      "=0100", 21}));

// Protects an arbitrary inner plaintext (content || type || zeros) the way a peer
// may, with libcrypto directly: the client never pads, so its seal cannot make these.
Bytes peerSeal(ByteView secret, uint64_t seq, ByteView inner) {
  const EVP_MD* md = EVP_sha256();
  tls::SecretBytes key = tls::hkdfExpandLabel(md, secret, "key", {}, 16).value;
  tls::SecretBytes iv = tls::hkdfExpandLabel(md, secret, "iv", {}, 12).value;
  // The big-endian sequence number is XORed into the last eight IV bytes: 1 changes only iv[11],
  // and 256 changes only iv[10].
  for (int i = 0; i < 8; ++i) iv[11 - i] ^= static_cast<uint8_t>(seq >> (8 * i));
  size_t len = inner.size() + 16;
  // The authenticated header carries the length including the tag: an 8-byte inner plaintext gives
  // 24, so the bytes are 23, 3, 3, 0, 24.
  uint8_t aad[5] = {23, 3, 3, static_cast<uint8_t>(len >> 8), static_cast<uint8_t>(len)};
  Bytes out(len);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  EVP_EncryptInit_ex(ctx, EVP_aes_128_gcm(), nullptr, key.data(), iv.data());
  // A null output buffer marks these bytes as additional data; they must go in before the
  // plaintext.
  EVP_EncryptUpdate(ctx, nullptr, &n, aad, 5);
  EVP_EncryptUpdate(ctx, out.data(), &n, inner.data(), static_cast<int>(inner.size()));
  // GCM has no final block, so this writes nothing to out, but it completes the tag that the next
  // call reads.
  EVP_EncryptFinal_ex(ctx, out.data() + n, &n);
  // The tag fills the 16 bytes reserved behind the ciphertext, which is the layout open expects.
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, 16, out.data() + inner.size());
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// Given to both peerSeal and stateFor so that they derive the same key and IV; 32 bytes is the
// SHA-256 output length.
const Bytes kSecret(32, 0x42);

struct OpenCase {
  const char* name;
  Bytes body;
  // When an alert is expected, type and plaintextLen are not compared, so those rows leave them at
  // 0.
  int alert;  // -1: opens
  uint8_t type;
  size_t plaintextLen;
};

TEST(Tls13Record, OpenEdgeCases) {
  // Going back from the end, four zeros are skipped and 23 is the type, which leaves three content
  // bytes.
  Bytes padded = {'a', 'b', 'c', 23, 0, 0, 0, 0};
  // The extra byte is the type: 16384 content bytes are the limit, so 16385 inner bytes pass and
  // the 16386 below do not.
  Bytes maxInner(16384 + 1, 'x');
  maxInner.back() = 23;
  Bytes tooLongInner(16384 + 2, 'x');
  tooLongInner.back() = 23;
  Bytes tampered = peerSeal(kSecret, 0, padded);
  tampered[2] ^= 1;
  Bytes badTag = peerSeal(kSecret, 0, padded);
  badTag.back() ^= 0x80;
  Bytes truncated = peerSeal(kSecret, 0, padded);
  // The tag loses its last byte, so the 16 bytes now at the end begin inside the ciphertext and
  // cannot match.
  truncated.pop_back();

  // The 16641-byte body is all zeros and could not authenticate, so alert 22 in place of 20 shows
  // that its length is checked before decryption.
  const OpenCase cases[] = {
      {"zero padding is stripped and the type found", peerSeal(kSecret, 0, padded), -1, 23, 3},
      {"only padding left: no type", peerSeal(kSecret, 0, Bytes(5, 0)), 10, 0, 0},
      {"a zero byte before the type is content", peerSeal(kSecret, 0, Bytes{0, 0, 22}), -1, 22, 2},
      {"the largest inner plaintext", peerSeal(kSecret, 0, maxInner), -1, 23, 16384},
      {"one byte too many inside", peerSeal(kSecret, 0, tooLongInner), 22, 0, 0},
      {"a ciphertext past 2^14+256", Bytes(16384 + 257, 0), 22, 0, 0},
      {"a changed ciphertext byte", tampered, 20, 0, 0},
      {"a changed tag", badTag, 20, 0, 0},
      {"a truncated record", truncated, 20, 0, 0},
      {"shorter than the tag", Bytes(15, 0), 20, 0, 0},
      {"wrong sequence number", peerSeal(kSecret, 1, padded), 20, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new reader at number 0 keeps the cases independent, and the row sealed at number 1 relies
    // on it.
    auto reader = stateFor(kSecret);
    uint8_t type = 23;
    Bytes plaintext;
    auto err = reader->open(type, 0x0303, c.body, plaintext);
    if (c.alert < 0) {
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(type, c.type);
      EXPECT_EQ(plaintext.size(), c.plaintextLen);
    } else {
      ASSERT_TRUE(err);
      EXPECT_EQ(err.alert(), c.alert) << err.message();
    }
  }
}

TEST(Tls13Record, IntegrityFailuresReadTheSame) {
  Bytes good = peerSeal(kSecret, 0, Bytes{'h', 'i', 23});
  Bytes flipped = good;
  flipped[0] ^= 1;
  Bytes shortened(good.begin(), good.end() - 1);
  std::string first;
  // A flipped bit, a cut tag and a body too short to hold a tag take different routes to failure.
  // The peer must not learn from the message which one it was.
  for (const Bytes& body : {flipped, shortened, Bytes(3, 0)}) {
    auto reader = stateFor(kSecret);
    uint8_t type = 23;
    Bytes plaintext;
    auto err = reader->open(type, 0x0303, body, plaintext);
    ASSERT_TRUE(err);
    if (first.empty()) first = err.message();
    EXPECT_EQ(err.message(), first);
    // Bytes that did not authenticate must not reach the caller, even in part.
    EXPECT_TRUE(plaintext.empty());
  }
}

TEST(Tls13Record, SealLimitsAndSequenceNeverWraps) {
  auto writer = stateFor(kSecret);
  uint8_t outer = 0;
  EXPECT_FALSE(writer->seal(23, 0x0303, Bytes(16384, 1), outer).err);
  auto tooBig = writer->seal(23, 0x0303, Bytes(16385, 1), outer);
  EXPECT_TRUE(tooBig.err);
  EXPECT_EQ(writer->sequence(), 1u);  // a refused record uses no number

  constexpr uint64_t kMax = std::numeric_limits<uint64_t>::max();
  // The last usable number is kMax - 1: sealing there moves the counter to kMax, where seal
  // refuses and the counter stays.
  writer->setSequence(kMax - 1);
  auto last = writer->seal(23, 0x0303, Bytes(4, 1), outer);
  ASSERT_FALSE(last.err) << last.err.message();
  auto reader = stateFor(kSecret, kMax - 1);
  uint8_t type = 23;
  Bytes plaintext;
  EXPECT_FALSE(reader->open(type, 0x0303, last.value, plaintext));
  // Both directions stop at the end of the number space instead of reusing nonce 0.
  EXPECT_TRUE(writer->seal(23, 0x0303, Bytes(4, 1), outer).err);
  EXPECT_EQ(writer->sequence(), kMax);
  EXPECT_TRUE(reader->open(type, 0x0303, last.value, plaintext));
}

TEST(Tls13Record, EverySuiteRoundTrips) {
  for (uint16_t id : {0x1301, 0x1302, 0x1303}) {
    const tls::CipherSuite* suite = tls::findSuite(id);
    ASSERT_NE(suite, nullptr);
    SCOPED_TRACE(suite->name);
    // A traffic secret is as long as the suite's hash output: 48 bytes for SHA-384, otherwise 32.
    Bytes secret(suite->sha384 ? 48 : 32, 7);
    auto w = tls::newTls13CipherState(*suite, secret);
    auto r = tls::newTls13CipherState(*suite, secret);
    ASSERT_FALSE(w.err);
    ASSERT_FALSE(r.err);
    // One writer and one reader serve all four lengths, so their counters must advance in step
    // from 0 to 3.
    for (size_t len : {0, 1, 1000, 16384}) {
      Bytes pt(len, static_cast<uint8_t>(len));
      uint8_t outer = 0;
      auto body = w.value->seal(21, 0x0303, pt, outer);
      ASSERT_FALSE(body.err);
      // One type byte and a 16-byte tag are added and no padding: 1000 becomes 1017, and empty
      // content still gives 17.
      EXPECT_EQ(body.value.size(), len + 1 + 16);
      uint8_t type = outer;
      Bytes back;
      auto err = r.value->open(type, 0x0303, body.value, back);
      ASSERT_FALSE(err) << err.message();
      EXPECT_EQ(type, 21);
      EXPECT_EQ(back, pt);
    }
  }
  // findSuite must know this id, since its result is dereferenced; the suite is not a TLS 1.3 one,
  // so building the state has to report an error.
  EXPECT_TRUE(tls::newTls13CipherState(*tls::findSuite(0xC02F), kSecret).err);
}

}  // namespace
