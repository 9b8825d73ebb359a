// CBC record protection with HMAC-SHA1, MAC then encrypt (RFC 5246 6.2.3.2,
// RFC 4346 6.2.3.2 for the explicit IV, RFC 2246 6.2.3.2 for the chained IV).
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/rand.h>

#include <array>

#include "tls/crypto/record_protection.h"
#include "tls/wire/alert.h"

namespace tls::protection {
namespace {

constexpr unsigned kTopBit = sizeof(size_t) * 8 - 1;

// All ones when a < b, else zero, without a branch (a and b are far below 2^63).
size_t lessMask(size_t a, size_t b) { return static_cast<size_t>(0) - ((a - b) >> kTopBit); }

// All ones when a == b, else zero.
size_t equalMask(size_t a, size_t b) {
  size_t x = a ^ b;
  return ((x | (static_cast<size_t>(0) - x)) >> kTopBit) - 1;
}

class CbcState : public CipherState {
 public:
  CbcState(const CipherSuite& suite, ByteView key, ByteView macKey, ByteView iv)
      : cipher_(suiteEvpCipher(suite), key),
        blockSize_(suite.ivLen),
        macLen_(suite.macLen),
        chainedIv_(iv.begin(), iv.end()),
        mac_(EVP_MAC_CTX_new(ossl::hmacMac())) {
    OSSL_PARAM params[] = {
        OSSL_PARAM_construct_utf8_string(OSSL_MAC_PARAM_DIGEST, const_cast<char*>("SHA1"), 0),
        OSSL_PARAM_construct_end()};
    macReady_ = mac_ && EVP_MAC_init(mac_.get(), macKey.data(), macKey.size(), params) == 1;
  }

  bool ready() const { return macReady_; }

  Result<Bytes> seal(uint8_t type, uint16_t version, ByteView plaintext,
                     uint8_t& outerType) override {
    if (plaintext.size() > kMaxPlaintext) return {{}, tooLongToSend(plaintext.size())};
    bool explicitIv = version >= 0x0302;
    if (!explicitIv && chainedIv_.size() != blockSize_) {
      return {{}, Error::withAlert("TLS 1.0 CBC protection without an initial IV", kInternalError)};
    }
    uint64_t seq = 0;
    if (Error e = nextSequence(seq)) return {{}, e};
    // GenericBlockCipher: content || MAC || padding || padding_length.
    Bytes block(plaintext.begin(), plaintext.end());
    uint8_t macOut[EVP_MAX_MD_SIZE];
    if (!computeMac(seq, type, version, plaintext, macOut)) {
      return {{}, ossl::failure("record MAC failed", kInternalError)};
    }
    block.insert(block.end(), macOut, macOut + macLen_);
    size_t padLen = blockSize_ - 1 - block.size() % blockSize_;
    block.insert(block.end(), padLen + 1, static_cast<uint8_t>(padLen));

    Bytes iv = chainedIv_;
    if (explicitIv) {
      // RFC 4346 6.2.3.2: a fresh unpredictable IV per record, sent in front of it.
      iv.resize(blockSize_);
      if (RAND_bytes(iv.data(), static_cast<int>(iv.size())) != 1) {
        return {{}, ossl::failure("no random bytes for the record IV", kInternalError)};
      }
    }
    Bytes body(explicitIv ? iv : Bytes{});
    size_t start = body.size();
    body.resize(start + block.size());
    bool ok = crypt(true, iv.data(), block, body.data() + start);
    OPENSSL_cleanse(block.data(), block.size());
    if (!ok) return {{}, ossl::failure("record encryption failed", kInternalError)};
    // RFC 2246 6.2.3.2: the next record's IV is this record's last ciphertext block.
    if (!explicitIv) chainedIv_.assign(body.end() - blockSize_, body.end());
    outerType = type;
    return {std::move(body), {}};
  }

