/*
 * Keeps the fixed table of cipher suites and answers lookups on it. A suite id goes through
 * findSuite to a table entry, and that entry goes to suiteHash and suiteEvpCipher, which turn its
 * fields into libcrypto's digest and cipher objects. The table is constexpr and nothing here
 * writes shared state, so the lookups need no lock and no set-up call.
 */
#include "tls/crypto/suites.h"

#include <array>

namespace tls {
namespace {

using K = KeyExchange;
using C = BulkCipher;

// TLS 1.0-1.2 CBC suites use HMAC-SHA1 (RFC 5246 6.2.3.2); their TLS 1.2 PRF is
// SHA-256 (RFC 5246 5). AEAD suites name their PRF hash.
constexpr std::array kSuites{
    CipherSuite{0xC02B, "TLS_ECDHE_ECDSA_WITH_AES_128_GCM_SHA256", false, K::ecdheEcdsa,
                C::aes128Gcm, true, 16, 4, 0, false, true},
    CipherSuite{0xC02F, "TLS_ECDHE_RSA_WITH_AES_128_GCM_SHA256", false, K::ecdheRsa, C::aes128Gcm,
                true, 16, 4, 0, false, true},
    CipherSuite{0xC02C, "TLS_ECDHE_ECDSA_WITH_AES_256_GCM_SHA384", false, K::ecdheEcdsa,
                C::aes256Gcm, true, 32, 4, 0, true, true},
    CipherSuite{0xC030, "TLS_ECDHE_RSA_WITH_AES_256_GCM_SHA384", false, K::ecdheRsa, C::aes256Gcm,
                true, 32, 4, 0, true, true},
    CipherSuite{0xCCA9, "TLS_ECDHE_ECDSA_WITH_CHACHA20_POLY1305_SHA256", false, K::ecdheEcdsa,
                C::chacha20Poly1305, true, 32, 12, 0, false, true},
    CipherSuite{0xCCA8, "TLS_ECDHE_RSA_WITH_CHACHA20_POLY1305_SHA256", false, K::ecdheRsa,
                C::chacha20Poly1305, true, 32, 12, 0, false, true},
    CipherSuite{0xC009, "TLS_ECDHE_ECDSA_WITH_AES_128_CBC_SHA", false, K::ecdheEcdsa, C::aes128Cbc,
                false, 16, 16, 20, false, false},
    CipherSuite{0xC013, "TLS_ECDHE_RSA_WITH_AES_128_CBC_SHA", false, K::ecdheRsa, C::aes128Cbc,
                false, 16, 16, 20, false, false},
    CipherSuite{0xC00A, "TLS_ECDHE_ECDSA_WITH_AES_256_CBC_SHA", false, K::ecdheEcdsa, C::aes256Cbc,
                false, 32, 16, 20, false, false},
    CipherSuite{0xC014, "TLS_ECDHE_RSA_WITH_AES_256_CBC_SHA", false, K::ecdheRsa, C::aes256Cbc,
                false, 32, 16, 20, false, false},
    CipherSuite{0x009C, "TLS_RSA_WITH_AES_128_GCM_SHA256", false, K::rsa, C::aes128Gcm, true, 16, 4,
                0, false, true},
    CipherSuite{0x009D, "TLS_RSA_WITH_AES_256_GCM_SHA384", false, K::rsa, C::aes256Gcm, true, 32, 4,
                0, true, true},
    CipherSuite{0x002F, "TLS_RSA_WITH_AES_128_CBC_SHA", false, K::rsa, C::aes128Cbc, false, 16, 16,
                20, false, false},
    CipherSuite{0x0035, "TLS_RSA_WITH_AES_256_CBC_SHA", false, K::rsa, C::aes256Cbc, false, 32, 16,
                20, false, false},
    CipherSuite{0xC012, "TLS_ECDHE_RSA_WITH_3DES_EDE_CBC_SHA", false, K::ecdheRsa, C::des3Cbc,
                false, 24, 8, 20, false, false},
    CipherSuite{0x000A, "TLS_RSA_WITH_3DES_EDE_CBC_SHA", false, K::rsa, C::des3Cbc, false, 24, 8,
                20, false, false},
    // TLS 1.3 (RFC 8446 B.4): the version is told by `tls13`, so tls12Only stays false.
    CipherSuite{0x1301, "TLS_AES_128_GCM_SHA256", true, K::none, C::aes128Gcm, true, 16, 12, 0,
                false, false},
    CipherSuite{0x1302, "TLS_AES_256_GCM_SHA384", true, K::none, C::aes256Gcm, true, 32, 12, 0,
                true, false},
    CipherSuite{0x1303, "TLS_CHACHA20_POLY1305_SHA256", true, K::none, C::chacha20Poly1305, true,
                32, 12, 0, false, false},
};

}  // namespace

// The result points into kSuites, which has static storage: it stays valid until the process ends
// and must not be freed. An id outside the table gives null, so check before dereferencing.
const CipherSuite* findSuite(uint16_t id) {
  // `s` must stay a reference because its address is returned; a copy would leave the caller with
  // a pointer to a dead local. The ids are distinct, so the table's order does not change the
  // answer.
  for (const auto& s : kSuites) {
    if (s.id == id) return &s;
  }
  return nullptr;
}

// CBC suites get SHA-256 too, although their names end in SHA, which names the record MAC. So
// 0xC013 gives SHA-256 and 0xC030 gives SHA-384.
const EVP_MD* suiteHash(const CipherSuite& s) { return s.sha384 ? EVP_sha384() : EVP_sha256(); }

// Key exchange and version play no part: 0xC02F, 0x009C and 0x1301 all give EVP_aes_128_gcm.
const EVP_CIPHER* suiteEvpCipher(const CipherSuite& s) {
  switch (s.cipher) {
    case BulkCipher::aes128Gcm:
      return EVP_aes_128_gcm();
    case BulkCipher::aes256Gcm:
      return EVP_aes_256_gcm();
    case BulkCipher::chacha20Poly1305:
      return EVP_chacha20_poly1305();
    case BulkCipher::aes128Cbc:
      return EVP_aes_128_cbc();
    case BulkCipher::aes256Cbc:
      return EVP_aes_256_cbc();
    case BulkCipher::des3Cbc:
      return EVP_des_ede3_cbc();
  }
  // Reached when `cipher` holds none of the listed values. With no default label, the compiler can
  // warn about an enumerator added later but not handled above.
  return nullptr;
}

}  // namespace tls
