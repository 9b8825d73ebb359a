/*
 * Wraps a finished body in the handshake header and builds the two wordings of the decode_error
 * that parsers return.
 */
#include "tls/messages/common.h"

#include <string>

#include "tls/wire/alert.h"

namespace tls::messages {

platform::Result<platform::Bytes> withHeader(uint8_t type, const Writer& body,
                                             std::string_view what) {
  Writer w;
  w.u8(type);
  {
    // The 24-bit length is settled when this scope closes, so finish() has to stay outside the
    // inner block.
    Prefixed p(w, 3, what);
    w.append(body);
  }
  return w.finish();
}

platform::Error decodeError(std::string_view what) {
  return platform::Error::withAlert("tls: the server sent a malformed " + std::string(what),
                                    kDecodeError);
}

platform::Error malformed(std::string_view what) {
  return platform::Error::withAlert(
      "tls: the server's " + std::string(what) + " message is malformed", kDecodeError);
}

}  // namespace tls::messages
