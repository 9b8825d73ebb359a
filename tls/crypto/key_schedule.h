#pragma once
// TLS 1.3 key schedule (RFC 8446 7.1), over EVP_KDF/EVP_MD. Its order is held by
// types: an EarlySchedule (before the handshake secret) makes a HandshakeSchedule,
// which makes a MasterSchedule, and each offers only the secrets of its stage, so
// a secret asked for out of order does not compile. Every secret is SecretBytes.
#include <openssl/evp.h>

#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"
#include "tls/crypto/secret_bytes.h"

namespace tls {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;

Result<SecretBytes> hkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
// HKDF-Expand-Label with the "tls13 " prefix.
Result<SecretBytes> hkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label,
                                    ByteView context, size_t length);
Result<SecretBytes> deriveSecret(const EVP_MD* md, ByteView secret, std::string_view label,
                                 ByteView transcriptHash);
Result<Bytes> hmac(const EVP_MD* md, ByteView key, ByteView data);
Bytes hashOf(const EVP_MD* md, ByteView data);

// Finished verify_data: HMAC(finished_key(trafficSecret), transcriptHash), with the
// handshake traffic secret of the side that sends the Finished (RFC 8446 4.4.4).
Result<Bytes> finishedVerifyData(const EVP_MD* md, ByteView trafficSecret, ByteView transcriptHash);
// KeyUpdate: application_traffic_secret_N+1 from _N, "traffic upd" (RFC 8446 7.2).
Result<SecretBytes> nextTrafficSecret(const EVP_MD* md, ByteView trafficSecret);

class HandshakeSchedule;
class MasterSchedule;

// Before the handshake secret. Without a PSK the early secret is from zeros.
class EarlySchedule {
 public:
  explicit EarlySchedule(const EVP_MD* md) : md_(md) {}
  // Early secret, derived, then the handshake secret from the ECDHE shared secret.
  Result<HandshakeSchedule> withHandshakeSecret(ByteView ecdheShared) const;

 private:
  const EVP_MD* md_;
};

// After the handshake secret.
class HandshakeSchedule {
 public:
  HandshakeSchedule(HandshakeSchedule&&) = default;
  HandshakeSchedule& operator=(HandshakeSchedule&&) = default;
  const EVP_MD* md() const { return md_; }
  // "c hs traffic" / "s hs traffic" over the hash of ClientHello..ServerHello.
  Result<SecretBytes> clientHandshakeTraffic(ByteView transcriptHash) const;
  Result<SecretBytes> serverHandshakeTraffic(ByteView transcriptHash) const;
  // Derived, then the master secret.
  Result<MasterSchedule> withMasterSecret() const;
  const SecretBytes& handshakeSecret() const { return secret_; }

 private:
  friend class EarlySchedule;
  friend struct platform::Result<HandshakeSchedule>;
  HandshakeSchedule() = default;
  HandshakeSchedule(const EVP_MD* md, SecretBytes secret) : md_(md), secret_(std::move(secret)) {}
  const EVP_MD* md_ = nullptr;
  SecretBytes secret_;
};

// After the master secret.
class MasterSchedule {
 public:
  MasterSchedule(MasterSchedule&&) = default;
  MasterSchedule& operator=(MasterSchedule&&) = default;
  const EVP_MD* md() const { return md_; }
  // "c ap traffic" / "s ap traffic" over the hash of ClientHello..server Finished.
  Result<SecretBytes> clientApplicationTraffic(ByteView transcriptHash) const;
  Result<SecretBytes> serverApplicationTraffic(ByteView transcriptHash) const;
  const SecretBytes& masterSecret() const { return secret_; }

 private:
  friend class HandshakeSchedule;
  friend struct platform::Result<MasterSchedule>;
  MasterSchedule() = default;
  MasterSchedule(const EVP_MD* md, SecretBytes secret) : md_(md), secret_(std::move(secret)) {}
  const EVP_MD* md_ = nullptr;
  SecretBytes secret_;
};

}  // namespace tls
