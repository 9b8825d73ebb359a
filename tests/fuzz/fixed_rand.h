#pragma once
// A deterministic random generator for libcrypto, for the whole-flight targets:
// key shares, signatures and record IVs come out the same in every run of an
// input, so that a crash input replays as it was found. Installed as the
// generator type of libcrypto's DRBGs through a built-in provider; restart() at
// the start of every input.
#include <openssl/core_dispatch.h>
#include <openssl/core_names.h>
#include <openssl/params.h>
#include <openssl/provider.h>
#include <openssl/rand.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

namespace fixedrand {

inline std::atomic<uint64_t>& counter() {
  static std::atomic<uint64_t> c{0};
  return c;
}

// Restarts the stream: the next bytes are those of a fresh process.
inline void restart() { counter().store(0); }

namespace detail {

inline void* newCtx(void*, void*, const OSSL_DISPATCH*) { return std::malloc(1); }
inline void freeCtx(void* ctx) { std::free(ctx); }
inline int instantiate(void*, unsigned int, int, const unsigned char*, size_t, const OSSL_PARAM[]) {
  return 1;
}
inline int uninstantiate(void*) { return 1; }
inline int generate(void*, unsigned char* out, size_t outlen, unsigned int, int,
                    const unsigned char*, size_t) {
  for (size_t i = 0; i < outlen; ++i) {
    // splitmix64 over a counter: well spread bytes, the same sequence every time.
    uint64_t z = counter().fetch_add(1) + 0x9e3779b97f4a7c15ULL;
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9ULL;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebULL;
    out[i] = static_cast<unsigned char>(z ^ (z >> 31));
  }
  return 1;
}
inline int reseed(void*, int, const unsigned char*, size_t, const unsigned char*, size_t) {
  return 1;
}
inline int enableLocking(void*) { return 1; }
inline int lock(void*) { return 1; }
inline void unlock(void*) {}
inline int getCtxParams(void*, OSSL_PARAM params[]) {
  OSSL_PARAM* p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STATE);
  if (p && !OSSL_PARAM_set_int(p, EVP_RAND_STATE_READY)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_STRENGTH);
  if (p && !OSSL_PARAM_set_uint(p, 256)) return 0;
  p = OSSL_PARAM_locate(params, OSSL_RAND_PARAM_MAX_REQUEST);
  if (p && !OSSL_PARAM_set_size_t(p, 1 << 16)) return 0;
  return 1;
}
inline const OSSL_PARAM* gettableCtxParams(void*, void*) {
  static const OSSL_PARAM known[] = {OSSL_PARAM_int(OSSL_RAND_PARAM_STATE, nullptr),
                                     OSSL_PARAM_uint(OSSL_RAND_PARAM_STRENGTH, nullptr),
                                     OSSL_PARAM_size_t(OSSL_RAND_PARAM_MAX_REQUEST, nullptr),
                                     OSSL_PARAM_END};
  return known;
}

template <typename F>
void (*fn(F f))(void) {
  return reinterpret_cast<void (*)(void)>(f);
}

inline const OSSL_ALGORITHM* query(void*, int operation, int* noCache) {
  static const OSSL_DISPATCH functions[] = {
      {OSSL_FUNC_RAND_NEWCTX, fn(newCtx)},
      {OSSL_FUNC_RAND_FREECTX, fn(freeCtx)},
      {OSSL_FUNC_RAND_INSTANTIATE, fn(instantiate)},
      {OSSL_FUNC_RAND_UNINSTANTIATE, fn(uninstantiate)},
      {OSSL_FUNC_RAND_GENERATE, fn(generate)},
      {OSSL_FUNC_RAND_RESEED, fn(reseed)},
      {OSSL_FUNC_RAND_ENABLE_LOCKING, fn(enableLocking)},
      {OSSL_FUNC_RAND_LOCK, fn(lock)},
      {OSSL_FUNC_RAND_UNLOCK, fn(unlock)},
      {OSSL_FUNC_RAND_GET_CTX_PARAMS, fn(getCtxParams)},
      {OSSL_FUNC_RAND_GETTABLE_CTX_PARAMS, fn(gettableCtxParams)},
      {0, nullptr}};
  static const OSSL_ALGORITHM algorithms[] = {{"fixed", "provider=fixed-rand", functions, nullptr},
                                              {nullptr, nullptr, nullptr, nullptr}};
  *noCache = 0;
  return operation == OSSL_OP_RAND ? algorithms : nullptr;
}

inline int init(const OSSL_CORE_HANDLE*, const OSSL_DISPATCH*, const OSSL_DISPATCH** out, void**) {
  static const OSSL_DISPATCH provider[] = {{OSSL_FUNC_PROVIDER_QUERY_OPERATION, fn(query)},
                                           {0, nullptr}};
  *out = provider;
  return 1;
}

}  // namespace detail

// Makes libcrypto's generators deterministic; call before anything draws random bytes.
inline bool install() {
  // Loading a provider by hand ends the automatic loading of the default one. Both
  // stay loaded for the life of the process (held here, so no leak is reported).
  static OSSL_PROVIDER* defaults = OSSL_PROVIDER_load(nullptr, "default");
  static bool added = OSSL_PROVIDER_add_builtin(nullptr, "fixed-rand", detail::init) == 1;
  static OSSL_PROVIDER* fixed = added ? OSSL_PROVIDER_load(nullptr, "fixed-rand") : nullptr;
  return defaults && fixed &&
         RAND_set_DRBG_type(nullptr, "fixed", "provider=fixed-rand", nullptr, nullptr) == 1;
}

}  // namespace fixedrand
