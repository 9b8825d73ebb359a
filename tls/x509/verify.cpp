// Server chain verification: libcrypto builds and validates the path (RFC 5280
// section 6); we choose the anchors and flags, and add the serverAuth rule and
// the name rule ourselves so that no other rule applies.
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <cstdint>
#include <ctime>
#include <deque>
#include <mutex>

#include "platform/escape.h"
#include "platform/limits.h"
#include "tls/crypto/init.h"
#include "tls/wire/alert.h"
#include "tls/x509/certificate.h"
#include "tls/x509/host_match.h"
#include "tls/x509/system_roots.h"

namespace tls {
namespace {

struct StoreFree {
  void operator()(X509_STORE* s) const { X509_STORE_free(s); }
};
struct CtxFree {
  void operator()(X509_STORE_CTX* c) const { X509_STORE_CTX_free(c); }
};
struct StackFree {
  void operator()(STACK_OF(X509) * s) const { sk_X509_free(s); }  // members are not owned
};
using StorePtr = std::unique_ptr<X509_STORE, StoreFree>;

Error verifyError(const std::string& what) {
  return Error::withAlert("tls: failed to verify the server's certificate: " + what,
                          kBadCertificate);
}

std::string subjectOf(const X509* cert) {
  return "\"" + nameText(X509_get_subject_name(cert)) + "\"";
}

// The first system trust location that exists (tls/system_roots.h), loaded once.
X509_STORE* systemStore() {
  static X509_STORE* store = [] {
    X509_STORE* s = X509_STORE_new();
    auto location = firstExistingTrustLocation(systemTrustLocations());
    if (s != nullptr && location) {
      if (location->directory) {
        X509_STORE_load_path(s, location->path.c_str());
      } else {
        X509_STORE_load_file(s, location->path.c_str());
      }
      ERR_clear_error();  // an unreadable store just means no anchors
    }
    return s;
  }();
  return store;
}

// What the CA file holds, as the subjects of its first certificates.
std::string heldText(const CertPool& roots) {
  const auto& certs = roots.certificates();
  if (certs.empty()) return "no certificate";
  std::string out;
  size_t shown = std::min(certs.size(), platform::kMaxQuotedNames);
  for (size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + subjectOf(certs[i].get());
  if (certs.size() > shown) out += " and " + std::to_string(certs.size() - shown) + " more";
  out = (certs.size() == 1 ? "only " : "") + out;
  // What it could not read may be the missing CA.
  const auto& unread = roots.unread();
  for (size_t i = 0; i < unread.size(); ++i)
    out += (i == 0 ? "; it could not read " : ", ") + unread[i];
  if (roots.unreadCount() > unread.size())
    out += " and " + std::to_string(roots.unreadCount() - unread.size()) + " more blocks";
  return out;
}

// Whether the pool holds a certificate whose subject is `name`.
bool namedIn(const CertPool& roots, const X509_NAME* name) {
  for (const auto& cert : roots.certificates())
    if (X509_NAME_cmp(X509_get_subject_name(cert.get()), name) == 0) return true;
  return false;
}

// The anchors a failed path was held against: the system's store, or the CA file
// with the names it holds.
std::string anchorsText(const CertPool* roots) {
  if (roots == nullptr) return "the system's trust store";
  return "the CA file's certificates (it holds " + heldText(*roots) + ")";
}

// The leaf's issuer is unknown although the server sent more than its leaf: what
// it sent after the leaf (the leaf again, an unrelated CA) issued none of it.
std::string nothingIssuedTheLeaf(const std::vector<X509Ptr>& certs) {
  std::string out;
  size_t shown = std::min(certs.size() - 1, platform::kMaxQuotedNames);
  for (size_t i = 1; i <= shown; ++i) {
    const X509* c = certs[i].get();
    bool again = X509_cmp(c, certs[0].get()) == 0;
    out += (i > 1 ? ", " : "") + subjectOf(c) + (again ? " (the leaf again)" : "");
  }
  if (certs.size() - 1 > shown) out += " and " + std::to_string(certs.size() - 1 - shown) + " more";
  return ", and none of what the server sent after its leaf (" + out +
         ") issued the leaf: the server does not send the intermediate that did";
}

// `certs`: what the server sent; a leaf alone carries no intermediate.
std::string describeFailure(X509_STORE_CTX* ctx, const CertPool* roots,
                            const std::vector<X509Ptr>& certs, std::time_t now) {
  size_t sent = certs.size();
  int code = X509_STORE_CTX_get_error(ctx);
  int depth = X509_STORE_CTX_get_error_depth(ctx);
  const X509* cert = X509_STORE_CTX_get_current_cert(ctx);
  std::string where =
      cert ? "certificate " + subjectOf(cert) + " (depth " + std::to_string(depth) + ")"
           : "a certificate at depth " + std::to_string(depth);
  if (cert == nullptr) return where + ": " + X509_verify_cert_error_string(code);
  switch (code) {
    case X509_V_ERR_DEPTH_ZERO_SELF_SIGNED_CERT:
      return "certificate signed by unknown authority: the server's certificate " +
             subjectOf(cert) + " is self-signed and is not among " + anchorsText(roots);
    case X509_V_ERR_SELF_SIGNED_CERT_IN_CHAIN:
      return "certificate signed by unknown authority: the server's chain ends in the "
             "self-signed " +
             where + ", which is not among " + anchorsText(roots);
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT_LOCALLY:
    case X509_V_ERR_UNABLE_TO_GET_ISSUER_CERT: {
      std::string issuer = "\"" + nameText(X509_get_issuer_name(cert)) + "\"";
      std::string text = "certificate signed by unknown authority: the issuer " + issuer + " of " +
                         where + " is not among " + anchorsText(roots);
      if (roots && namedIn(*roots, X509_get_issuer_name(cert)))
        text +=
            ": the CA file holds a certificate of that name, but its key is not the one "
            "that signed " +
            subjectOf(cert);
      if (sent == 1) text += ", and the server sent only its leaf";
      // The leaf is where the path stopped, so nothing it sent issued the leaf.
      if (sent > 1 && depth == 0 && X509_cmp(cert, certs[0].get()) == 0)
        text += nothingIssuedTheLeaf(certs);
      return text;
    }
    case X509_V_ERR_CERT_HAS_EXPIRED:
    case X509_V_ERR_CERT_NOT_YET_VALID: {
      std::string state =
          code == X509_V_ERR_CERT_HAS_EXPIRED ? " has expired" : " is not valid yet";
      return where + state + ": it is valid from " + timeText(X509_get0_notBefore(cert)) +
             " until " + timeText(X509_get0_notAfter(cert)) + ", and the time now is " +
             timeText(now);
    }
    case X509_V_ERR_CERT_SIGNATURE_FAILURE:
      return "the signature on " + where + " does not verify with its issuer's public key";
    case X509_V_ERR_INVALID_CA:
      return where + " is used as an issuer but is not a CA certificate (basicConstraints)";
    default:
      return where + ": " + X509_verify_cert_error_string(code);
  }
}

// Every certificate of the path that lists extended key usages must list
// serverAuth or anyExtendedKeyUsage (RFC 5280 4.2.1.12).
Error checkServerAuth(const std::vector<X509Ptr>& path) {
  for (size_t i = 0; i < path.size(); ++i) {
    X509* cert = path[i].get();
    if ((X509_get_extension_flags(cert) & EXFLAG_XKUSAGE) == 0) continue;
    if (X509_get_extended_key_usage(cert) & (XKU_SSL_SERVER | XKU_ANYEKU)) continue;
    return verifyError("certificate " + subjectOf(cert) + " (depth " + std::to_string(i) +
                       ") has an extended key usage list without serverAuth, so it may not "
                       "be used for a TLS server");
  }
  return {};
}

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const auto& item : items) out += (out.empty() ? "" : ", ") + platform::escapePeerText(item);
  return out;
}

// The anchors: the pool's certificates in a store of our own (kept in `own`), or
// the system's store when there is no pool. Null when out of memory.
X509_STORE* trustStore(const CertPool* roots, StorePtr& own) {
  if (roots == nullptr) return systemStore();
  own.reset(X509_STORE_new());
  if (!own) return nullptr;
  for (const auto& cert : roots->certificates()) X509_STORE_add_cert(own.get(), cert.get());
  return own.get();
}

// The leaf against the server's name: an address literal against IP SANs, else
// DNS SANs. An empty name matches nothing: a chain is never accepted without it.
Error checkServerName(const X509* leaf, std::string_view serverName) {
  if (serverName.empty())
    return verifyError("the certificate " + subjectOf(leaf) +
                       " cannot be checked against a server name: the address names no "
                       "host (give host:port)");
  if (leafMatchesName(leaf, serverName)) return Error();
  auto names = listSubjectAltNames(leaf);
  std::string held = names.empty() ? "no subject alternative names (its common name is not "
                                     "used for matching)"
                                   : "only " + joined(names);
  bool literal = parseAddressLiteral(serverName).has_value();
  return verifyError("the certificate " + subjectOf(leaf) + " is not valid for " +
                     (literal ? "the address " : "the name ") + std::string(serverName) +
                     ": it holds " + held);
}

// The validated path as our own handles: the caller's objects where the path uses
// them, so that record identities hold.
std::vector<X509Ptr> pathOf(STACK_OF(X509) * path, const std::vector<X509Ptr>& given) {
  std::vector<X509Ptr> out;
  for (int i = 0; i < sk_X509_num(path); ++i) {
    X509* cert = sk_X509_value(path, i);
    X509Ptr same;
    for (const auto& g : given) {
      if (g.get() == cert) same = g;
    }
    if (!same) {
      X509_up_ref(cert);
      same = X509Ptr(cert, X509_free);
    }
    out.push_back(std::move(same));
  }
  return out;
}

bool sameObjects(const std::vector<X509Ptr>& a, const std::vector<X509Ptr>& b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(),
                    [](const X509Ptr& x, const X509Ptr& y) { return x.get() == y.get(); });
}

