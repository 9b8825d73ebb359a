// The RSA and EC structures are read with libcrypto's low-level d2i functions,
// which 3.0 marks deprecated; they are what its own decoders call in the end.
#define OPENSSL_API_COMPAT 10101

#include "tls/x509/private_key_der.h"

#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/rsa.h>
#include <openssl/x509.h>

namespace tls {
namespace {

EvpPkeyPtr wrapRsa(RSA* rsa) {
  if (rsa == nullptr) return nullptr;
  EVP_PKEY* pkey = EVP_PKEY_new();
  if (pkey == nullptr || EVP_PKEY_assign_RSA(pkey, rsa) != 1) {
    EVP_PKEY_free(pkey);
    RSA_free(rsa);
    return nullptr;
  }
  return EvpPkeyPtr(pkey, EVP_PKEY_free);
}

EvpPkeyPtr wrapEc(EC_KEY* ec) {
  if (ec == nullptr) return nullptr;
  EVP_PKEY* pkey = EVP_PKEY_new();
  if (pkey == nullptr || EVP_PKEY_assign_EC_KEY(pkey, ec) != 1) {
    EVP_PKEY_free(pkey);
    EC_KEY_free(ec);
    return nullptr;
  }
  return EvpPkeyPtr(pkey, EVP_PKEY_free);
}

// The whole of `der` as one RSAPrivateKey (RFC 8017 A.1.2).
EvpPkeyPtr rsaKey(const unsigned char* der, long len) {
  const unsigned char* p = der;
  RSA* rsa = d2i_RSAPrivateKey(nullptr, &p, len);
  if (rsa != nullptr && p != der + len) {
    RSA_free(rsa);
    return nullptr;
  }
  return wrapRsa(rsa);
}

// The whole of `der` as one ECPrivateKey (RFC 5915 3); `curveNid`, when given,
// stands for parameters the structure leaves out (PKCS #8 carries them outside).
EvpPkeyPtr ecKey(const unsigned char* der, long len, int curveNid) {
  EC_KEY* ec = nullptr;
  if (curveNid != NID_undef) {
    ec = EC_KEY_new_by_curve_name(curveNid);
    if (ec == nullptr) return nullptr;
  }
  const unsigned char* p = der;
  EC_KEY* got = d2i_ECPrivateKey(&ec, &p, len);
  if (got == nullptr || p != der + len || EC_KEY_get0_group(got) == nullptr ||
      EC_KEY_get0_private_key(got) == nullptr) {
    EC_KEY_free(got != nullptr ? got : ec);
    return nullptr;
  }
  // RFC 5915 3: the public key is optional; derive it when absent, as the
  // generic decoder does.
  if (EC_KEY_get0_public_key(got) == nullptr) {
    const EC_GROUP* group = EC_KEY_get0_group(got);
    EC_POINT* pub = EC_POINT_new(group);
    bool ok =
        pub != nullptr &&
        EC_POINT_mul(group, pub, EC_KEY_get0_private_key(got), nullptr, nullptr, nullptr) == 1 &&
        EC_KEY_set_public_key(got, pub) == 1;
    EC_POINT_free(pub);
    if (!ok) {
      EC_KEY_free(got);
      return nullptr;
    }
  }
  return wrapEc(got);
}

// PrivateKeyInfo (RFC 5208 5) around an RSA key or an EC key on a named curve.
EvpPkeyPtr pkcs8Key(const unsigned char* der, long len) {
  const unsigned char* p = der;
  PKCS8_PRIV_KEY_INFO* p8 = d2i_PKCS8_PRIV_KEY_INFO(nullptr, &p, len);
  if (p8 == nullptr) return nullptr;
  EvpPkeyPtr key;
  const ASN1_OBJECT* oid = nullptr;
  const unsigned char* inner = nullptr;
  int innerLen = 0;
  const X509_ALGOR* alg = nullptr;
  if (p == der + len && PKCS8_pkey_get0(&oid, &inner, &innerLen, &alg, p8) == 1) {
    int nid = OBJ_obj2nid(oid);
    if (nid == NID_rsaEncryption) {
      key = rsaKey(inner, innerLen);
    } else if (nid == NID_X9_62_id_ecPublicKey) {
      int ptype = V_ASN1_UNDEF;
      const void* pval = nullptr;
      X509_ALGOR_get0(nullptr, &ptype, &pval, alg);
      // RFC 5480 2.1.1: namedCurve; explicit parameters go to the generic decoder.
      if (ptype == V_ASN1_OBJECT) {
        int curve = OBJ_obj2nid(static_cast<const ASN1_OBJECT*>(pval));
        if (curve != NID_undef) key = ecKey(inner, innerLen, curve);
      }
    }
  }
  PKCS8_PRIV_KEY_INFO_free(p8);
  return key;
}

}  // namespace

EvpPkeyPtr decodePrivateKeyDirect(platform::ByteView der, const std::string& label) {
  if (der.empty() || der.size() > 0x7fffffff) return nullptr;
  const unsigned char* data = der.data();
  long len = static_cast<long>(der.size());
  EvpPkeyPtr key;
  if (label == "RSA PRIVATE KEY") {
    key = rsaKey(data, len);
  } else if (label == "EC PRIVATE KEY") {
    key = ecKey(data, len, NID_undef);
  } else if (label == "PRIVATE KEY") {
    key = pkcs8Key(data, len);
  }
  ERR_clear_error();  // a miss falls back to the generic decoder; no stale reason stays
  return key;
}

}  // namespace tls
