/*
 * Maps TLS signature scheme code points to what libcrypto needs, then signs, verifies and
 * RSA-encrypts with those settings. Three constant tables hold the facts: a scheme row names its
 * family and key type, and the family row adds the versions and certificate type. The lookups and
 * text builders read these tables and change no shared state. keyFitsScheme is the full policy
 * check of key, scheme and version; the signing and verifying functions take no version and check
 * little more than the key type, so a caller needs keyFitsScheme first. The legacy pair covers TLS
 * 1.0/1.1 and hands EC keys to the scheme functions.
 */
#include "tls/crypto/signature_schemes.h"

#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <string>

#include "tls/crypto/ossl.h"
#include "tls/wire/alert.h"
#include "tls/wire/names.h"
#include "tls/wire/version.h"

namespace tls {
namespace {

// Row order matters beyond listing: certTypeName returns the first row with a given type, so 64
// reads "ECDSA" only because the EC row precedes the Ed25519 one.
constexpr KeyTypeInfo kKeyTypes[] = {
    {EVP_PKEY_RSA, "RSA", kCertTypeRsaSign},
    {EVP_PKEY_EC, "ECDSA", kCertTypeEcdsaSign},
    {EVP_PKEY_ED25519, "Ed25519", kCertTypeEcdsaSign},
};

// Both version bounds are inclusive. A new SigAlg needs a row here, or sigAlgInfo would hand out
// the PKCS #1 row for it.
constexpr SigAlgInfo kSigAlgs[] = {
    {SigAlg::rsaPkcs1, "RSA PKCS #1", kVersionTls10, kVersionTls12, kCertTypeRsaSign},
    {SigAlg::rsaPss, "RSA-PSS", kVersionTls12, kVersionTls13, kCertTypeRsaSign},
    {SigAlg::ecdsa, "ECDSA", kVersionTls10, kVersionTls13, kCertTypeEcdsaSign},
    {SigAlg::ed25519, "Ed25519", kVersionTls12, kVersionTls13, kCertTypeEcdsaSign},
};

// Offered ones first, in the order the ClientHello lists them.
const SchemeInfo kSchemes[] = {
    {0x0804, "rsa_pss_rsae_sha256", SigAlg::rsaPss, EVP_sha256, 0, EVP_PKEY_RSA, true},
    {0x0403, "ecdsa_secp256r1_sha256", SigAlg::ecdsa, EVP_sha256, NID_X9_62_prime256v1, EVP_PKEY_EC,
     true},
    {0x0807, "ed25519", SigAlg::ed25519, nullptr, 0, EVP_PKEY_ED25519, true},
    {0x0805, "rsa_pss_rsae_sha384", SigAlg::rsaPss, EVP_sha384, 0, EVP_PKEY_RSA, true},
    {0x0806, "rsa_pss_rsae_sha512", SigAlg::rsaPss, EVP_sha512, 0, EVP_PKEY_RSA, true},
    {0x0401, "rsa_pkcs1_sha256", SigAlg::rsaPkcs1, EVP_sha256, 0, EVP_PKEY_RSA, true},
    {0x0501, "rsa_pkcs1_sha384", SigAlg::rsaPkcs1, EVP_sha384, 0, EVP_PKEY_RSA, true},
    {0x0601, "rsa_pkcs1_sha512", SigAlg::rsaPkcs1, EVP_sha512, 0, EVP_PKEY_RSA, true},
    {0x0503, "ecdsa_secp384r1_sha384", SigAlg::ecdsa, EVP_sha384, NID_secp384r1, EVP_PKEY_EC, true},
    {0x0603, "ecdsa_secp521r1_sha512", SigAlg::ecdsa, EVP_sha512, NID_secp521r1, EVP_PKEY_EC, true},
    {0x0201, "rsa_pkcs1_sha1", SigAlg::rsaPkcs1, EVP_sha1, 0, EVP_PKEY_RSA, true},
    {0x0203, "ecdsa_sha1", SigAlg::ecdsa, EVP_sha1, 0, EVP_PKEY_EC, true},
    // Known so that they print by name and verify, never offered.
    {0x0809, "rsa_pss_pss_sha256", SigAlg::rsaPss, EVP_sha256, 0, EVP_PKEY_RSA_PSS, false},
    {0x080a, "rsa_pss_pss_sha384", SigAlg::rsaPss, EVP_sha384, 0, EVP_PKEY_RSA_PSS, false},
    {0x080b, "rsa_pss_pss_sha512", SigAlg::rsaPss, EVP_sha512, 0, EVP_PKEY_RSA_PSS, false},
};

// Compares the function pointers without calling them, so Ed25519's null `md` simply gives false.
bool usesSha1(const SchemeInfo& s) { return s.md == EVP_sha1; }

// For error texts: an unknown code point gets words in front of its hex, where schemeName would
// give the bare number.
std::string schemeText(uint16_t scheme) {
  if (schemeInfo(scheme)) return schemeName(scheme);
  return "unknown signature scheme " + hex16(scheme);
}

// Digest and padding set up on a DigestSign/DigestVerify context for `s`.
Error initContext(EVP_MD_CTX* md, EVP_PKEY* key, const SchemeInfo& s, bool sign) {
  // Filled in by the init call and owned by `md`, so it must not be freed here.
  EVP_PKEY_CTX* pctx = nullptr;
  // Ed25519 hashes internally, and libcrypto refuses an explicit digest for it, so null has to be
  // passed on.
  const EVP_MD* digest = s.md ? s.md() : nullptr;
  int ok = sign ? EVP_DigestSignInit(md, &pctx, digest, nullptr, key)
                : EVP_DigestVerifyInit(md, &pctx, digest, nullptr, key);
  if (ok != 1) return ossl::failure(std::string("cannot set up ") + s.name, kInternalError);
  // The padding mode must be set first, because libcrypto accepts a salt length and an MGF1 hash
  // only once the context is in PSS mode. ECDSA and Ed25519 need no settings beyond the digest.
  if (s.alg == SigAlg::rsaPss) {
    // RFC 8446 4.2.3: MGF1 with the signature's hash, salt as long as the hash.
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PSS_PADDING) != 1 ||
        EVP_PKEY_CTX_set_rsa_pss_saltlen(pctx, RSA_PSS_SALTLEN_DIGEST) != 1 ||
        EVP_PKEY_CTX_set_rsa_mgf1_md(pctx, digest) != 1) {
      return ossl::failure(std::string("cannot set up ") + s.name, kInternalError);
    }
  } else if (s.alg == SigAlg::rsaPkcs1) {
    if (EVP_PKEY_CTX_set_rsa_padding(pctx, RSA_PKCS1_PADDING) != 1) {
      return ossl::failure(std::string("cannot set up ") + s.name, kInternalError);
    }
  }
  return {};
}