// The paths X509_verify_cert accepted, each with everything that went into it:
// the very certificate objects the server sent (one object per DER encoding,
// tls/x509/decode_cache.h), the CA file's certificate objects in their order
// (from which the store is built the same way each time) and the verification
// time in whole seconds, which is all the time libcrypto sees. The same inputs
// make the same call with the same flags, so its answer is the one remembered;
// anything different is validated afresh, and a failure is never remembered.
// The system's store is left out: a hashed directory is read as it is asked,
// so the same question can find other files. The entries hold their objects,
// so no address is reused while remembered. Safe from any thread.
class PathMemo {
 public:
  std::vector<X509Ptr> find(const std::vector<X509Ptr>& sent, const CertPool& roots,
                            std::time_t at) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& e : entries_) {
      if (e.at == at && sameObjects(e.sent, sent) && sameObjects(e.anchors, roots.certificates()))
        return e.path;
    }
    return {};
  }

  void keep(const std::vector<X509Ptr>& sent, const CertPool& roots, std::time_t at,
            const std::vector<X509Ptr>& path) {
    std::lock_guard<std::mutex> lock(mu_);
    if (entries_.size() >= platform::kMaxRememberedPaths) entries_.pop_front();
    entries_.push_back({sent, roots.certificates(), at, path});
  }

 private:
  struct Entry {
    std::vector<X509Ptr> sent, anchors;
    std::time_t at;
    std::vector<X509Ptr> path;
  };
  std::mutex mu_;
  std::deque<Entry> entries_;
};

