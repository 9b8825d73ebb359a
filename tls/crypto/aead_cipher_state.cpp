// AEAD record protection: TLS 1.3 (RFC 8446 5.2, 5.3), TLS 1.2 AES-GCM (RFC 5288)
// and TLS 1.2 ChaCha20-Poly1305 (RFC 7905).
#include <openssl/crypto.h>

#include <array>

#include "tls/crypto/record_protection.h"
#include "tls/wire/alert.h"

namespace tls::protection {
namespace {

using Nonce = std::array<uint8_t, 12>;

// Encrypts `pt` into out[0, pt.size()) and appends the tag.
bool aeadSeal(KeyedCipher& cipher, const Nonce& nonce, ByteView aad, ByteView pt, uint8_t* out) {
#ifdef MTLS_FUZZING
  // Fuzzer mode: records travel in the clear (with room for a tag that nobody
  // checks), so that a fuzzer can write what the client reads.
  (void)cipher, (void)nonce, (void)aad;
  std::copy(pt.begin(), pt.end(), out);
  std::fill(out + pt.size(), out + pt.size() + kAeadTagLen, 0);
  return true;
#endif
  EVP_CIPHER_CTX* ctx = cipher.start(true, nonce.data());
  int len = 0;
  int tail = 0;
  return ctx &&
         EVP_EncryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
         EVP_EncryptUpdate(ctx, out, &len, pt.data(), static_cast<int>(pt.size())) == 1 &&
         EVP_EncryptFinal_ex(ctx, out + len, &tail) == 1 &&
         EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_GET_TAG, kAeadTagLen, out + pt.size()) == 1;
}

// `ct` is ciphertext followed by the tag; the plaintext goes to `out`.
bool aeadOpen(KeyedCipher& cipher, const Nonce& nonce, ByteView aad, ByteView ct, Bytes& out) {
  ByteView body = ct.first(ct.size() - kAeadTagLen);
#ifdef MTLS_FUZZING
  // Fuzzer mode: the record is in the clear and its tag is not checked.
  (void)cipher, (void)nonce, (void)aad;
  out.assign(body.begin(), body.end());
  return true;
#endif
  std::array<uint8_t, kAeadTagLen> tag;
  std::copy(ct.end() - kAeadTagLen, ct.end(), tag.begin());
  out.resize(body.size());
  EVP_CIPHER_CTX* ctx = cipher.start(false, nonce.data());
  int len = 0;
  int tail = 0;
  bool ran =
      ctx && EVP_DecryptUpdate(ctx, nullptr, &len, aad.data(), static_cast<int>(aad.size())) == 1 &&
      EVP_DecryptUpdate(ctx, out.data(), &len, body.data(), static_cast<int>(body.size())) == 1 &&
      EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_AEAD_SET_TAG, kAeadTagLen, tag.data()) == 1;
  bool authentic = ran && EVP_DecryptFinal_ex(ctx, out.data() + len, &tail) == 1;
  ossl::clearErrors();
  if (!authentic) {
    OPENSSL_cleanse(out.data(), out.size());
    out.clear();
  }
  return authentic;
}

// RFC 8446 5.3 / RFC 7905 2: the fixed IV XOR the sequence number, left-padded.
Nonce xorNonce(ByteView iv, uint64_t seq) {
  Nonce n;
  std::copy(iv.begin(), iv.end(), n.begin());
  uint8_t s[8];
  putSequence(seq, s);
  for (size_t i = 0; i < 8; ++i) n[4 + i] ^= s[i];
  return n;
}

class Tls13Aead : public CipherState {
 public:
  Tls13Aead(const CipherSuite& suite, ByteView key, ByteView iv)
      : cipher_(suiteEvpCipher(suite), key), iv_(SecretBytes::copyOf(iv)) {}

  Result<Bytes> seal(uint8_t type, uint16_t, ByteView plaintext, uint8_t& outerType) override {
    if (plaintext.size() > kMaxPlaintext) return {{}, tooLongToSend(plaintext.size())};
    uint64_t seq = 0;
    if (Error e = nextSequence(seq)) return {{}, e};
    // RFC 8446 5.2: TLSInnerPlaintext = content || type, no padding added.
    Bytes inner(plaintext.begin(), plaintext.end());
    inner.push_back(type);
    size_t bodyLen = inner.size() + kAeadTagLen;
    auto aad = header(bodyLen);
    Bytes body(bodyLen);
    bool ok = aeadSeal(cipher_, xorNonce(iv_, seq), aad, inner, body.data());
    OPENSSL_cleanse(inner.data(), inner.size());
    if (!ok) return {{}, ossl::failure("record encryption failed", kInternalError)};
    outerType = 23;
    return {std::move(body), {}};
  }

