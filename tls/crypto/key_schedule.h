#pragma once
// TLS 1.3 key schedule (RFC 8446 7.1), over EVP_KDF/EVP_MD.
#include <openssl/evp.h>

#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace tls {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;

Result<Bytes> hkdfExtract(const EVP_MD* md, ByteView salt, ByteView ikm);
// HKDF-Expand-Label with the "tls13 " prefix.
Result<Bytes> hkdfExpandLabel(const EVP_MD* md, ByteView secret, std::string_view label,
                              ByteView context, size_t length);
Result<Bytes> deriveSecret(const EVP_MD* md, ByteView secret, std::string_view label,
                           ByteView transcriptHash);
Result<Bytes> hmac(const EVP_MD* md, ByteView key, ByteView data);
Bytes hashOf(const EVP_MD* md, ByteView data);

// The secrets of one TLS 1.3 handshake (no PSK: the early secret is from zeros).
class KeySchedule {
 public:
  explicit KeySchedule(const EVP_MD* md) : md_(md) {}
  const EVP_MD* md() const { return md_; }
  // Early secret (zeros), derived, handshake secret from the ECDHE shared secret.
  Error setHandshakeSecret(ByteView ecdheShared);
  // "c hs traffic" / "s hs traffic" over the hash of ClientHello..ServerHello.
  Result<Bytes> clientHandshakeTraffic(ByteView transcriptHash) const;
  Result<Bytes> serverHandshakeTraffic(ByteView transcriptHash) const;
  // Derived and master secret.
  Error setMasterSecret();
  // "c ap traffic" / "s ap traffic" over the hash of ClientHello..server Finished.
  Result<Bytes> clientApplicationTraffic(ByteView transcriptHash) const;
  Result<Bytes> serverApplicationTraffic(ByteView transcriptHash) const;
  // Finished verify_data: HMAC(finished_key(baseKey), transcriptHash).
  Result<Bytes> finishedVerifyData(ByteView baseKey, ByteView transcriptHash) const;
  // KeyUpdate: "traffic upd".
  Result<Bytes> nextTrafficSecret(ByteView secret) const;

  const Bytes& handshakeSecret() const { return handshakeSecret_; }
  const Bytes& masterSecret() const { return masterSecret_; }

 private:
  const EVP_MD* md_;
  Bytes handshakeSecret_;
  Bytes masterSecret_;
};

}  // namespace tls
