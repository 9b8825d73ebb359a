#pragma once
// What a connection learned in its handshake, as the handshake fills it in.
#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "tls/x509/certificate.h"

namespace tls {

struct ConnectionState {
  bool handshakeComplete = false;
  uint16_t version = 0;
  uint16_t cipherSuite = 0;
  std::string serverName;                 // the server_name sent; empty when none
  std::vector<X509Ptr> peerCertificates;  // as received, leaf first
  bool certificateRequested = false;      // the server sent a CertificateRequest
  std::string negotiatedProtocol;         // ALPN, empty when none
  // From the end of the ClientHello's write to the first byte of the server's reply.
  std::chrono::steady_clock::duration handshakeRoundTrip{};
};

}  // namespace tls
