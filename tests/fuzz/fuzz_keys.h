#pragma once
// Fixed keys for the cipher-state fuzz target and its seed generator, so that
// generated seeds are records the target's states can open.
#include <memory>

#include "tls/crypto/cipher_state.h"

namespace fuzzkeys {

inline const uint16_t kSuites[] = {0xC02B, 0xC02F, 0xC02C, 0xC030, 0xCCA9, 0xCCA8, 0xC009,
                                   0xC013, 0xC00A, 0xC014, 0x009C, 0x009D, 0x002F, 0x0035,
                                   0xC012, 0x000A, 0x1301, 0x1302, 0x1303};
constexpr size_t kSuiteCount = sizeof(kSuites) / sizeof(kSuites[0]);

inline const tls::CipherSuite& suite(uint8_t selector) {
  return *tls::findSuite(kSuites[selector % kSuiteCount]);
}

inline uint16_t version(const tls::CipherSuite& s, uint8_t selector) {
  if (s.tls13 || s.tls12Only) return 0x0303;
  return static_cast<uint16_t>(0x0301 + selector % 3);
}

inline std::unique_ptr<tls::CipherState> state(const tls::CipherSuite& s) {
  if (s.tls13) {
    platform::Bytes secret(s.sha384 ? 48 : 32, 0x5c);
    return std::move(tls::newTls13CipherState(s, secret).value);
  }
  platform::Bytes key(s.keyLen, 0x11), macKey(s.macLen, 0x22), iv(s.ivLen, 0x33);
  return std::move(tls::newTls12CipherState(s, key, macKey, iv).value);
}

}  // namespace fuzzkeys
