// Where the system trust store is looked for: the order of the candidates and
// the rule that the first one present wins.
#include "tls/x509/system_roots.h"

#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "tls/x509/certificate.h"

namespace {

using tls::TrustLocation;

std::string pick(const std::set<std::string>& present) {
  auto found = tls::firstExistingTrustLocation(
      tls::systemTrustLocations(),
      [&](const TrustLocation& l) { return present.count(l.path) > 0; });
  return found ? found->path : "<none>";
}

TEST(SystemTrustLocations, FirstPresentWins) {
  const std::string defaultFile = X509_get_default_cert_file();
  const std::string defaultDir = X509_get_default_cert_dir();
  struct Case {
    std::set<std::string> present;
    std::string want;
  } cases[] = {
      {{"/etc/ssl/certs/ca-certificates.crt", "/etc/ssl/certs", defaultFile},
       "/etc/ssl/certs/ca-certificates.crt"},
      {{"/etc/pki/tls/certs/ca-bundle.crt", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"},
       "/etc/pki/tls/certs/ca-bundle.crt"},
      {{"/var/lib/ca-certificates/ca-bundle.pem", "/var/lib/ca-certificates/openssl"},
       "/var/lib/ca-certificates/ca-bundle.pem"},
      // Alpine: its bundle file comes before the hashed directory it shares with Debian.
      {{"/etc/ssl/certs", "/etc/ssl/cert.pem"}, "/etc/ssl/cert.pem"},
      // Any bundle file comes before any directory.
      {{"/etc/ssl/certs", "/etc/ssl/ca-bundle.pem"}, "/etc/ssl/ca-bundle.pem"},
      {{"/var/lib/ca-certificates/openssl", "/etc/pki/ca-trust/extracted/pem/directory-hash"},
       "/etc/pki/ca-trust/extracted/pem/directory-hash"},
      // libcrypto's compiled-in default only when no usual place exists.
      {{defaultDir, defaultFile}, defaultFile},
      {{defaultDir}, defaultDir},
      {{}, "<none>"},
  };
  for (const auto& c : cases) EXPECT_EQ(pick(c.present), c.want);
}

TEST(SystemTrustLocations, BundlesBeforeDirectoriesAndDefaultsLast) {
  auto all = tls::systemTrustLocations();
  ASSERT_GE(all.size(), 2u);
  EXPECT_EQ(all[all.size() - 2], (TrustLocation{X509_get_default_cert_file(), false}));
  EXPECT_EQ(all.back(), (TrustLocation{X509_get_default_cert_dir(), true}));
  bool sawDirectory = false;
  for (size_t i = 0; i + 2 < all.size(); ++i) {
    EXPECT_FALSE(sawDirectory && !all[i].directory) << all[i].path << " follows a directory";
    sawDirectory = sawDirectory || all[i].directory;
  }
}

TEST(SystemTrustLocations, ExistenceFollowsTheKind) {
  auto dir =
      std::filesystem::temp_directory_path() / ("mtls-trust-locations-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  auto file = dir / "bundle.pem";
  std::ofstream(file) << "";
  auto link = dir / "link.pem";
  std::filesystem::remove(link);
  std::filesystem::create_symlink(file, link);

  EXPECT_TRUE(tls::trustLocationExists({file.string(), false}));
  EXPECT_TRUE(tls::trustLocationExists({link.string(), false}));  // Debian's bundle is a link
  EXPECT_FALSE(tls::trustLocationExists({file.string(), true}));
  EXPECT_TRUE(tls::trustLocationExists({dir.string(), true}));
  EXPECT_FALSE(tls::trustLocationExists({dir.string(), false}));
  EXPECT_FALSE(tls::trustLocationExists({(dir / "missing").string(), false}));
  std::filesystem::remove_all(dir);
}

// The verifier's system-store mode really loads the store that was found: a root
// of this machine's store, sent as the server's certificate, fails only the name
// check, not the path.
TEST(SystemTrustLocations, VerifierUsesTheStoreFound) {
  auto found = tls::firstExistingTrustLocation(tls::systemTrustLocations());
  if (!found || found->directory) GTEST_SKIP() << "no system bundle file on this machine";
  std::FILE* f = std::fopen(found->path.c_str(), "r");
  ASSERT_NE(f, nullptr);
  tls::X509Ptr root;
  while (X509* cert = PEM_read_X509(f, nullptr, nullptr, nullptr)) {
    tls::X509Ptr held(cert, X509_free);
    if (X509_cmp_current_time(X509_get0_notBefore(cert)) < 0 &&
        X509_cmp_current_time(X509_get0_notAfter(cert)) > 0) {
      root = held;
      break;
    }
  }
  std::fclose(f);
  ERR_clear_error();  // the end of the file leaves a "no start line" error
  if (!root) GTEST_SKIP() << "no currently valid root in " << found->path;
  auto result = tls::verifyServerChain({root}, nullptr, "mtls-probe.invalid",
                                       std::chrono::system_clock::now());
  ASSERT_TRUE(result.err);
  EXPECT_NE(result.err.message().find("is not valid for the name mtls-probe.invalid"),
            std::string::npos)
      << result.err.message();
}

}  // namespace
