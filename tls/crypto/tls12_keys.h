#pragma once
// TLS 1.0-1.2 key derivation (RFC 5246 6.3, 7.4.9, 8.1): master secret, key block
// split into the two directions' cipher states, and Finished verify_data.
#include <memory>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"
#include "tls/crypto/cipher_state.h"
#include "tls/crypto/secret_bytes.h"
#include "tls/crypto/suites.h"

namespace tls {

struct Tls12Keys {
  SecretBytes masterSecret;
  std::unique_ptr<CipherState> clientCipher;  // protects what the client writes
  std::unique_ptr<CipherState> serverCipher;  // opens what the server writes
};

// From the pre-master secret (no extended master secret: it is never offered).
Result<Tls12Keys> deriveTls12Keys(uint16_t version, const CipherSuite& suite, ByteView preMaster,
                                  ByteView clientRandom, ByteView serverRandom);

// PRF(master_secret, label, Hash(handshake_messages))[0..11]; the hash is MD5||SHA-1
// before TLS 1.2, the suite's hash from TLS 1.2 on.
Result<Bytes> tls12VerifyData(uint16_t version, const CipherSuite& suite, ByteView masterSecret,
                              std::string_view label, ByteView handshakeMessages);

}  // namespace tls
