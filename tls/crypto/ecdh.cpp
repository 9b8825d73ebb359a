#include "tls/crypto/ecdh.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>

#include <algorithm>
#include <iterator>
#include <mutex>
#include <string>

#include "platform/slot_store.h"
#include "tls/crypto/ossl.h"
#include "tls/wire/alert.h"

namespace tls {
namespace {

struct GroupInfo {
  uint16_t id;
  const char* curve;  // libcrypto's group name
  int nid;
  size_t fieldLen;
};

constexpr GroupInfo kGroups[] = {
    {23, "P-256", NID_X9_62_prime256v1, 32},
    {24, "P-384", NID_secp384r1, 48},
    {25, "P-521", NID_secp521r1, 66},
};

const GroupInfo* groupInfo(uint16_t group) {
  for (const auto& g : kGroups) {
    if (g.id == group) return &g;
  }
  return nullptr;
}

Error unsupported(uint16_t group) {
  return Error::withAlert("key exchange group " + std::to_string(group) +
                              " is not one of secp256r1, secp384r1, secp521r1",
                          kInternalError);
}

Result<Bytes> encodedPublic(EVP_PKEY* key) {
  unsigned char* buf = nullptr;
  size_t len = EVP_PKEY_get1_encoded_public_key(key, &buf);
  if (len == 0) return {{}, ossl::failure("cannot encode our ECDH public key", kInternalError)};
  Bytes out(buf, buf + len);
  OPENSSL_free(buf);
  return {std::move(out), {}};
}

// The public point for a known scalar, so that a key built from parts is whole.
Result<Bytes> publicFromScalar(const GroupInfo& g, const BIGNUM* priv) {
  using GroupPtr = std::unique_ptr<EC_GROUP, ossl::Deleter<EC_GROUP_free>>;
  using PointPtr = std::unique_ptr<EC_POINT, ossl::Deleter<EC_POINT_free>>;
  GroupPtr group(EC_GROUP_new_by_curve_name(g.nid));
  PointPtr point(group ? EC_POINT_new(group.get()) : nullptr);
  if (!point || EC_POINT_mul(group.get(), point.get(), priv, nullptr, nullptr, nullptr) != 1) {
    return {{}, ossl::failure("cannot compute the ECDH public point", kInternalError)};
  }
  Bytes out(1 + 2 * g.fieldLen);
  if (EC_POINT_point2oct(group.get(), point.get(), POINT_CONVERSION_UNCOMPRESSED, out.data(),
                         out.size(), nullptr) != out.size()) {
    return {{}, ossl::failure("cannot encode the ECDH public point", kInternalError)};
  }
  return {std::move(out), {}};
}

// One key-generation context per group, set up once and kept between handshakes:
// a fresh one costs a provider fetch and the group's set-up each time. A context
// is not safe to share between threads, so generation holds its lock.
struct KeygenContext {
  std::mutex mu;
  EVP_PKEY_CTX* ctx = nullptr;  // kept for the life of the process
};

EVP_PKEY* generateKey(const GroupInfo& g) {
  static KeygenContext contexts[std::size(kGroups)];
  KeygenContext& k = contexts[&g - kGroups];
  std::lock_guard<std::mutex> lock(k.mu);
  if (k.ctx == nullptr) {
    ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_group_name(ctx.get(), g.curve) != 1)
      return nullptr;
    k.ctx = ctx.release();
  }
  EVP_PKEY* key = nullptr;
  if (EVP_PKEY_generate(k.ctx, &key) != 1) return nullptr;
  return key;
}

#ifdef MTLS_FUZZING
// Fuzzer mode (never a release build): a whole-flight input would otherwise spend
// most of its time on two scalar multiplications, one of them on a curve without
// a fast implementation. Each group has one key pair for the life of the process,
// made from a fixed scalar, and the secrets of recent valid peer points are kept,
// one slot per hash of the point. With the key fixed the secret is a function of
// the peer point alone, so a kept secret is the one the computation would give.
// Keeping one allocates nothing: the fuzzer takes an input whose allocations
// outlive it for a leak and runs the leak checker after it.
constexpr size_t kSecretSlots = 64;
constexpr size_t kMaxPoint = 1 + 2 * 66;

struct KeptSecret {
  uint16_t group = 0;  // 0: an empty slot
  size_t pointLen = 0, secretLen = 0;
  uint8_t point[kMaxPoint];
  uint8_t secret[66];
};

using KeptSecrets = platform::SlotStore<KeptSecret, kSecretSlots>;

struct FuzzKeys {
  std::mutex mu;
  std::shared_ptr<EcdhKey> keys[std::size(kGroups)];
};

FuzzKeys& fuzzKeys() {
  static auto* k = new FuzzKeys;  // never destroyed, like the keygen contexts
  return *k;
}
#endif

}  // namespace

bool isSupportedGroup(uint16_t group) { return groupInfo(group) != nullptr; }

Result<std::shared_ptr<EcdhKey>> EcdhKey::generate(uint16_t group) {
  const GroupInfo* g = groupInfo(group);
  if (!g) return {nullptr, unsupported(group)};
#ifdef MTLS_FUZZING
  {
    FuzzKeys& k = fuzzKeys();
    std::lock_guard<std::mutex> lock(k.mu);
    std::shared_ptr<EcdhKey>& kept = k.keys[g - kGroups];
    if (!kept) {
      Bytes scalar(32);  // below the order of every group here
      for (size_t i = 0; i < scalar.size(); ++i) scalar[i] = static_cast<uint8_t>(0x11 + 7 * i);
      auto made = fromPrivate(group, scalar);
      if (made.err) return made;
      kept = made.value;
    }
    return {kept, {}};
  }
#endif
  EVP_PKEY* raw = generateKey(*g);
  if (!raw) return {nullptr, ossl::failure("cannot generate an ECDH key", kInternalError)};
  auto key = std::make_shared<EcdhKey>();
  key->group_ = group;
  key->key_.reset(raw, EVP_PKEY_free);
  auto pub = encodedPublic(raw);
  if (pub.err) return {nullptr, pub.err};
  key->public_ = std::move(pub.value);
  return {key, {}};
}

