#pragma once
// What the message codecs of both protocol families share: the handshake header
// around a built body, and the decode_error a malformed message fails with.
#include <cstdint>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"
#include "tls/wire/codec.h"

namespace tls::messages {

// A whole handshake message (type, 24-bit length) around `body`; a field of it
// that did not fit fails it, named by `what`.
platform::Result<platform::Bytes> withHeader(uint8_t type, const Writer& body,
                                             std::string_view what);

// "tls: the server sent a malformed <what>", with decode_error.
platform::Error decodeError(std::string_view what);
// "tls: the server's <what> message is malformed", with decode_error: the words
// of the TLS 1.0-1.2 messages.
platform::Error malformed(std::string_view what);

}  // namespace tls::messages
