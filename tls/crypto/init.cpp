/*
 * Runs libcrypto's set-up once per process; concurrent callers wait until it has finished.
 */
#include "tls/crypto/init.h"

#include <openssl/crypto.h>

#include <mutex>

namespace tls {

void initCrypto() {
  static std::once_flag once;
  std::call_once(once, [] { OPENSSL_init_crypto(OPENSSL_INIT_NO_LOAD_CONFIG, nullptr); });
}

}  // namespace tls
