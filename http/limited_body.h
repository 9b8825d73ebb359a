#pragma once
// The bound on a reply body, whatever carries it (HTTP/1.1 or HTTP/2, any framing)
// and whatever decoded it: the client wraps every reply body in it.
#include <memory>

#include "http/message.h"

namespace http {

// A body that yields the bytes of `inner` but fails once they pass
// platform::kMaxBodyBytes; when `declared` (the declared length, -1 for none) is
// above that limit, the first read fails before anything is read. `decoded` says
// the bytes are the output of a content decoding (for the error text).
std::shared_ptr<Body> limitedBody(std::shared_ptr<Body> inner, int64_t declared, bool decoded);

// The read error of a body past the limit.
platform::Error bodyLimitError(bool decoded);

}  // namespace http
