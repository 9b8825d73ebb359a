#pragma once
// Every limit of the program in one place: the time limits and the bounds on what
// a server controls (sizes, counts, lengths). None is configurable.
#include <chrono>
#include <cstddef>
#include <cstdint>

namespace platform {

// The connect timeout, the probe timer, the keep-alive period and the HTTP
// client's overall limit.
inline constexpr std::chrono::seconds kTimeLimit{30};
// The most a close_notify write may take (on close, and before the TLS 1.3
// verdict), never past a connection's deadline.
inline constexpr std::chrono::seconds kCloseNotifyBudget{5};
// The dialer races the addresses of a name (RFC 8305 5): the next address is
// tried this long after the previous attempt began, while that one still tries;
// a failed attempt starts the next at once. Every attempt runs to the connect
// timeout unless one succeeds first.
inline constexpr std::chrono::milliseconds kConnectAttemptDelay{250};

// The TLS client. A handshake message during the handshake: the server's
// certificate chain is the largest one real servers send.
inline constexpr std::size_t kMaxHandshakeMessage = 256 * 1024;
// A handshake message after the handshake (NewSessionTicket, KeyUpdate): the
// largest NewSessionTicket RFC 8446 4.6.1 allows (lifetime, age_add, a 255-byte
// nonce, a 65,535-byte ticket and 65,535 bytes of extensions, with their length
// prefixes).
inline constexpr std::size_t kMaxPostHandshakeMessage =
    4 + 4 + (1 + 255) + (2 + 65535) + (2 + 65535);
// Records that carry nothing (empty ones, ignorable alerts) accepted in a row.
inline constexpr int kMaxIgnoredRecordsInARow = 16;
// Handshake messages after the handshake (NewSessionTicket, KeyUpdate, HelloRequest)
// accepted in a row without application data between them; application data
// starts the count again.
inline constexpr int kMaxPostHandshakeMessagesInARow = 32;
// Application data that arrives while a TLS 1.3 probe awaits the verdict on its
// certificate, kept for a later read; past it none is kept.
inline constexpr std::size_t kMaxDataKeptDuringVerdict = 64 * 1024;
// When an error text quotes the CA names a server listed: at most this many
// names, each cut after this many bytes.
inline constexpr std::size_t kMaxQuotedNames = 4;
inline constexpr std::size_t kMaxQuotedNameBytes = 200;

// How long a TLS 1.3 probe waits for the server's verdict on the client
// certificate after its close_notify, when the server sends nothing that decides
// (no alert, no close_notify, no end of the connection): the larger of
// kVerdictWait and kVerdictRoundTrips times the handshake's round trip (the
// ClientHello written to the first byte of the reply), within the probe's 30
// seconds; long enough for a slow certificate check (a revocation lookup). A
// server that decides ends the wait at once; a record that has begun to arrive
// when the wait is over is read to its end within the probe's 30 seconds.
inline constexpr std::chrono::milliseconds kVerdictWait{3000};
inline constexpr int kVerdictRoundTrips = 4;

// Distinct certificates, and distinct private keys, that the process keeps
// decoded to share between its handshakes (a run meets about four); any beyond
// are decoded for their use alone, so a server's certificates cannot grow it.
inline constexpr size_t kMaxDecodedCertificates = 64;
inline constexpr size_t kMaxDecodedKeys = 8;
// Paths libcrypto validated that the process remembers, so that the same chain
// sent again against the same CA file within the same second is not validated a
// second time (tls/x509/verify.cpp); the oldest is forgotten first.
inline constexpr size_t kMaxRememberedPaths = 8;

// The REST probe runs beside the KV probe and holds its output until the KV
// part is out; a writer waits once this much is held (a reply body's dump can
// be large), and goes on at the release.
inline constexpr std::size_t kMaxHeldOutputBytes = 4 * 1024 * 1024;

// --- Files, the HTTP client's replies and their JSON decoding ---
// A whole-file read (the PEM inputs) stops past this many bytes.
inline constexpr size_t kMaxFileBytes = 16 * 1024 * 1024;
// A reply body, counted after any decoding (gzip), whatever its framing or protocol;
// also the most a body may declare.
inline constexpr uint64_t kMaxBodyBytes = 64 * 1024 * 1024;
// HTTP/1.1: the status line and the header fields together, and how many fields.
inline constexpr size_t kMaxHeaderBytes = 1024 * 1024;
inline constexpr size_t kMaxHeaderFields = 1000;
// When an error text quotes a status code or a header field value the server
// sent: at most this many bytes of it.
inline constexpr size_t kMaxQuotedFieldBytes = 200;
// HTTP/1.1 chunked bodies: one chunk-size line with its extensions, one trailer
// field line, and the whole trailer section (the fields after the last-chunk line
// and the final CRLF).
inline constexpr size_t kMaxChunkLineBytes = 4096;
inline constexpr size_t kMaxTrailerFieldBytes = 16 * 1024;
inline constexpr size_t kMaxTrailerSectionBytes = 64 * 1024;
// Interim (1xx) replies before the final one.
inline constexpr int kMaxInterimReplies = 32;
// Requests in one chain of redirects, and how much of a redirect's body is read so
// that its connection can carry the next request.
inline constexpr int kMaxRedirectRequests = 10;
inline constexpr size_t kRedirectDrainBytes = 4096;
// JSON in a reply body: how deep arrays and objects nest, and how many values
// (of any kind, containers included) the text holds. The decoded form takes up to
// some 160 bytes a value, so the count bounds the decoder's memory.
inline constexpr size_t kMaxJsonDepth = 10000;
inline constexpr size_t kMaxJsonValues = 1 << 20;

// HTTP/2. The header list of one stream (interim replies, the final headers and
// the trailers together), measured as RFC 9113 6.5.2 does: each field's name and
// value plus 32 bytes. The client advertises it as SETTINGS_MAX_HEADER_LIST_SIZE.
inline constexpr size_t kHttp2MaxHeaderListBytes = size_t{1} << 20;
// The fields of one stream's header list, however small each is.
inline constexpr size_t kHttp2MaxHeaderFields = 1000;
// Entries in one SETTINGS frame, and CONTINUATION frames after one HEADERS frame
// (nghttp2 ends the connection past either).
inline constexpr size_t kHttp2MaxSettingsEntries = 32;
inline constexpr size_t kHttp2MaxContinuations = 8;
// How far the server may send ahead of the client's reads, per stream and for
// the connection (SETTINGS_INITIAL_WINDOW_SIZE and the connection's window). The
// body limit bounds what is held; this only sets the pace.
inline constexpr int32_t kHttp2ReceiveWindowBytes = int32_t{4} << 20;
// The most of a GOAWAY's debug data that an error text quotes.
inline constexpr size_t kHttp2MaxQuotedDebugBytes = 256;

}  // namespace platform
