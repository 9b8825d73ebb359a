#pragma once
// Owning handles for libcrypto objects, and libcrypto failures as our errors.
#include <openssl/evp.h>
#include <openssl/kdf.h>

#include <memory>
#include <string>

#include "platform/error.h"

namespace tls::ossl {

template <auto Free>
struct Deleter {
  template <typename T>
  void operator()(T* p) const {
    Free(p);
  }
};

using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX_free>>;
using KdfCtxPtr = std::unique_ptr<EVP_KDF_CTX, Deleter<EVP_KDF_CTX_free>>;
using MacCtxPtr = std::unique_ptr<EVP_MAC_CTX, Deleter<EVP_MAC_CTX_free>>;

// `what` failed, with libcrypto's reason when it left one. Clears libcrypto's
// error queue so that a later failure does not report a stale reason.
platform::Error failure(const std::string& what);
// The same, naming the TLS alert that the failure calls for.
platform::Error failure(const std::string& what, uint8_t alert);
// Drops whatever libcrypto queued (after a failure that we report in our own words).
void clearErrors();

// Fetched once per process; libcrypto's algorithm objects are safe to share.
EVP_KDF* hkdf();
EVP_KDF* tls1Prf();
EVP_MAC* hmacMac();

}  // namespace tls::ossl
