#pragma once
// TLS 1.3 key schedule (RFC 8446 7.1) and the handshake transcript, over EVP_KDF/EVP_MD.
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

// The running handshake hash. Messages are buffered until the suite fixes the hash.
class Transcript {
 public:
  void add(ByteView message);  // whole handshake message, header included
  void setHash(const EVP_MD* md);
  const EVP_MD* md() const { return md_; }
  // Hash of everything added so far (setHash must have been called).
  Bytes sum() const;
  // RFC 8446 4.4.1: replaces ClientHello1 by message_hash(Hash(ClientHello1)).
  // Requires setHash and exactly the first ClientHello added so far.
  void replaceWithMessageHash();
  // TLS 1.2: the buffered messages, for the TLS 1.0/1.1 MD5+SHA-1 hash and extended uses.
  const Bytes& buffered() const { return all_; }

 private:
  const EVP_MD* md_ = nullptr;
  Bytes all_;  // every message added, in order
};

}  // namespace tls
