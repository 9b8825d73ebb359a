/*
 * Turns a pre-master secret into the keys of a TLS 1.0-1.2 connection and computes the Finished
 * check value. deriveTls12Keys runs the PRF twice, first for the master secret and then for a key
 * block that it cuts into both directions' cipher states; tls12VerifyData takes a master secret as
 * input. Both get their hash from prfHash, so they agree on it for the same version and suite.
 */
#include "tls/crypto/tls12_keys.h"

#include "tls/crypto/key_schedule.h"
#include "tls/crypto/prf.h"
#include "tls/wire/alert.h"

namespace tls {
namespace {

// 0x0303 is TLS 1.2. Below it the suite's own hash is ignored and the digest is the 36-byte MD5
// and SHA-1 pair.
const EVP_MD* prfHash(uint16_t version, const CipherSuite& suite) {
  return version >= 0x0303 ? suiteHash(suite) : EVP_md5_sha1();
}

Bytes concat(ByteView a, ByteView b) {
  Bytes out(a.begin(), a.end());
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

}  // namespace

Result<Tls12Keys> deriveTls12Keys(uint16_t version, const CipherSuite& suite, ByteView preMaster,
                                  ByteView clientRandom, ByteView serverRandom) {
  const EVP_MD* md = prfHash(version, suite);
  Tls12Keys keys;
  // RFC 5246 8.1
  auto master =
      prf(version, md, preMaster, "master secret", concat(clientRandom, serverRandom), 48);
  if (master.err) return {{}, master.err};
  keys.masterSecret = std::move(master.value);

  // RFC 5246 6.3: MAC keys, encryption keys, then IVs; the IVs are the AEAD
  // suites' implicit nonce part, and TLS 1.0's first CBC IV.
  size_t macLen = suite.macLen, keyLen = suite.keyLen, ivLen = suite.ivLen;
  // The randoms change places: server first here, client first for the master secret. Mixing them
  // up gives keys the peer does not share.
  auto block = prf(version, md, keys.masterSecret, "key expansion",
                   concat(serverRandom, clientRandom), 2 * (macLen + keyLen + ivLen));
  if (block.err) return {{}, block.err};
  // The views below point into block.value and copy nothing. For 0xC013 (MAC 20, key 16, IV 16)
  // the block has 104 bytes: MAC keys at 0 and 20, encryption keys at 40 and 56, IVs at 72 and 88.
  ByteView b(block.value);
  ByteView clientMac = b.subspan(0, macLen), serverMac = b.subspan(macLen, macLen);
  ByteView clientKey = b.subspan(2 * macLen, keyLen),
           serverKey = b.subspan(2 * macLen + keyLen, keyLen);
  size_t ivAt = 2 * (macLen + keyLen);
  ByteView clientIv = b.subspan(ivAt, ivLen), serverIv = b.subspan(ivAt + ivLen, ivLen);

  auto client = newTls12CipherState(suite, clientKey, clientMac, clientIv);
  auto server = newTls12CipherState(suite, serverKey, serverMac, serverIv);
  if (client.err) return {{}, client.err};
  if (server.err) return {{}, server.err};
  keys.clientCipher = std::move(client.value);
  keys.serverCipher = std::move(server.value);
  return {std::move(keys), {}};
}

Result<Bytes> tls12VerifyData(uint16_t version, const CipherSuite& suite, ByteView masterSecret,
                              std::string_view label, ByteView handshakeMessages) {
  const EVP_MD* md = prfHash(version, suite);
  Bytes hash = hashOf(md, handshakeMessages);
  // A digest is never empty, so an empty one means hashing failed; stop before the PRF runs on a
  // missing seed.
  if (hash.empty())
    return {{}, Error::withAlert("tls: the handshake hash is not available", kInternalError)};
  auto verifyData = prf(version, md, masterSecret, label, hash, 12);
  if (verifyData.err) return {{}, verifyData.err};
  return {Bytes(verifyData.value.begin(), verifyData.value.end()), {}};
}

}  // namespace tls