// Used before signing, where a mismatch is our own wrong choice of key and hence internal_error.
// verifyWithScheme makes the same comparison itself, since there the peer is at fault and the
// message and alert differ.
Error checkKind(const EVP_PKEY* key, const SchemeInfo& s) {
  if (keyType(key) != s.keyType) {
    return Error::withAlert(std::string("the key cannot be used with ") + s.name, kInternalError);
  }
  return {};
}

}  // namespace

const KeyTypeInfo* keyTypeInfo(int id) {
  for (const auto& k : kKeyTypes)
    if (k.id == id) return &k;
  return nullptr;
}

// With three rows the separators are "" for i = 0, ", " for i = 1 and " and " for i = 2, where i +
// 1 equals the table size.
std::string keyTypeList() {
  std::string out;
  for (size_t i = 0; i < std::size(kKeyTypes); ++i)
    out += std::string(i == 0                          ? ""
                       : i + 1 == std::size(kKeyTypes) ? " and "
                                                       : ", ") +
           kKeyTypes[i].name;
  return out;
}

const char* certTypeName(uint8_t certType) {
  for (const auto& k : kKeyTypes)
    if (k.certType == certType) return k.name;
  return nullptr;
}

// Walks the table rather than `types`, so the peer's order, duplicates and unknown values do not
// show: {64, 1, 64, 2} gives "RSA and ECDSA". The check against `named` is needed because the EC
// and Ed25519 rows share type 64. Each entry of `named` comes from the table, so certTypeName
// cannot return null when the text is built.
std::string certTypesText(std::span<const uint8_t> types, const char* conjunction) {
  std::vector<uint8_t> named;
  for (const auto& k : kKeyTypes)
    if (std::find(types.begin(), types.end(), k.certType) != types.end() &&
        std::find(named.begin(), named.end(), k.certType) == named.end())
      named.push_back(k.certType);
  std::string out;
  for (size_t i = 0; i < named.size(); ++i)
    out += std::string(i == 0                  ? ""
                       : i + 1 == named.size() ? std::string(" ") + conjunction + " "
                                               : ", ") +
           certTypeName(named[i]);
  return out;
}

