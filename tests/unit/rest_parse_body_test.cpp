// parseBody, the response dump and the JSON rules, over in-memory replies.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

#include "main/json.h"
#include "main/rest_probe.h"
#include "platform/limits.h"
#include "support/stdout_capture.h"

namespace {

using http::Body;
using http::Response;

// A body that hands out `data` (at most `step` bytes a read), then ends or fails.
class FakeBody : public Body {
 public:
  // A default error is the empty one, which makes the body end cleanly. Passing an error makes the
  // read after the last byte fail instead.
  FakeBody(std::string data, platform::Error failAtEnd = {})
      : data_(std::move(data)), failAtEnd_(failAtEnd) {}
  // The order of the checks matters: a closed body fails even with data left, and is still counted
  // in `reads`. Zero bytes without an error mean the end.
  platform::Result<size_t> read(std::span<uint8_t> buf) override {
    ++reads;
    if (closed) return {0, http::closedBodyError()};
    if (pos_ == data_.size()) return {0, failAtEnd_};
    // At most three bytes go out at a time, so a 7-byte reply arrives as 3, 3 and 1 and the reader
    // has to loop. A reader that trusts its first read would see broken JSON.
    size_t n = std::min({buf.size(), data_.size() - pos_, size_t{3}});
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    // Recorded just for reads that deliver data; the request that meets the end does not count.
    maxRequested = std::max(maxRequested, buf.size());
    return {n, {}};
  }
  void close() override { closed = true; }
  bool closed = false;
  int reads = 0;
  size_t maxRequested = 0;
  size_t consumed() const { return pos_; }

