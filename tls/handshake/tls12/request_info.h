#pragma once
// What the TLS 1.0-1.2 CertificateRequest tells the chain choice.
#include <cstdint>

#include "tls/config.h"
#include "tls/crypto/signature_schemes.h"
#include "tls/messages/tls12.h"

namespace tls {

// Acceptable CA names as received; the signature schemes, TLS 1.2: the request's
// list in its order, keeping the schemes we know whose family's certificate type
// the request names (ECDSA and Ed25519 need ecdsa_sign, RSA and RSA-PSS rsa_sign);
// before TLS 1.2: the offered schemes, in offer order, of the families that sign at
// that version (PKCS #1 v1.5 and ECDSA) whose certificate type the request names.
// The certificate types (kCertTypeRsaSign, kCertTypeEcdsaSign) come with the
// scheme table.
CertificateRequestInfo tls12RequestInfo(const CertificateRequest12& request, uint16_t version);

}  // namespace tls
