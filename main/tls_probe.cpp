#include "main/tls_probe.h"

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <thread>

#include "main/tls_config_step.h"
#include "platform/channel.h"
#include "platform/output_sink.h"
#include "platform/printer.h"
#include "platform/timer.h"

const platform::Dialer dialer{std::chrono::duration_cast<std::chrono::milliseconds>(kTimeLimit)};

namespace {

using platform::Error;
using ErrChannel = platform::Channel<Error>;
using Clock = std::chrono::steady_clock;

// "[0x<addr> 0x<addr>]": the identities of the certificate records.
std::string peerCertsText(const std::vector<tls::X509Ptr>& certs) {
  std::string text = "[";
  for (size_t i = 0; i < certs.size(); ++i) {
    if (i > 0) text += ' ';
    text += fmt::format("{:#x}", reinterpret_cast<uintptr_t>(certs[i].get()));
  }
  return text + "]";
}

// Under TLS 1.3 a server judges the client certificate only after the client's
// Finished, so a rejection arrives as an alert after our handshake is complete.
// When a certificate was asked for, the probe sends the close_notify it would send
// on closing at once and reads until the server has decided, so a rejected
// certificate shows as a failed probe instead of a success. A server that sends
// nothing decisive costs the wait, which follows the link: the larger of
// kVerdictWait and kVerdictRoundTrips round trips of the handshake, within the
// probe's budget; a record that has begun by then may take the rest of the budget.
void runHandshake(std::shared_ptr<tls::Conn> conn, std::shared_ptr<ErrChannel> errChannel,
                  Clock::time_point budgetEnd) {
  using std::chrono::milliseconds;
  Error err = conn->handshake();
  if (!err) {
    tls::ConnectionState state = conn->connectionState();
    if (state.version == tls::kVersionTls13 && state.certificateRequested) {
      auto left = std::chrono::duration_cast<milliseconds>(budgetEnd - Clock::now());
      auto roundTrips =
          std::chrono::ceil<milliseconds>(state.handshakeRoundTrip) * platform::kVerdictRoundTrips;
      auto wait = std::min(std::max(platform::kVerdictWait, roundTrips), left);
      if (wait.count() > 0) err = conn->closeNotifyAndAwaitVerdict(wait, left);
    }
  }
  errChannel->put(err);
}

}  // namespace

ProbeResult MakeTLSConn(const std::string& ssl_con_str, platform::ByteView certificates,
                        platform::ByteView clientCertificate, platform::ByteView clientKey,
                        const ProbeSchedule& schedule) {
  return makeTLSConnWith(dialer, ssl_con_str, certificates, clientCertificate, clientKey, schedule);
}

ProbeResult makeTLSConnWith(const platform::Dialer& tcpDialer, const std::string& ssl_con_str,
                            platform::ByteView certificates, platform::ByteView clientCertificate,
                            platform::ByteView clientKey, const ProbeSchedule& schedule) {
  if (certificates.empty()) return {nullptr, nullptr, emptyCaError(ssl_con_str)};

  // Capacity 2: the handshake task and the probe timer each put at most one value,
  // so neither ever waits, also when nobody reads any more.
  auto errChannel = std::make_shared<ErrChannel>(2);
  // With a start signal the budget ends no earlier than this, so the verdict
  // wait it bounds is at most cut shorter (only for round trips of seconds).
  const auto budgetEnd = Clock::now() + tcpDialer.timeout();
  platform::afterFunc(schedule.start, tcpDialer.timeout(),
                      [errChannel] { errChannel->put(Error("Exec timeout")); });

  auto [tlsConfig, configErr] =
      buildProbeConfig(ssl_con_str, certificates, clientCertificate, clientKey);
  if (configErr) return {nullptr, nullptr, configErr};

  auto [tcpConn, dialErr] = tcpDialer.dial(ssl_con_str, schedule.start.get());
  if (dialErr) {
    platform::out("Failed to connect to {}, err={}\n", ssl_con_str, dialErr);
    return {nullptr, nullptr, dialErr};
  }

  if (Error kaErr = platform::setKeepAlive(tcpConn, kTimeLimit)) {
    ::close(tcpConn);
    platform::out("Failed to set keep alive options when connecting to {}. err={}\n", ssl_con_str,
                  kaErr);
    return {nullptr, nullptr, kaErr};
  }

  if (schedule.connected) schedule.connected();

  std::shared_ptr<tls::Conn> tlsConn = tls::Conn::client(tcpConn, tlsConfig);
  // The task owns what it touches; after a time-out it may outlive this call.
  // Its trace goes where this call's output goes (platform::startTask).
  platform::startTask([=] { runHandshake(tlsConn, errChannel, budgetEnd); });

  if (Error err = errChannel->take()) {
    (void)tlsConn->close();
    platform::out("TLS handshake failed when connecting to {}, err={}\n", ssl_con_str, err);
    return {nullptr, nullptr, err};
  }

  tls::ConnectionState state = tlsConn->connectionState();
  platform::out("DEBUG tlsConn connectionState: HandshakeComplete {} ServerName {} PeerCerts: {}\n",
                state.handshakeComplete, state.serverName, peerCertsText(state.peerCertificates));
  return {tlsConn, tlsConfig, Error()};
}
