#pragma once
// One HTTP/1.1 connection: a request out, its reply headers in, then the reply
// body read from the same connection. One exchange at a time.
#include <memory>
#include <string>

#include "http/client_conn.h"
#include "http/deadline.h"
#include "http/message.h"
#include "http/stream.h"

namespace http {

class Http1Conn final : public ClientConn, public std::enable_shared_from_this<Http1Conn> {
 public:
  explicit Http1Conn(std::unique_ptr<Stream> stream);
  ~Http1Conn() override;

  // Writes `req` (with the client's own headers in `extra`) and reads the reply
  // headers. The reply's body reads from this connection.
  platform::Result<std::shared_ptr<Response>> roundTrip(std::shared_ptr<const Request> req,
                                                        const Header& extra,
                                                        const Deadline& deadline) override;
  // True when the last reply was read to its end and the server keeps the connection.
  bool reusable() const override { return reusable_; }
  void close() override { stream_->close(); }

 private:
  friend class Http1Body;
  // Reads more bytes into `buffered_`; 0 at the peer's end.
  platform::Result<size_t> fill(const Deadline& deadline);

  std::unique_ptr<Stream> stream_;
  std::string buffered_;  // received, not yet parsed
  bool reusable_ = false;
};

// The bytes of a request as they go on the wire.
std::string serializeRequest(const Request& req, const Header& extra);

}  // namespace http
