// The TLS 1.0-1.2 full handshake (RFC 5246 7.3, RFC 4346, RFC 2246, RFC 8422),
// entered after the ServerHello has been accepted. Never a resumption: every
// handshake of ours is a full one, and renegotiation is refused.
#include <fmt/format.h>
#include <openssl/crypto.h>

#include <algorithm>
#include <optional>

#include "platform/escape.h"
#include "platform/limits.h"
#include "tls/crypto/signature_schemes.h"
#include "tls/crypto/tls12_keys.h"
#include "tls/handshake/client_auth.h"
#include "tls/handshake/context.h"
#include "tls/handshake/server_extensions.h"
#include "tls/handshake/tls12/request_info.h"
#include "tls/messages/tls12.h"

namespace tls {
namespace {

constexpr size_t kVerifyDataLen = 12;  // RFC 5246 7.4.9

bool contains(const std::vector<uint16_t>& list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

class Tls12ClientHandshake {
 public:
  explicit Tls12ClientHandshake(HandshakeContext& ctx) : ctx_(ctx) {}

  // Each step ends in an error that names the alert to send, if one is due; the
  // driver sends it (after what is queued) and returns the error.
  Error run() {
    Error err = runSteps();
    sendAlertFor(ctx_.records, err);
    return err;
  }

 private:
  Error runSteps() {
    if (Error err = checkServerHello()) return err;
    for (auto step :
         {&Tls12ClientHandshake::readServerCertificate,
          &Tls12ClientHandshake::verifyServerCertificate,
          &Tls12ClientHandshake::readServerKeyExchange,
          &Tls12ClientHandshake::readCertificateRequest, &Tls12ClientHandshake::readServerHelloDone,
          &Tls12ClientHandshake::sendClientFlight, &Tls12ClientHandshake::readServerFinished}) {
      if (Error err = (this->*step)()) return err;
    }
    return Error();
  }

  Error unexpected(std::string_view expected) const {
    return Error::withAlert(
        fmt::format("tls: unexpected handshake message: the server sent {} where {} "
                    "was expected",
                    handshakeTypeName(msg_.type), expected),
        kUnexpectedMessage);
  }

  // The next handshake message into msg_. A HelloRequest during the handshake is
  // ignored and kept out of the transcript (RFC 5246 7.4.1.1). It carries nothing,
  // like an empty record: the HelloRequests and the records the record layer
  // skipped while they came count together toward the limit in a row, so a server
  // that keeps sending them ends the handshake at once.
  Error readMessage() {
    const uint64_t skippedBefore = ctx_.records.ignoredRecords();
    for (int helloRequests = 0;; ++helloRequests) {
      uint64_t records = ctx_.records.ignoredRecords() - skippedBefore;
      if (helloRequests + records > uint64_t(platform::kMaxIgnoredRecordsInARow))
        return Error::withAlert(
            fmt::format("tls: the server kept sending HelloRequest messages{} during the "
                        "handshake (more than {} in a row, with nothing else between)",
                        records ? " and records that carry nothing" : "",
                        platform::kMaxIgnoredRecordsInARow),
            kUnexpectedMessage);
      if (Error err = ctx_.reader.next(msg_)) return err;
      if (msg_.type != kHelloRequest || !msg_.body().empty()) return Error();
    }
  }

  Error checkServerHello() {
    const ServerHello& sh = ctx_.serverHello;
    const CipherSuite* suite = findSuite(sh.cipherSuite);
    // RFC 5246 7.4.1.3: one of the offered suites, and one that this version can run.
    // A TLS 1.3 suite here is one the client offered, for TLS 1.3 only; a
    // HelloRetryRequest without supported_versions reads as such a ServerHello.
    if (suite && suite->tls13 && contains(ctx_.hello.cipherSuites, sh.cipherSuite))
      return Error::withAlert(
          fmt::format("tls: the server chose {} ({}), a TLS 1.3 cipher suite, for {}{}",
                      suite->name, hex16(sh.cipherSuite), versionName(ctx_.version),
                      sh.isHelloRetryRequest
                          ? ": its HelloRetryRequest carries no supported_versions naming TLS "
                            "1.3, so it reads as a ServerHello of that version"
                          : ", which runs only TLS 1.0-1.2 suites"),
          kIllegalParameter);
    if (!suite || suite->tls13 || !contains(ctx_.hello.cipherSuites, sh.cipherSuite))
      return Error::withAlert("tls: the server chose cipher suite " + hex16(sh.cipherSuite) +
                                  ", which this client did not offer",
                              kIllegalParameter);
    if (suite->tls12Only && ctx_.version < kVersionTls12)
      return Error::withAlert(fmt::format("tls: the server chose {}, which needs TLS 1.2, with {}",
                                          suite->name, versionName(ctx_.version)),
                              kIllegalParameter);
    // RFC 8446 4.2.1: supported_versions in a ServerHello can only name TLS 1.3.
    if (sh.supportedVersion != 0)
      return Error::withAlert(fmt::format("tls: the server chose {} but answered with "
                                          "supported_versions, which only TLS 1.3 uses",
                                          versionName(ctx_.version)),
                              kIllegalParameter);
    if (Error err = checkServerExtensions(ServerMessage::serverHello12, "ServerHello",
                                          sh.extensionTypes, ctx_.offeredExtensions))
      return err;
    if (sh.compressionMethod != 0)
      return Error::withAlert("tls: the server chose a compression method; only null was offered",
                              kIllegalParameter);
    // RFC 5746 3.4: on an initial handshake the server's renegotiated_connection is empty.
    if (sh.hasRenegotiationInfo && !sh.renegotiationInfo.empty())
      return Error::withAlert(
          "tls: the server's renegotiation_info is not empty on an initial handshake",
          kHandshakeFailure);
    if (sh.hasExtension(kExtAlpn)) {  // RFC 7301 3.2: one of the protocols offered
      const auto& offered = ctx_.hello.alpn;
      if (std::find(offered.begin(), offered.end(), sh.alpnProtocol) == offered.end())
        return Error::withAlert("tls: the server selected application protocol \"" +
                                    platform::escapePeerText(sh.alpnProtocol) +
                                    "\", which the client did not offer",
                                kIllegalParameter);
      ctx_.state.negotiatedProtocol = sh.alpnProtocol;
    }
    // The transcript of the full handshake starts with the two hellos.
    ctx_.transcript.add(ctx_.helloRaw);
    ctx_.transcript.add(ctx_.serverHelloMessage.raw);
    ctx_.suite = suite;
    ctx_.state.version = ctx_.version;
    ctx_.state.cipherSuite = suite->id;
    ctx_.records.setWriteVersion(ctx_.version);
    return Error();
  }

  Error readServerCertificate() {
    if (Error err = readMessage()) return err;
    ctx_.trace.tls12FirstMessageRead();
    if (msg_.type != kCertificate) return unexpected("its Certificate");
    if (Error err = parseCertificate12(msg_.body(), serverCerts_)) return err;
    if (serverCerts_.empty())
      return Error::withAlert(
          "tls: the server sent an empty Certificate message: it has no certificate "
          "to prove its identity",
          kUnexpectedMessage);
    ctx_.transcript.add(msg_.raw);

    if (Error err = readMessage()) return err;
    if (msg_.type == kCertificateStatus) {
      // RFC 6066 8: only after the ServerHello agreed to status_request.
      if (!ctx_.serverHello.ocspStapling)
        return Error::withAlert("tls: received unexpected CertificateStatus message",
                                kUnexpectedMessage);
      // Checked for its form; the probe makes no use of the response.
      Bytes ocspResponse;
      if (Error err = parseCertificateStatus(msg_.body(), ocspResponse)) return err;
      ctx_.transcript.add(msg_.raw);
      if (Error err = readMessage()) return err;
    }
    return Error();
  }

  Error verifyServerCertificate() {
    ctx_.trace.tls12ServerCertificates(serverCerts_.size());
    std::vector<X509Ptr> parsed;
    for (size_t i = 0; i < serverCerts_.size(); ++i) {
      auto cert = parseCertificate(serverCerts_[i]);
      if (cert.err)
        return Error::wrap(fmt::format("tls: failed to parse certificate #{} from the server: {}",
                                       i, cert.err.message()),
                           cert.err)
            .withAlertCode(kBadCertificate);
      parsed.push_back(cert.value);
    }
    ctx_.state.peerCertificates = parsed;
    // The key exchange is signed with the verified leaf's key.
    auto server = checkServerChain(ctx_, parsed);
    if (server.err) return server.err.withAlertCode(kBadCertificate);
    if (!server.value.leafKey())
      return Error::withAlert(
          "tls: the server's certificate holds a public key this client cannot use",
          kBadCertificate);
    server_.emplace(std::move(server.value));
    return Error();
  }

  // Optional here; an ECDHE suite that lacks it fails when the client's key
  // exchange is due, after the certificate request has been answered.
  Error readServerKeyExchange() {
    if (msg_.type != kServerKeyExchange) return Error();
    ctx_.transcript.add(msg_.raw);
    // Whatever goes wrong with the server's key exchange is reported as
    // unexpected_message, the one alert this step has.
    if (Error err = processServerKeyExchange(*server_))
      return err.withAlertCode(kUnexpectedMessage);
    return readMessage();
  }

  // RFC 8422 5.4: the server's ECDHE share, signed with the verified leaf's key.
  Error processServerKeyExchange(const VerifiedChain& server) {
    EVP_PKEY* leafKey = server.leafKey();
    if (ctx_.suite->kx == KeyExchange::rsa)
      return Error(
          fmt::format("tls: the server sent a ServerKeyExchange for {}, whose RSA key "
                      "exchange has none",
                      ctx_.suite->name));
    bool tls12 = ctx_.version >= kVersionTls12;
    EcdheServerParams params;
    if (Error err = parseEcdheServerKeyExchange(msg_.body(), tls12, params)) return err;
    if (!contains(ctx_.config.curvePreferences, params.group) || !isSupportedGroup(params.group))
      return Error(
          fmt::format("tls: the server chose the curve {}, which this client did not "
                      "offer (it offers only secp256r1, secp384r1 and secp521r1)",
                      groupName(params.group)));

    // RFC 8422 5.4: the signature covers both randoms and the curve parameters.
    Bytes signedContent = ctx_.hello.random;
    signedContent.insert(signedContent.end(), ctx_.serverHello.random.begin(),
                         ctx_.serverHello.random.end());
    signedContent.insert(signedContent.end(), params.paramsRaw.begin(), params.paramsRaw.end());

    bool wantRsa = ctx_.suite->kx == KeyExchange::ecdheRsa;
    uint8_t wanted = wantRsa ? kCertTypeRsaSign : kCertTypeEcdsaSign;
    if (keyCertType(leafKey) != wanted)
      return Error(fmt::format("tls: the server chose {} but its certificate holds no {} key",
                               ctx_.suite->name, certTypeName(wanted)));
    Error verifyErr;
    if (tls12) {
      // RFC 5246 7.4.1.4.1: a scheme the client offered, fitting the certificate's key.
      if (!contains(ctx_.hello.signatureSchemes, params.scheme) ||
          !keyFitsScheme(leafKey, params.scheme, ctx_.version)) {
        const SchemeInfo* info = schemeInfo(params.scheme);
        return Error(
            fmt::format("tls: the server signed its key exchange with {}, which this "
                        "client did not offer for the server's certificate key",
                        info ? schemeName(params.scheme) : "scheme " + hex16(params.scheme)));
      }
      verifyErr = verifyWithScheme(leafKey, params.scheme, signedContent, params.signature);
    } else {
      verifyErr = verifyLegacy(leafKey, signedContent, params.signature);
    }
#ifdef MTLS_FUZZING
    verifyErr = Error();  // lets a fuzzer past this check; never in a release build
#endif
    if (verifyErr)
      return Error::wrap(
          "tls: the server's ServerKeyExchange signature is invalid: " + verifyErr.message(),
          verifyErr);

    auto ours = EcdhKey::generate(params.group);
    if (ours.err) return ours.err;
    auto shared = ours.value->sharedSecret(params.point);
    if (shared.err)
      return Error::wrap("tls: the server's ECDHE public key is unusable: " + shared.err.message(),
                         shared.err);
    preMaster_ = std::move(shared.value);
    ecdhPublic_ = ours.value->publicKey();
    return Error();
  }

  Error readCertificateRequest() {
    if (msg_.type != kCertificateRequest) return Error();
    ctx_.transcript.add(msg_.raw);
    ctx_.state.certificateRequested = true;
    CertificateRequest12 req;
    if (Error err = parseCertificateRequest12(msg_.body(), ctx_.version >= kVersionTls12, req))
      return err;
    ClientCertRecord& record = ctx_.clientCert;
    record.request = tls12RequestInfo(req, ctx_.version);
    record.certificateTypes = std::move(req.certificateTypes);
    auto chosen = getClientCertificate(ctx_.config, record.request, &ctx_.trace, &record.refusals);
    if (chosen.err) return chosen.err.withAlertCode(kInternalError);
    clientChain_ = std::move(chosen.value);
    record.sent = clientChain_.shared();
    record.byCallback = static_cast<bool>(ctx_.config.getClientCertificate);
    return readMessage();
  }

  Error readServerHelloDone() {
    if (msg_.type != kServerHelloDone) return unexpected("its ServerHelloDone");
    if (!msg_.body().empty())
      return Error::withAlert("tls: the server's ServerHelloDone message is malformed",
                              kDecodeError);
    ctx_.transcript.add(msg_.raw);
    return Error();
  }

  Error sendClientFlight() {
    ctx_.records.startQueueing();
    if (ctx_.state.certificateRequested) {
      if (Error err = sendHandshake(buildCertificate12(clientChain_->certificates))) return err;
      ctx_.clientCert.answered = true;
    }
    if (Error err = sendClientKeyExchange()) return err;
    if (Error err = sendCertificateVerify()) return err;
    if (Error err = deriveKeys()) return err;

    Bytes ccs{1};
    if (Error err = ctx_.records.writeRecord(kChangeCipherSpec, ccs)) return err;
    ctx_.records.setWriteCipher(std::move(keys_.clientCipher));
    auto verifyData = finishedVerifyData("client finished");
    if (verifyData.err) return verifyData.err;
    if (Error err = sendHandshake(buildFinished12(verifyData.value))) return err;
    return ctx_.records.flush();
  }

  Error sendHandshake(const Result<Bytes>& message) {
    if (message.err) return unbuildable(message.err);
    ctx_.transcript.add(message.value);
    return ctx_.records.writeRecord(kHandshake, message.value);
  }

  Error sendClientKeyExchange() {
    if (ctx_.suite->kx != KeyExchange::rsa) {
      // RFC 8422 5.4: without the server's ServerKeyExchange there is no ECDHE.
      if (ecdhPublic_.empty())
        return Error::withAlert(
            fmt::format("tls: the server sent no ServerKeyExchange, which {} needs",
                        ctx_.suite->name),
            kUnexpectedMessage);
      return sendHandshake(buildClientKeyExchangeEcdhe(ecdhPublic_));
    }
    // RFC 5246 7.4.7.1: the version offered in the ClientHello, then 46 random bytes,
    // encrypted to the server's RSA key.
    if (keyCertType(server_->leafKey()) != kCertTypeRsaSign)
      return Error::withAlert(
          fmt::format("tls: the server chose {} but its certificate holds no RSA key",
                      ctx_.suite->name),
          kUnsupportedCertificate);
    preMaster_ = SecretBytes(48);
    preMaster_[0] = uint8_t(ctx_.hello.legacyVersion >> 8);
    preMaster_[1] = uint8_t(ctx_.hello.legacyVersion);
    if (Error err = fillRandom(ctx_.config, preMaster_.span().subspan(2)))
      return err.withAlertCode(kInternalError);
    auto encrypted = rsaEncryptPkcs1(server_->leafKey(), preMaster_);
    if (encrypted.err) return encrypted.err.withDefaultAlert(kInternalError);
    return sendHandshake(buildClientKeyExchangeRsa(encrypted.value));
  }

  // RFC 5246 7.4.8: proof of the client key over every handshake message so far.
  Error sendCertificateVerify() {
    if (!ctx_.state.certificateRequested || clientChain_.empty()) return Error();
    ByteView messages = ctx_.transcript.buffered();
    uint16_t scheme = 0;
    if (ctx_.version >= kVersionTls12) {
      auto selected = selectSignatureScheme(ctx_.version, clientChain_.chain(),
                                            ctx_.clientCert.request.signatureSchemes);
      if (selected.err) return selected.err.withAlertCode(kHandshakeFailure);
      scheme = selected.value;
    }
    auto sig = signWithSelected(clientChain_, ctx_.version, scheme, messages);
    if (sig.err)
      return Error::wrap("tls: failed to sign handshake: " + sig.err.message(), sig.err)
          .withAlertCode(kInternalError);
    return sendHandshake(buildCertificateVerify12(scheme, sig.value));
  }

  Error deriveKeys() {
    auto keys = deriveTls12Keys(ctx_.version, *ctx_.suite, preMaster_, ctx_.hello.random,
                                ctx_.serverHello.random);
    preMaster_.wipe();
    if (keys.err) return keys.err.withDefaultAlert(kInternalError);
    keys_ = std::move(keys.value);
    return Error();
  }

  Result<Bytes> finishedVerifyData(std::string_view label) const {
    return tls12VerifyData(ctx_.version, *ctx_.suite, keys_.masterSecret, label,
                           ctx_.transcript.buffered());
  }

  Error readServerFinished() {
    // RFC 5246 7.1: the ChangeCipherSpec must not split a handshake message.
    if (ctx_.reader.hasBuffered())
      return Error::withAlert(
          "tls: the server sent a partial handshake message before its "
          "ChangeCipherSpec",
          kUnexpectedMessage);
    Record rec;
    if (Error err = ctx_.records.readRecord(rec)) {
      if (isEof(err))
        return Error::wrap(
            "tls: the server closed the connection during the handshake (EOF), "
            "after the client's Finished",
            err);
      return err;
    }
    if (rec.type != kChangeCipherSpec)
      return Error::withAlert(
          fmt::format("tls: the server sent a {} record where its ChangeCipherSpec "
                      "was expected (RFC 5246 7.1)",
                      rec.type == kHandshake         ? "handshake"
                      : rec.type == kApplicationData ? "application data"
                                                     : "non-handshake"),
          kUnexpectedMessage);
    if (rec.payload.size() != 1 || rec.payload[0] != 1)
      return Error::withAlert("tls: the server's ChangeCipherSpec is malformed", kDecodeError);
    ctx_.records.setReadCipher(std::move(keys_.serverCipher));

    auto expected = finishedVerifyData("server finished");
    if (expected.err) return expected.err;
    if (Error err = ctx_.reader.next(msg_)) return err;
    if (msg_.type != kFinished) return unexpected("its Finished");
    ByteView got = msg_.body();
    // RFC 5246 7.4.9: a Finished that does not verify is a decrypt_error.
    bool match = got.size() == kVerifyDataLen &&
                 CRYPTO_memcmp(got.data(), expected.value.data(), kVerifyDataLen) == 0;
#ifdef MTLS_FUZZING
    match =
        got.size() == kVerifyDataLen;  // lets a fuzzer past this check; never in a release build
#endif
    if (!match)
      return Error::withAlert(
          "tls: the server's Finished message is incorrect: it did not see the same "
          "handshake as the client (or does not hold the keys)",
          kDecryptError);
    // The Finished ends the server's flight (RFC 5246 7.3): bytes of a further
    // handshake message behind it, in the same record, are refused as under
    // TLS 1.3 (RFC 8446 5.1), not left for the connection to read later.
    if (ctx_.reader.hasBuffered())
      return Error::withAlert("tls: the server's Finished shares a record with a later message",
                              kUnexpectedMessage);
    ctx_.transcript.add(msg_.raw);
    return Error();
  }

  HandshakeContext& ctx_;
  HandshakeMessage msg_;  // the message in hand
  std::vector<Bytes> serverCerts_;
  std::optional<VerifiedChain> server_;  // set once verifyServerCertificate passed
  SecretBytes preMaster_;
  Bytes ecdhPublic_;
  SelectedCertificate clientChain_;  // the empty certificate until one is chosen
  Tls12Keys keys_;
};

}  // namespace

Error runTls12Handshake(HandshakeContext& ctx) { return Tls12ClientHandshake(ctx).run(); }

}  // namespace tls
