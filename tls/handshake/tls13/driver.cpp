// Entry into TLS 1.3: the checks on the ServerHello, the HelloRetryRequest
// exchange, and the driver of the nine steps.
#include <algorithm>

#include "tls/handshake/server_extensions.h"
#include "tls/handshake/tls13/steps.h"

namespace tls {

namespace {

bool contains(const std::vector<uint16_t>& list, uint16_t v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

Error illegal(const std::string& message) { return Error::withAlert(message, kIllegalParameter); }

// RFC 8446 4.1.4: answers a HelloRetryRequest with a second ClientHello and reads
// the ServerHello that follows. Nothing here writes a trace line.
Error retryHello(HandshakeContext& ctx, bool& dummyCcsSent) {
  const ServerHello hrr = ctx.serverHello;
  // RFC 8446 D.4: the dummy ChangeCipherSpec goes before the second ClientHello.
  if (Error err = ctx.records.writeRecord(kChangeCipherSpec, Bytes{1})) return err;
  // Handed back through runTls13Handshake to the step driver, which has a dummy ChangeCipherSpec
  // step of its own and must know that one has already gone out.
  dummyCcsSent = true;

  // The transcript holds just the first ClientHello at this point, and RFC 8446 4.4.1 wants that
  // message alone replaced by its hash. Adding the HelloRetryRequest first would fold it into the
  // hash too. The final order is message_hash, HelloRetryRequest, second ClientHello, ServerHello.
  ctx.transcript.replaceWithMessageHash();
  ctx.transcript.add(ctx.serverHelloMessage.raw);

  if (hrr.selectedGroup == 0 && hrr.cookie.empty())  // RFC 8446 4.1.4
    return illegal("tls: the server's HelloRetryRequest asks for no change to the ClientHello");
  ClientHello second = ctx.hello;
  second.cookie = hrr.cookie;
  // Zero means that no group was named. A request with only a cookie therefore keeps the copied
  // key share, and ctx.keyShare still holds its private half.
  if (hrr.selectedGroup != 0) {
    // With a first share for secp256r1 (23), a request for 23 is refused because it would change
    // nothing; 24 passes if it is supported and among the configured curves.
    if (!isSupportedGroup(hrr.selectedGroup) ||
        !contains(ctx.config.curvePreferences, hrr.selectedGroup) ||
        hrr.selectedGroup == ctx.keyShare->group())
      return illegal("tls: the server's HelloRetryRequest asks for group " +
                     std::to_string(hrr.selectedGroup) +
                     ", which the client did not offer or already sent a key share for");
    auto key = EcdhKey::generate(hrr.selectedGroup);
    if (key.err) return key.err.withAlertCode(kInternalError);
    // The private key must change together with the share sent below, or the shared secret would
    // be computed with a key the server never saw.
    ctx.keyShare = key.value;
    second.keyShares = {{hrr.selectedGroup, ctx.keyShare->publicKey()}};
  }
  // The second hello's own extension list; with a cookie it holds one more type than the first
  // hello's.
  std::vector<uint16_t> offered;
  auto built = buildClientHello(second, &offered);
  if (built.err) {
    // RFC 8446 4.2.2 lets a cookie take up to 2^16-1 bytes, but the ClientHello's
    // extensions must fit in as many: a cookie near that size cannot be echoed.
    if (!hrr.cookie.empty())
      return illegal("tls: the server's HelloRetryRequest carries a cookie of " +
                     std::to_string(hrr.cookie.size()) +
                     " bytes, too long to echo in the second ClientHello: " + built.err.message());
    return unbuildable(built.err);
  }
  Bytes raw = std::move(built.value);
  ctx.transcript.add(raw);
  if (Error err = ctx.records.writeRecord(kHandshake, raw)) return err;
  // From here the context describes the hello being answered. This has to come before
  // checkServerHello13 below, which compares the session id and the extensions with these fields.
  ctx.hello = std::move(second);
  ctx.helloRaw = std::move(raw);
  ctx.offeredExtensions = std::move(offered);

  HandshakeMessage msg;
  if (Error err = ctx.reader.next(msg)) return err;
  if (msg.type != kServerHello)
    return Error::withAlert(
        "tls: expected a ServerHello after the "
        "HelloRetryRequest, got handshake message type " +
            std::to_string(msg.type),
        kUnexpectedMessage);
  ServerHello sh;
  if (Error err = parseServerHello(msg.body(), sh)) return err.withDefaultAlert(kDecodeError);
  // A second HelloRetryRequest passes the common checks here and is refused by
  // processServerHello, the step whose work that check is.
  if (Error err = checkServerHello13(ctx, sh)) return err.withDefaultAlert(kIllegalParameter);
  // The suite and the transcript hash were fixed from the HelloRetryRequest. A move from 0x1301
  // (SHA-256) to 0x1302 (SHA-384) would leave the transcript on the wrong hash.
  if (!sh.isHelloRetryRequest && sh.cipherSuite != hrr.cipherSuite)  // RFC 8446 4.1.4
    return illegal("tls: the server's ServerHello names cipher suite " + hex16(sh.cipherSuite) +
                   ", not the " + hex16(hrr.cipherSuite) + " of its HelloRetryRequest");
  // The new ServerHello is not added to the transcript here: runTls13Handshake does that for both
  // paths, with or without a retry.
  ctx.serverHello = std::move(sh);
  ctx.serverHelloMessage = std::move(msg);
  return Error();
}

}  // namespace

// Run on the first answer and again on the one after a retry. It changes nothing in ctx, and an
// error that carries no alert of its own gets illegal_parameter from the caller.
Error checkServerHello13(const HandshakeContext& ctx, const ServerHello& sh) {
  const char* what = sh.isHelloRetryRequest ? "HelloRetryRequest" : "ServerHello";
  std::string from = std::string("tls: the server's ") + what;
  if (sh.supportedVersion != kVersionTls13)  // RFC 8446 4.2.1
    return illegal(from + " does not name TLS 1.3 in supported_versions");
  if (sh.legacyVersion != kVersionTls12)  // RFC 8446 4.1.3
    return Error::withAlert(
        from + " has legacy_version " + hex16(sh.legacyVersion) + " instead of 0x0303",
        kProtocolVersion);
  if (sh.compressionMethod != 0)  // RFC 8446 4.1.3
    return illegal(from + " selects compression method " + std::to_string(sh.compressionMethod));
  if (sh.sessionId != ctx.hello.legacySessionId)  // RFC 8446 4.1.3
    return illegal(from + " does not echo the client's legacy_session_id");
  // RFC 8446 4.2: only what the client offered, and what the message may carry.
  // A ServerHello's cookie and pre_shared_key are left to processServerHello,
  // whose checks they are.
  std::vector<uint16_t> exts;
  for (uint16_t ext : sh.extensionTypes)
    if (sh.isHelloRetryRequest || (ext != kExtCookie && ext != kExtPreSharedKey))
      exts.push_back(ext);
  if (Error err = checkServerExtensions(
          sh.isHelloRetryRequest ? ServerMessage::helloRetryRequest : ServerMessage::serverHello13,
          what, exts, ctx.offeredExtensions))
    return err;
  // A pass guarantees that findSuite knows this suite, which is why runTls13Handshake dereferences
  // its result without a null test.
  const CipherSuite* suite = findSuite(sh.cipherSuite);
  if (!contains(ctx.config.tls13CipherSuites, sh.cipherSuite) || !suite || !suite->tls13)
    return illegal(from + " selects cipher suite " + hex16(sh.cipherSuite) +
                   ", which the client did not offer for TLS 1.3");
  return Error();
}

Error runTls13Handshake(HandshakeContext& ctx) {
  ctx.trace.tls13Entry();
  // The context has room for one private key, and retryHello compares the requested group with
  // that key's group alone, so a second share could not be tracked.
  if (ctx.hello.keyShares.size() != 1 || !ctx.keyShare)
    return Error::withAlert("tls: the client must offer exactly one key share", kInternalError);
  if (Error err = checkServerHello13(ctx, ctx.serverHello))
    return err.withDefaultAlert(kIllegalParameter);

  ctx.suite = findSuite(ctx.serverHello.cipherSuite);
  ctx.state.cipherSuite = ctx.suite->id;
  // The hash must be set before retryHello, which replaces the first ClientHello with its digest.
  ctx.transcript.setHash(suiteHash(*ctx.suite));
  ctx.transcript.add(ctx.helloRaw);

  bool dummyCcsSent = false;
  if (ctx.serverHello.isHelloRetryRequest)
    if (Error err = retryHello(ctx, dummyCcsSent)) return err;

  // After a retry this is the second answer, since retryHello has overwritten the context's
  // ServerHello; the HelloRetryRequest is already in the transcript.
  ctx.transcript.add(ctx.serverHelloMessage.raw);
  // Queueing starts after the retry, because the second ClientHello has to reach the server before
  // its answer can be read. The last step of run() is the flush.
  ctx.records.startQueueing();
  Tls13ClientHandshake hs(ctx, dummyCcsSent);
  return hs.run();
}

Error Tls13ClientHandshake::run() {
  using Step = trace::Tls13Step;
  struct Entry {
    Step step;
    Error (Tls13ClientHandshake::*fn)();
  };
  // The order is the protocol's: the server's flight is read through its Finished before the
  // client's certificate and Finished are sent, and the flush comes last.
  static constexpr Entry kSteps[] = {
      {Step::processServerHello, &Tls13ClientHandshake::processServerHello},
      {Step::sendDummyChangeCipherSpec, &Tls13ClientHandshake::sendDummyChangeCipherSpec},
      {Step::estHandshakeKeys, &Tls13ClientHandshake::estHandshakeKeys},
      {Step::readServerParams, &Tls13ClientHandshake::readServerParams},
      {Step::readServerCerts, &Tls13ClientHandshake::readServerCerts},
      {Step::readServerFinished, &Tls13ClientHandshake::readServerFinished},
      {Step::sendClientCertificate, &Tls13ClientHandshake::sendClientCertificate},
      {Step::sendClientFinished, &Tls13ClientHandshake::sendClientFinished},
      {Step::flush, &Tls13ClientHandshake::flush},
  };
  // The first failing step ends the handshake; later steps rely on what earlier ones left in the
  // object and in ctx_.
  for (const Entry& e : kSteps) {
    ctx_.trace.stepStart(e.step);
    if (Error err = (this->*e.fn)()) {
      sendAlertFor(ctx_.records, err);  // alert, trace line, error: in this order
      ctx_.trace.stepFailure(e.step, err);
      return err;
    }
  }
  // Reached only when all nine steps have passed. The traffic secrets move into the context
  // because this object is local to runTls13Handshake and is gone once it returns.
  ctx_.postHandshake13 = std::make_unique<PostHandshake13>(
      *ctx_.suite, std::move(clientTrafficSecret_), std::move(serverTrafficSecret_));
  return Error();
}

}  // namespace tls
