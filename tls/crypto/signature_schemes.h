#pragma once
// Signature schemes (RFC 8446 4.2.3): what each needs of a key, and signing and
// verifying through EVP_DigestSign/EVP_DigestVerify.
#include <openssl/evp.h>

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace tls {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;

// The one place each algorithm fact lives: three tables in signature_schemes.cpp.
// Key types (libcrypto id, the name texts use, the TLS 1.0-1.2 certificate type),
// signature families (name, the versions whose handshake signatures they may make,
// the certificate type their keys need) and signature schemes (code point, RFC 8446
// name, family, hash, curve, key type, offered or not). The ClientHello's offer, the
// TLS 1.0-1.2 request filter, the key choice, the refusal facts and the names texts
// give key types, certificate types, families and schemes all read them.

// TLS 1.0-1.2 ClientCertificateType (RFC 5246 7.4.4; RFC 8422 5.5: ecdsa_sign also
// stands for EdDSA keys).
constexpr uint8_t kCertTypeRsaSign = 1;
constexpr uint8_t kCertTypeEcdsaSign = 64;

struct KeyTypeInfo {
  int id;            // libcrypto's EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_ED25519
  const char* name;  // "RSA", "ECDSA", "Ed25519": as `openssl x509 -text` words them
  uint8_t certType;  // the TLS 1.0-1.2 certificate type that takes such a key
};
// Null for a key type the client does not use (the table's order is the order in
// which texts list them).
const KeyTypeInfo* keyTypeInfo(int id);
// "RSA, ECDSA and Ed25519": the key types, for texts that list what is supported.
std::string keyTypeList();
// A certificate type as texts name it ("RSA", "ECDSA"): the first key type it takes.
const char* certTypeName(uint8_t certType);
// The certificate types among `types` that take a key type of the table, in the
// table's order: "RSA and ECDSA" (`conjunction` before the last), "RSA", or empty.
std::string certTypesText(std::span<const uint8_t> types, const char* conjunction = "and");
// Every certificate type the table knows: "RSA and ECDSA", "RSA nor ECDSA".
std::string certTypesText(const char* conjunction = "and");
// "RSA 2048", "ECDSA P-384", "Ed25519", or "of type N" for another key type.
std::string describeKey(const EVP_PKEY* key);

enum class SigAlg { rsaPkcs1, rsaPss, ecdsa, ed25519 };

struct SigAlgInfo {
  SigAlg alg;
  const char* name;     // "RSA PKCS #1", "RSA-PSS", "ECDSA", "Ed25519"
  uint16_t minVersion;  // the versions whose handshake signatures it may make
  uint16_t maxVersion;  // (RFC 8446 4.2.3: never PKCS #1 v1.5 in TLS 1.3)
  uint8_t certType;     // the TLS 1.0-1.2 certificate type its keys need
};
const SigAlgInfo& sigAlgInfo(SigAlg alg);

struct SchemeInfo {
  uint16_t id;
  const char* name;  // RFC 8446 name, e.g. "rsa_pss_rsae_sha256"
  SigAlg alg;
  const EVP_MD* (*md)();  // null for ed25519
  int curveNid;           // ECDSA in TLS 1.3: the curve the scheme names; 0 otherwise
  int keyType;   // the key it needs (RFC 8446 4.2.3: rsae = rsaEncryption, pss = RSASSA-PSS)
  bool offered;  // in the ClientHello's signature_algorithms, in table order
};

// Every scheme the client knows, offered ones first in offer order.
std::span<const SchemeInfo> signatureSchemes();
// The schemes the ClientHello offers, in order.
std::vector<uint16_t> offeredSignatureSchemes();
// Null for a scheme we do not know.
const SchemeInfo* schemeInfo(uint16_t scheme);
// "rsa_pss_rsae_sha256", or "0x0401"-style hex for a scheme we do not know.
std::string schemeName(uint16_t scheme);
// The scheme's family as texts name it ("RSA-PSS"), or hex for a scheme we do not know.
std::string schemeFamilyName(uint16_t scheme);
// Whether the scheme's family may sign handshake messages at `version`.
bool familyAllows(const SchemeInfo& s, uint16_t version);
// The TLS 1.0-1.2 certificate type a scheme's key needs (its family's).
uint8_t schemeCertType(const SchemeInfo& s);
// The key's kind: EVP_PKEY_RSA, EVP_PKEY_EC, EVP_PKEY_ED25519 (or another id).
int keyType(const EVP_PKEY* key);
// The TLS 1.0-1.2 certificate type that takes `key` (0 for none).
uint8_t keyCertType(const EVP_PKEY* key);
// NID of an EC key's curve, 0 for others.
int keyCurve(const EVP_PKEY* key);
// Whether `key` can sign/verify with `scheme` at `version`: the key type the scheme
// needs, the family's versions, in TLS 1.3 no SHA-1 and the curve the scheme names.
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
