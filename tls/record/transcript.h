#pragma once
// The handshake transcript, hashed with the suite's hash over EVP_MD.
#include <openssl/evp.h>

#include "platform/bytes.h"

namespace tls {

using platform::Bytes;
using platform::ByteView;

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
