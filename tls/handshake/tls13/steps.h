#pragma once
// The TLS 1.3 client flow after the ServerHello (RFC 8446 2, 4): nine steps, each a
// method, run in order by run(). The fields are what the steps hand each other.
#include <memory>
#include <optional>

#include "tls/crypto/key_schedule.h"
#include "tls/handshake/context.h"
#include "tls/messages/tls13.h"
#include "tls/x509/certificate.h"

namespace tls {

class Tls13ClientHandshake {
 public:
  Tls13ClientHandshake(HandshakeContext& ctx, bool dummyCcsSent)
      : ctx_(ctx), dummyCcsSent_(dummyCcsSent) {}
  // Runs the nine steps with their trace points; returns the failing step's error.
  Error run();

 private:
  // The steps, in the order run() calls them.
  Error processServerHello();
  Error sendDummyChangeCipherSpec();
  Error estHandshakeKeys();
  Error readServerParams();
  Error readServerCerts();
  Error readServerFinished();
  Error sendClientCertificate();
  Error sendClientFinished();
  Error flush();

  Error readMessage(uint8_t wantType, HandshakeMessage& out);
  Error verifyServerCertificateVerify(const VerifiedChain& server);

  HandshakeContext& ctx_;
  bool dummyCcsSent_;
  std::optional<MasterSchedule> schedule_;  // from the handshake keys on
  SecretBytes clientHandshakeSecret_;
  SecretBytes serverHandshakeSecret_;
  // The application traffic secrets; the connection keeps them after the
  // handshake, for KeyUpdate.
  SecretBytes clientTrafficSecret_;
  SecretBytes serverTrafficSecret_;
  std::optional<CertificateRequest13> certRequest_;
};

// The checks every TLS 1.3 ServerHello and HelloRetryRequest must pass (RFC 8446
// 4.1.3, 4.1.4), before any step runs. Alerts are left to the caller.
Error checkServerHello13(const HandshakeContext& ctx, const ServerHello& sh);

}  // namespace tls
