#pragma once
// Signature schemes (RFC 8446 4.2.3): what each needs of a key, and signing and
// verifying through EVP_DigestSign/EVP_DigestVerify.
#include <openssl/evp.h>

#include <cstdint>
#include <string>

#include "platform/bytes.h"
#include "platform/error.h"

namespace tls {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;

enum class SigAlg { rsaPkcs1, rsaPss, ecdsa, ed25519 };

struct SchemeInfo {
  uint16_t id;
  const char* name;  // RFC 8446 name, e.g. "rsa_pss_rsae_sha256"
  SigAlg alg;
  const EVP_MD* (*md)();  // null for ed25519
  int curveNid;           // ECDSA in TLS 1.3: the curve the scheme names; 0 otherwise
};

// Null for a scheme we do not know.
const SchemeInfo* schemeInfo(uint16_t scheme);
// "rsa_pss_rsae_sha256", or "0x0401"-style hex for a scheme we do not know.
std::string schemeName(uint16_t scheme);
// The key's kind: EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_ED25519 (or another id).
int keyType(const EVP_PKEY* key);
// NID of an EC key's curve, 0 for others.
int keyCurve(const EVP_PKEY* key);
// Whether `key` can sign/verify with `scheme` at `version` (TLS 1.3: no PKCS #1
// v1.5, ECDSA curve must match the scheme; TLS 1.2: any curve, no Ed25519 before 1.2).
bool keyFitsScheme(const EVP_PKEY* key, uint16_t scheme, uint16_t version);

// RSA-PSS uses a salt as long as the hash.
Result<Bytes> signWithScheme(EVP_PKEY* key, uint16_t scheme, ByteView message);
Error verifyWithScheme(EVP_PKEY* key, uint16_t scheme, ByteView message, ByteView signature);

// TLS 1.0/1.1 signatures: RSA over MD5||SHA-1 of the content (no DigestInfo),
// ECDSA over SHA-1.
Result<Bytes> signLegacy(EVP_PKEY* key, ByteView message);
Error verifyLegacy(EVP_PKEY* key, ByteView message, ByteView signature);

// RSA key exchange: PKCS #1 v1.5 encryption of the pre-master secret.
Result<Bytes> rsaEncryptPkcs1(EVP_PKEY* key, ByteView plaintext);

}  // namespace tls
