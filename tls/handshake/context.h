#pragma once
// The client handshake's entry (runClientHandshake, first_flight.cpp: ClientHello,
// the first ServerHello, the version choice, then the TLS 1.3 or the TLS 1.0-1.2
// flow), the HandshakeContext they all work on, and the calls both flows make
// (context.cpp). State only one flow uses lives in that flow.
#include <memory>

#include "tls/config.h"
#include "tls/crypto/ecdh.h"
#include "tls/crypto/suites.h"
#include "tls/handshake/connection_state.h"
#include "tls/handshake/refusal.h"
#include "tls/handshake/tls13/post_handshake.h"
#include "tls/messages/hello.h"
#include "tls/record/handshake_reader.h"
#include "tls/record/layer.h"
#include "tls/record/transcript.h"
#include "tls/wire/alert.h"
#include "tls/wire/names.h"
#include "tls/x509/certificate.h"
#include "tls_trace/trace_points.h"

namespace tls {

// The observer to call: the configured one, or one that does nothing.
const trace::Observer& observerOf(const Config& config);

struct HandshakeContext {
  // The rest starts empty; the handshake fills it.
  HandshakeContext(const Config& config, RecordLayer& records, HandshakeReader& reader,
                   ConnectionState& state)
      : config(config), trace(observerOf(config)), records(records), reader(reader), state(state) {}

  const Config& config;
  const trace::Observer& trace;
  RecordLayer& records;
  HandshakeReader& reader;
  ConnectionState& state;  // filled in as the handshake learns things
  Transcript transcript;

  ClientHello hello;                        // as sent last (the second after a HelloRetryRequest)
  Bytes helloRaw;                           // its bytes, header included
  std::vector<uint16_t> offeredExtensions;  // its extension types: all a server may answer
  std::shared_ptr<EcdhKey> keyShare;        // the secp256r1 share offered
  ServerHello serverHello;                  // the first ServerHello (or HelloRetryRequest)
  HandshakeMessage serverHelloMessage;
  uint16_t version = 0;  // accepted version
  const CipherSuite* suite = nullptr;

  // What the client-certificate step sent and why, for explaining a refusal.
  ClientCertRecord clientCert;
  // TLS 1.3, once its handshake is complete: what the connection needs for the
  // post-handshake messages (the traffic secrets a KeyUpdate moves on from).
  std::unique_ptr<PostHandshake13> postHandshake13;
};

// Runs the whole client handshake on `records`.
Error runClientHandshake(HandshakeContext& ctx);
// The two flows, entered after the version line and the downgrade check.
Error runTls13Handshake(HandshakeContext& ctx);
Error runTls12Handshake(HandshakeContext& ctx);

// The server's chain through the verifier, as the configuration asks: verified
// against its roots and name, or (verification turned off) taken as sent.
Result<VerifiedChain> checkServerChain(const HandshakeContext& ctx,
                                       const std::vector<X509Ptr>& chain);

// Random bytes as the configuration draws them: its own source, else the system's.
Error fillRandom(const Config& config, std::span<uint8_t> out);

// Sends the fatal alert that `err` names, unless one went out already (best
// effort: queued records are flushed with it). The one way a handshake sends an
// alert: the drivers call it for the failing step, before its trace line.
void sendAlertFor(RecordLayer& records, const Error& err);

// A message of the client's own that could not be built (a length did not fit its
// prefix): the error to fail with, which names the field and carries
// internal_error.
Error unbuildable(const Error& buildErr);

}  // namespace tls
