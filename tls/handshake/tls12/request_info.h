#pragma once
// What the TLS 1.0-1.2 CertificateRequest tells the chain choice.
#include <cstdint>

#include "tls/config.h"
#include "tls/messages/tls12.h"

namespace tls {

// Acceptable CA names as received; the signature schemes, TLS 1.2: the request's
// list in its order, keeping the schemes we know whose algorithm matches an offered
// certificate type (ECDSA and Ed25519 need ecdsa_sign, RSA and RSA-PSS rsa_sign);
// before TLS 1.2: a fixed list by the offered types (ECDSA P-256/SHA-256, P-384/SHA-384,
// P-521/SHA-512, then RSA PKCS #1 with SHA-256, SHA-384, SHA-512, SHA-1).
CertificateRequestInfo tls12RequestInfo(const CertificateRequest12& request, uint16_t version);

}  // namespace tls
