#pragma once
// An HTTP/2 connection (RFC 9113) for servers that choose "h2" by ALPN.
#include <memory>

#include "http/client_conn.h"
#include "http/stream.h"

namespace http {

// When the TLS connection under `stream` is older than TLS 1.2, the server is
// told so and the connection closed; every request on it then fails with that.
std::shared_ptr<ClientConn> http2Conn(std::unique_ptr<Stream> stream);

}  // namespace http
