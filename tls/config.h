#pragma once
// The TLS client configuration: built once, then shared read-only as
// std::shared_ptr<const Config>.
#include <openssl/evp.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "tls/wire/version.h"
#include "tls/x509/certificate.h"
#include "tls/x509/certificate_chain.h"

namespace trace {
class Observer;
}

namespace tls {

// What the server's CertificateRequest asks for, in either protocol family.
struct CertificateRequestInfo {
  std::vector<Bytes> acceptableCAs;  // DER names, in the order received
  std::vector<uint16_t> signatureSchemes;
  uint16_t version = 0;
};

using GetClientCertificateFn =
    std::function<Result<std::shared_ptr<const CertificateChain>>(const CertificateRequestInfo&)>;

struct Config {
  // Trust anchors for the server's chain. Null means the system's trust store
  // (only the REST probe's fallback client uses that).
  std::shared_ptr<const CertPool> rootCAs;
  std::vector<std::shared_ptr<const CertificateChain>> certificates;  // at most one for the probes
  GetClientCertificateFn getClientCertificate;  // never set by the probes
  bool verifyServer = true;
  std::string serverName;
  std::vector<uint16_t> curvePreferences{23, 24, 25};
  uint16_t minVersion = kVersionTls10;
  uint16_t maxVersion = kVersionTls13;
  std::vector<uint16_t> cipherSuites;       // TLS 1.0-1.2 suites, in offer order
  std::vector<uint16_t> tls13CipherSuites;  // in offer order
  std::vector<uint16_t> signatureSchemes;
  std::vector<std::string> nextProtos;  // ALPN; empty for the probes
  // Observer of the handshake trace; null means no trace. Not owned.
  const trace::Observer* observer = nullptr;
  // Random source and clock.
  std::function<Error(std::span<uint8_t>)> random;
  std::function<std::chrono::system_clock::time_point()> now;
};

// Whether the processor has AES and carry-less multiply instructions.
bool hasHardwareAesGcm();
// The default suite lists in the order the hardware rule gives.
std::vector<uint16_t> defaultCipherSuites(bool hardwareAesGcm);
std::vector<uint16_t> defaultTls13CipherSuites(bool hardwareAesGcm);
const std::vector<uint16_t>& defaultSignatureSchemes();

// A configuration with every default filled in (system random and clock, default
// suites and schemes, groups 23/24/25, TLS 1.0-1.3, verification on, no chain).
Config defaultConfig();

// The server-name rule: the name the ClientHello carries in server_name, empty
// when `configured` is an IPv4/IPv6 literal (brackets and a zone suffix are
// disregarded for that test); otherwise without trailing dots.
std::string serverNameToSend(std::string_view configured);
// The name to verify the leaf against: brackets stripped for address literals.
std::string verificationName(std::string_view configured);

}  // namespace tls
