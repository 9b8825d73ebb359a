#pragma once
// One client connection of our TLS client to a loopback peer: handshake, one
// request, the reply until the peer closes, and the trace it wrote.
#include <memory>
#include <string>
#include <vector>

#include "platform/error.h"
#include "tls/config.h"
#include "tls/conn.h"

namespace testsupport {

// The probes' configuration over the test PKI: ca.pem trusted, server name
// 127.0.0.1, and the chain of `clientIdentity` (e.g. "client-rsa"; null: none).
std::shared_ptr<tls::Config> clientConfig(const char* clientIdentity);

struct Talk {
  platform::Error err;  // of the handshake, or of the request's write
  tls::ConnectionState state;
  std::string reply;                // what came back before the peer closed (or 20 s passed)
  std::vector<std::string> events;  // the trace recorder's events
};

// Connects to 127.0.0.1:port, runs the handshake with a trace recorder attached
// (any observer of `config` is replaced), writes `request` and reads the reply.
Talk talk(int port, std::shared_ptr<tls::Config> config, const std::string& request);

}  // namespace testsupport
