#include "tls/crypto/key_schedule.h"

#include <openssl/core_names.h>

#include <algorithm>
#include <mutex>
#include <string>

#include "platform/slot_store.h"
#include "tls/crypto/ossl.h"
#include "tls/wire/alert.h"
#include "tls/wire/codec.h"

namespace tls {
namespace {

size_t mdSize(const EVP_MD* md) { return static_cast<size_t>(EVP_MD_get_size(md)); }

OSSL_PARAM octets(const char* key, ByteView b) {
  // libcrypto does not write through these; the cast only satisfies the C API.
  return OSSL_PARAM_construct_octet_string(key, const_cast<uint8_t*>(b.data()), b.size());
}

OSSL_PARAM digestName(const char* key, const EVP_MD* md) {
  return OSSL_PARAM_construct_utf8_string(key, const_cast<char*>(EVP_MD_get0_name(md)), 0);
}

#ifdef MTLS_FUZZING
// Fuzzer mode (never a release build): the outputs of recent derivations, found
// again by their inputs. Most derivations of a flight input repeat those of inputs
// run before (the early secret always, the rest wherever the transcript so far is
// the same), and a libcrypto HKDF costs a context, a digest fetch and HMAC set-ups.
// The slots are fixed, one per hash of the inputs, and keeping an output allocates
// nothing: the fuzzer takes an input whose allocations outlive it for a leak and
// runs the leak checker after it.
constexpr size_t kDerivationSlots = 4096;
constexpr size_t kMaxKeptInputs = 256;
constexpr size_t kMaxKeptOutput = 64;

struct KeptDerivation {
  size_t inputsLen = 0;  // 0: an empty slot
  size_t outputLen = 0;
  uint8_t inputs[kMaxKeptInputs];
  uint8_t output[kMaxKeptOutput];
};

using KeptDerivations = platform::SlotStore<KeptDerivation, kDerivationSlots>;

// The inputs of a derivation as one byte string in `out`; 0 when they do not fit.
size_t derivationInputs(const EVP_MD* md, int mode, ByteView key, ByteView salt, ByteView info,
                        size_t length, std::span<uint8_t, kMaxKeptInputs> out) {
  size_t n = 0;
  auto put16 = [&](size_t v) {
    out[n++] = static_cast<uint8_t>(v >> 8);
    out[n++] = static_cast<uint8_t>(v);
  };
  put16(static_cast<size_t>(EVP_MD_get_type(md)));
  put16(static_cast<size_t>(mode));
  put16(length);
  for (ByteView part : {key, salt, info}) {
    if (part.size() > 0xffff || n + 2 + part.size() > out.size()) return 0;
    put16(part.size());
    std::copy(part.begin(), part.end(), out.begin() + static_cast<std::ptrdiff_t>(n));
    n += part.size();
  }
  return n;
}

#endif

Result<SecretBytes> runHkdf(const EVP_MD* md, int mode, ByteView key, ByteView salt, ByteView info,
                            size_t length) {
#ifdef MTLS_FUZZING
  uint8_t inputs[kMaxKeptInputs];
  size_t inputsLen =
      length <= kMaxKeptOutput ? derivationInputs(md, mode, key, salt, info, length, inputs) : 0;
  ByteView keptInputs(inputs, inputsLen);
  if (inputsLen > 0) {
    KeptDerivations& kept = KeptDerivations::instance();
    std::lock_guard<std::mutex> lock(kept.mu);
    KeptDerivation& slot = kept.slotFor(keptInputs);
    if (slot.inputsLen == inputsLen &&
        std::equal(keptInputs.begin(), keptInputs.end(), slot.inputs))
      return {SecretBytes::copyOf(ByteView(slot.output, slot.outputLen)), {}};
  }
#endif
  ossl::KdfCtxPtr ctx(EVP_KDF_CTX_new(ossl::hkdf()));
  if (!ctx) return {{}, ossl::failure("HKDF is not available", kInternalError)};
  OSSL_PARAM params[6];
  size_t n = 0;
  params[n++] = OSSL_PARAM_construct_int(OSSL_KDF_PARAM_MODE, &mode);
  params[n++] = digestName(OSSL_KDF_PARAM_DIGEST, md);
  params[n++] = octets(OSSL_KDF_PARAM_KEY, key);
  if (mode == EVP_KDF_HKDF_MODE_EXTRACT_ONLY) params[n++] = octets(OSSL_KDF_PARAM_SALT, salt);
  if (mode == EVP_KDF_HKDF_MODE_EXPAND_ONLY) params[n++] = octets(OSSL_KDF_PARAM_INFO, info);
  params[n] = OSSL_PARAM_construct_end();
  SecretBytes out(length);
  if (EVP_KDF_derive(ctx.get(), out.span().data(), out.size(), params) != 1) {
    return {{}, ossl::failure("HKDF failed", kInternalError)};
  }
#ifdef MTLS_FUZZING
  if (inputsLen > 0) {
    KeptDerivations& kept = KeptDerivations::instance();
    std::lock_guard<std::mutex> lock(kept.mu);
    KeptDerivation& slot = kept.slotFor(keptInputs);
    std::copy(keptInputs.begin(), keptInputs.end(), slot.inputs);
    slot.inputsLen = inputsLen;
    std::copy(out.begin(), out.end(), slot.output);
    slot.outputLen = out.size();
  }
#endif
  return {std::move(out), {}};
}

}  // namespace

Result<SecretBytes> hkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm) {
  // RFC 5869 2.2: an absent salt is HashLen zeros, which HMAC treats like an empty key.
  Bytes zeros;
  if (salt.empty()) {
    zeros.assign(mdSize(md), 0);
    salt = zeros;
  }
  return runHkdf(md, EVP_KDF_HKDF_MODE_EXTRACT_ONLY, ikm, salt, {}, mdSize(md));
}