Result<std::shared_ptr<EcdhKey>> EcdhKey::fromPrivate(uint16_t group, ByteView scalar) {
  const GroupInfo* g = groupInfo(group);
  if (!g) return {nullptr, unsupported(group)};
  using BnPtr = std::unique_ptr<BIGNUM, ossl::Deleter<BN_clear_free>>;
  using BldPtr = std::unique_ptr<OSSL_PARAM_BLD, ossl::Deleter<OSSL_PARAM_BLD_free>>;
  using ParamPtr = std::unique_ptr<OSSL_PARAM, ossl::Deleter<OSSL_PARAM_free>>;
  BnPtr priv(BN_bin2bn(scalar.data(), static_cast<int>(scalar.size()), nullptr));
  if (!priv) return {nullptr, ossl::failure("bad ECDH private scalar", kInternalError)};
  auto pub = publicFromScalar(*g, priv.get());
  if (pub.err) return {nullptr, pub.err};
  BldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld ||
      OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, g->curve, 0) != 1 ||
      OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv.get()) != 1 ||
      OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, pub.value.data(),
                                       pub.value.size()) != 1) {
    return {nullptr, ossl::failure("cannot build an ECDH key", kInternalError)};
  }
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  EVP_PKEY* raw = nullptr;
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) != 1 ||
      EVP_PKEY_fromdata(ctx.get(), &raw, EVP_PKEY_KEYPAIR, params.get()) != 1) {
    return {nullptr, ossl::failure("cannot build an ECDH key", kInternalError)};
  }
  auto key = std::make_shared<EcdhKey>();
  key->group_ = group;
  key->key_.reset(raw, EVP_PKEY_free);
  key->public_ = std::move(pub.value);
  return {key, {}};
}

Result<SecretBytes> EcdhKey::sharedSecret(ByteView peerPublic) const {
  const GroupInfo* g = groupInfo(group_);
  // RFC 8446 4.2.8.2 / RFC 8422 5.4.1: only the uncompressed form is accepted.
  if (!g || peerPublic.size() != 1 + 2 * g->fieldLen || peerPublic[0] != 0x04) {
    return {{},
            Error::withAlert("the server's ECDH public key is not an uncompressed point of " +
                                 std::string(g ? g->curve : "the group"),
                             kIllegalParameter)};
  }
#ifdef MTLS_FUZZING
  {
    KeptSecrets& kept = KeptSecrets::instance();
    std::lock_guard<std::mutex> lock(kept.mu);
    const KeptSecret& slot = kept.slotFor(peerPublic);
    if (slot.group == group_ && slot.pointLen == peerPublic.size() &&
        std::equal(peerPublic.begin(), peerPublic.end(), slot.point))
      return {SecretBytes::copyOf(platform::ByteView(slot.secret, slot.secretLen)), {}};
  }
#endif
  ossl::PkeyPtr peer(EVP_PKEY_new());
  // set1_encoded_public_key decodes the point and rejects one that is not on the curve.
  if (!peer || EVP_PKEY_copy_parameters(peer.get(), key_.get()) != 1 ||
      EVP_PKEY_set1_encoded_public_key(peer.get(), peerPublic.data(), peerPublic.size()) != 1) {
    return {{},
            ossl::failure("the server's ECDH public key is not a point on " + std::string(g->curve),
                          kIllegalParameter)};
  }
  ossl::PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key_.get(), nullptr));
  size_t len = 0;
  // The point's decoding above is the one check of the peer's key: on these
  // curves (prime order, cofactor 1) a point on the curve that is not the point at
  // infinity, which the uncompressed form cannot encode, is a valid public key
  // (RFC 8446 4.2.8.2), so libcrypto's full check (a scalar multiplication by the
  // order) would only repeat it.
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) != 1 ||
      EVP_PKEY_derive_set_peer_ex(ctx.get(), peer.get(), 0) != 1 ||
      EVP_PKEY_derive(ctx.get(), nullptr, &len) != 1) {
    return {{}, ossl::failure("the server's ECDH public key was rejected", kIllegalParameter)};
  }
  SecretBytes out(len);
  if (EVP_PKEY_derive(ctx.get(), out.span().data(), &len) != 1) {
    return {{}, ossl::failure("ECDH failed", kInternalError)};
  }
  // The first call gave the most the derivation may write; keep what it wrote.
  if (len != out.size()) {
    SecretBytes exact = SecretBytes::copyOf(platform::ByteView(out).first(len));
    out = std::move(exact);
  }
#ifdef MTLS_FUZZING
  {
    KeptSecrets& kept = KeptSecrets::instance();
    std::lock_guard<std::mutex> lock(kept.mu);
    KeptSecret& slot = kept.slotFor(peerPublic);
    if (peerPublic.size() <= sizeof slot.point && out.size() <= sizeof slot.secret) {
      slot.group = group_;
      slot.pointLen = peerPublic.size();
      std::copy(peerPublic.begin(), peerPublic.end(), slot.point);
      slot.secretLen = out.size();
      std::copy(out.begin(), out.end(), slot.secret);
    }
  }
#endif
  return {std::move(out), {}};
}

}  // namespace tls