  Error open(uint8_t& type, uint16_t version, ByteView body, Bytes& plaintext) override {
    if (body.size() > kMaxTls12Ciphertext) {
      return recordOverflow("protected record", body.size(), kMaxTls12Ciphertext);
    }
    uint64_t seq = 0;
    if (Error e = nextSequence(seq)) return e;
    bool explicitIv = version >= 0x0302;
    size_t ivLen = explicitIv ? blockSize_ : 0;
    size_t minBlocks = (macLen_ + 1 + blockSize_ - 1) / blockSize_;
    // The length is public: a record that cannot hold IV, MAC and padding fails at once.
    if (body.size() % blockSize_ != 0 || body.size() < ivLen + minBlocks * blockSize_ ||
        (!explicitIv && chainedIv_.size() != blockSize_)) {
      return badRecordMac();
    }
    Bytes iv = explicitIv ? Bytes(body.begin(), body.begin() + blockSize_) : chainedIv_;
    ByteView ct = body.subspan(ivLen);
    if (!explicitIv) chainedIv_.assign(ct.end() - blockSize_, ct.end());
    Bytes block(ct.size());
    if (!crypt(false, iv.data(), ct, block.data())) {
      return ossl::failure("record decryption failed", kInternalError);
    }

    // RFC 5246 6.2.3.2: check the padding without branching on it, and compute the
    // MAC even when it is bad (as if the padding were empty), so that the two
    // failures look alike. The MAC's own running time still depends a little on
    // the padding length.
    size_t n = block.size();
    size_t padLen = block[n - 1];
    size_t good = lessMask(padLen + macLen_, n);  // padLen + 1 + macLen <= n
    size_t checkLen = n - 1 < 255 ? n - 1 : 255;
    for (size_t i = 0; i < checkLen; ++i) {
      size_t inPad = lessMask(i, padLen);
      good &= ~inPad | equalMask(block[n - 2 - i], padLen);
    }
    size_t usedPad = (padLen & good) + 1;
    size_t contentLen = n - macLen_ - usedPad;
    uint8_t macOut[EVP_MAX_MD_SIZE];
    bool macRan = computeMac(seq, type, version, ByteView(block).first(contentLen), macOut);
    bool macOk = macRan && CRYPTO_memcmp(macOut, block.data() + contentLen, macLen_) == 0;
#ifdef MTLS_FUZZING
    // Fuzzer mode: the MAC is not checked (the padding still is).
    macOk = macRan;
#endif
    if (!macOk || good == 0) {
      OPENSSL_cleanse(block.data(), block.size());
      return badRecordMac();
    }
    // RFC 5246 6.2.1
    if (contentLen > kMaxPlaintext) return recordOverflow("record", contentLen, kMaxPlaintext);
    block.resize(contentLen);
    plaintext = std::move(block);
    return {};
  }

 private:
  // RFC 5246 6.2.3.1: HMAC(seq_num || type || version || length || content).
  bool computeMac(uint64_t seq, uint8_t type, uint16_t version, ByteView content, uint8_t* out) {
    std::array<uint8_t, 13> head;
    putSequence(seq, head.data());
    head[8] = type;
    head[9] = static_cast<uint8_t>(version >> 8);
    head[10] = static_cast<uint8_t>(version);
    head[11] = static_cast<uint8_t>(content.size() >> 8);
    head[12] = static_cast<uint8_t>(content.size());
    size_t len = 0;
    // Re-initialising without a key keeps the key given at construction.
    bool ok = macReady_ && EVP_MAC_init(mac_.get(), nullptr, 0, nullptr) == 1 &&
              EVP_MAC_update(mac_.get(), head.data(), head.size()) == 1 &&
              EVP_MAC_update(mac_.get(), content.data(), content.size()) == 1 &&
              EVP_MAC_final(mac_.get(), out, &len, EVP_MAX_MD_SIZE) == 1 && len == macLen_;
    if (!ok) ossl::clearErrors();
    return ok;
  }

  bool crypt(bool encrypt, const uint8_t* iv, ByteView in, uint8_t* out) {
#ifdef MTLS_FUZZING
    // Fuzzer mode: records travel in the clear, so that a fuzzer can write them.
    std::copy(in.begin(), in.end(), out);
    return true;
#endif
    EVP_CIPHER_CTX* ctx = cipher_.start(encrypt, iv);
    int len = 0;
    return ctx && EVP_CipherUpdate(ctx, out, &len, in.data(), static_cast<int>(in.size())) == 1 &&
           static_cast<size_t>(len) == in.size();
  }

  KeyedCipher cipher_;
  size_t blockSize_;
  size_t macLen_;
  Bytes chainedIv_;
  ossl::MacCtxPtr mac_;
  bool macReady_ = false;
};

}  // namespace

std::unique_ptr<CipherState> newCbc(const CipherSuite& suite, ByteView key, ByteView macKey,
                                    ByteView iv) {
  auto state = std::make_unique<CbcState>(suite, key, macKey, iv);
  if (!state->ready()) return nullptr;
  return state;
}

}  // namespace tls::protection
