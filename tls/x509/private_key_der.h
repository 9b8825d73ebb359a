#pragma once
// The direct decoders of an unencrypted private key in the form its PEM label
// names: PKCS #1 "RSA PRIVATE KEY", SEC 1 "EC PRIVATE KEY", and PKCS #8
// "PRIVATE KEY" holding an RSA key or an EC key on a named curve. libcrypto 3's
// generic decoder builds a chain of decoders for every call (the first one in a
// process also builds its tables); these go straight to the ASN.1 structure.
#include <string>

#include "platform/bytes.h"
#include "tls/x509/certificate_chain.h"

namespace tls {

// The key, or null when `der` is not the whole of the labelled form, or is a
// form (Ed25519, explicit curve parameters, another label) left to the generic
// decoder. Leaves no error on libcrypto's queue.
EvpPkeyPtr decodePrivateKeyDirect(platform::ByteView der, const std::string& label);

}  // namespace tls