// Passes 1, 64, 64 as the table stands and relies on the other overload to drop the repeat.
std::string certTypesText(const char* conjunction) {
  std::vector<uint8_t> all;
  for (const auto& k : kKeyTypes) all.push_back(k.certType);
  return certTypesText(all, conjunction);
}

// A null key has type EVP_PKEY_NONE, which has no row, so it too ends up as "of type N".
std::string describeKey(const EVP_PKEY* key) {
  const KeyTypeInfo* kind = keyTypeInfo(keyType(key));
  if (!kind) return "of type " + std::to_string(keyType(key));
  std::string out = kind->name;
  if (kind->id == EVP_PKEY_RSA) out += " " + std::to_string(EVP_PKEY_get_bits(key));
  if (kind->id == EVP_PKEY_EC) {
    int nid = keyCurve(key);
    // Prefers the NIST name ("P-384"), then libcrypto's short name for curves without one, such as
    // "brainpoolP256r1". The nid is 0 when keyCurve could not identify the curve.
    const char* nist = nid ? EC_curve_nid2nist(nid) : nullptr;
    const char* sn = nid ? OBJ_nid2sn(nid) : nullptr;
    out += std::string(" ") + (nist ? nist : sn ? sn : "on an unknown curve");
  }
  return out;
}

const SigAlgInfo& sigAlgInfo(SigAlg alg) {
  for (const auto& a : kSigAlgs)
    if (a.alg == alg) return a;
  return kSigAlgs[0];  // unreachable: every SigAlg has its row
}

// The span views a static table, so it and the pointers from schemeInfo stay valid for the life of
// the process.
std::span<const SchemeInfo> signatureSchemes() { return kSchemes; }

// Table order is preference order on the wire: the list begins 0x0804, 0x0403, 0x0807. Moving a
// row in kSchemes changes the ClientHello.
std::vector<uint16_t> offeredSignatureSchemes() {
  std::vector<uint16_t> out;
  for (const auto& s : kSchemes)
    if (s.offered) out.push_back(s.id);
  return out;
}

const SchemeInfo* schemeInfo(uint16_t scheme) {
  for (const auto& s : kSchemes) {
    if (s.id == scheme) return &s;
  }
  return nullptr;
}

std::string schemeName(uint16_t scheme) {
  if (const SchemeInfo* info = schemeInfo(scheme)) return info->name;
  return hex16(scheme);
}

std::string schemeFamilyName(uint16_t scheme) {
  if (const SchemeInfo* info = schemeInfo(scheme)) return sigAlgInfo(info->alg).name;
  return hex16(scheme);
}

// Compares only the family's range, so ecdsa_sha1 passes for TLS 1.3 here; keyFitsScheme adds the
// hash and curve rules. RSA-PSS fails at TLS 1.1 because its range starts at TLS 1.2.
bool familyAllows(const SchemeInfo& s, uint16_t version) {
  const SigAlgInfo& family = sigAlgInfo(s.alg);
  return version >= family.minVersion && version <= family.maxVersion;
}

uint8_t schemeCertType(const SchemeInfo& s) { return sigAlgInfo(s.alg).certType; }

// Null maps to EVP_PKEY_NONE, which matches no table row, so callers that compare types need no
// null check of their own. An RSASSA-PSS key reports EVP_PKEY_RSA_PSS, distinct from EVP_PKEY_RSA.
int keyType(const EVP_PKEY* key) { return key ? EVP_PKEY_get_base_id(key) : EVP_PKEY_NONE; }

// An RSASSA-PSS key gives 0 as well, since kKeyTypes has no row for it.
uint8_t keyCertType(const EVP_PKEY* key) {
  const KeyTypeInfo* kind = keyTypeInfo(keyType(key));
  return kind ? kind->certType : 0;
}

// Also gives 0 when an EC key's group name cannot be read or is not recognised, so 0 does not
// prove that the key is of another type.
int keyCurve(const EVP_PKEY* key) {
  if (keyType(key) != EVP_PKEY_EC) return 0;
  char name[64];
  size_t len = 0;
  if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, name, sizeof name, &len) !=
      1) {
    // The failure is answered with 0 and not reported, so its reason must not linger in the queue
    // and attach itself to a later error.
    ossl::clearErrors();
    return 0;
  }
  // The group name may be a short name such as "prime256v1" or a NIST name such as "P-256"; each
  // lookup knows only its own kind.
  int nid = OBJ_sn2nid(name);
  if (nid == NID_undef) nid = EC_curve_nist2nid(name);
  return nid == NID_undef ? 0 : nid;
}

