/*
 * Supplies tests with certificates and keys from two sources. The first use of dir() runs the
 * generator script into a temporary directory, and path(), text(), bytes() and load() go through
 * it, so any of them can trigger that run. makeKey() and issue() build theirs in memory with
 * libcrypto instead. Issued owns its certificate and key, while certPem() and keyPem() only borrow
 * what they write out. Problems caught on the way are thrown as exceptions by die().
 */
#include "tests/unit/support/pki_fixture.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/x509v3.h>
#include <stdlib.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "tls/crypto/init.h"

namespace testpki {
namespace {

std::string sourceDir() {
  std::string self = __FILE__;  // <source>/tests/unit/support/pki_fixture.cpp
  // The last match counts, so a checkout path that happens to contain the same directories earlier
  // is kept whole. "/src/tests/unit/support/pki_fixture.cpp" gives "/src/", and a relative path
  // that begins with tests/ gives ".".
  size_t at = self.rfind("tests/unit/support/");
  std::string dir = at == std::string::npos ? "" : self.substr(0, at);
  return dir.empty() ? "." : dir;
}

// Takes over the BIO and frees it, so callers must not. The text is copied first because `data`
// points into the BIO's own buffer.
std::string bioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  std::string out(data, static_cast<size_t>(len > 0 ? len : 0));
  BIO_free(bio);
  return out;
}

[[noreturn]] void die(const std::string& what) { throw std::runtime_error("pki fixture: " + what); }

}  // namespace

const std::string& dir() {
  static std::string d;
  static std::once_flag once;
  // Threads that arrive together wait for a single run of the script. An exception from die()
  // leaves the flag unset, so the next call tries again.
  std::call_once(once, [] {
    char tmpl[] = "/tmp/mtls-pki-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) die("mkdtemp failed");
    d = tmpl;
    // `d` was constructed before this handler is registered, so it is destroyed after the handler
    // runs and can still be read there.
    std::atexit([] {
      std::error_code ec;
      // The error_code form does not report failures by throwing; an exception leaving an exit
      // handler would terminate the program.
      std::filesystem::remove_all(d, ec);
    });
    std::string cmd = "timeout 120 bash '" + sourceDir() + "/scripts/gen-pki' '" + d + "'";
    if (std::system(cmd.c_str()) != 0) die("gen-pki failed: " + cmd);
  });
  return d;
}

std::string path(const std::string& name) { return dir() + "/" + name; }

std::string text(const std::string& name) {
  std::ifstream in(path(name), std::ios::binary);
  if (!in) die("cannot read " + path(name));
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

platform::Bytes bytes(const std::string& name) { return platform::toBytes(text(name)); }

tls::EvpPkeyPtr makeKey(KeyType type) {
  tls::initCrypto();
  EVP_PKEY* key = nullptr;
  switch (type) {
    case KeyType::ecP256:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
      break;
    case KeyType::ecP384:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-384");
      break;
    case KeyType::ecP521:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-521");
      break;
    case KeyType::rsa2048:
      // The size travels through a variadic argument that libcrypto reads as a size_t, so a plain
      // int here would have the wrong type.
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048});
      break;
    case KeyType::ed25519:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
      break;
    case KeyType::ed448:
      key = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED448");
      break;
  }
  if (key == nullptr) die("key generation failed");
  return tls::EvpPkeyPtr(key, EVP_PKEY_free);
}

