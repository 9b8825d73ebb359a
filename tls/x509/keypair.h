#pragma once
// The client key pair loader: a certificate chain from one PEM input and the
// private key of its leaf from another.
#include <memory>

#include "platform/bytes.h"
#include "platform/error.h"
#include "tls/x509/certificate_chain.h"

namespace tls {

// Every "CERTIFICATE" block of `certPem`, in order, is the chain (leaf first);
// the key is the first block of `keyPem` typed "PRIVATE KEY" or "... PRIVATE KEY"
// (PKCS #1 RSA, PKCS #8 RSA/EC/Ed25519, or SEC 1 EC; never encrypted). The leaf
// must parse and hold the public half of the key. Errors say which input is wrong.
Result<std::shared_ptr<const CertificateChain>> loadKeyPair(ByteView certPem, ByteView keyPem);

}  // namespace tls
