/*
 * Turns libcrypto's error queue into platform errors and keeps one fetched object per algorithm
 * for the whole process.
 */
#include "tls/crypto/ossl.h"

#include <openssl/err.h>

namespace tls::ossl {
namespace {

std::string reason() {
  // The newest queued error becomes the text; the clear below drops the older ones as well.
  unsigned long code = ERR_peek_last_error();
  std::string text;
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text = buf;
  }
  ERR_clear_error();
  return text;
}

}  // namespace

platform::Error failure(const std::string& what) {
  std::string why = reason();
  return platform::Error(why.empty() ? what : what + " (" + why + ")");
}

platform::Error failure(const std::string& what, uint8_t alert) {
  return failure(what).withAlertCode(alert);
}

void clearErrors() { ERR_clear_error(); }

EVP_KDF* hkdf() {
  // A static local makes the first call do the fetch, once even with several threads; a null
  // result is kept too.
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "HKDF", nullptr);
  return kdf;
}

EVP_KDF* tls1Prf() {
  static EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  return kdf;
}

EVP_MAC* hmacMac() {
  static EVP_MAC* mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  return mac;
}

}  // namespace tls::ossl
