#pragma once
// The TLS 1.0-1.2 PRF through libcrypto's TLS1-PRF KDF.
#include <openssl/evp.h>

#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"
#include "tls/crypto/secret_bytes.h"

namespace tls {

using platform::Bytes;
using platform::ByteView;
using platform::Result;

// `version` selects the MD5/SHA-1 split (TLS 1.0/1.1) or `md` (TLS 1.2: SHA-256,
// or the suite's SHA-384). The output is treated as a secret (a master secret, a
// key block); tls12VerifyData copies out the public verify_data.
Result<SecretBytes> prf(uint16_t version, const EVP_MD* md, ByteView secret, std::string_view label,
                        ByteView seed, size_t length);

}  // namespace tls
