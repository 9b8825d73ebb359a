#pragma once
// The client configuration of the whole-flight targets, shared with the capture
// tool: the server flights under captures/ answer the ClientHello this
// configuration produces, so both must build the same one. It is the probe's own
// configuration (buildProbeConfig: CA pool, client key pair, server name, groups,
// trace observer) with a deterministic random source, so that the session id the
// server echoes and every other "random" byte are the same in every run.
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <chrono>
#include <memory>
#include <string>

#include "main/tls_probe.h"
#include "platform/bytes.h"
#include "tls/config.h"
#include "tls/x509/pem.h"
#include "tls/x509/certificate.h"

namespace flight {

enum class Versions { tls13, tls10to12 };

// The name the client asks for; the capture's server certificate holds it.
inline const char* kServerAddress = "localhost:19001";

inline std::string bioText(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// A throwaway client key and certificate whose issuer name is the CA's subject, so
// that a CertificateRequest naming that CA selects it. Made in memory per process;
// the certificate's own signature is never checked by the client.
struct ClientPem {
  std::string cert, key;
};
inline ClientPem makeClientPem(X509* ca) {
  ClientPem out;
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* cert = X509_new();
  if (!key || !cert) return out;
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_set_issuer_name(cert, X509_get_subject_name(ca));
  X509_NAME* subject = X509_NAME_new();
  X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("mtls-probe fuzz client"), -1,
                             -1, 0);
  X509_set_subject_name(cert, subject);
  X509_NAME_free(subject);
  // The CA's validity window, not the time of making: the same bytes in every run.
  X509_set1_notBefore(cert, X509_get0_notBefore(ca));
  X509_set1_notAfter(cert, X509_get0_notAfter(ca));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  BIO* c = BIO_new(BIO_s_mem());
  BIO* k = BIO_new(BIO_s_mem());
  PEM_write_bio_X509(c, cert);
  PEM_write_bio_PrivateKey(k, key, nullptr, nullptr, 0, nullptr, nullptr);
  out.cert = bioText(c);
  out.key = bioText(k);
  BIO_free(c);
  BIO_free(k);
  X509_free(cert);
  EVP_PKEY_free(key);
  return out;
}

// Every "random" byte the client asks for: a fixed pattern, the same in every call.
inline platform::Error fixedRandom(std::span<uint8_t> out) {
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(0x5a ^ (i * 29));
  return {};
}

// The configuration; null when the CA text or the client key pair do not load.
// `withClientCert` false: the probe run with an empty client certificate.
inline std::shared_ptr<const tls::Config> makeConfig(Versions versions, const std::string& caPem,
                                                     const ClientPem& client, bool withClientCert) {
  auto made = buildProbeConfig(kServerAddress, platform::toBytes(caPem),
                               withClientCert ? platform::toBytes(client.cert) : platform::Bytes{},
                               withClientCert ? platform::toBytes(client.key) : platform::Bytes{});
  if (made.err) return nullptr;
  auto config = std::make_shared<tls::Config>(*made.value);
  config->random = fixedRandom;
  if (versions == Versions::tls13) {
    config->minVersion = tls::kVersionTls13;
  } else {
    config->maxVersion = tls::kVersionTls12;
  }
  return config;
}

}  // namespace flight
