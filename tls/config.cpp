/*
 * Builds the default client configuration and derives two names from the configured host. The
 * processor check picks one of two preference orders, which both suite lists follow, and
 * defaultConfig gathers the results with the random source and clock. The two name functions share
 * one address-literal test but differ in what they return.
 */
#include "tls/config.h"

#if defined(__aarch64__)
#include <asm/hwcap.h>
#include <sys/auxv.h>
#endif

#include "platform/host_port.h"
#include "tls/crypto/init.h"
#include "tls/crypto/random.h"
#include "tls/crypto/signature_schemes.h"
#include "tls/x509/host_match.h"

namespace tls {

bool hasHardwareAesGcm() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_cpu_init();
  // GCM needs both: AES for the cipher, carry-less multiply for its authentication tag.
  return __builtin_cpu_supports("aes") && __builtin_cpu_supports("pclmul");
#elif defined(__aarch64__)
  unsigned long caps = getauxval(AT_HWCAP);
  return (caps & HWCAP_AES) && (caps & HWCAP_PMULL);
#else
  return false;
#endif
}

// Both orders hold the same 16 suites; only the first six change places. With true the list starts
// 0xC02B, with false 0xCCA9.
std::vector<uint16_t> defaultCipherSuites(bool hardwareAesGcm) {
  const std::vector<uint16_t> aesGcm = {0xC02B, 0xC02F, 0xC02C, 0xC030};
  const std::vector<uint16_t> chacha = {0xCCA9, 0xCCA8};
  const std::vector<uint16_t> rest = {0xC009, 0xC013, 0xC00A, 0xC014, 0x009C,
                                      0x009D, 0x002F, 0x0035, 0xC012, 0x000A};
  // Without AES-GCM in hardware, ChaCha20-Poly1305 is faster and constant-time.
  std::vector<uint16_t> suites = hardwareAesGcm ? aesGcm : chacha;
  // Both operands are const lvalues, so the conditional copies nothing and begin() and end() come
  // from the same vector.
  suites.insert(suites.end(), (hardwareAesGcm ? chacha : aesGcm).begin(),
                (hardwareAesGcm ? chacha : aesGcm).end());
  suites.insert(suites.end(), rest.begin(), rest.end());
  return suites;
}

std::vector<uint16_t> defaultTls13CipherSuites(bool hardwareAesGcm) {
  if (hardwareAesGcm) return {0x1301, 0x1302, 0x1303};
  return {0x1303, 0x1301, 0x1302};
}

const std::vector<uint16_t>& defaultSignatureSchemes() {
  // The table's offered rows (tls/crypto/signature_schemes.cpp).
  static const std::vector<uint16_t> schemes = offeredSignatureSchemes();
  // Built on the first call and kept for the program's life, so the reference stays valid.
  return schemes;
}

Config defaultConfig() {
  initCrypto();
  Config config;
  // Asked once, so that both suite lists follow the same answer.
  bool hw = hasHardwareAesGcm();
  config.cipherSuites = defaultCipherSuites(hw);
  config.tls13CipherSuites = defaultTls13CipherSuites(hw);
  config.signatureSchemes = defaultSignatureSchemes();
  config.random = systemRandom;
  config.now = [] { return std::chrono::system_clock::now(); };
  return config;
}

std::string serverNameToSend(std::string_view configured) {
  // RFC 6066 3: literal IPv4 and IPv6 addresses are not permitted in HostName.
  // Brackets around an IPv6 literal and a zone ("%eth0") are no part of the literal.
  if (parseAddressLiteral(platform::withoutZone(platform::withoutBrackets(configured)))) return {};
  std::string_view name = configured;
  while (!name.empty() && name.back() == '.') name.remove_suffix(1);
  // "example.com." gives "example.com"; a name of dots alone gives an empty string.
  return std::string(name);
}

// "[::1]" gives "::1", while a host name comes back unchanged, trailing dots included.
std::string verificationName(std::string_view configured) {
  std::string_view address = platform::withoutZone(platform::withoutBrackets(configured));
  if (parseAddressLiteral(address)) return std::string(address);
  return std::string(configured);
}

}  // namespace tls
