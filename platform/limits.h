#pragma once
// Every limit of the program in one place: the time limits and the bounds on what
// a server controls (sizes, counts, lengths). None is configurable.
#include <chrono>
#include <cstddef>

namespace platform {

// The connect timeout, the probe timer, the keep-alive period and the HTTP
// client's overall limit.
inline constexpr std::chrono::seconds kTimeLimit{30};

// The TLS client. A handshake message during the handshake: the server's
// certificate chain is the largest one real servers send.
inline constexpr std::size_t kMaxHandshakeMessage = 256 * 1024;
// A handshake message after the handshake (NewSessionTicket, KeyUpdate).
inline constexpr std::size_t kMaxPostHandshakeMessage = 64 * 1024;
// Records that carry nothing (empty ones, ignorable alerts) accepted in a row.
inline constexpr int kMaxIgnoredRecordsInARow = 16;

}  // namespace platform
