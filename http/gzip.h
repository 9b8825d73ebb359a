#pragma once
// Transparent gzip decoding of a reply body.
#include <memory>

#include "http/message.h"

namespace http {

// A body that yields the gzip-decoded bytes of `inner`: the data of each of its
// members in turn; bytes after the last member that start no other one fail the read.
std::shared_ptr<Body> gzipBody(std::shared_ptr<Body> inner);

}  // namespace http
