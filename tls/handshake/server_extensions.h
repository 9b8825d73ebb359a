#pragma once
// What a server may answer with: every extension of its ServerHello,
// HelloRetryRequest, EncryptedExtensions and certificate entries must answer one
// that the client offered, and be one that the message may carry (RFC 8446 4.2,
// RFC 5246 7.4.1.4). The CertificateRequest and NewSessionTicket are not judged
// here: their unknown extensions are ignored (RFC 8446 4.3.2, 4.6.1).
#include <cstdint>
#include <span>
#include <string_view>

#include "platform/error.h"

namespace tls {

using platform::Error;

// The message an extension arrived in.
enum class ServerMessage {
  serverHello13,
  helloRetryRequest,
  encryptedExtensions,
  certificateEntry,
  serverHello12,  // TLS 1.0 to 1.2
};

// The first extension of `received` the server may not send, as an error naming
// it and `where` (the message, as our texts call it: "ServerHello"):
// unsupported_extension for one the client did not offer (the HelloRetryRequest's
// cookie excepted), illegal_parameter for one it offered that the message may not
// carry. `offered` is what the ClientHello being answered carried.
Error checkServerExtensions(ServerMessage message, std::string_view where,
                            std::span<const uint16_t> received, std::span<const uint16_t> offered);

}  // namespace tls