  Error open(uint8_t& type, uint16_t, ByteView body, Bytes& plaintext) override {
    if (body.size() > kMaxTls13Ciphertext) {
      return recordOverflow("TLS 1.3 protected record", body.size(), kMaxTls13Ciphertext);
    }
    uint64_t seq = 0;
    if (Error e = nextSequence(seq)) return e;
    if (body.size() < kAeadTagLen) return badRecordMac();
    auto aad = header(body.size());
    aad[0] = type;
    Bytes inner;
    if (!aeadOpen(cipher_, xorNonce(iv_, seq), aad, body, inner)) return badRecordMac();
    // RFC 8446 5.4
    if (inner.size() > kMaxPlaintext + 1) {
      return recordOverflow("TLS 1.3 inner plaintext", inner.size(), kMaxPlaintext + 1);
    }
    // RFC 8446 5.2: the real type is the last non-zero byte; zeros after it are padding.
    size_t end = inner.size();
    while (end > 0 && inner[end - 1] == 0) --end;
    if (end == 0) {
      return Error::withAlert(
          "unexpected_message: a protected record from the server holds no content type",
          kUnexpectedMessage);
    }
    type = inner[end - 1];
    inner.resize(end - 1);
    plaintext = std::move(inner);
    return {};
  }

 private:
  // RFC 8446 5.2: additional_data = opaque_type || legacy_record_version || length.
  static std::array<uint8_t, 5> header(size_t bodyLen) {
    return {23, 0x03, 0x03, static_cast<uint8_t>(bodyLen >> 8), static_cast<uint8_t>(bodyLen)};
  }

  KeyedCipher cipher_;
  SecretBytes iv_;
};

class Tls12Aead : public CipherState {
 public:
  Tls12Aead(const CipherSuite& suite, ByteView key, ByteView iv)
      : cipher_(suiteEvpCipher(suite), key),
        iv_(SecretBytes::copyOf(iv)),
        explicitNonce_(suite.cipher != BulkCipher::chacha20Poly1305) {}

  Result<Bytes> seal(uint8_t type, uint16_t version, ByteView plaintext,
                     uint8_t& outerType) override {
    if (plaintext.size() > kMaxPlaintext) return {{}, tooLongToSend(plaintext.size())};
    uint64_t seq = 0;
    if (Error e = nextSequence(seq)) return {{}, e};
    size_t prefix = explicitNonce_ ? 8 : 0;
    Bytes body(prefix + plaintext.size() + kAeadTagLen);
    // RFC 5288 3: the explicit nonce is ours to choose; the sequence number never repeats.
    if (explicitNonce_) putSequence(seq, body.data());
    auto aad = additionalData(seq, type, version, plaintext.size());
    if (!aeadSeal(cipher_, nonce(seq, body), aad, plaintext, body.data() + prefix)) {
      return {{}, ossl::failure("record encryption failed", kInternalError)};
    }
    outerType = type;
    return {std::move(body), {}};
  }

  Error open(uint8_t& type, uint16_t version, ByteView body, Bytes& plaintext) override {
    if (body.size() > kMaxTls12Ciphertext) {
      return recordOverflow("protected record", body.size(), kMaxTls12Ciphertext);
    }
    uint64_t seq = 0;
    if (Error e = nextSequence(seq)) return e;
    size_t prefix = explicitNonce_ ? 8 : 0;
    if (body.size() < prefix + kAeadTagLen) return badRecordMac();
    size_t ptLen = body.size() - prefix - kAeadTagLen;
    auto aad = additionalData(seq, type, version, ptLen);
    Bytes out;
    if (!aeadOpen(cipher_, nonce(seq, body), aad, body.subspan(prefix), out)) {
      return badRecordMac();
    }
    // RFC 5246 6.2.1
    if (out.size() > kMaxPlaintext) return recordOverflow("record", out.size(), kMaxPlaintext);
    plaintext = std::move(out);
    return {};
  }

 private:
  // RFC 5246 6.2.3.3: seq_num || type || version || length.
  static std::array<uint8_t, 13> additionalData(uint64_t seq, uint8_t type, uint16_t version,
                                                size_t len) {
    std::array<uint8_t, 13> a;
    putSequence(seq, a.data());
    a[8] = type;
    a[9] = static_cast<uint8_t>(version >> 8);
    a[10] = static_cast<uint8_t>(version);
    a[11] = static_cast<uint8_t>(len >> 8);
    a[12] = static_cast<uint8_t>(len);
    return a;
  }

  // GCM: salt || the explicit nonce carried in the record (RFC 5288 3);
  // ChaCha20-Poly1305: the fixed IV XOR the sequence number (RFC 7905 2).
  Nonce nonce(uint64_t seq, ByteView body) const {
    if (!explicitNonce_) return xorNonce(iv_, seq);
    Nonce n;
    std::copy(iv_.begin(), iv_.end(), n.begin());
    std::copy(body.begin(), body.begin() + 8, n.begin() + 4);
    return n;
  }

  KeyedCipher cipher_;
  SecretBytes iv_;
  bool explicitNonce_;
};

}  // namespace

std::unique_ptr<CipherState> newTls13Aead(const CipherSuite& suite, ByteView key, ByteView iv) {
  if (iv.size() != 12) return nullptr;
  return std::make_unique<Tls13Aead>(suite, key, iv);
}

std::unique_ptr<CipherState> newTls12Aead(const CipherSuite& suite, ByteView key, ByteView iv) {
  return std::make_unique<Tls12Aead>(suite, key, iv);
}

}  // namespace tls::protection
