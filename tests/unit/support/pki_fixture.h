#pragma once
// Test certificates, made fresh by every test program (nothing opaque is checked in).
//
//   testpki::dir()        scripts/gen-pki's output (see that script for the files),
//                         generated once per process into a temporary directory that
//                         is removed at exit; testpki::text("ca.pem") reads one file.
//   testpki::issue(profile, &issuer)
//                         a certificate made with libcrypto for the special cases:
//                         any validity window, SANs, EKU, key usage, CA or not.
//   testpki::certPem / keyPem
//                         PEM text of a certificate, or of a key in a chosen format
//                         (PKCS #8, PKCS #1, SEC 1, encrypted).
#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "platform/bytes.h"
#include "tls/config.h"

namespace testpki {

const std::string& dir();
std::string path(const std::string& name);
std::string text(const std::string& name);  // a file of dir(), whole
platform::Bytes bytes(const std::string& name);

enum class KeyType { ecP256, ecP384, ecP521, rsa2048, ed25519, ed448 };
tls::EvpPkeyPtr makeKey(KeyType type);

struct Issued {
  tls::X509Ptr cert;
  tls::EvpPkeyPtr key;
};

struct CertProfile {
  std::string cn = "test certificate";  // empty: an empty subject
  KeyType keyType = KeyType::ecP256;
  // A CA gets basicConstraints CA:TRUE and keyUsage keyCertSign,cRLSign unless
  // `extensions` names them itself.
  bool ca = false;
  // openssl config syntax, e.g. {"subjectAltName", "DNS:*.example.com,IP:::1"},
  // {"extendedKeyUsage", "clientAuth"}, {"keyUsage", "keyEncipherment"}.
  std::vector<std::pair<std::string, std::string>> extensions;
  // The validity window, relative to the time of issuing.
  std::chrono::seconds notBefore{-3600};
  std::chrono::seconds notAfter{30 * 24 * 3600};
};

// Issues `profile` signed by `issuer` (null: self-signed).
Issued issue(const CertProfile& profile, const Issued* issuer = nullptr);
// A gen-pki certificate and its key, e.g. load("ca") reads ca.pem and ca.key.
Issued load(const std::string& name);

std::string certPem(const X509* cert);

enum class KeyFormat {
  pkcs8,            // "PRIVATE KEY"
  typeSpecific,     // PKCS #1 "RSA PRIVATE KEY" or SEC 1 "EC PRIVATE KEY"
  pkcs8Encrypted,   // "ENCRYPTED PRIVATE KEY"
  legacyEncrypted,  // "RSA/EC PRIVATE KEY" with Proc-Type / DEK-Info headers
};
std::string keyPem(EVP_PKEY* key, KeyFormat format);

}  // namespace testpki
