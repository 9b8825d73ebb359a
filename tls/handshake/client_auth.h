#pragma once
// Choosing and using the client certificate, shared by both protocol families.
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"
#include "tls/config.h"

namespace trace {
class Observer;
}

namespace tls {

// The empty certificate: no certificates, no key.
std::shared_ptr<const CertificateChain> emptyCertificate();

// Proof that a chain came out of the client-certificate choice: the signing step
// takes its key from here. Only getClientCertificate makes one that holds a chain;
// a default one is the empty certificate.
class SelectedCertificate {
 public:
  SelectedCertificate() : chain_(emptyCertificate()) {}
  const CertificateChain& chain() const { return *chain_; }
  const CertificateChain* operator->() const { return chain_.get(); }
  // The chain as shared (never null), for what records the choice; reading it
  // out is free, only the choice can put one in.
  const std::shared_ptr<const CertificateChain>& shared() const { return chain_; }
  operator const std::shared_ptr<const CertificateChain>&() const { return chain_; }
  // Whether the choice is the empty certificate (nothing to sign with).
  bool empty() const { return chain_->certificates.empty(); }
  friend bool operator==(const SelectedCertificate& a,
                         const std::shared_ptr<const CertificateChain>& b) {
    return a.chain_ == b;
  }

 private:
  explicit SelectedCertificate(std::shared_ptr<const CertificateChain> chain)
      : chain_(std::move(chain)) {}
  std::shared_ptr<const CertificateChain> chain_;
  friend Result<SelectedCertificate> getClientCertificate(const Config&,
                                                          const CertificateRequestInfo&,
                                                          const trace::Observer*,
                                                          std::vector<Error>*);
};

// Chain choice: the application callback if configured (no trace), else the
// first configured chain that SupportsCertificate accepts, else the empty
// certificate. Without a callback it never fails. `refusals`, when given, gets
// each tested chain's SupportsCertificate error, in order.
Result<SelectedCertificate> getClientCertificate(const Config& config,
                                                 const CertificateRequestInfo& info,
                                                 const trace::Observer* trace,
                                                 std::vector<Error>* refusals = nullptr);

// Signs `content` with the selected chain's key, on the signing thread
// (tls/crypto/signer.h): with `scheme` from TLS 1.2 on, the fixed MD5+SHA-1 /
// SHA-1 way before it (RFC 4346 7.4.8).
Result<Bytes> signWithSelected(const SelectedCertificate& selected, uint16_t version,
                               uint16_t scheme, ByteView content);

// SupportsCertificate's text when no certificate of the chain has a listed issuer.
inline constexpr std::string_view kNoAcceptableCA = "chain is not signed by an acceptable CA";

// Whether `chain` fits the request: the signature check, then the acceptable CA
// names against each certificate's raw issuer, byte for byte.
Error SupportsCertificate(const CertificateRequestInfo& info, const CertificateChain& chain,
                          const trace::Observer* trace);

// The first scheme of `peerSchemes` (server's order) that the chain's key can use
// at `version`, narrowed by the chain's own list when it has one. For TLS 1.2 an
// empty `peerSchemes` stands for rsa_pkcs1_sha1 and ecdsa_sha1.
Result<uint16_t> selectSignatureScheme(uint16_t version, const CertificateChain& chain,
                                       const std::vector<uint16_t>& peerSchemes);

}  // namespace tls
