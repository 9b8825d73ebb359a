#pragma once
// Where the system's trust store is looked for. The REST probe's fallback request
// uses it; the portable build runs on many distributions, each keeping its roots
// somewhere else, so a fixed list is searched instead of only libcrypto's
// compiled-in default. No environment variable is read (SSL_CERT_FILE and
// SSL_CERT_DIR included): the program takes no configuration from the environment.
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace tls {

struct TrustLocation {
  std::string path;
  bool directory = false;  // a hashed certificate directory, else a PEM bundle file
  bool operator==(const TrustLocation&) const = default;
};

// The candidates in the order they are tried: the bundle files of Debian and
// Ubuntu, Fedora and RHEL, openSUSE and Alpine, then their hashed directories,
// then libcrypto's compiled-in default file and directory.
std::vector<TrustLocation> systemTrustLocations();

// Whether the location is there: a regular file (or a link to one) for a bundle,
// a directory for a hashed directory.
bool trustLocationExists(const TrustLocation& location);

// The first candidate that exists; none when no candidate does.
std::optional<TrustLocation> firstExistingTrustLocation(
    const std::vector<TrustLocation>& candidates,
    const std::function<bool(const TrustLocation&)>& exists = trustLocationExists);

}  // namespace tls