Issued issue(const CertProfile& profile, const Issued* issuer) {
  Issued out{nullptr, makeKey(profile.keyType)};
  X509* x = X509_new();
  out.cert = tls::X509Ptr(x, X509_free);
  // X.509 counts versions from zero, so 2 means v3, the version that allows extensions.
  X509_set_version(x, 2);
  unsigned char serial[8];
  RAND_bytes(serial, sizeof serial);
  // With the top bit clear, the serial fits in eight DER bytes; a set bit would need a leading
  // zero byte to keep the number positive.
  serial[0] &= 0x7f;
  BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
  BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x));
  BN_free(bn);
  std::time_t now = std::time(nullptr);
  // Both ends are offsets from the same `now`. The defaults open the window one hour ago and close
  // it 30 days ahead, and a negative notAfter such as -60 gives a certificate that has already
  // expired.
  X509_time_adj_ex(X509_getm_notBefore(x), 0, static_cast<long>(profile.notBefore.count()), &now);
  X509_time_adj_ex(X509_getm_notAfter(x), 0, static_cast<long>(profile.notAfter.count()), &now);
  // This pointer leads into the certificate itself, so entries added to it change the subject
  // directly.
  X509_NAME* name = X509_get_subject_name(x);
  if (!profile.cn.empty()) {
    X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>("mtls-probe test"), -1, -1,
                               0);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(profile.cn.c_str()), -1, -1, 0);
  }
  // The name is copied, so for a self-signed certificate this must come after the subject entries
  // are added.
  X509_set_issuer_name(x, issuer ? X509_get_subject_name(issuer->cert.get()) : name);
  X509_set_pubkey(x, out.key.get());

  auto extensions = profile.extensions;
  auto named = [&](const std::string& n) {
    for (const auto& e : extensions) {
      if (e.first == n) return true;
    }
    return false;
  };
  if (profile.ca && !named("basicConstraints"))
    extensions.push_back({"basicConstraints", "critical,CA:TRUE"});
  if (profile.ca && !named("keyUsage"))
    extensions.push_back({"keyUsage", "critical,keyCertSign,cRLSign"});
  X509V3_CTX ctx;
  // The context lets extension values refer to the two certificates: "hash" for
  // subjectKeyIdentifier is computed from the public key, which must therefore be set already, and
  // authorityKeyIdentifier is taken from the issuer.
  X509V3_set_ctx(&ctx, issuer ? issuer->cert.get() : x, x, nullptr, nullptr, 0);
  for (const auto& [extName, value] : extensions) {
    X509_EXTENSION* ext = X509V3_EXT_nconf(nullptr, &ctx, extName.c_str(), value.c_str());
    if (ext == nullptr) die("bad extension " + extName + "=" + value);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  EVP_PKEY* signer = issuer ? issuer->key.get() : out.key.get();
  int signerType = EVP_PKEY_get_base_id(signer);
  bool edwards = signerType == EVP_PKEY_ED25519 || signerType == EVP_PKEY_ED448;
  // Ed25519 and Ed448 hash internally, and libcrypto wants a null digest for them. The choice
  // follows the signer's key, so a P-256 certificate issued by an Ed25519 CA also gets a null
  // digest.
  const EVP_MD* md = edwards ? nullptr : EVP_sha256();
  // Signing comes last because the signature covers all the fields and extensions set above.
  if (X509_sign(x, signer, md) == 0) die("signing failed");
  return out;
}

Issued load(const std::string& name) {
  std::string certText = text(name + ".pem");
  std::string keyText = text(name + ".key");
  // These BIOs read the strings in place without copying them, so both strings must outlive them.
  BIO* cb = BIO_new_mem_buf(certText.data(), static_cast<int>(certText.size()));
  BIO* kb = BIO_new_mem_buf(keyText.data(), static_cast<int>(keyText.size()));
  X509* cert = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  EVP_PKEY* key = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  BIO_free(cb);
  BIO_free(kb);
  if (cert == nullptr || key == nullptr) die("cannot load " + name);
  return {tls::X509Ptr(cert, X509_free), tls::EvpPkeyPtr(key, EVP_PKEY_free)};
}

std::string certPem(const X509* cert) {
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(bio, const_cast<X509*>(cert));
  return bioText(bio);
}

std::string keyPem(EVP_PKEY* key, KeyFormat format) {
  BIO* bio = BIO_new(BIO_s_mem());
  static unsigned char pass[] = "secret";
  int ok = 0;
  switch (format) {
    case KeyFormat::pkcs8:
      ok = PEM_write_bio_PrivateKey(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyFormat::typeSpecific:
      ok = PEM_write_bio_PrivateKey_traditional(bio, key, nullptr, nullptr, 0, nullptr, nullptr);
      break;
    case KeyFormat::pkcs8Encrypted:
      ok = PEM_write_bio_PKCS8PrivateKey(bio, key, EVP_aes_256_cbc(), reinterpret_cast<char*>(pass),
                                         6, nullptr, nullptr);
      break;
    case KeyFormat::legacyEncrypted:
      ok = PEM_write_bio_PrivateKey_traditional(bio, key, EVP_aes_256_cbc(), pass, 6, nullptr,
                                                nullptr);
      break;
  }
  // Not every key has every format: Ed25519 and Ed448 have no traditional encoding, so asking for
  // one ends here. The BIO is freed first because die() does not return.
  if (ok != 1) {
    BIO_free(bio);
    die("cannot write the key in the asked format");
  }
  return bioText(bio);
}

}  // namespace testpki