bool keyFitsScheme(const EVP_PKEY* key, uint16_t scheme, uint16_t version) {
  const SchemeInfo* s = schemeInfo(scheme);
  if (!s || !key || keyType(key) != s->keyType) return false;
  // RFC 8446 4.2.3: no PKCS #1 v1.5 in TLS 1.3; before TLS 1.2 only PKCS #1 v1.5
  // (MD5+SHA-1) and ECDSA (SHA-1) sign.
  if (!familyAllows(*s, version)) return false;
  // Before TLS 1.3 the curve is free: a P-384 key fits 0x0403 in TLS 1.2 but not in TLS 1.3. The
  // SHA-1 test has to come before the curve test, because ecdsa_sha1 has curve 0 and would equal
  // the 0 that keyCurve returns for an unidentified curve.
  if (version >= kVersionTls13) {
    // RFC 8446 4.4.3: no SHA-1 in CertificateVerify.
    if (usesSha1(*s)) return false;
    // RFC 8446 4.2.3: an ECDSA scheme names its curve.
    if (s->alg == SigAlg::ecdsa && keyCurve(key) != s->curveNid) return false;
  }
  if (s->alg == SigAlg::rsaPss) {
    // RFC 8017 9.1.1: emLen >= hLen + sLen + 2 with sLen = hLen.
    int hashLen = EVP_MD_get_size(s->md());
    // A 1024-bit key gives 128-byte signatures: SHA-384 needs 2 * 48 + 2 = 98 and fits, SHA-512
    // needs 2 * 64 + 2 = 130 and is refused.
    if (EVP_PKEY_get_size(key) < 2 * hashLen + 2) return false;
  }
  return true;
}

// `message` is the unhashed content; libcrypto digests it as the scheme demands. The one-shot
// EVP_DigestSign is used because Ed25519 cannot be fed in pieces.
Result<Bytes> signWithScheme(EVP_PKEY* key, uint16_t scheme, ByteView message) {
  const SchemeInfo* s = schemeInfo(scheme);
  if (!s) return {{}, Error::withAlert("cannot sign with " + schemeText(scheme), kInternalError)};
  if (Error e = checkKind(key, *s)) return {{}, e};
  ossl::MdCtxPtr md(EVP_MD_CTX_new());
  if (!md) return {{}, ossl::failure("out of memory", kInternalError)};
  if (Error e = initContext(md.get(), key, *s, true)) return {{}, e};
  size_t len = 0;
  // With a null buffer this only asks for the largest possible size and makes no signature.
  if (EVP_DigestSign(md.get(), nullptr, &len, message.data(), message.size()) != 1) {
    return {{}, ossl::failure(std::string("signing with ") + s->name + " failed", kInternalError)};
  }
  Bytes sig(len);
  if (EVP_DigestSign(md.get(), sig.data(), &len, message.data(), message.size()) != 1) {
    return {{}, ossl::failure(std::string("signing with ") + s->name + " failed", kInternalError)};
  }
  // ECDSA signatures are DER and vary in length: for P-256 the size asked for is 72 bytes, while
  // the real one is often 70 or 71. Without the trim, stray zero bytes would follow the signature.
  sig.resize(len);
  return {std::move(sig), {}};
}

// Returns an empty Error only when the signature holds. Version, curve and whether the scheme was
// offered are not examined here.
Error verifyWithScheme(EVP_PKEY* key, uint16_t scheme, ByteView message, ByteView signature) {
  const SchemeInfo* s = schemeInfo(scheme);
  // RFC 8446 4.4.3: a scheme we did not offer is illegal_parameter.
  if (!s) return Error::withAlert("the peer signed with " + schemeText(scheme), kIllegalParameter);
  if (keyType(key) != s->keyType) {
    return Error::withAlert(std::string("the peer signed with ") + s->name +
                                ", which does not fit the public key of its certificate",
                            47);
  }
  ossl::MdCtxPtr md(EVP_MD_CTX_new());
  if (!md) return ossl::failure("out of memory", kInternalError);
  if (Error e = initContext(md.get(), key, *s, false)) return e;
#ifdef MTLS_FUZZING
  // Fuzzer mode (never a release build): a forged signature is taken as it stands,
  // so its check is not worked out at all.
  return {};
#endif
  // Anything but 1 is a failure, including the negative values libcrypto may return for a
  // malformed signature; testing for nonzero would accept those.
  if (EVP_DigestVerify(md.get(), signature.data(), signature.size(), message.data(),
                       message.size()) != 1) {
    ossl::clearErrors();
    return Error::withAlert(std::string("the ") + s->name +
                                " signature does not verify with the certificate's public key "
                                "(the signer does not hold the certificate's private key, or "
                                "the signed data differs)",
                            kDecryptError);
  }
  return {};
}

