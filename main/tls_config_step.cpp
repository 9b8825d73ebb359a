// The configuration step of MakeTLSConn: the CA pool, the client key pair, the
// server name and the groups; nothing but the three PEM inputs and the address.
#include "main/tls_config_step.h"

#include <fmt/format.h>

#include "main/tls_probe.h"
#include "platform/host_port.h"
#include "tls/tls.h"
#include "tls_trace/line_writer.h"

using platform::Error;

platform::Error emptyCaError(const std::string& addr) {
  return Error(
      fmt::format("No certificate has been provided. Can't establish ssl connection to {}", addr));
}

std::string GetHostName(const std::string& hostAddr) {
  return std::string(platform::splitAddress(hostAddr).hostText);
}

// The resulting config serves the probe's handshake and, through ProbeResult, the HTTP transport
// in testVekServer, so a setting changed here affects the GET too.
platform::Result<std::shared_ptr<const tls::Config>> buildProbeConfig(
    const std::string& sslConStr, platform::ByteView certificates,
    platform::ByteView clientCertificate, platform::ByteView clientKey) {
  // Repeats main's call, so initCrypto has to tolerate being run several times per process.
  tls::initCrypto();
  auto caPool = std::make_shared<tls::CertPool>();
  // Catches non-empty input that yields no certificate; makeTLSConnWith has already turned away
  // empty input with emptyCaError.
  if (tls::appendCertsFromPem(*caPool, certificates) == 0) {
    return {nullptr, Error("invalid certificate")};
  }

  auto tlsConfig = std::make_shared<tls::Config>(tls::defaultConfig());
  tlsConfig->rootCAs = caPool;
  // With no client certificate the chain list gets no entry and clientKey is ignored, even if it
  // is set.
  if (!clientCertificate.empty()) {
    auto [chain, err] = tls::loadKeyPair(clientCertificate, clientKey);
    if (err) {
      return {nullptr, Error::wrap(fmt::format("Failed to parse client certificate and client "
                                               "key. err={}",
                                               err.message()),
                                   err)};
    }
    tlsConfig->certificates.push_back(chain);
  }
  tlsConfig->verifyServer = true;
  tlsConfig->serverName = GetHostName(sslConStr);
  tlsConfig->curvePreferences = {23, 24, 25};
  // A plain pointer, not owned: the writer must outlive handshake tasks that run on after a
  // time-out.
  tlsConfig->observer = &trace::lineWriter();
  return {tlsConfig, {}};
}
