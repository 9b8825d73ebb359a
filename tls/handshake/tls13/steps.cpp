// Steps 1 to 6 and 8, 9 of the TLS 1.3 client (RFC 8446 4.1 to 4.4); step 7 lives
// in client_cert.cpp.
#include "tls/handshake/tls13/steps.h"

#include <openssl/crypto.h>

#include <algorithm>

#include "platform/escape.h"
#include "tls/crypto/cipher_state.h"
#include "tls/crypto/signature_schemes.h"
#include "tls/handshake/server_extensions.h"
#include "tls/x509/certificate.h"

namespace tls {

// Reads the next handshake message and requires its type (RFC 8446 4: the order
// of the server's flight is fixed).
Error Tls13ClientHandshake::readMessage(uint8_t wantType, HandshakeMessage& out) {
  // The message is not added to the transcript here. Each caller adds msg.raw itself, because
  // CertificateVerify and Finished are checked against a transcript that does not yet hold them.
  if (Error err = ctx_.reader.next(out)) return err;
  if (out.type != wantType)
    return Error::withAlert("tls: expected the server's " + handshakeTypeName(wantType) + ", got " +
                                handshakeTypeName(out.type),
                            kUnexpectedMessage);
  return Error();
}

// Only checks, changing no state. It has to pass before estHandshakeKeys, which dereferences
// serverHello.keyShare without testing it.
Error Tls13ClientHandshake::processServerHello() {
  const ServerHello& sh = ctx_.serverHello;
  if (sh.isHelloRetryRequest)
    return Error::withAlert("tls: the server sent a second HelloRetryRequest", kUnexpectedMessage);
  // RFC 8446 4.2.2: a cookie belongs in a HelloRetryRequest; RFC 8446 4.2, 4.2.11:
  // a pre-shared key answers an offer of one, which this client never makes.
  for (uint16_t ext : {kExtCookie, kExtPreSharedKey})
    if (sh.hasExtension(ext))
      if (Error err = checkServerExtensions(ServerMessage::serverHello13, "ServerHello",
                                            std::span(&ext, 1), ctx_.offeredExtensions))
        return err;
  if (!sh.keyShare)  // RFC 8446 4.2.8: no PSK offered, so a key share is required
    return Error::withAlert("tls: the server's ServerHello carries no key share",
                            kMissingExtension);
  // Our private key belongs to one group, so no other share can be combined with it. If we sent a
  // share for group 29 and the server answers with group 23, the handshake ends here, even if the
  // client also listed 23 as supported.
  if (sh.keyShare->group != ctx_.keyShare->group())
    return Error::withAlert("tls: the server's key share is for group " +
                                std::to_string(sh.keyShare->group) + ", not the group " +
                                std::to_string(ctx_.keyShare->group()) +
                                " the client sent a share for",
                            kIllegalParameter);
  return Error();
}

Error Tls13ClientHandshake::sendDummyChangeCipherSpec() {
  if (dummyCcsSent_) return Error();  // already sent in the HelloRetryRequest exchange
  // Set before the write, so a failed write is not tried again by a later call. The record is not
  // a handshake message and stays out of the transcript.
  dummyCcsSent_ = true;
  return ctx_.records.writeRecord(kChangeCipherSpec, Bytes{1});  // RFC 8446 D.4
}

// Runs the key schedule from the key exchange to the master secret: the shared secret gives the
// handshake secret, which with the transcript hash gives one traffic secret for each direction.
// The transcript must end with the ServerHello when this is called, or the keys will differ from
// the server's.
Error Tls13ClientHandshake::estHandshakeKeys() {
  auto shared = ctx_.keyShare->sharedSecret(ctx_.serverHello.keyShare->keyExchange);
  if (shared.err)
    return Error::wrap("tls: the server's key share is unusable: " + shared.err.message(),
                       shared.err)
        .withAlertCode(kIllegalParameter);
  // The early schedule is given nothing but the suite's hash, as there is no pre-shared key to
  // feed in.
  auto handshake = EarlySchedule(suiteHash(*ctx_.suite)).withHandshakeSecret(shared.value);
  if (handshake.err) return handshake.err.withAlertCode(kInternalError);
  Bytes hash = ctx_.transcript.sum();
  auto c = handshake.value.clientHandshakeTraffic(hash);
  auto s = handshake.value.serverHandshakeTraffic(hash);
  if (c.err) return c.err.withAlertCode(kInternalError);
  if (s.err) return s.err.withAlertCode(kInternalError);
  // Both secrets outlive the ciphers made from them: readServerFinished checks the server's
  // Finished with one, and sendClientFinished computes ours with the other.
  clientHandshakeSecret_ = std::move(c.value);
  serverHandshakeSecret_ = std::move(s.value);
  // This must come before setReadCipher: bytes already buffered were read under the old state, and
  // after the switch they would pass for messages protected by the new keys.
  if (ctx_.reader.hasBuffered())  // RFC 8446 5.1: no message may span a key change
    return Error::withAlert("tls: the server's ServerHello shares a record with encrypted messages",
                            kUnexpectedMessage);
  // Both ciphers are built before either is installed, so a failure leaves the record layer with
  // neither direction switched.
  auto readCipher = newTls13CipherState(*ctx_.suite, serverHandshakeSecret_);
  auto writeCipher = newTls13CipherState(*ctx_.suite, clientHandshakeSecret_);
  if (readCipher.err) return readCipher.err.withAlertCode(kInternalError);
  if (writeCipher.err) return writeCipher.err.withAlertCode(kInternalError);
  ctx_.records.setReadCipher(std::move(readCipher.value));
  ctx_.records.setWriteCipher(std::move(writeCipher.value));
  auto master = handshake.value.withMasterSecret();
  if (master.err) return master.err.withAlertCode(kInternalError);
  // Fills schedule_, which readServerFinished and sendClientFinished dereference without a test,
  // so this step must have succeeded before they run.
  schedule_.emplace(std::move(master.value));
  return Error();
}

// Reads EncryptedExtensions, the first message under the handshake keys. The negotiated protocol
// and the transcript are updated only after every check has passed.
Error Tls13ClientHandshake::readServerParams() {
  HandshakeMessage msg;
  if (Error err = readMessage(kEncryptedExtensions, msg)) return err;
  EncryptedExtensions ee;
  if (Error err = parseEncryptedExtensions(msg.body(), ee))
    return err.withDefaultAlert(kDecodeError);
  // The two refusals differ in their alert. With nothing offered, the extension itself is
  // unsolicited: unsupported_extension. With "h2" and "http/1.1" offered and "h3" chosen, the
  // extension is fine but its value is not: illegal_parameter.
  if (ee.hasAlpn) {  // RFC 7301 3.2
    const auto& offered = ctx_.config.nextProtos;
    if (offered.empty())
      return Error::withAlert("tls: the server chose application protocol \"" +
                                  platform::escapePeerText(ee.alpnProtocol) +
                                  "\" although the client offered none",
                              kUnsupportedExtension);
    if (std::find(offered.begin(), offered.end(), ee.alpnProtocol) == offered.end())
      return Error::withAlert("tls: the server chose application protocol \"" +
                                  platform::escapePeerText(ee.alpnProtocol) +
                                  "\", which the client did not offer",
                              kIllegalParameter);
  }
  // The protocol is judged first, as its error quotes it; then every extension.
  if (Error err = checkServerExtensions(ServerMessage::encryptedExtensions, "EncryptedExtensions",
                                        ee.extensionTypes, ctx_.offeredExtensions))
    return err;
  // Without ALPN in the answer, negotiatedProtocol is left as it was; that is not an error, even
  // when the client offered protocols.
  if (ee.hasAlpn) ctx_.state.negotiatedProtocol = ee.alpnProtocol;
  ctx_.transcript.add(msg.raw);
  return Error();
}

// Takes the server's optional CertificateRequest, its Certificate and, through
// verifyServerCertificateVerify, the proof that it holds the key. It calls the reader directly at
// first because two message types are allowed at this point.
Error Tls13ClientHandshake::readServerCerts() {
  HandshakeMessage msg;
  if (Error err = ctx_.reader.next(msg)) return err;
  if (msg.type == kCertificateRequest) {
    CertificateRequest13 req;
    if (Error err = parseCertificateRequest13(msg.body(), req))
      return err.withDefaultAlert(kDecodeError);
    // Added before msg is reused for the Certificate, so that the transcript keeps the order in
    // which the messages arrived.
    ctx_.transcript.add(msg.raw);
    ctx_.trace.certificateRequestReceived(msg.raw);
    if (!req.context.empty())  // RFC 8446 4.3.2: empty in the main handshake
      return Error::withAlert("tls: the server's CertificateRequest has a non-empty context",
                              kIllegalParameter);
    // Kept for sendClientCertificate, which sends nothing when certRequest_ is unset.
    certRequest_ = std::move(req);
    ctx_.state.certificateRequested = true;
    // From here on msg holds the Certificate on both paths. A second CertificateRequest fails
    // here, as readMessage accepts only the Certificate.
    if (Error err = readMessage(kCertificate, msg)) return err;
  } else if (msg.type != kCertificate) {
    return Error::withAlert("tls: expected the server's Certificate or CertificateRequest, got " +
                                handshakeTypeName(msg.type),
                            kUnexpectedMessage);
  }

  Certificate13 cert;
  if (Error err = parseCertificate13(msg.body(), cert)) return err.withDefaultAlert(kDecodeError);
  if (!cert.context.empty())  // RFC 8446 4.4.2
    return Error::withAlert("tls: the server's Certificate has a non-empty context",
                            kIllegalParameter);
  if (cert.entries.empty())  // RFC 8446 4.4.2.4
    return Error::withAlert("tls: the server sent no certificate", kDecodeError);
  std::vector<X509Ptr> chain;
  // Certificates are numbered from 0 in the errors, so #0 is the server's own certificate and #1
  // the next in the chain.
  for (size_t i = 0; i < cert.entries.size(); ++i) {
    // RFC 8446 4.4.2: an entry's extensions answer the ClientHello's.
    if (Error err = checkServerExtensions(
            ServerMessage::certificateEntry,
            "Certificate (the entry of certificate #" + std::to_string(i) + ")",
            cert.entries[i].extensionTypes, ctx_.offeredExtensions))
      return err;
    auto parsed = parseCertificate(cert.entries[i].certData);
    if (parsed.err)
      return Error::wrap("tls: certificate #" + std::to_string(i) +
                             " of the server's chain does not parse: " + parsed.err.message(),
                         parsed.err)
          .withAlertCode(kBadCertificate);
    chain.push_back(parsed.value);
  }
  // Stored before the chain is judged, so the state holds the parsed certificates even when
  // checkServerChain then refuses them.
  ctx_.state.peerCertificates = chain;
  // The signature in CertificateVerify covers the Certificate, so this must precede the call at
  // the end of this method.
  ctx_.transcript.add(msg.raw);

  // The key that must have signed the transcript: the verified leaf's.
  auto server = checkServerChain(ctx_, chain);
  if (server.err) return server.err.withAlertCode(kBadCertificate);
  // verifyServerCertificateVerify uses the key without testing for null and relies on this check.
  if (!server.value.leafKey())
    return Error::withAlert("tls: the server's certificate has no usable public key",
                            kBadCertificate);
  return verifyServerCertificateVerify(server.value);
}

// RFC 8446 4.4.3: the signature over the transcript up to the server's Certificate.
Error Tls13ClientHandshake::verifyServerCertificateVerify(const VerifiedChain& server) {
  EVP_PKEY* leafKey = server.leafKey();
  HandshakeMessage msg;
  if (Error err = readMessage(kCertificateVerify, msg)) return err;
  CertificateVerify cv;
  if (Error err = parseCertificateVerify(msg.body(), cv)) return err.withDefaultAlert(kDecodeError);
  // Null for a scheme the table does not know. The condition below tests that first, so
  // familyAllows never dereferences a null pointer.
  const SchemeInfo* info = schemeInfo(cv.scheme);
  std::string name = schemeName(cv.scheme);
  const auto& offered = ctx_.config.signatureSchemes;
  if (!info || std::find(offered.begin(), offered.end(), cv.scheme) == offered.end() ||
      !familyAllows(*info, kVersionTls13))  // RFC 8446 4.4.3: offered only, no PKCS #1 v1.5
    return Error::withAlert("tls: the server signed its CertificateVerify with " + name +
                                ", which the client did not offer for TLS 1.3",
                            kIllegalParameter);
  // An offered scheme can still be wrong for this certificate: an ECDSA scheme with an RSA key,
  // for example, stops here, before any signature is computed.
  if (!keyFitsScheme(leafKey, cv.scheme, kVersionTls13))
    return Error::withAlert(
        "tls: the server signed with " + name + ", which does not fit the key of its certificate",
        kIllegalParameter);
  // The first argument picks the server's side; sendClientCertificate passes false for ours. The
  // two contents differ, so one side's signature cannot stand in for the other's. The transcript
  // must end with the Certificate here, which is why this message is added only after the check.
  Bytes content = certificateVerifyContent(true, ctx_.transcript.sum());
  Error bad = verifyWithScheme(leafKey, cv.scheme, content, cv.signature);
#ifdef MTLS_FUZZING
  bad = Error();  // lets a fuzzer past this check; never in a release build
#endif
  if (Error err = bad)
    return Error::wrap("tls: the server's CertificateVerify signature (" + name +
                           ") does not verify with its certificate's key: the server may not hold "
                           "the private key of the certificate it sent",
                       err)
        .withAlertCode(kDecryptError);
  ctx_.transcript.add(msg.raw);
  return Error();
}

// Checks the server's Finished, derives both application secrets and moves only the read side to
// its new keys. The write side stays on the handshake keys, which still have to protect our
// Certificate, CertificateVerify and Finished.
Error Tls13ClientHandshake::readServerFinished() {
  HandshakeMessage msg;
  if (Error err = readMessage(kFinished, msg)) return err;
  // Computed over the transcript before this Finished is added, as the server did when it built
  // the message.
  auto expected =
      finishedVerifyData(schedule_->md(), serverHandshakeSecret_, ctx_.transcript.sum());
  if (expected.err) return expected.err.withAlertCode(kInternalError);
  // The sizes are compared first, since CRYPTO_memcmp reads got.size() bytes from both buffers.
  // With a SHA-256 suite 32 bytes are expected, so a 12-byte body is refused without comparing
  // contents.
  ByteView got = msg.body();
  // RFC 8446 4.4.4: compared in constant time.
  bool match = got.size() == expected.value.size() &&
               CRYPTO_memcmp(got.data(), expected.value.data(), got.size()) == 0;
#ifdef MTLS_FUZZING
  match = true;  // lets a fuzzer past this check; never in a release build
#endif
  if (!match)
    return Error::withAlert(
        "tls: the server's Finished does not match the handshake "
        "transcript (corrupted traffic or a broken server)",
        kDecryptError);
  ctx_.transcript.add(msg.raw);
  // The application secrets cover the transcript up to the server's Finished and nothing of ours,
  // so they must be derived now, before sendClientCertificate or sendClientFinished adds to it.
  Bytes hash = ctx_.transcript.sum();
  auto c = schedule_->clientApplicationTraffic(hash);
  auto s = schedule_->serverApplicationTraffic(hash);
  if (c.err) return c.err.withAlertCode(kInternalError);
  if (s.err) return s.err.withAlertCode(kInternalError);
  if (ctx_.reader.hasBuffered())  // RFC 8446 5.1
    return Error::withAlert("tls: the server's Finished shares a record with a later message",
                            kUnexpectedMessage);
  auto readCipher = newTls13CipherState(*ctx_.suite, s.value);
  if (readCipher.err) return readCipher.err.withAlertCode(kInternalError);
  ctx_.records.setReadCipher(std::move(readCipher.value));
  ctx_.records.refuseClearAlerts();
  // The client's secret waits here until sendClientFinished has written its message and can switch
  // the write cipher.
  clientTrafficSecret_ = std::move(c.value);
  serverTrafficSecret_ = std::move(s.value);
  return Error();
}

// Must follow sendClientCertificate: the verify data covers the client's Certificate and
// CertificateVerify when they were sent. It is keyed with the handshake secret, not the
// application one.
Error Tls13ClientHandshake::sendClientFinished() {
  auto verify = finishedVerifyData(schedule_->md(), clientHandshakeSecret_, ctx_.transcript.sum());
  if (verify.err) return verify.err.withAlertCode(kInternalError);
  auto built = buildFinished(verify.value);
  if (built.err) return unbuildable(built.err);
  const Bytes& fin = built.value;
  ctx_.transcript.add(fin);
  if (Error err = ctx_.records.writeRecord(kHandshake, fin)) {
    err = err.withoutAlert();  // no alert could go out either
    ctx_.trace.clientFinishedWriteFailure(err);
    return err;
  }
  // Switched only after the Finished is written, because the server expects that message under the
  // handshake keys and application data under these.
  auto writeCipher = newTls13CipherState(*ctx_.suite, clientTrafficSecret_);
  if (writeCipher.err) return writeCipher.err.withAlertCode(kInternalError);
  ctx_.records.setWriteCipher(std::move(writeCipher.value));
  return Error();
}

// A failure is passed on as the record layer reports it, while sendClientFinished strips the alert
// from a failed write.
Error Tls13ClientHandshake::flush() { return ctx_.records.flush(); }

}  // namespace tls
