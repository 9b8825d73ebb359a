// What both flows call: the observer, the chain check, randomness, the one alert
// sender.
#include "tls/handshake/context.h"

#include "tls/crypto/random.h"

namespace tls {

namespace {

const trace::Observer& silentObserver() {
  static const trace::Observer none;
  return none;
}

}  // namespace

const trace::Observer& observerOf(const Config& config) {
  return config.observer ? *config.observer : silentObserver();
}

Result<VerifiedChain> checkServerChain(const HandshakeContext& ctx,
                                       const std::vector<X509Ptr>& chain) {
  const Config& c = ctx.config;
  if (!c.verifyServer) return unverifiedServerChain(chain);
  auto now = c.now ? c.now() : std::chrono::system_clock::now();
  return verifyServerChain(chain, c.rootCAs.get(), verificationName(c.serverName), now);
}

Error fillRandom(const Config& config, std::span<uint8_t> out) {
  if (config.random) return config.random(out);
  return systemRandom(out);
}

Error unbuildable(const Error& buildErr) {
  return Error::wrap("tls: the client cannot build its message: " + buildErr.message(), buildErr)
      .withAlertCode(kInternalError);
}

void sendAlertFor(RecordLayer& records, const Error& err) {
  // Best effort: the error to report is `err`, whether the alert goes out or not;
  // a write that fails here fails for the reason `err` already gives, or later.
  if (err.alert() && !records.alertSent()) (void)records.sendAlert(kFatal, *err.alert());
}

}  // namespace tls