// The scheme is fixed by the key type, as these versions carry no scheme on the wire. Ed25519 and
// RSASSA-PSS keys, and a null key, are refused.
Result<Bytes> signLegacy(EVP_PKEY* key, ByteView message) {
  int type = keyType(key);
  if (type == EVP_PKEY_EC) {
    // RFC 4492 5.10: ECDSA over SHA-1 before TLS 1.2.
    return signWithScheme(key, 0x0203, message);
  }
  if (type != EVP_PKEY_RSA) {
    return {{},
            Error::withAlert("TLS 1.0/1.1 can sign only with RSA or ECDSA keys", kInternalError)};
  }
  // RFC 2246 7.4.3: RSA over MD5(m) || SHA-1(m), 36 bytes, without a DigestInfo.
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &digestLen, EVP_md5_sha1(), nullptr) !=
      1) {
    return {{}, ossl::failure("MD5+SHA-1 is not available", kInternalError)};
  }
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t len = 0;
  // Naming MD5+SHA-1 as the signature digest tells libcrypto that its input is a finished 36-byte
  // digest (16 + 20), which it pads as it stands. The null-buffer call at the end sets `len`, 256
  // for a 2048-bit key.
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5_sha1()) != 1 ||
      EVP_PKEY_sign(ctx.get(), nullptr, &len, digest, digestLen) != 1) {
    return {{}, ossl::failure("RSA MD5+SHA-1 signing failed", kInternalError)};
  }
  Bytes sig(len);
  if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest, digestLen) != 1) {
    return {{}, ossl::failure("RSA MD5+SHA-1 signing failed", kInternalError)};
  }
  sig.resize(len);
  return {std::move(sig), {}};
}

// Mirrors signLegacy and must keep the same digest, padding and signature digest, or signatures
// made there would not verify here.
Error verifyLegacy(EVP_PKEY* key, ByteView message, ByteView signature) {
  int type = keyType(key);
  if (type == EVP_PKEY_EC) return verifyWithScheme(key, 0x0203, message, signature);
  if (type != EVP_PKEY_RSA) {
    return Error::withAlert("a TLS 1.0/1.1 signature needs an RSA or ECDSA certificate key",
                            kDecryptError);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int digestLen = 0;
  if (EVP_Digest(message.data(), message.size(), digest, &digestLen, EVP_md5_sha1(), nullptr) !=
      1) {
    return ossl::failure("MD5+SHA-1 is not available", kInternalError);
  }
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_verify_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_CTX_set_signature_md(ctx.get(), EVP_md5_sha1()) != 1) {
    return ossl::failure("cannot set up RSA MD5+SHA-1 verification", kInternalError);
  }
#ifdef MTLS_FUZZING
  return {};  // fuzzer mode: as in verifyWithScheme
#endif
  // A signature of the wrong length fails here too and gets the same decrypt_error as a wrong one.
  if (EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), digest, digestLen) != 1) {
    ossl::clearErrors();
    return Error::withAlert(
        "the RSA (MD5+SHA-1) signature does not verify with the certificate's public key (the "
        "signer does not hold the certificate's private key, or the signed data differs)",
        kDecryptError);
  }
  return {};
}

// The padding takes at least 11 bytes, so a 2048-bit key accepts up to 245 bytes, well above the
// 48 of a pre-master secret; longer input ends in an error. The padding is random, so the same
// plaintext encrypts differently each time. The result is the bare ciphertext, without a length
// prefix.
Result<Bytes> rsaEncryptPkcs1(EVP_PKEY* key, ByteView plaintext) {
  if (keyType(key) != EVP_PKEY_RSA) {
    // RFC 5246 7.4.7.1: the RSA key exchange needs an RSA server certificate.
    return {{},
            Error::withAlert("the RSA key exchange needs a server certificate with an RSA key",
                             kUnsupportedCertificate)};
  }
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  size_t len = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &len, plaintext.data(), plaintext.size()) != 1) {
    return {{}, ossl::failure("RSA encryption of the pre-master secret failed", kInternalError)};
  }
  Bytes out(len);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &len, plaintext.data(), plaintext.size()) != 1) {
    return {{}, ossl::failure("RSA encryption of the pre-master secret failed", kInternalError)};
  }
  out.resize(len);
  return {std::move(out), {}};
}

}  // namespace tls
