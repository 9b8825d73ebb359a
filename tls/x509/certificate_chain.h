#pragma once
// A client certificate chain and its private key, as loaded and as configured.
#include <openssl/evp.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "platform/bytes.h"
#include "tls/x509/certificate.h"

namespace tls {

using EvpPkeyPtr = std::shared_ptr<EVP_PKEY>;

// One client certificate chain and its key.
struct CertificateChain {
  std::vector<Bytes> certificates;  // DER, leaf first; empty for the empty certificate
  EvpPkeyPtr privateKey;            // null for the empty certificate
  X509Ptr leaf;                     // optional parsed leaf
  Bytes ocspStaple;
  std::vector<Bytes> signedCertificateTimestamps;
  std::vector<uint16_t> supportedSignatureAlgorithms;  // optional narrowing list
};

}  // namespace tls
