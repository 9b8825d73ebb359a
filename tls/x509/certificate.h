#pragma once
// X.509 through libcrypto: certificate parsing, the CA pool, and the server chain
// verifier. Path validation is libcrypto's (X509_verify_cert); we set the trust
// anchors, the flags and the name rules.
#include <openssl/x509.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"

namespace tls {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;

// A parsed certificate. Its address is its record identity in the connection-state line.
using X509Ptr = std::shared_ptr<X509>;

// Parses one DER certificate (all of `der` must be consumed). The same bytes give
// the same shared object for the life of the process (tls/x509/decode_cache.h): treat
// it as read-only.
Result<X509Ptr> parseCertificate(ByteView der);
// The DER of the certificate's issuer name, byte for byte as encoded in the certificate.
Bytes rawIssuer(const X509* cert);
Bytes rawSubject(const X509* cert);
// A name in the one-line form errors quote (RFC 2253: "CN=leaf,O=Example"), cut
// after `maxBytes` ("..." marks the cut). libcrypto leaves UTF-8 and control bytes
// as they are and platform::escapePeerText turns what is not printable into \xNN,
// once, so a name a server chose is safe to quote.
std::string nameText(const X509_NAME* name, size_t maxBytes = SIZE_MAX);
// "2026-03-01 00:00:00 UTC".
std::string timeText(const ASN1_TIME* t);
std::string timeText(std::time_t t);

// A set of CA certificates, each held once (by DER), found by subject when a chain
// is built. Any certificate of the pool anchors a path, self-signed or not.
class CertPool {
 public:
  // Adds the certificate unless one with the same DER is present. Counts either way.
  void add(X509Ptr cert);
  size_t size() const { return certs_.size(); }
  const std::vector<X509Ptr>& certificates() const { return certs_; }

  // A certificate block of the input that could not be read, for the texts that
  // say what the CA file holds: "the CERTIFICATE block at line 12 (...)".
  void noteUnread(std::string note);
  const std::vector<std::string>& unread() const { return unread_; }
  size_t unreadCount() const { return unreadCount_; }  // all of them; unread() keeps the first

 private:
  std::vector<X509Ptr> certs_;
  std::vector<Bytes> ders_;
  std::vector<std::string> unread_;
  size_t unreadCount_ = 0;
};

// Proof that the server's chain went through the verifier: the signature steps of
// both handshakes take the server's key from here, never from a raw certificate.
// Only verifyServerChain (and, for a configuration that turns verification off,
// unverifiedServerChain) can make one.
class VerifiedChain {
 public:
  const std::vector<X509Ptr>& chain() const { return chain_; }  // leaf first, as verified
  const X509Ptr& leaf() const { return chain_.front(); }
  // The leaf's public key (owned by the leaf), or null when libcrypto cannot use it.
  EVP_PKEY* leafKey() const { return X509_get0_pubkey(leaf().get()); }

 private:
  VerifiedChain() = default;
  std::vector<X509Ptr> chain_;
  friend Result<VerifiedChain> verifyServerChain(const std::vector<X509Ptr>&, const CertPool*,
                                                 std::string_view,
                                                 std::chrono::system_clock::time_point);
  friend Result<VerifiedChain> unverifiedServerChain(const std::vector<X509Ptr>&);
};

// RFC 5280 path validation of `certs` (leaf first, the rest intermediates) to an
// anchor in `roots` (null: the system's trust store), valid at `now`, with the
// serverAuth rule on extended key usages, and the leaf matched against
// `serverName` (an address literal against IP SANs, else DNS SANs; never the CN).
// An empty `serverName` matches no certificate. Errors are operator diagnostics.
Result<VerifiedChain> verifyServerChain(const std::vector<X509Ptr>& certs, const CertPool* roots,
                                        std::string_view serverName,
                                        std::chrono::system_clock::time_point now);

// The chain as the server sent it, unchecked: for a configuration that turns
// verification off. Fails only when there is no certificate.
Result<VerifiedChain> unverifiedServerChain(const std::vector<X509Ptr>& certs);

}  // namespace tls
