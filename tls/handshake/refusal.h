#pragma once
// Why a server refused the client certificate, as far as the client can see it:
// what the client-certificate step recorded is kept, and only when the server
// answers with an alert about the certificate are the facts worked out and added
// to that alert's error.
#include <chrono>
#include <memory>
#include <vector>

#include "platform/error.h"
#include "tls/config.h"

namespace tls {

// What the client-certificate step keeps (moves and shared pointers only; nothing
// is worked out while the handshake goes well).
struct ClientCertRecord {
  // The ClientHello went out and no ServerHello has come yet: an alert now answers
  // the ClientHello, before any certificate could be sent.
  bool awaitingServerHello = false;
  bool answered = false;  // a Certificate message went out in answer to a request
  CertificateRequestInfo request;
  Bytes certificateTypes;                        // TLS 1.0-1.2: the types the request asked for
  std::shared_ptr<const CertificateChain> sent;  // the empty certificate when none
  bool byCallback = false;                       // chosen by the application callback
  std::vector<Error> refusals;  // why each configured chain tested did not fit, in order
};

// Whether a fatal alert from the server can be its verdict on the client certificate.
bool concernsClientCertificate(uint8_t alert);
// Whether the alert names a certificate as its cause (bad_certificate, unknown_ca, ...).
bool aboutACertificate(uint8_t alert);

// The client-side facts, most telling first, as one line without a leading
// separator: 'the client sent "CN=a" issued by "CN=b" (no intermediate sent: ...); ...'.
// `alert` adds what only it asks for (certificate_revoked: the serial numbers).
std::string refusalFacts(const ClientCertRecord& record, const Config& config,
                         std::chrono::system_clock::time_point now, uint8_t alert = 0);

// What the client offers in its ClientHello, in short: versions, suites, groups
// and signature schemes.
std::string offerText(const Config& config);

// `err` (the error of the received `alert`) with the facts appended when the alert
// concerns a certificate the client answered a request with; worded for the
// ClientHello when the alert answered that, for the server name the client sent
// (or why none) on unrecognized_name, and for no certificate asked for when an
// alert about one came without a request; else `err` itself.
Error explainRefusal(const Error& err, uint8_t alert, const ClientCertRecord& record,
                     const Config& config);

}  // namespace tls
