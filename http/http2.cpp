#include "http/http2.h"

namespace http {
namespace {

class Http2Conn final : public ClientConn {
 public:
  explicit Http2Conn(std::unique_ptr<Stream> s) : stream_(std::move(s)) {}
  platform::Result<std::shared_ptr<Response>> roundTrip(std::shared_ptr<const Request>,
                                                        const Header&, const Deadline&) override {
    return {nullptr, platform::Error("HTTP/2 is not available")};
  }
  bool reusable() const override { return false; }
  void close() override { stream_->close(); }

 private:
  std::unique_ptr<Stream> stream_;
};

}  // namespace

std::shared_ptr<ClientConn> http2Conn(std::unique_ptr<Stream> stream) {
  return std::make_shared<Http2Conn>(std::move(stream));
}

}  // namespace http
