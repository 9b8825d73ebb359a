// libFuzzer target: the REST probe's reading of a reply. The HTTP client sends its
// GET over memory and reads a fuzzer-chosen reply: HTTP/1.1 (declared length,
// chunked, until close) or HTTP/2 frames, the body limited and gzip decoded as
// the client does (prepareReplyBody); then
// parseBody reads the body and decodes it as JSON, printing the probe's lines.
//
// Input: an option byte (bit 0: HTTP/2; bits 1-3: the read size), then the reply.
#include <cstdint>

#include "harness.h"
#include "http/client.h"
#include "http/http1.h"
#include "http/http2.h"
#include "http/message.h"
#include "http/stream.h"
#include "main/rest_probe.h"
#include "tls/crypto/init.h"

namespace {

class MemoryHttpStream final : public http::Stream {
 public:
  MemoryHttpStream(platform::ByteView bytes, size_t piece) : script_(bytes, piece) {}
  platform::Result<size_t> read(std::span<uint8_t> buf) override {
    if (closed_) return {0, platform::Error("use of closed network connection")};
    return {script_.next(buf), {}};
  }
  platform::Error write(platform::ByteView) override {
    if (closed_) return platform::Error("use of closed network connection");
    return {};
  }
  void close() override { closed_ = true; }
  void setDeadline(http::Clock::time_point) override {}

 private:
  harness::Script script_;
  bool closed_ = false;
};

std::shared_ptr<const http::Request> request;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness::quietStdout();
  tls::initCrypto();
  auto req = http::newRequest("GET", "https://localhost:19001/pools/default", "");
  if (req.err) std::abort();
  request = req.value;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  uint8_t options = data[0];
  auto stream = std::make_unique<MemoryHttpStream>(platform::ByteView(data + 1, size - 1),
                                                   harness::pieceSize(options >> 1));
  std::shared_ptr<http::ClientConn> conn;
  if (options & 1)
    conn = http::http2Conn(std::move(stream));
  else
    conn = std::make_shared<http::Http1Conn>(std::move(stream));
  http::Header extra;
  http::headerAdd(extra, "User-Agent", "mtls-probe/fuzz");
  http::headerAdd(extra, "Accept-Encoding", "gzip");
  http::Deadline deadline{http::Clock::now() + std::chrono::seconds(20), std::chrono::seconds(20)};
  auto rt = conn->roundTrip(request, extra, deadline);
  if (!rt.err) {
    std::shared_ptr<http::Response> res = rt.value;
    if (!res) std::abort();
    http::prepareReplyBody(*res, true);
    std::optional<JsonObject> out = JsonObject{};
    (void)parseBody(res, &out);
  }
  conn->close();
  return 0;
}