// Never destroyed: a task may still verify while the process ends.
PathMemo& pathMemo() {
  static auto* memo = new PathMemo;
  return *memo;
}

// X509_verify_cert's path for `certs` against the anchors, or its failure.
Result<std::vector<X509Ptr>> libcryptoPath(const std::vector<X509Ptr>& certs, const CertPool* roots,
                                           std::time_t at) {
  StorePtr own;
  X509_STORE* store = trustStore(roots, own);
  std::unique_ptr<STACK_OF(X509), StackFree> untrusted(sk_X509_new_null());
  std::unique_ptr<X509_STORE_CTX, CtxFree> ctx(X509_STORE_CTX_new());
  if (store == nullptr || !untrusted || !ctx) {
    return {{}, verifyError("out of memory while setting up the verifier")};
  }
  for (size_t i = 1; i < certs.size(); ++i) sk_X509_push(untrusted.get(), certs[i].get());
  if (X509_STORE_CTX_init(ctx.get(), store, certs.front().get(), untrusted.get()) != 1) {
    return {{}, verifyError("could not set up the verifier")};
  }
  // No purpose is set, so libcrypto adds no keyUsage / nsCertType rule of its
  // own; the EKU rule is checked by the caller. PARTIAL_CHAIN: any pool
  // certificate is an anchor, self-signed or not.
  X509_VERIFY_PARAM* param = X509_STORE_CTX_get0_param(ctx.get());
  X509_VERIFY_PARAM_set_flags(param, X509_V_FLAG_PARTIAL_CHAIN);
  X509_VERIFY_PARAM_set_time(param, at);

  if (X509_verify_cert(ctx.get()) != 1) {
    ERR_clear_error();
    return {{}, verifyError(describeFailure(ctx.get(), roots, certs, at))};
  }
  return {pathOf(X509_STORE_CTX_get0_chain(ctx.get()), certs), {}};
}

// The path validation (libcrypto's, or the one it gave for the same question),
// the serverAuth rule and the name rule: the validated path (leaf first) or the
// first rule that failed.
Result<std::vector<X509Ptr>> validatedPath(const std::vector<X509Ptr>& certs, const CertPool* roots,
                                           std::string_view serverName,
                                           std::chrono::system_clock::time_point now) {
  initCrypto();
  if (certs.empty() || !certs.front()) return {{}, verifyError("the server sent no certificate")};

  std::time_t at = std::chrono::system_clock::to_time_t(now);
  std::vector<X509Ptr> path;
  if (roots != nullptr) path = pathMemo().find(certs, *roots, at);
  if (path.empty()) {
    auto validated = libcryptoPath(certs, roots, at);
    if (validated.err) return {{}, validated.err};
    path = std::move(validated.value);
    if (roots != nullptr) pathMemo().keep(certs, *roots, at, path);
  }
  if (Error err = checkServerAuth(path)) return {{}, err};
  if (Error err = checkServerName(certs.front().get(), serverName)) return {{}, err};
  return {std::move(path), {}};
}

