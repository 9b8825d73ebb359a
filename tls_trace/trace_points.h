#pragma once
// The trace points of the TLS client: the only way the client reaches the trace.
// A trace point observes: it is handed const views of what the client holds,
// returns nothing, and cannot change a value, skip a step or alter an error.
// Every method has an empty default, so a recorder overrides only what it needs.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace trace {

using platform::ByteView;
using platform::Error;

// The nine TLS 1.3 client steps, in the order the driver runs them.
enum class Tls13Step {
  processServerHello = 1,
  sendDummyChangeCipherSpec,
  estHandshakeKeys,
  readServerParams,
  readServerCerts,
  readServerFinished,
  sendClientCertificate,
  sendClientFinished,
  flush,
};

class Observer {
 public:
  virtual ~Observer() = default;

  // --- every handshake ---
  // After the ClientHello is built and its server name recorded, before it is written.
  virtual void helloBuilt(std::string_view serverName) const { (void)serverName; }
  // After the server's first ServerHello (or HelloRetryRequest) is read and its
  // version accepted; before the record layer takes it and before the downgrade check.
  virtual void versionAccepted(uint16_t version) const { (void)version; }

  // --- TLS 1.3 ---
  virtual void tls13Entry() const {}
  virtual void stepStart(Tls13Step step) const { (void)step; }
  virtual void stepFailure(Tls13Step step, const Error& err) const { (void)step, (void)err; }
  // Inside readServerCerts: the CertificateRequest as received, header included.
  virtual void certificateRequestReceived(ByteView message) const { (void)message; }
  // Inside sendClientFinished: the record carrying Finished could not be written.
  virtual void clientFinishedWriteFailure(const Error& err) const { (void)err; }

  // --- client certificate step (TLS 1.3 sendClientCertificate) ---
  virtual void sendClientCertStart() const {}
  virtual void serverCACount(size_t count) const { (void)count; }
  virtual void serverCA(ByteView name) const { (void)name; }
  virtual void selectSignatureSchemeFailure(const Error& err) const { (void)err; }
  virtual void signHandshakeFailure(const Error& err) const { (void)err; }
  virtual void certificateVerifyWriteFailure(const Error& err) const { (void)err; }

  // --- chain choice (getClientCertificate / SupportsCertificate), both families ---
  virtual void clientCertificateChains(size_t count) const { (void)count; }
  virtual void chainUnsupported(const Error& err) const { (void)err; }
  virtual void chainChosen() const {}
  virtual void noAcceptableCAs() const {}
  virtual void checkingCertIssuer(ByteView rawIssuer) const { (void)rawIssuer; }
  virtual void acceptableCA(ByteView name) const { (void)name; }

  // --- TLS 1.0-1.2 full handshake ---
  // After the first message following the ServerHello is read, before its type is looked at.
  virtual void tls12FirstMessageRead() const {}
  // After the optional CertificateStatus, before the chain is verified.
  virtual void tls12ServerCertificates(size_t count) const { (void)count; }
};

}  // namespace trace
