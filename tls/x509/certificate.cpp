#include "tls/x509/certificate.h"

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <mutex>

#include "platform/escape.h"
#include "platform/limits.h"
#include "platform/slot_store.h"
#include "tls/crypto/init.h"
#include "tls/x509/decode_cache.h"

namespace tls {

namespace {

#ifdef MTLS_FUZZING
// Fuzzer mode (never a release build): a fuzzer's corpus holds thousands of
// distinct certificates, each met again whenever its input is mutated elsewhere,
// and a libcrypto decode costs a decoder chain for the public key. The cache holds
// that many and is emptied when full.
constexpr size_t kCachedCertificates = 2048;
#else
constexpr size_t kCachedCertificates = platform::kMaxDecodedCertificates;
#endif

// Never destroyed: a task may still hold a certificate while the process ends.
DecodeCache<X509>& certificateCache() {
  static auto* cache = new DecodeCache<X509>(kCachedCertificates);
  return *cache;
}

const char* const kMalformed = "x509: malformed certificate (not DER X.509)";
const char* const kTrailing = "x509: trailing data after the certificate's DER encoding";

// The certificate in `der`, or the text of why it is none.
X509Ptr decodeCertificate(ByteView der, const char*& why) {
  initCrypto();
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    ERR_clear_error();  // our error says it; leave no stale reason for the next failure
    why = kMalformed;
    return nullptr;
  }
  X509Ptr owned(cert, X509_free);
  if (p != der.data() + der.size()) {
    why = kTrailing;
    return nullptr;
  }
  // libcrypto works out a certificate's extension facts (key identifiers, usages,
  // constraints) on first use and keeps them in the object, checking a flag it
  // reads without a lock. The object is shared by handshakes that run at the same
  // time (the KV and REST probes), so that is done here, before another thread
  // can see it; later uses only read.
  (void)X509_check_purpose(cert, -1, 0);
  return owned;
}

#ifdef MTLS_FUZZING
// Fuzzer mode: the byte strings that recently failed to decode, with the reason,
// one slot per hash of the bytes, since a mutated certificate that does not decode
// is met as often as one that does. Keeping one allocates nothing: the fuzzer
// takes an input whose allocations outlive it for a leak and runs the leak
// checker after it.
constexpr size_t kFailureSlots = 512;
constexpr size_t kMaxKeptFailure = 2048;

struct KeptFailure {
  size_t len = 0;  // 0: an empty slot
  const char* why = nullptr;
  uint8_t der[kMaxKeptFailure];
};

using KeptFailures = platform::SlotStore<KeptFailure, kFailureSlots>;

// Why `der` failed before, or null.
const char* keptFailure(ByteView der) {
  KeptFailures& kept = KeptFailures::instance();
  std::lock_guard<std::mutex> lock(kept.mu);
  const KeptFailure& slot = kept.slotFor(der);
  if (slot.len == der.size() && std::equal(der.begin(), der.end(), slot.der)) return slot.why;
  return nullptr;
}

void keepFailure(ByteView der, const char* why) {
  if (der.empty() || der.size() > kMaxKeptFailure) return;
  KeptFailures& kept = KeptFailures::instance();
  std::lock_guard<std::mutex> lock(kept.mu);
  KeptFailure& slot = kept.slotFor(der);
  std::copy(der.begin(), der.end(), slot.der);
  slot.len = der.size();
  slot.why = why;
}
#endif

}  // namespace

Result<X509Ptr> parseCertificate(ByteView der) {
  if (X509Ptr cached = certificateCache().find(der)) return {cached, {}};
#ifdef MTLS_FUZZING
  if (const char* why = keptFailure(der)) return {nullptr, Error(why)};
#endif
  std::lock_guard<std::mutex> decoding(certificateCache().decoding());
  if (X509Ptr cached = certificateCache().find(der)) return {cached, {}};
  const char* why = nullptr;
  X509Ptr cert = decodeCertificate(der, why);
  if (!cert) {
#ifdef MTLS_FUZZING
    keepFailure(der, why);
#endif
    return {nullptr, Error(why)};
  }
#ifdef MTLS_FUZZING
  if (certificateCache().size() >= kCachedCertificates) certificateCache().clear();
#endif
  return {certificateCache().keep(der, cert), {}};
}

namespace {

Bytes nameDer(const X509_NAME* name) {
  const unsigned char* der = nullptr;
  size_t len = 0;
  // The cached encoding is the one read from the certificate, byte for byte.
  if (name == nullptr || X509_NAME_get0_der(name, &der, &len) != 1) return {};
  return Bytes(der, der + len);
}

Bytes certDer(X509* cert) {
  unsigned char* der = nullptr;
  int len = i2d_X509(cert, &der);
  if (len <= 0) return {};
  Bytes out(der, der + len);
  OPENSSL_free(der);
  return out;
}

std::string printName(const X509_NAME* name, unsigned long flags) {
  BIO* bio = BIO_new(BIO_s_mem());
  if (bio == nullptr) return "?";
  X509_NAME_print_ex(bio, name, 0, flags);
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out = len > 0 ? std::string(data, static_cast<size_t>(len)) : "";
  BIO_free(bio);
  return out;
}

}  // namespace

std::string nameText(const X509_NAME* name, size_t maxBytes) {
  constexpr unsigned long kRaw = ASN1_STRFLGS_ESC_CTRL | ASN1_STRFLGS_ESC_MSB;
  std::string text = printName(name, XN_FLAG_RFC2253 & ~kRaw);
  if (text.empty()) return "<empty name>";
  if (text.size() <= maxBytes) return platform::escapePeerText(text);
  return platform::escapePeerText(std::string_view(text).substr(0, maxBytes)) + "...";
}

namespace {

std::string tmText(const std::tm& tm) {
  char buf[32];
  if (std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S UTC", &tm) == 0) return "?";
  return buf;
}

}  // namespace

std::string timeText(const ASN1_TIME* t) {
  std::tm tm{};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "<unreadable time>";
  return tmText(tm);
}

std::string timeText(std::time_t t) {
  std::tm tm{};
  gmtime_r(&t, &tm);
  return tmText(tm);
}

Bytes rawIssuer(const X509* cert) { return nameDer(X509_get_issuer_name(cert)); }
Bytes rawSubject(const X509* cert) { return nameDer(X509_get_subject_name(cert)); }

void CertPool::noteUnread(std::string note) {
  if (unreadCount_++ < platform::kMaxQuotedNames) unread_.push_back(std::move(note));
}

void CertPool::add(X509Ptr cert) {
  if (!cert) return;
  Bytes der = certDer(cert.get());
  if (std::find(ders_.begin(), ders_.end(), der) != ders_.end()) return;
  ders_.push_back(std::move(der));
  certs_.push_back(std::move(cert));
}

}  // namespace tls
