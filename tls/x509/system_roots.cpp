/*
 * Lists the places where a system may keep its root certificates and picks the first one present.
 * It opens and parses none of them: the result is a path and whether it is a directory, which
 * tells the caller how to load it.
 */
#include "tls/x509/system_roots.h"

#include <openssl/x509.h>

#include <filesystem>
#include <system_error>

namespace tls {

std::vector<TrustLocation> systemTrustLocations() {
  // The last two come from libcrypto and may repeat an earlier path, which costs only a second
  // check.
  return {
      {"/etc/ssl/certs/ca-certificates.crt", false},                 // Debian, Ubuntu
      {"/etc/pki/tls/certs/ca-bundle.crt", false},                   // Fedora, RHEL
      {"/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem", false},  // Fedora, RHEL
      {"/var/lib/ca-certificates/ca-bundle.pem", false},             // openSUSE
      {"/etc/ssl/ca-bundle.pem", false},                             // openSUSE (older)
      {"/etc/ssl/cert.pem", false},                                  // Alpine
      {"/etc/ssl/certs", true},                                      // Debian, Ubuntu, Alpine
      {"/etc/pki/ca-trust/extracted/pem/directory-hash", true},      // Fedora, RHEL
      {"/var/lib/ca-certificates/openssl", true},                    // openSUSE
      {X509_get_default_cert_file(), false},
      {X509_get_default_cert_dir(), true},
  };
}

bool trustLocationExists(const TrustLocation& location) {
  std::error_code ec;  // no exception: an unreadable path counts as absent
  return location.directory ? std::filesystem::is_directory(location.path, ec)
                            : std::filesystem::is_regular_file(location.path, ec);
}

std::optional<TrustLocation> firstExistingTrustLocation(
    const std::vector<TrustLocation>& candidates,
    const std::function<bool(const TrustLocation&)>& exists) {
  // The search stops at the first hit, so order is preference: where both ca-certificates.crt and
  // its directory /etc/ssl/certs exist, the file is returned.
  for (const auto& candidate : candidates) {
    if (exists(candidate)) return candidate;
  }
  return std::nullopt;
}

}  // namespace tls
