/*
 * Turns HTTP/2 failures into error values whose text an operator can read. Numeric codes and frame
 * types become names first, and the error builders set those names into sentences saying which
 * side ended the stream or the connection. Builders that take a Goaway insert its debug text
 * unchanged, so quoting and escaping must be done before the record reaches them. Nothing here
 * keeps state.
 */
#include "http/http2_errors.h"

#include <fmt/format.h>
#include <nghttp2/nghttp2.h>

#include <iterator>

#include "platform/escape.h"
#include "platform/limits.h"
#include "tls/tls.h"

namespace http {

using platform::Error;

std::string http2CodeName(uint32_t code) {
  // HTTP_1_1_REQUIRED (0xd) is the highest code given a name. Testing for larger ones first keeps
  // the number in the text: 0xe gives "unknown error code 0xe".
  if (code > NGHTTP2_HTTP_1_1_REQUIRED) return fmt::format("unknown error code 0x{:x}", code);
  return nghttp2_http2_strerror(code);
}

std::string http2FrameName(uint8_t type) {
  // The frame type is the index, so the order is fixed: type 3 must stay RST_STREAM. Type 0x0a is
  // past the end and gives "frame type 0x0a".
  static const char* const names[] = {"DATA",          "HEADERS",      "PRIORITY", "RST_STREAM",
                                      "SETTINGS",      "PUSH_PROMISE", "PING",     "GOAWAY",
                                      "WINDOW_UPDATE", "CONTINUATION"};
  if (type < std::size(names)) return names[type];
  return fmt::format("frame type 0x{:02x}", type);
}

std::string quoteDebugData(std::string_view data) {
  // Decided before the text is shortened, as the size no longer tells afterwards. The limit counts
  // raw bytes, before escaping.
  bool cut = data.size() > platform::kHttp2MaxQuotedDebugBytes;
  if (cut) data = data.substr(0, platform::kHttp2MaxQuotedDebugBytes);
  return "\"" + platform::escapePeerText(data) + (cut ? "...\"" : "\"");
}

namespace {

std::string goawayText(const Goaway& g) {
  // Empty means no debug data was recorded. quoteDebugData returns a pair of quotes even for empty
  // input, so its result never takes this branch.
  if (g.debug.empty()) return http2CodeName(g.code);
  return fmt::format("{}, debug data {}", http2CodeName(g.code), g.debug);
}

}  // namespace

Error headerListBytesError() {
  return Error(fmt::format(
      "the server's HTTP/2 reply headers exceed the client's header list limit of {} bytes "
      "(SETTINGS_MAX_HEADER_LIST_SIZE: names and values plus 32 bytes a field); the client reset "
      "the stream",
      platform::kHttp2MaxHeaderListBytes));
}

Error headerFieldsError() {
  return Error(fmt::format(
      "the server's HTTP/2 reply headers exceed the client's limit of {} header fields; the "
      "client reset the stream",
      platform::kHttp2MaxHeaderFields));
}

Error interimRepliesError() {
  return Error(
      fmt::format("the server sent more than {} interim (1xx) replies before the final one",
                  platform::kMaxInterimReplies));
}

Error serverResetError(uint32_t code) {
  return Error(fmt::format("the server reset the HTTP/2 stream ({})", http2CodeName(code)));
}

Error clientResetError(uint32_t code, std::string_view detail) {
  // The colon belongs to the detail, so an empty detail leaves the sentence whole.
  std::string why = detail.empty() ? "" : ": " + std::string(detail);
  return Error(fmt::format(
      "the server broke the HTTP/2 protocol on the request's stream{}; the client reset it ({})",
      why, http2CodeName(code)));
}

Error goawayUnprocessedError(const Goaway& g, int32_t streamId) {
  return Error(fmt::format(
      "the server ended the HTTP/2 connection with GOAWAY ({}) without processing the request "
      "(the last stream it processes is {}, the request's is {})",
      goawayText(g), g.lastStreamId, streamId));
}

Error goawayReceivedError(const Goaway& g) {
  return Error(
      fmt::format("the server ended the HTTP/2 connection with GOAWAY ({})", goawayText(g)));
}

Error connectionError(const Goaway& sent) {
  return Error(fmt::format(
      "HTTP/2 connection error: the server broke the protocol ({}); the client ended the "
      "connection with GOAWAY",
      sent.debug.empty() ? http2CodeName(sent.code)
                         : http2CodeName(sent.code) + ": " + sent.debug));
}

Error closedAfterGoawayError(const Goaway& g) {
  return Error(fmt::format(
      "unexpected EOF: the server closed the HTTP/2 connection after its GOAWAY ({}) before the "
      "reply was complete",
      goawayText(g)));
}

namespace {

// Only versions below TLS 1.2 are named here; the client offers none below TLS 1.0.
std::string versionText(uint16_t version) {
  if (version == tls::kVersionTls10) return "TLS 1.0";
  if (version == tls::kVersionTls11) return "TLS 1.1";
  // Printed as four hex digits, so 0x0300 reads "protocol version 0x0300".
  return fmt::format("protocol version 0x{:04x}", version);
}

}  // namespace

Error tlsVersionTooOldError(uint16_t version) {
  return Error(fmt::format(
      "the server chose HTTP/2 (ALPN \"h2\") over {}, but HTTP/2 needs TLS 1.2 or later "
      "(RFC 9113 9.2); the client ended the connection with INADEQUATE_SECURITY",
      versionText(version)));
}

}  // namespace http
