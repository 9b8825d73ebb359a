#pragma once
// The handshake transcript, hashed with the suite's hash over EVP_MD.
#include <openssl/evp.h>

#include <memory>

#include "platform/bytes.h"

namespace tls {

using platform::Bytes;
using platform::ByteView;

// The running handshake hash. Until the suite fixes the hash the messages are
// buffered; from setHash on each message goes into one running digest as it is
// added, and each value is a copy of that digest finished, so no message is
// hashed twice however many values the handshake takes (RFC 8446 4.4.1).
// Without setHash (TLS 1.0-1.2, whose Finished and CertificateVerify take the
// messages themselves, RFC 5246 7.4.8 and 7.4.9) every message stays buffered.
class Transcript {
 public:
  void add(ByteView message);  // whole handshake message, header included
  // Starts the running digest over what is buffered; the buffer is dropped.
  void setHash(const EVP_MD* md);
  const EVP_MD* md() const { return md_; }
  // Hash of everything added so far (setHash must have been called); empty
  // without a hash, or if libcrypto cannot run the digest.
  Bytes sum() const;
  // RFC 8446 4.4.1: replaces ClientHello1 by message_hash(Hash(ClientHello1)).
  // Requires setHash and exactly the first ClientHello added so far.
  void replaceWithMessageHash();
  // The messages added so far, while no hash is set (TLS 1.0-1.2); empty once
  // setHash has started the running digest.
  const Bytes& buffered() const { return all_; }

 private:
  struct CtxFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
  };
  const EVP_MD* md_ = nullptr;
  std::unique_ptr<EVP_MD_CTX, CtxFree> running_;  // from setHash on
  Bytes all_;                                     // every message, until setHash
};

}  // namespace tls
