#pragma once
// The client's overall time limit, and the errors that say it ran out.
#include <chrono>

#include "http/stream.h"
#include "platform/error.h"

namespace http {

struct Deadline {
  Clock::time_point at = Clock::time_point::max();
  std::chrono::milliseconds limit{0};  // the whole limit, for the error texts
  bool passed() const { return Clock::now() >= at; }
};

// The limit ran out before the reply headers arrived (connect, handshake, send
// included); `where` says in which stage (after ": "), when known.
platform::Error headersTimeoutError(const Deadline& d, std::string_view where = {});

// The stages before the reply headers, as the error names them.
inline constexpr std::string_view kStageConnect = "the TCP connection was not set up in time";
inline constexpr std::string_view kStageNoServerHello =
    "the server sent nothing after the ClientHello: no ServerHello came, so the TLS handshake "
    "never finished";
inline constexpr std::string_view kStageHandshake =
    "the server answered the ClientHello, but the TLS handshake never finished";
inline constexpr std::string_view kStageSend = "the request could not be sent in time";
inline constexpr std::string_view kStageReply =
    "the connection was set up and the request went out, but no reply headers came";
// The limit ran out while the body was being read.
platform::Error bodyTimeoutError(const Deadline& d);

}  // namespace http
