/*
 * Derives TLS 1.0 to 1.2 secrets with one libcrypto KDF call, picking the digest by version.
 */
#include "tls/crypto/prf.h"

#include <openssl/core_names.h>

#include "tls/crypto/ossl.h"
#include "tls/wire/alert.h"

namespace tls {

Result<SecretBytes> prf(uint16_t version, const EVP_MD* md, ByteView secret, std::string_view label,
                        ByteView seed, size_t length) {
  // RFC 2246 5 / RFC 4346 5: P_MD5 XOR P_SHA-1 over the two halves of the secret,
  // which libcrypto's TLS1-PRF does for the "MD5-SHA1" digest. RFC 5246 5: one P_hash.
  const char* digest = version < 0x0303 ? "MD5-SHA1" : EVP_MD_get0_name(md);
  // Below 0x0303 md is not read and may be null; from 0x0303 a null md has no name and stops here.
  if (!digest) return {{}, platform::Error::withAlert("TLS PRF without a hash", kInternalError)};
  ossl::KdfCtxPtr ctx(EVP_KDF_CTX_new(ossl::tls1Prf()));
  if (!ctx) return {{}, ossl::failure("the TLS PRF is not available", kInternalError)};
  // The KDF takes no separate label, so the label goes in front of the seed: "master secret" (13
  // bytes) with a 64-byte seed gives 77 bytes.
  Bytes labelSeed(label.begin(), label.end());
  labelSeed.insert(labelSeed.end(), seed.begin(), seed.end());
  // These entries point into secret and labelSeed, so both must outlive the derive call.
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, const_cast<char*>(digest), 0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET, const_cast<uint8_t*>(secret.data()),
                                        secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, labelSeed.data(), labelSeed.size()),
      OSSL_PARAM_construct_end(),
  };
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.span().data(), out.size(), params) != 1) {
    return {{}, ossl::failure("the TLS PRF failed", kInternalError)};
  }
  return {std::move(out), {}};
}

}  // namespace tls
