#include "tls/crypto/init.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <atomic>
#include <mutex>
#include <system_error>
#include <thread>

namespace tls {

void initCrypto() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
}

namespace {

// A fetched method stays in libcrypto's store after it is freed, so a later
// fetch, implicit or not, finds it there instead of building it.
void warmUp() {
  // The primary random generator, seeded once and shared by every thread's own
  // (its set-up also fetches the ciphers).
  (void)RAND_get0_primary(nullptr);
  // Pulled in the order a handshake needs them after its ClientHello.
  for (const char* name : {"SHA2-256", "SHA2-384", "SHA1", "MD5-SHA1"})
    EVP_MD_free(EVP_MD_fetch(nullptr, name, nullptr));
  EVP_KEYMGMT_free(EVP_KEYMGMT_fetch(nullptr, "EC", nullptr));
  EVP_KEYEXCH_free(EVP_KEYEXCH_fetch(nullptr, "ECDH", nullptr));
  for (const char* name : {"HKDF", "TLS1-PRF"}) EVP_KDF_free(EVP_KDF_fetch(nullptr, name, nullptr));
  EVP_MAC_free(EVP_MAC_fetch(nullptr, "HMAC", nullptr));
  for (const char* name :
       {"AES-128-GCM", "AES-256-GCM", "ChaCha20-Poly1305", "AES-128-CBC", "AES-256-CBC"})
    EVP_CIPHER_free(EVP_CIPHER_fetch(nullptr, name, nullptr));
  EVP_KEYMGMT_free(EVP_KEYMGMT_fetch(nullptr, "RSA", nullptr));
  for (const char* name : {"RSA", "ECDSA", "ED25519"})
    EVP_SIGNATURE_free(EVP_SIGNATURE_fetch(nullptr, name, nullptr));
  EVP_ASYM_CIPHER_free(EVP_ASYM_CIPHER_fetch(nullptr, "RSA", nullptr));
  ERR_clear_error();  // this thread's own queue; nothing reads it
}

}  // namespace

void warmUpCrypto() {
  static std::atomic<bool> started{false};
  if (started.exchange(true)) return;
  initCrypto();
  try {
    std::thread(warmUp).detach();
  } catch (const std::system_error&) {
    // No thread: each set-up then runs where it is first needed, as without this.
  }
}

}  // namespace tls
