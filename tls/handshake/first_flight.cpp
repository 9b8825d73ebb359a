// The first flight of the client handshake: the ClientHello, the first
// ServerHello, the version choice and the downgrade check, then the flow of the
// chosen version.
#include <algorithm>

#include "tls/handshake/context.h"

namespace tls {

namespace {

// RFC 8446 4.1.3: the last eight bytes of a downgraded server random.
constexpr uint8_t kDowngradeTls12[8] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x01};
constexpr uint8_t kDowngradeTls11[8] = {0x44, 0x4f, 0x57, 0x4e, 0x47, 0x52, 0x44, 0x00};

// The ClientHello for `config` (RFC 8446 4.1.2), with a fresh key share.
Error buildHello(HandshakeContext& ctx) {
  const Config& c = ctx.config;
  // Verification needs a name to hold the leaf against; without one the
  // configuration is unusable and nothing goes out.
  if (c.verifyServer && verificationName(c.serverName).empty())
    return Error(
        "tls: no server name to check the server's certificate against: the address names no "
        "host (give host:port, e.g. 127.0.0.1:11994)");
  ClientHello& h = ctx.hello;
  h = ClientHello{};
  h.random.resize(32);
  h.legacySessionId.resize(32);
  if (Error err = fillRandom(c, h.random)) return err;
  if (Error err = fillRandom(c, h.legacySessionId)) return err;
  bool offer13 = c.maxVersion >= kVersionTls13;
  h.cipherSuites = c.cipherSuites;
  if (offer13)
    h.cipherSuites.insert(h.cipherSuites.end(), c.tls13CipherSuites.begin(),
                          c.tls13CipherSuites.end());
  h.serverName = serverNameToSend(c.serverName);
  h.supportedGroups = c.curvePreferences;
  h.signatureSchemes = c.signatureSchemes;
  for (uint16_t v = std::min<uint16_t>(c.maxVersion, kVersionTls13);
       v >= std::max<uint16_t>(c.minVersion, kVersionTls10); --v)
    h.supportedVersions.push_back(v);
  if (h.supportedVersions.empty())
    return Error("tls: the configuration enables no protocol version");
  h.alpn = c.nextProtos;
  if (offer13) {
    uint16_t group = 23;  // secp256r1 unless the preferences put another NIST curve first
    if (!c.curvePreferences.empty() && isSupportedGroup(c.curvePreferences.front()))
      group = c.curvePreferences.front();
    auto key = EcdhKey::generate(group);
    if (key.err) return key.err;
    ctx.keyShare = key.value;
    h.keyShares.push_back({group, ctx.keyShare->publicKey()});
  }
  auto raw = buildClientHello(h, &ctx.offeredExtensions);
  if (raw.err)  // nothing has gone out yet, so there is no alert to send
    return Error::wrap("tls: the ClientHello cannot be built: " + raw.err.message(), raw.err);
  ctx.helloRaw = std::move(raw.value);
  return Error();
}

// RFC 8446 4.1.3: a TLS 1.3 client that ends up below 1.3 looks for the sentinel.
Error checkDowngrade(HandshakeContext& ctx) {
  const Bytes& random = ctx.serverHello.random;
  auto tail = [&](const uint8_t(&s)[8]) { return std::equal(random.end() - 8, random.end(), s); };
  bool downgraded = false;
  if (ctx.version < kVersionTls13 && ctx.config.maxVersion >= kVersionTls13)
    downgraded = tail(kDowngradeTls12) || tail(kDowngradeTls11);
  else if (ctx.version < kVersionTls12 && ctx.config.maxVersion >= kVersionTls12)
    downgraded = tail(kDowngradeTls11);
  if (!downgraded) return Error();
  return Error::withAlert(
      "tls: the server's random carries the downgrade marker of RFC 8446 4.1.3 "
      "while it chose " +
          versionName(ctx.version) +
          ": something between client and server may have stripped a newer "
          "protocol version",
      kIllegalParameter);
}

// The ClientHello, the first ServerHello and the version choice, then the flow
// of the chosen version.
Error helloThenFlow(HandshakeContext& ctx) {
  if (Error err = buildHello(ctx)) return err;
  ctx.state.serverName = ctx.hello.serverName;
  ctx.trace.helloBuilt(ctx.hello.serverName);

  ctx.records.setWriteVersion(kVersionTls10);  // RFC 8446 5.1: 0x0301 for the first ClientHello
  if (Error err = ctx.records.writeRecord(kHandshake, ctx.helloRaw)) return err;

  HandshakeMessage& msg = ctx.serverHelloMessage;
  ctx.clientCert.awaitingServerHello = true;
  if (Error err = ctx.reader.next(msg)) return err;
  ctx.clientCert.awaitingServerHello = false;
  if (msg.type != kServerHello)
    return Error::withAlert(
        "tls: expected a ServerHello from the server, got handshake message "
        "type " +
            std::to_string(msg.type),
        kUnexpectedMessage);
  if (Error err = parseServerHello(msg.body(), ctx.serverHello))
    return err.withDefaultAlert(kDecodeError);

  const ServerHello& sh = ctx.serverHello;
  uint16_t version = sh.supportedVersion != 0 ? sh.supportedVersion : sh.legacyVersion;
  if (version < ctx.config.minVersion || version > ctx.config.maxVersion ||
      version < kVersionTls10 || version > kVersionTls13)
    return Error::withAlert("tls: the server chose protocol version " + versionName(version) +
                                ", which this client does not enable (it offers " +
                                versionName(ctx.config.minVersion) + " to " +
                                versionName(ctx.config.maxVersion) + ")",
                            kProtocolVersion);
  ctx.trace.versionAccepted(version);

  ctx.version = version;
  ctx.state.version = version;
  ctx.records.setVersion(version);
  ctx.records.setWriteVersion(version == kVersionTls13 ? kVersionTls12 : version);

  if (Error err = checkDowngrade(ctx)) return err;
  if (version == kVersionTls13) return runTls13Handshake(ctx);
  return runTls12Handshake(ctx);
}

}  // namespace

Error runClientHandshake(HandshakeContext& ctx) {
  Error err = helloThenFlow(ctx);
  sendAlertFor(ctx.records, err);  // for a failure before the flows' own drivers
  return err;
}

}  // namespace tls
