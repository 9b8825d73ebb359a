/*
 * Runs one whole client exchange against a loopback peer and gathers the outcome. clientConfig()
 * builds a configuration around the test CA, and talk() connects, shakes hands, sends the request
 * and collects what comes back in a Talk. A failed handshake skips the write and the read, but the
 * connection state and the trace are still filled in.
 */
#include "tests/unit/support/conn_talk.h"

#include <chrono>

#include "tests/unit/support/peer_process.h"
#include "tests/unit/support/pki_fixture.h"
#include "tests/unit/support/trace_recorder.h"
#include "platform/transport.h"
#include "tls/x509/keypair.h"
#include "tls/x509/pem.h"

namespace testsupport {

std::shared_ptr<tls::Config> clientConfig(const char* clientIdentity) {
  auto config = std::make_shared<tls::Config>(tls::defaultConfig());
  auto pool = std::make_shared<tls::CertPool>();
  tls::appendCertsFromPem(*pool, testpki::bytes("ca.pem"));
  config->rootCAs = pool;
  config->serverName = "127.0.0.1";
  if (clientIdentity) {
    std::string name = clientIdentity;
    auto pair = tls::loadKeyPair(testpki::bytes(name + ".pem"), testpki::bytes(name + ".key"));
    if (!pair.err) config->certificates.push_back(pair.value);
  }
  return config;
}

Talk talk(int port, std::shared_ptr<tls::Config> config, const std::string& request) {
  Talk t;
  TraceRecorder recorder;
  config->observer = &recorder;
  int fd = connectLoopback(port);
  if (fd < 0) {
    t.err = platform::Error("cannot connect to the peer");
    return t;
  }
  auto conn = tls::Conn::client(fd, config);
  // The deadline is a single point in time set before the handshake, so the handshake, the write
  // and the reads share these 20 seconds.
  conn->setDeadline(tls::Conn::Clock::now() + std::chrono::seconds(20));
  t.err = conn->handshake();
  t.state = conn->connectionState();
  if (!t.err) t.err = conn->write(platform::view(request));
  if (!t.err) {
    uint8_t buf[4096];
    for (;;) {
      auto r = conn->read(buf);
      // A read error ends the loop without being stored in t.err, so a reply cut short by the
      // deadline looks the same as one ended by the peer.
      if (r.err) break;
      t.reply.append(reinterpret_cast<const char*>(buf), r.value);
    }
  }
  (void)conn->close();
  t.events = recorder.events();
  config->observer = nullptr;
  return t;
}

}  // namespace testsupport
