#pragma once
// Every limit of the program in one place: the time limits and the bounds on what
// a server controls (sizes, counts, lengths). None is configurable.
#include <chrono>
#include <cstddef>

namespace platform {

// The connect timeout, the probe timer, the keep-alive period and the HTTP
// client's overall limit.
inline constexpr std::chrono::seconds kTimeLimit{30};

// How long a TLS 1.3 probe waits for the server's verdict on the client
// certificate after its close_notify, when the server answers nothing at all.
inline constexpr std::chrono::milliseconds kVerdictWait{1000};

// Distinct certificates, and distinct private keys, that the process keeps
// decoded to share between its handshakes (a run meets about four); any beyond
// are decoded for their use alone, so a server's certificates cannot grow it.
inline constexpr size_t kMaxDecodedCertificates = 64;
inline constexpr size_t kMaxDecodedKeys = 8;

}  // namespace platform
