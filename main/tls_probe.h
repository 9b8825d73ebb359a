#pragma once
// The TLS connection probe.
#include <functional>
#include <memory>
#include <string>

#include "platform/bytes.h"
#include "platform/dialer.h"
#include "platform/error.h"
#include "platform/limits.h"
#include "platform/start_signal.h"
#include "tls/tls.h"

using platform::kTimeLimit;

struct ProbeResult {
  std::shared_ptr<tls::Conn> conn;            // null on failure
  std::shared_ptr<const tls::Config> config;  // null on failure
  platform::Error err;
};

// The host part of host:port as written (brackets stay), by platform::splitAddress.
std::string GetHostName(const std::string& hostAddr);

// The configuration step (empty-CA check excluded): pool, chain, server name,
// groups, trace observer. Errors are the program's own texts.
platform::Result<std::shared_ptr<const tls::Config>> buildProbeConfig(
    const std::string& sslConStr, platform::ByteView certificates,
    platform::ByteView clientCertificate, platform::ByteView clientKey);

// The process-wide TCP dialer; its connect timeout is also the probe timer's duration.
extern const platform::Dialer dialer;

// How a probe fits into a run whose steps overlap (the REST probe, which runs
// while the KV probe's output is still going out).
struct ProbeSchedule {
  // The probe's work (configuration, connect, handshake) begins at once, but its
  // time counts from the later of the call and the opening of `start`: the probe
  // timer and the connect limit. Null: from the call.
  std::shared_ptr<platform::StartSignal> start;
  // Runs on the calling thread once the TCP connection is up, before the handshake.
  std::function<void()> connected;
};

ProbeResult MakeTLSConn(const std::string& ssl_con_str, platform::ByteView certificates,
                        platform::ByteView clientCertificate, platform::ByteView clientKey,
                        const ProbeSchedule& schedule = {});

// MakeTLSConn with a given dialer (tests use short limits; the program uses `dialer`).
ProbeResult makeTLSConnWith(const platform::Dialer& tcpDialer, const std::string& ssl_con_str,
                            platform::ByteView certificates, platform::ByteView clientCertificate,
                            platform::ByteView clientKey, const ProbeSchedule& schedule = {});
