#pragma once
// Shared pieces of the cipher states: limits, the errors every state reports the
// same way, and the concrete states behind the factories of cipher_state.h.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>

#include "tls/crypto/cipher_state.h"
#include "tls/crypto/ossl.h"
#include "tls/crypto/secret_bytes.h"
#include "tls/wire/record_size.h"

namespace tls::protection {

constexpr size_t kAeadTagLen = 16;

// One error for every failed integrity check, so that nothing tells a tampered
// MAC from tampered padding or a truncated record (RFC 5246 6.2.3.2).
Error badRecordMac();
Error recordOverflow(const char* what, size_t got, size_t limit);
Error tooLongToSend(size_t got);

// seq as 8 big-endian bytes at `out`.
void putSequence(uint64_t seq, uint8_t* out);

// One EVP_CIPHER_CTX holding a key; re-keyed only when the direction changes
// (an AES key schedule is direction-specific), otherwise only the IV is set.
class KeyedCipher {
 public:
  KeyedCipher(const EVP_CIPHER* cipher, ByteView key);
  KeyedCipher(const KeyedCipher&) = delete;
  KeyedCipher& operator=(const KeyedCipher&) = delete;
  // Ready for one record in direction `encrypt` with `iv`; null on failure.
  EVP_CIPHER_CTX* start(bool encrypt, const uint8_t* iv);

 private:
  const EVP_CIPHER* cipher_;
  SecretBytes key_;
  ossl::CipherCtxPtr ctx_;
  int direction_ = -1;
};

std::unique_ptr<CipherState> newTls13Aead(const CipherSuite& suite, ByteView key, ByteView iv);
std::unique_ptr<CipherState> newTls12Aead(const CipherSuite& suite, ByteView key, ByteView iv);
std::unique_ptr<CipherState> newCbc(const CipherSuite& suite, ByteView key, ByteView macKey,
                                    ByteView iv);

}  // namespace tls::protection
