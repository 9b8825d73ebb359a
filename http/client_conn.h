#pragma once
// A connection of the HTTP client, whatever protocol it speaks.
#include <memory>

#include "http/deadline.h"
#include "http/message.h"

namespace http {

class ClientConn {
 public:
  virtual ~ClientConn() = default;
  virtual platform::Result<std::shared_ptr<Response>> roundTrip(std::shared_ptr<const Request> req,
                                                                const Header& extra,
                                                                const Deadline& deadline) = 0;
  // True when the connection may carry the next request.
  virtual bool reusable() const = 0;
  virtual void close() = 0;
};

}  // namespace http
