// zlib does the inflating of each member (RFC 1952 framing, windowBits 16+15); the
// series of members is ours. RFC 1952 2.2: a gzip file is a series of members, so
// the decoded body is the members' data in order; what follows the last member
// must be nothing at all, and bytes that do not start another member (ID1 ID2,
// 1f 8b) fail the read with their offset in the compressed body.
//
// No count of members is kept: the smallest member (an empty one) takes 20 bytes,
// every byte is consumed once, and the compressed body is bounded by the client's
// body limit before it gets here (the limit around every raw body, or Beast's sum
// of chunk sizes), so a flood of empty members costs time linear in a bounded
// input and the reads under it still meet the client's time limit.
#include "http/gzip.h"

#include <fmt/format.h>
#include <zlib.h>

#include <array>
#include <cstring>
#include <string>

namespace http {
namespace {

using platform::Error;
using platform::Result;

constexpr uint8_t kId1 = 0x1f;  // RFC 1952 2.3.1
constexpr uint8_t kId2 = 0x8b;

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
      if (betweenMembers_) {
        // Two bytes tell another member from the end or from stray bytes.
        if (z_.avail_in < 2 && !innerEnded_) {
          if (Error e = refill()) return fail(e);
          continue;
        }
        if (z_.avail_in == 0) {
          ended_ = true;
          return {0, {}};
        }
        if (z_.avail_in < 2 || z_.next_in[0] != kId1 || z_.next_in[1] != kId2)
          return fail(Error(
              fmt::format("gzip: the compressed body goes on after its last member with bytes "
                          "that start no other member, from byte offset {}",
                          offset())));
        inflateReset(&z_);
        betweenMembers_ = false;
      }
      if (z_.avail_in == 0 && !innerEnded_)
        if (Error e = refill()) return fail(e);
      z_.next_out = buf.data();
      z_.avail_out = static_cast<uInt>(std::min<size_t>(buf.size(), 1 << 30));
      int rc = inflate(&z_, Z_NO_FLUSH);
      size_t produced = static_cast<size_t>(z_.next_out - buf.data());
      if (rc == Z_STREAM_END) {
        betweenMembers_ = true;
        if (produced > 0) return {produced, {}};
        continue;  // an empty member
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

  // The offset in the compressed body of the next byte zlib would take.
  uint64_t offset() const {
    return base_ + static_cast<uint64_t>(z_.next_in ? z_.next_in - in_.data() : 0);
  }

  // Reads more of the compressed body, keeping the bytes zlib has not taken yet.
  Error refill() {
    size_t keep = z_.avail_in;
    if (z_.next_in) {
      base_ += static_cast<uint64_t>(z_.next_in - in_.data());
      std::memmove(in_.data(), z_.next_in, keep);
    }
    auto r = inner_->read(std::span<uint8_t>(in_.data() + keep, in_.size() - keep));
    if (r.err) return r.err;
    if (r.value == 0) innerEnded_ = true;
    z_.next_in = in_.data();
    z_.avail_in = static_cast<uInt>(keep + r.value);
    return {};
  }

  std::shared_ptr<Body> inner_;
  z_stream z_{};
  bool ok_ = false;
  std::array<uint8_t, 16 * 1024> in_{};
  uint64_t base_ = 0;  // the offset in the compressed body of in_[0]
  bool innerEnded_ = false;
  bool betweenMembers_ = false;
  bool ended_ = false;
  bool closed_ = false;
  Error failed_;
};

}  // namespace

std::shared_ptr<Body> gzipBody(std::shared_ptr<Body> inner) {
  return std::make_shared<GzipBody>(std::move(inner));
}

}  // namespace http
