/*
 * Wraps a reply body and counts the bytes it yields, failing once they exceed the limit. A limit
 * failure is remembered and repeated by later reads, while closing takes precedence over it.
 */
#include "http/limited_body.h"

#include <fmt/format.h>

#include "platform/limits.h"

namespace http {
namespace {

using platform::Error;
using platform::kMaxBodyBytes;
using platform::Result;

std::string limitText() {
  return fmt::format("the client's limit of {} MiB ({} bytes)", kMaxBodyBytes >> 20, kMaxBodyBytes);
}

class LimitedBody final : public Body {
 public:
  LimitedBody(std::shared_ptr<Body> inner, int64_t declared, bool decoded)
      : inner_(std::move(inner)), declared_(declared), decoded_(decoded) {}

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (closed_) return {0, closedBodyError()};
    if (failed_) return {0, failed_};
    // The sign test comes first because -1 cast to unsigned would look like a huge length.
    if (declared_ > 0 && static_cast<uint64_t>(declared_) > kMaxBodyBytes)
      return fail(Error(fmt::format("the reply declares a body of {} bytes, more than {}",
                                    declared_, limitText())));
    auto r = inner_->read(buf);
    // Errors of the inner body are passed on but not stored, so a later read asks it again.
    if (r.err) return r;
    // total_ never exceeds the limit, so the subtraction cannot wrap. With a limit of 100 and 90
    // read, 10 more pass and 11 fail.
    if (r.value > kMaxBodyBytes - total_) return fail(bodyLimitError(decoded_));
    total_ += r.value;
    return r;
  }

  void close() override {
    closed_ = true;
    inner_->close();
  }

 private:
  Result<size_t> fail(Error e) {
    failed_ = e;
    return {0, e};
  }

  std::shared_ptr<Body> inner_;
  int64_t declared_;
  bool decoded_;
  uint64_t total_ = 0;
  bool closed_ = false;
  Error failed_;
};

}  // namespace

Error bodyLimitError(bool decoded) {
  return Error(fmt::format("the reply body{} is larger than {}",
                           decoded ? ", once gzip-decoded," : "", limitText()));
}

std::shared_ptr<Body> limitedBody(std::shared_ptr<Body> inner, int64_t declared, bool decoded) {
  return std::make_shared<LimitedBody>(std::move(inner), declared, decoded);
}

}  // namespace http