 private:
  std::string data_;
  size_t pos_ = 0;
  platform::Error failAtEnd_;
};

// `body` is the same object as res->body but keeps its own type, so a test can look at the
// counters after parseBody has used it.
struct Made {
  std::shared_ptr<Response> res;
  std::shared_ptr<FakeBody> body;
};

// `length` is what the server declares and is independent of the data, so a test can make the two
// disagree. A negative length means undeclared, and then the Content-Length header is left out as
// well.
Made reply(int code, std::string reason, std::string data, int64_t length,
           platform::Error failAtEnd = {}) {
  Made m;
  m.res = std::make_shared<Response>();
  m.res->statusCode = code;
  m.res->status = std::to_string(code) + " " + reason;
  m.res->proto = "HTTP/1.1";
  m.res->protoMajor = m.res->protoMinor = 1;
  m.res->contentLength = length;
  if (length >= 0) m.res->header["Content-Length"] = {std::to_string(length)};
  m.body = std::make_shared<FakeBody>(std::move(data), failAtEnd);
  m.res->body = m.body;
  // The URL matters for a 404, where parseBody prints the address of the request attached to the
  // reply.
  auto req = http::newRequest("GET", "https://127.0.0.1:19001/pools/default", "");
  m.res->request = req.value;
  return m;
}

// The dump shows the body and the request as addresses. They differ from run to run, so
// expectations format the real pointers the same way, in hexadecimal with 0x.
std::string ref(const void* p) { return fmt::format("{:#x}", reinterpret_cast<uintptr_t>(p)); }

struct Outcome {
  std::string printed;
  std::string err;
  std::optional<JsonObject> out;
};
Outcome run(const std::shared_ptr<Response>& res) {
  Outcome o;
  // The destination starts as an empty object, not as an empty optional. That way a test can tell
  // an untouched result from one that a JSON null has cleared.
  o.out = JsonObject{};
  // Capturing must begin before parseBody prints and finish before the outcome is compared, so
  // `printed` holds the text of that one call.
  testsupport::StdoutCapture cap;
  platform::Error e = parseBody(res, &o.out);
  o.printed = cap.finish();
  o.err = e.message();
  return o;
}

TEST(ResponseDump, FieldsInOrderWithMapsListsAndReferences) {
  Made m = reply(200, "OK", "", 7);
  m.res->header["Content-Type"] = {"application/json", "x"};
  m.res->header["A"] = {"1"};
  m.res->transferEncoding = {"chunked", "gzip"};
  m.res->close = true;
  // The headers come out sorted by name although "A" was added last. 200 appears twice, first
  // inside the status "200 OK" and then as the code.
  EXPECT_EQ(
      http::dumpResponse(*m.res),
      "&{200 OK 200 HTTP/1.1 1 1 map[A:[1] Content-Length:[7] Content-Type:[application/json x]] " +
          ref(m.body.get()) + " 7 [chunked gzip] true false map[] " + ref(m.res->request.get()) +
          " <nil>}");
  // Empty strings still take their place between the separators, hence the blank after the brace
  // and the two blanks after the first 0. The default length is -1, undeclared, and not 0.
  Response empty;
  EXPECT_EQ(http::dumpResponse(empty),
            "&{ 0  0 0 map[] <nil> -1 [] false false map[] <nil> <nil>}");
}

// A missing reply and a reply without a body both count as nothing to do: no output and no error.
// This differs from a declared length of zero, which is reported.
TEST(ParseBody, NoReplyOrNoBody) {
  EXPECT_EQ(run(nullptr).printed, "");
  EXPECT_EQ(run(nullptr).err, "");
  auto res = std::make_shared<Response>();
  Outcome o = run(res);
  EXPECT_EQ(o.printed, "");
  EXPECT_EQ(o.err, "");
}

TEST(ParseBody, DeclaredLengthZeroIsDneAndPrintsNothing) {
  // The body does hold "{}", but the declared 0 wins: no read takes place, the status line is not
  // printed, and the body is closed all the same.
  Made m = reply(200, "OK", "{}", 0);
  Outcome o = run(m.res);
  EXPECT_EQ(o.printed, "");
  EXPECT_EQ(o.err, "DNE");
  EXPECT_TRUE(m.body->closed);
  EXPECT_EQ(m.body->reads, 0);
}

TEST(ParseBody, DecodesAnObject) {
  Made m = reply(200, "OK", "{\"a\":1}", 7);
  Outcome o = run(m.res);
  EXPECT_EQ(o.printed, "REST request statuscode 200\n");
  EXPECT_EQ(o.err, "");
  ASSERT_TRUE(o.out);
  EXPECT_EQ(o.out->size(), 1u);
  EXPECT_EQ(o.out->at("a"), 1);
  EXPECT_TRUE(m.body->closed);
}

TEST(ParseBody, NeverReadsPastTheDeclaredLength) {
  // Fourteen bytes are there and 7 are declared. After two reads of 3 the last request may ask for
  // one byte at most; a larger buffer would get 3 and bring consumed() to 9.
  Made m = reply(200, "OK", "{\"a\":1}garbage", 7);
  Outcome o = run(m.res);
  EXPECT_EQ(o.err, "");
  EXPECT_EQ(m.body->consumed(), 7u);
}

TEST(ParseBody, UndeclaredLengthIsReadToTheEnd) {
  // With -1 there is no count to stop at, so reading goes on until a read gives zero bytes. Member
  // b is null and still counts as one of the two.
  Made m = reply(200, "OK", "{\"a\":[1,2],\"b\":null}", -1);
  m.res->transferEncoding = {"chunked"};
  Outcome o = run(m.res);
  EXPECT_EQ(o.printed, "REST request statuscode 200\n");
  EXPECT_EQ(o.err, "");
  ASSERT_TRUE(o.out);
  EXPECT_EQ(o.out->size(), 2u);
}

TEST(ParseBody, HugeDeclaredLengthIsNotPreallocated) {
  // The server claims 2^50 bytes and sends two. A buffer sized by the claim could exhaust memory,
  // so one read may ask for no more than 1 MiB.
  Made m = reply(200, "OK", "{}", int64_t{1} << 50);
  Outcome o = run(m.res);
  EXPECT_LE(m.body->maxRequested, size_t{1} << 20);
  EXPECT_EQ(o.err, "");  // the fake ends cleanly; a real body would report the short read
}

TEST(ParseBody, ReadFailureShowsTheErrorAndTheDump) {
  // Four of the ten declared bytes arrive before the failure. The status line is missing from the
  // expected output, so it is printed only after the body was read in full.
  Made m = reply(200, "OK", "{\"a\"", 10, platform::Error("unexpected EOF"));
  Outcome o = run(m.res);
  // The dump can be made again after the call because it shows the body by address and not by
  // content.
  EXPECT_EQ(o.printed, "Failed to read response body, err=unexpected EOF\n res=" +
                           http::dumpResponse(*m.res) + "\n");
  EXPECT_EQ(o.err, "unexpected EOF");
  EXPECT_TRUE(m.body->closed);
}

TEST(ParseBody, AClosedBodyIsAReadFailure) {
  // Five bytes are waiting, but the body is closed before parseBody gets it, so the error comes
  // from the closed state and not from the data.
  Made m = reply(302, "Found", "moved", 5);
  m.body->close();
  Outcome o = run(m.res);
  EXPECT_EQ(o.err, http::closedBodyError().message());
  EXPECT_TRUE(o.printed.starts_with("Failed to read response body, err="));
}

TEST(ParseBody, DecodeFailures) {
  // `err` is compared exactly unless it is "*", which accepts any error. For a 404 the notice
  // quotes the body and not the reason phrase: the last case has an empty body, so two blanks
  // stand before "response" although the reason is "Not Found".
  struct Case {
    int code;
    std::string body;
    std::string printedAfterStatus;  // "{dump}" stands for the response dump
    std::string err;
  } cases[] = {
      {200, "[1,2]",
       "Failed to unmarshal the response as json, err=cannot decode an array into the reply's "
       "map: the JSON text must be an object, bod=[1,2]\n res={dump}\n",
       "cannot decode an array into the reply's map: the JSON text must be an object"},
      {200, "",
       "Failed to unmarshal the response as json, err=unexpected end of JSON input, bod=\n "
       "res={dump}\n",
       "unexpected end of JSON input"},
      {404, "Not Found",
       "Original REST request (https://127.0.0.1:19001/pools/default) received Not Found "
       "response. The URL may be incorrect or requested resource no longer exists",
       "*"},
      {404, "",
       "Original REST request (https://127.0.0.1:19001/pools/default) received  "
       "response. The URL may be incorrect or requested resource no longer exists",
       "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    Made m = reply(c.code, c.code == 404 ? "Not Found" : "OK", c.body, -1);
    Outcome o = run(m.res);
    std::string want = c.printedAfterStatus;
    // The dump contains addresses known only once the reply exists, so the table holds a
    // 6-character mark that is replaced here.
    if (size_t at = want.find("{dump}"); at != std::string::npos)
      want.replace(at, 6, http::dumpResponse(*m.res));
    EXPECT_EQ(o.printed, "REST request statuscode " + std::to_string(c.code) + "\n" + want)
        << c.body;
    if (c.err != "*") {
      EXPECT_EQ(o.err, c.err) << c.body;
    }
    EXPECT_FALSE(o.err.empty()) << c.body;
    EXPECT_TRUE(m.body->closed);
  }
}

TEST(ParseBody, NotFoundAfterARedirectEscapesTheServersUrl) {
  Made m = reply(404, "Not Found", "gone", 4);
  // The request is swapped as after a redirect, where the address comes from the server. The bytes
  // c2 9b are valid UTF-8 for a control character and ff is not valid UTF-8 at all; both must be
  // printed as \x text.
  m.res->request = http::newRequest("GET", "https://127.0.0.1:19001/\xc2\x9b\xff", "").value;
  Outcome o = run(m.res);
  EXPECT_EQ(o.printed,
            "REST request statuscode 404\nOriginal REST request "
            "(https://127.0.0.1:19001/\\xc2\\x9b\\xff) received gone response. The URL may be "
            "incorrect or requested resource no longer exists");
}

// The body is the server's: it cannot clear the screen or set the window title.
TEST(ParseBody, TheBodyCannotDriveTheTerminal) {
  const std::string body = "oops\x1b[2J\x1b]0;t\x07\xc2\x9b\r\n\tok \xc3\xa9";
  const std::string shown = "oops\\x1b[2J\\x1b]0;t\\x07\\xc2\\x9b\r\n\tok \xc3\xa9";
  for (int code : {404, 500}) {
    Made m = reply(code, "X", body, -1);
    Outcome o = run(m.res);
    std::string want =
        code == 404 ? "Original REST request (https://127.0.0.1:19001/pools/default) received " +
                          shown + " response."
                    : "bod=" + shown + "\n res=";
    EXPECT_NE(o.printed.find(want), std::string::npos) << o.printed;
    EXPECT_EQ(o.printed.find('\x1b'), std::string::npos) << o.printed;
  }
}

TEST(ParseBody, NotFoundWithJsonPrintsOnlyTheStatus) {
  // The same status with a body that decodes succeeds. The notice about the URL therefore hangs on
  // the failed decoding and not on the 404 alone.
  Made m = reply(404, "Not Found", "{\"e\":\"gone\"}", -1);
  Outcome o = run(m.res);
  EXPECT_EQ(o.printed, "REST request statuscode 404\n");
  EXPECT_EQ(o.err, "");
}

TEST(Json, Rules) {
  // A JSON null is a success that empties the optional, so `present` is false with it. After an
  // error the destination still holds its empty object, hence true with 0 members.
  struct Case {
    const char* text;
    bool ok;
    const char* err;  // exact text, or null for "some error"
    bool present;     // the destination afterwards
    size_t members;
  } cases[] = {
      {"{\"a\":1}", true, "", true, 1},
      {" \t\r\n{\"a\":{\"b\":[true,null,\"x\",1.5e3]}} \n", true, "", true, 1},
      {"null", true, "", false, 0},
      {" null ", true, "", false, 0},
      {"", false, "unexpected end of JSON input", true, 0},
      {"   ", false, "unexpected end of JSON input", true, 0},
      {"{\"a\":", false, "unexpected end of JSON input", true, 0},
      {"{\"a\":1}{\"b\":2}", false, nullptr, true, 0},
      {"{\"a\":1} x", false, nullptr, true, 0},
      {"{\"a\":1,}", false, nullptr, true, 0},
      {"{'a':1}", false, nullptr, true, 0},
      {"[1,2]", false,
       "cannot decode an array into the reply's map: the JSON text must be an object", true, 0},
      {"\"s\"", false,
       "cannot decode a string into the reply's map: the JSON text must be an object", true, 0},
      {"12", false, "cannot decode a number into the reply's map: the JSON text must be an object",
       true, 0},
      {"true", false,
       "cannot decode a boolean into the reply's map: the JSON text must be an object", true, 0},
  };
  for (const auto& c : cases) {
    std::optional<JsonObject> out = JsonObject{};
    platform::Error e = decodeJson(c.text, &out);
    // An error converts to true, so !e means success and must agree with `ok`.
    EXPECT_EQ(!e, c.ok) << c.text << ": " << e.message();
    if (c.err) {
      EXPECT_EQ(e.message(), c.err) << c.text;
    }
    EXPECT_EQ(out.has_value(), c.present) << c.text;
    if (out) {
      EXPECT_EQ(out->size(), c.members) << c.text;  // nothing stored on an error
    }
  }
  // An optional that starts without a value is filled on success; the caller need not put an
  // object in first.
  std::optional<JsonObject> none;
  EXPECT_FALSE(decodeJson("{\"a\":1}", &none));
  EXPECT_EQ(none->size(), 1u);
}

std::string repeat(std::string_view s, size_t n) {
  std::string r;
  r.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) r += s;
  return r;
}

// The bytes the JSON library would take for the end of the input or skip, and the
// escapes it would refuse.
TEST(Json, ExactlyOneValueAndLoneSurrogates) {
  using namespace std::string_literals;
  // `text` is a std::string, and the entries with a NUL use the s suffix, because a plain literal
  // would end at the first NUL. Positions count from 1: {"a":1} fills bytes 1 to 7, so a NUL after
  // it is reported at byte 8.
  struct Case {
    std::string text;
    std::string err;  // empty: decodes
    std::string a;    // then the value of member a
  } cases[] = {
      {"{\"a\":1}\0garbage"s,
       "invalid JSON at byte 8: a NUL byte after the JSON value; expected the "
       "end of the input",
       ""},
      {"{\"a\":1}\0"s,
       "invalid JSON at byte 8: a NUL byte after the JSON value; expected the end "
       "of the input",
       ""},
      {"{\"a\":1\0}"s, "invalid JSON at byte 7: a NUL byte is not allowed in JSON text", ""},
      {"\0"s, "invalid JSON at byte 1: a NUL byte is not allowed in JSON text", ""},
      {"{\"a\":\"x\0\"}"s, "invalid JSON at byte 8: a NUL byte is not allowed in JSON text", ""},
      {"{\"a\":1} x\0"s,
       "invalid JSON at byte 9: syntax error while parsing value - invalid literal; last read: "
       "'1} x'; expected end of input",
       ""},
      {"\xEF\xBB\xBF{\"a\":1}",
       "invalid JSON at byte 1: a UTF-8 byte-order mark is not allowed in JSON text", ""},
      {" \xEF\xBB\xBF{\"a\":1}", "*", ""},
      {"{\"a\":\"\\ud800\"}", "", "\xEF\xBF\xBD"},
      {"{\"a\":\"\\udc00x\"}", "", "\xEF\xBF\xBDx"},
      {"{\"a\":\"\\ud800\\u0041\"}", "",
       "\xEF\xBF\xBD"
       "A"},
      {"{\"a\":\"\\ud800\\ud83d\\ude00\"}", "", "\xEF\xBF\xBD\xF0\x9F\x98\x80"},
      {"{\"a\":\"\\\\ud800\"}", "", "\\ud800"},  // an escaped backslash, not an escape
      {"{\"a\":" + std::string(platform::kMaxJsonDepth - 1, '[') +
           std::string(platform::kMaxJsonDepth - 1, ']') + "}",
       "", "*"},
      {"{\"a\":[" + repeat("0,", platform::kMaxJsonValues - 3) + "0]}", "", "*"},
      {"{\"a\":[" + repeat("0,", platform::kMaxJsonValues - 2) + "0]}",
       "the JSON text holds more than 1048576 values, the decoder's limit", ""},
      {"{\"a\":" + std::string(platform::kMaxJsonDepth, '['),
       "the JSON text nests arrays and objects deeper than the limit of 10000", ""},
  };
  // The last entries sit on both sides of the limits. The object, its array and kMaxJsonValues - 2
  // zeros make exactly the permitted number of values, and one more zero is refused. For depth,
  // the object with kMaxJsonDepth - 1 arrays still decodes; one more array fails, and that is
  // reported although the text is also unfinished.
  for (const auto& c : cases) {
    std::optional<JsonObject> out = JsonObject{};
    platform::Error e = decodeJson(c.text, &out);
    if (c.err == "*") {
      EXPECT_TRUE(e) << c.text;
    } else {
      EXPECT_EQ(e.message(), c.err) << c.text;
    }
    if (!c.err.empty()) {
      // After a failure the destination must still be the empty object it started as, with no
      // members left over from the part that was parsed.
      EXPECT_TRUE(out && out->empty()) << c.text;
    } else if (c.a != "*") {
      // The presence of the member is asserted first, because the lookup below needs it to exist.
      ASSERT_TRUE(out && out->count("a")) << c.text;
      EXPECT_EQ(out->at("a").get<std::string>(), c.a) << c.text;
    }
  }
}

}  // namespace
