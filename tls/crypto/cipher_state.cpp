/*
 * Builds one direction's record protection from key material and holds the helpers that the AEAD
 * and CBC states share. The two factories check the suite and the key sizes, then let the
 * protection namespace construct the state. For each record, that state takes a number from
 * nextSequence, serialises it with putSequence and runs the cipher context that KeyedCipher::start
 * prepares. The number is taken before any decryption, so records must be opened in the order they
 * were sent, and one that fails its tag or MAC has still used up its number.
 */
#include "tls/crypto/cipher_state.h"

#include <limits>
#include <string>

#include "tls/crypto/key_schedule.h"
#include "tls/crypto/record_protection.h"
#include "tls/wire/alert.h"

namespace tls {

// On a fresh state the first call yields 0 and leaves seq_ at 1. On failure `seq` is left
// untouched.
Error CipherState::nextSequence(uint64_t& seq) {
  // The last number is never used, so that the counter cannot wrap to 0 behind it.
  if (seq_ == std::numeric_limits<uint64_t>::max()) {
    return Error::withAlert("the record sequence number is used up; the connection must end",
                            kInternalError);
  }
  seq = seq_++;
  return {};
}

namespace protection {

// Short records, bad padding and bad tags all end here, so the error does not reveal which check
// failed.
Error badRecordMac() {
  return Error::withAlert(
      "bad_record_mac: a record from the server failed its integrity check (keys that do not "
      "match the server's, or data changed on the way)",
      20);
}

Error recordOverflow(const char* what, size_t got, size_t limit) {
  return Error::withAlert(std::string("record_overflow: the server sent a ") + what + " of " +
                              std::to_string(got) + " bytes, more than the " +
                              std::to_string(limit) + " allowed",
                          22);
}

Error tooLongToSend(size_t got) {
  return Error::withAlert("cannot protect a record of " + std::to_string(got) +
                              " bytes: at most 16384 fit in one record",
                          80);
}

// Writes exactly 8 bytes, most significant first: 0x0102 becomes six zero bytes, then 01 02.
void putSequence(uint64_t seq, uint8_t* out) {
  for (int i = 7; i >= 0; --i) {
    out[i] = static_cast<uint8_t>(seq);
    seq >>= 8;
  }
}

KeyedCipher::KeyedCipher(const EVP_CIPHER* cipher, ByteView key)
    : cipher_(cipher), key_(SecretBytes::copyOf(key)), ctx_(EVP_CIPHER_CTX_new()) {}

// The returned context still belongs to this object, and the next call re-initialises it, so
// finish one record before starting another.
EVP_CIPHER_CTX* KeyedCipher::start(bool encrypt, const uint8_t* iv) {
  if (!ctx_) return nullptr;
  int dir = encrypt ? 1 : 0;
  // The key is loaded only when the direction changes; further records the same way just get a new
  // IV.
  if (dir != direction_) {
    if (EVP_CipherInit_ex(ctx_.get(), cipher_, nullptr, key_.data(), nullptr, dir) != 1) {
      // Forgetting the direction makes the next call load cipher and key again instead of only an
      // IV.
      direction_ = -1;
      return nullptr;
    }
    // TLS pads CBC records itself (RFC 5246 6.2.3.2); AEAD modes ignore this.
    EVP_CIPHER_CTX_set_padding(ctx_.get(), 0);
    direction_ = dir;
  }
  if (EVP_CipherInit_ex(ctx_.get(), nullptr, nullptr, nullptr, iv, dir) != 1) return nullptr;
  return ctx_.get();
}

}  // namespace protection

Result<std::unique_ptr<CipherState>> newTls13CipherState(const CipherSuite& suite,
                                                         ByteView trafficSecret) {
  if (!suite.tls13) {
    return {nullptr,
            Error::withAlert(std::string(suite.name) + " is not a TLS 1.3 suite", kInternalError)};
  }
  // RFC 8446 7.3
  const EVP_MD* md = suiteHash(suite);
  auto key = hkdfExpandLabel(md, trafficSecret, "key", {}, suite.keyLen);
  if (key.err) return {nullptr, key.err};
  auto iv = hkdfExpandLabel(md, trafficSecret, "iv", {}, suite.ivLen);
  if (iv.err) return {nullptr, iv.err};
  auto state = protection::newTls13Aead(suite, key.value, iv.value);
  if (!state) return {nullptr, ossl::failure("cannot set up record protection", kInternalError)};
  return {std::move(state), {}};
}

Result<std::unique_ptr<CipherState>> newTls12CipherState(const CipherSuite& suite, ByteView key,
                                                         ByteView macKey, ByteView iv) {
  if (suite.tls13) {
    return {nullptr, Error::withAlert(std::string(suite.name) + " is not a TLS 1.0-1.2 suite",
                                      kInternalError)};
  }
  bool sizesOk = key.size() == suite.keyLen;
  if (suite.aead) {
    sizesOk = sizesOk && iv.size() == suite.ivLen;
  } else {
    // A CBC suite may come without an IV because explicit-IV records carry their own; with TLS 1.0
    // such a state refuses to seal or open.
    sizesOk = sizesOk && macKey.size() == suite.macLen && (iv.empty() || iv.size() == suite.ivLen);
  }
  if (!sizesOk) {
    return {nullptr,
            Error::withAlert(std::string("key material of the wrong size for ") + suite.name,
                             kInternalError)};
  }
  auto state = suite.aead ? protection::newTls12Aead(suite, key, iv)
                          : protection::newCbc(suite, key, macKey, iv);
  if (!state) return {nullptr, ossl::failure("cannot set up record protection", kInternalError)};
  return {std::move(state), {}};
}

}  // namespace tls
