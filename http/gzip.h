#pragma once
// Transparent gzip decoding of a reply body.
#include <memory>

#include "http/message.h"

namespace http {

// A body that yields the gzip-decoded bytes of `inner`.
std::shared_ptr<Body> gzipBody(std::shared_ptr<Body> inner);

}  // namespace http