#ifdef MTLS_FUZZING
// Fuzzer mode (never a release build): the verdicts on recent chains, so that a
// flight input whose chain was validated before costs no path validation. A
// verdict depends only on the certificates, the anchors, the name and the time;
// it is kept with the very certificate objects it was reached for, held so that
// no other certificate can take their addresses, and found again by them, one
// slot per hash of their addresses and the anchors'. The slots keep their room, so that keeping
// a verdict allocates nothing: the fuzzer takes an input whose allocations
// outlive it for a leak and runs the leak checker after it.
constexpr size_t kVerdictSlots = 256;  // slotFor takes 8 bits of a hash
constexpr size_t kMaxKeptChain = 8;
constexpr size_t kMaxKeptName = 256;

struct KeptVerdict {
  bool used = false;
  std::vector<X509Ptr> certs;
  const CertPool* roots = nullptr;
  std::string serverName;
  std::chrono::system_clock::time_point now;
  std::vector<X509Ptr> path;
  Error err;
};

struct KeptVerdicts {
  KeptVerdicts() {
    for (KeptVerdict& v : slots) {
      v.certs.reserve(kMaxKeptChain);
      v.path.reserve(kMaxKeptChain + 1);  // the anchor may come from the pool
      v.serverName.reserve(kMaxKeptName);
    }
  }
  std::mutex mu;
  KeptVerdict slots[kVerdictSlots];

  KeptVerdict& slotFor(const std::vector<X509Ptr>& certs, const CertPool* roots) {
    uint64_t h = reinterpret_cast<std::uintptr_t>(roots);
    for (const X509Ptr& c : certs)
      h = (h ^ reinterpret_cast<std::uintptr_t>(c.get())) * 0x9e3779b97f4a7c15ULL;
    return slots[h >> 56];  // the top 8 bits: one of 256 slots
  }
};

Result<std::vector<X509Ptr>> keptOrValidatedPath(const std::vector<X509Ptr>& certs,
                                                 const CertPool* roots, std::string_view serverName,
                                                 std::chrono::system_clock::time_point now) {
  if (certs.empty() || !certs.front()) return validatedPath(certs, roots, serverName, now);
  static auto* kept = new KeptVerdicts;  // never destroyed
  auto same = [](const X509Ptr& a, const X509Ptr& b) { return a.get() == b.get(); };
  {
    std::lock_guard<std::mutex> lock(kept->mu);
    KeptVerdict& v = kept->slotFor(certs, roots);
    if (v.used && v.roots == roots && v.serverName == serverName && v.now == now &&
        std::equal(v.certs.begin(), v.certs.end(), certs.begin(), certs.end(), same))
      return {v.path, v.err};
  }
  auto path = validatedPath(certs, roots, serverName, now);
  if (certs.size() > kMaxKeptChain || path.value.size() > kMaxKeptChain + 1 ||
      serverName.size() > kMaxKeptName)
    return path;
  std::lock_guard<std::mutex> lock(kept->mu);
  KeptVerdict& v = kept->slotFor(certs, roots);
  v.used = true;
  v.certs.assign(certs.begin(), certs.end());
  v.roots = roots;
  v.serverName.assign(serverName);
  v.now = now;
  v.path.assign(path.value.begin(), path.value.end());
  v.err = path.err;
  return path;
}
#endif

}  // namespace

Result<VerifiedChain> verifyServerChain(const std::vector<X509Ptr>& certs, const CertPool* roots,
                                        std::string_view serverName,
                                        std::chrono::system_clock::time_point now) {
#ifdef MTLS_FUZZING
  auto path = keptOrValidatedPath(certs, roots, serverName, now);
#else
  auto path = validatedPath(certs, roots, serverName, now);
#endif
  if (path.err) return {{}, path.err};
  VerifiedChain verified;
  verified.chain_ = std::move(path.value);
  return {std::move(verified), {}};
}

Result<VerifiedChain> unverifiedServerChain(const std::vector<X509Ptr>& certs) {
  if (certs.empty() || !certs.front()) return {{}, verifyError("the server sent no certificate")};
  VerifiedChain chain;
  chain.chain_ = certs;
  return {std::move(chain), {}};
}

}  // namespace tls
