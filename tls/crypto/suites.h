#pragma once
// The cipher suites the client knows, with what each needs of the record layer
// and the key schedule.
#include <openssl/evp.h>

#include <cstdint>

namespace tls {

enum class KeyExchange { none /* TLS 1.3 */, ecdheRsa, ecdheEcdsa, rsa };
enum class BulkCipher { aes128Gcm, aes256Gcm, chacha20Poly1305, aes128Cbc, aes256Cbc, des3Cbc };

struct CipherSuite {
  uint16_t id;
  const char* name;  // IANA name, e.g. "TLS_AES_128_GCM_SHA256"
  bool tls13;
  KeyExchange kx;
  BulkCipher cipher;
  bool aead;
  size_t keyLen;     // encryption key
  size_t ivLen;      // TLS 1.3 / TLS 1.2 AEAD: fixed IV length (12 / 4 GCM / 12 ChaCha); CBC: block size
  size_t macLen;     // CBC suites: HMAC-SHA1 key and tag length (20); AEAD: 0
  bool sha384;       // the suite's hash (TLS 1.3, TLS 1.2 PRF) is SHA-384, else SHA-256
  bool tls12Only;    // GCM/ChaCha/SHA-256 suites need TLS 1.2
};

const CipherSuite* findSuite(uint16_t id);
// The suite's hash (SHA-256 or SHA-384); never null for a known suite.
const EVP_MD* suiteHash(const CipherSuite& s);
const EVP_CIPHER* suiteEvpCipher(const CipherSuite& s);

}  // namespace tls
