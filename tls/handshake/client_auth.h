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

// Chain choice: the application callback if configured (no trace), else the
// first configured chain that SupportsCertificate accepts, else the empty
// certificate. Without a callback it never fails. `refusals`, when given, gets
// each tested chain's SupportsCertificate error, in order.
Result<std::shared_ptr<const CertificateChain>> getClientCertificate(
    const Config& config, const CertificateRequestInfo& info, const trace::Observer* trace,
    std::vector<Error>* refusals = nullptr);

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

// "RSA 2048", "ECDSA P-384", "Ed25519": the words an operator finds in `openssl x509 -text`.
std::string describeKey(const EVP_PKEY* key);

}  // namespace tls
