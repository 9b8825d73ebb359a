#pragma once
// The errors an HTTP/2 request ends with, worded for the operator: which side
// ended what, with the HTTP/2 error code's name and the server's own words.
#include <cstdint>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace http {

// RFC 9113 7: "PROTOCOL_ERROR", ...; "unknown error code 0xNN" for others.
std::string http2CodeName(uint32_t code);

// RFC 9113 6: "DATA", "WINDOW_UPDATE", ...; "frame type 0xNN" for others.
std::string http2FrameName(uint8_t type);

// A GOAWAY frame, sent or received; `debug` is already escaped and shortened.
struct Goaway {
  uint32_t code = 0;
  int32_t lastStreamId = 0;
  std::string debug;
};
// The debug data of a GOAWAY as an error text quotes it.
std::string quoteDebugData(std::string_view data);

// The stream's header list grew past the client's limit (bytes or fields).
platform::Error headerListBytesError();
platform::Error headerFieldsError();
// More interim (1xx) replies than the client waits through (as over HTTP/1.1).
platform::Error interimRepliesError();

// The server sent RST_STREAM for the request's stream.
platform::Error serverResetError(uint32_t code);
// The client reset the stream because the server broke the protocol on it;
// `detail` is nghttp2's account of what was wrong, or empty.
platform::Error clientResetError(uint32_t code, std::string_view detail);
// The server's GOAWAY names a last stream below the request's.
platform::Error goawayUnprocessedError(const Goaway& g, int32_t streamId);
// The server ended the connection with GOAWAY and an error code.
platform::Error goawayReceivedError(const Goaway& g);
// The client found a connection error and ended the connection with GOAWAY.
platform::Error connectionError(const Goaway& sent);
// The connection ended (EOF) after the server's GOAWAY, with the request open.
platform::Error closedAfterGoawayError(const Goaway& g);

// RFC 9113 9.2: the server chose h2 under an older TLS version.
platform::Error tlsVersionTooOldError(uint16_t version);

}  // namespace http
