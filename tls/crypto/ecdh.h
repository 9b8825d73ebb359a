#pragma once
// Ephemeral ECDH on secp256r1 (23), secp384r1 (24) and secp521r1 (25).
#include <openssl/evp.h>

#include <memory>

#include "platform/bytes.h"
#include "platform/error.h"
#include "tls/crypto/secret_bytes.h"

namespace tls {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;

class EcdhKey {
 public:
  // A fresh key pair for `group`; an error for any group but 23, 24, 25.
  static Result<std::shared_ptr<EcdhKey>> generate(uint16_t group);
  // For tests: a key pair from a known private scalar (big-endian).
  static Result<std::shared_ptr<EcdhKey>> fromPrivate(uint16_t group, ByteView scalar);
  uint16_t group() const { return group_; }
  // Uncompressed point (0x04 || X || Y).
  const Bytes& publicKey() const { return public_; }
  // The x-coordinate of the shared point; the peer point is checked to be on the curve.
  Result<SecretBytes> sharedSecret(ByteView peerPublic) const;

 private:
  uint16_t group_ = 0;
  std::shared_ptr<EVP_PKEY> key_;
  Bytes public_;
};

bool isSupportedGroup(uint16_t group);

}  // namespace tls