Result<SecretBytes> hkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label,
                                    ByteView context, size_t length) {
  // RFC 8446 7.1: struct HkdfLabel { uint16 length; opaque label<7..255>; opaque context<0..255>; }
  if (length > 0xffff || label.size() + 6 > 255 || context.size() > 255) {
    return {{}, Error::withAlert("HKDF-Expand-Label argument out of range", kInternalError)};
  }
  Writer w;
  w.u16(static_cast<uint16_t>(length));
  {
    Prefixed l(w, 1);
    w.bytes(platform::view("tls13 "));
    w.bytes(platform::view(label));
  }
  w.vec8(context);
  return runHkdf(md, EVP_KDF_HKDF_MODE_EXPAND_ONLY, secret, {}, w.data(), length);
}

Result<SecretBytes> deriveSecret(const EVP_MD* md, ByteView secret, std::string_view label,
                                 ByteView transcriptHash) {
  return hkdfExpandLabel(md, secret, label, transcriptHash, mdSize(md));
}

Result<Bytes> hmac(const EVP_MD* md, ByteView key, ByteView data) {
  ossl::MacCtxPtr ctx(EVP_MAC_CTX_new(ossl::hmacMac()));
  if (!ctx) return {{}, ossl::failure("HMAC is not available", kInternalError)};
  OSSL_PARAM params[] = {digestName(OSSL_MAC_PARAM_DIGEST, md), OSSL_PARAM_construct_end()};
  Bytes out(mdSize(md));
  size_t outLen = 0;
  if (EVP_MAC_init(ctx.get(), key.data(), key.size(), params) != 1 ||
      EVP_MAC_update(ctx.get(), data.data(), data.size()) != 1 ||
      EVP_MAC_final(ctx.get(), out.data(), &outLen, out.size()) != 1) {
    return {{}, ossl::failure("HMAC failed", kInternalError)};
  }
  out.resize(outLen);
  return {std::move(out), {}};
}

Bytes hashOf(const EVP_MD* md, ByteView data) {
  Bytes out(mdSize(md));
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, md, nullptr) != 1) {
    ossl::clearErrors();
    return {};
  }
  out.resize(len);
  return out;
}

Result<Bytes> finishedVerifyData(const EVP_MD* md, ByteView trafficSecret,
                                 ByteView transcriptHash) {
  // RFC 8446 4.4.4
  auto finishedKey = hkdfExpandLabel(md, trafficSecret, "finished", {}, mdSize(md));
  if (finishedKey.err) return {{}, finishedKey.err};
  return hmac(md, finishedKey.value, transcriptHash);
}

Result<SecretBytes> nextTrafficSecret(const EVP_MD* md, ByteView trafficSecret) {
  // RFC 8446 7.2
  return hkdfExpandLabel(md, trafficSecret, "traffic upd", {}, mdSize(md));
}

Result<HandshakeSchedule> EarlySchedule::withHandshakeSecret(ByteView ecdheShared) const {
  // RFC 8446 7.1: without a PSK the early secret is extracted from zeros.
  Bytes zeros(mdSize(md_), 0);
  auto early = hkdfExtract(md_, zeros, zeros);
  if (early.err) return {{}, early.err};
  auto derived = deriveSecret(md_, early.value, "derived", hashOf(md_, {}));
  if (derived.err) return {{}, derived.err};
  auto hs = hkdfExtract(md_, derived.value, ecdheShared);
  if (hs.err) return {{}, hs.err};
  return {HandshakeSchedule(md_, std::move(hs.value)), {}};
}

Result<SecretBytes> HandshakeSchedule::clientHandshakeTraffic(ByteView transcriptHash) const {
  return deriveSecret(md_, secret_, "c hs traffic", transcriptHash);
}

Result<SecretBytes> HandshakeSchedule::serverHandshakeTraffic(ByteView transcriptHash) const {
  return deriveSecret(md_, secret_, "s hs traffic", transcriptHash);
}

Result<MasterSchedule> HandshakeSchedule::withMasterSecret() const {
  auto derived = deriveSecret(md_, secret_, "derived", hashOf(md_, {}));
  if (derived.err) return {{}, derived.err};
  Bytes zeros(mdSize(md_), 0);
  auto master = hkdfExtract(md_, derived.value, zeros);
  if (master.err) return {{}, master.err};
  return {MasterSchedule(md_, std::move(master.value)), {}};
}

Result<SecretBytes> MasterSchedule::clientApplicationTraffic(ByteView transcriptHash) const {
  return deriveSecret(md_, secret_, "c ap traffic", transcriptHash);
}

Result<SecretBytes> MasterSchedule::serverApplicationTraffic(ByteView transcriptHash) const {
  return deriveSecret(md_, secret_, "s ap traffic", transcriptHash);
}

}  // namespace tls
