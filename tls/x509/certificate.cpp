#include "tls/x509/certificate.h"

#include <openssl/err.h>

#include <algorithm>

#include "platform/limits.h"
#include "tls/crypto/init.h"
#include "tls/x509/decode_cache.h"

namespace tls {

namespace {

// Never destroyed: a task may still hold a certificate while the process ends.
DecodeCache<X509>& certificateCache() {
  static auto* cache = new DecodeCache<X509>(platform::kMaxDecodedCertificates);
  return *cache;
}

}  // namespace

Result<X509Ptr> parseCertificate(ByteView der) {
  if (X509Ptr cached = certificateCache().find(der)) return {cached, {}};
  initCrypto();
  const unsigned char* p = der.data();
  X509* cert = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  if (cert == nullptr) {
    ERR_clear_error();  // our error says it; leave no stale reason for the next failure
    return {nullptr, Error("x509: malformed certificate (not DER X.509)")};
  }
  X509Ptr owned(cert, X509_free);
  if (p != der.data() + der.size()) {
    return {nullptr, Error("x509: trailing data after the certificate's DER encoding")};
  }
  return {certificateCache().keep(der, owned), {}};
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

}  // namespace

Bytes rawIssuer(const X509* cert) { return nameDer(X509_get_issuer_name(cert)); }
Bytes rawSubject(const X509* cert) { return nameDer(X509_get_subject_name(cert)); }

void CertPool::add(X509Ptr cert) {
  if (!cert) return;
  Bytes der = certDer(cert.get());
  if (std::find(ders_.begin(), ders_.end(), der) != ders_.end()) return;
  ders_.push_back(std::move(der));
  certs_.push_back(std::move(cert));
}

}  // namespace tls
