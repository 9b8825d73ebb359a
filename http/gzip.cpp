// zlib does the inflating (RFC 1952 framing included, windowBits 16+15).
#include "http/gzip.h"

#include <zlib.h>

#include <array>
#include <string>

namespace http {
namespace {

using platform::Error;
using platform::Result;

class GzipBody final : public Body {
 public:
  explicit GzipBody(std::shared_ptr<Body> inner) : inner_(std::move(inner)) {
    ok_ = inflateInit2(&z_, 16 + MAX_WBITS) == Z_OK;
  }
  ~GzipBody() override {
    if (ok_) inflateEnd(&z_);
  }

  Result<size_t> read(std::span<uint8_t> buf) override {
    if (closed_) return {0, closedBodyError()};
    if (!ok_) return {0, Error("gzip: the decoder could not be set up")};
    if (failed_) return {0, failed_};
    if (ended_ || buf.empty()) return {0, {}};
    for (;;) {
      if (z_.avail_in == 0 && !innerEnded_) {
        auto r = inner_->read(in_);
        if (r.err) return fail(r.err);
        if (r.value == 0) innerEnded_ = true;
        z_.next_in = in_.data();
        z_.avail_in = static_cast<uInt>(r.value);
      }
      z_.next_out = buf.data();
      z_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1 << 30));
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = static_cast<size_t>(z_.next_out - buf.data());
      if (rc == Z_STREAM_END) {
        ended_ = true;
        return {produced, {}};
      }
      if (rc != Z_OK && rc != Z_BUF_ERROR)
        return fail(Error(std::string("gzip: invalid compressed body: ") +
                          (z_.msg ? z_.msg : "corrupt data")));
      if (produced > 0) return {produced, {}};
      if (innerEnded_ && z_.avail_in == 0)
        return fail(Error("unexpected EOF: the gzip body ended before its end marker"));
    }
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
  z_stream z_{};
  bool ok_ = false;
  std::array<uint8_t, 16 * 1024> in_{};
  bool innerEnded_ = false;
  bool ended_ = false;
  bool closed_ = false;
  Error failed_;
};

}  // namespace

std::shared_ptr<Body> gzipBody(std::shared_ptr<Body> inner) {
  return std::make_shared<GzipBody>(std::move(inner));
}

}  // namespace http
