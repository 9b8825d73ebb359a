// The HTTP/2 connection's set-up when nghttp2 refuses a step: this program defines
// the set-up calls itself, so that each fails in turn with nghttp2's "out of
// memory" (the only failure they have with the client's fixed settings), and
// otherwise hands over to the library's own.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <nghttp2/nghttp2.h>

#include <cstring>
#include <string>

#include "http/http2.h"
#include "http/message.h"

namespace {

const char* failing = nullptr;  // the nghttp2 function that fails, if any

bool fails(const char* name) { return failing != nullptr && std::strcmp(failing, name) == 0; }

template <typename F>
F library(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" {

int nghttp2_session_callbacks_new(nghttp2_session_callbacks** out) {
  if (fails(__func__)) return NGHTTP2_ERR_NOMEM;
  static auto real = library<int (*)(nghttp2_session_callbacks**)>(__func__);
  return real(out);
}

int nghttp2_option_new(nghttp2_option** out) {
  if (fails(__func__)) return NGHTTP2_ERR_NOMEM;
  static auto real = library<int (*)(nghttp2_option**)>(__func__);
  return real(out);
}

int nghttp2_session_client_new2(nghttp2_session** out, const nghttp2_session_callbacks* cb,
                                void* user, const nghttp2_option* opt) {
  if (fails(__func__)) return NGHTTP2_ERR_NOMEM;
  static auto real = library<int (*)(nghttp2_session**, const nghttp2_session_callbacks*, void*,
                                     const nghttp2_option*)>(__func__);
  return real(out, cb, user, opt);
}

int nghttp2_submit_settings(nghttp2_session* session, uint8_t flags,
                            const nghttp2_settings_entry* iv, size_t niv) {
  if (fails(__func__)) return NGHTTP2_ERR_NOMEM;
  static auto real =
      library<int (*)(nghttp2_session*, uint8_t, const nghttp2_settings_entry*, size_t)>(__func__);
  return real(session, flags, iv, niv);
}

int nghttp2_session_set_local_window_size(nghttp2_session* session, uint8_t flags, int32_t stream,
                                          int32_t size) {
  if (fails(__func__)) return NGHTTP2_ERR_NOMEM;
  static auto real = library<int (*)(nghttp2_session*, uint8_t, int32_t, int32_t)>(__func__);
  return real(session, flags, stream, size);
}

}  // extern "C"

namespace http {
namespace {

// A server that takes what is written and closes at once.
class ClosingStream final : public Stream {
 public:
  explicit ClosingStream(std::string& written) : written_(written) {}
  platform::Result<size_t> read(std::span<uint8_t>) override { return {0, {}}; }
  platform::Error write(platform::ByteView data) override {
    written_.append(platform::asText(data));
    return {};
  }
  void close() override {}
  void setDeadline(Clock::time_point) override {}

 private:
  std::string& written_;
};

TEST(Http2Setup, AFailedStepEndsTheRequestWithNghttp2sText) {
  struct Case {
    const char* fails;
    const char* error;
  };
  const Case cases[] = {
      {"nghttp2_session_callbacks_new",
       "HTTP/2: the client could not set up its callbacks: Out of memory"},
      {"nghttp2_option_new",
       "HTTP/2: the client could not set up its session options: Out of memory"},
      {"nghttp2_session_client_new2",
       "HTTP/2: the client could not set up its session: Out of memory"},
      {"nghttp2_submit_settings",
       "HTTP/2: the client could not set up its SETTINGS frame: Out of memory"},
      {"nghttp2_session_set_local_window_size",
       "HTTP/2: the client could not set up its receive window: Out of memory"},
      // Nothing fails: the preface goes out, and the server's close is the error.
      {nullptr, "unexpected EOF: the server closed the HTTP/2 connection"},
  };
  auto req = newRequest("GET", "https://127.0.0.1:1/pools/default", "");
  ASSERT_FALSE(req.err) << req.err.message();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fails ? c.fails : "nothing fails");
    std::string written;
    failing = c.fails;
    auto conn = http2Conn(std::make_unique<ClosingStream>(written));
    failing = nullptr;
    auto res = conn->roundTrip(req.value, {}, Deadline{});
    ASSERT_TRUE(res.err);
    EXPECT_EQ(res.err.message(), c.error);
    EXPECT_FALSE(conn->reusable());
    // Only a session that was set up writes its preface.
    EXPECT_EQ(written.rfind("PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n", 0) == 0, c.fails == nullptr)
        << written.size() << " bytes written";
  }
}

}  // namespace
}  // namespace http
