// The HTTP/1.1 layer over plain TCP against a loopback server that writes exact
// reply bytes (framing edge cases no polite server produces on demand).
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cstdio>
#include <functional>
#include <mutex>
#include <thread>

#include "http/client.h"
#include "http/deadline.h"
#include "platform/limits.h"
#include "support/loopback.h"

namespace http {
namespace {

using namespace std::chrono_literals;

// What the server does with one request: bytes to send, then keep the
// connection, close it, or go silent until the test ends.
struct ScriptedReply {
  // Sent exactly as given, with the length taken from the string, so the bytes may hold NULs, a
  // reply cut short, or several replies one after another.
  std::string bytes;
  // With keep, the same connection goes on to the next request. With hang, the socket stays open,
  // so the client sees neither more data nor an end of stream and must act on its own bound or
  // time limit.
  enum { keep, close, hang } after = keep;
};

// One thread serves one connection at a time: a second connection waits in the listen backlog
// until the first one ends. The handler runs on that thread, so what it shares with the test body
// must be atomic or locked.
class RawServer {
 public:
  using Handler = std::function<ScriptedReply(const std::string& requestTarget)>;
  // The socket is bound and listening before the constructor returns, so a test can connect at
  // once. The thread starts last because it uses fd_ from its first step.
  explicit RawServer(Handler h) : handler_(std::move(h)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    // The port stays zero from the initialiser, so the kernel picks a free one and tests running
    // side by side do not collide; getsockname below reads back which one it was.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 16);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters: the flag lets the thread leave its poll or its hang, the join waits until
  // it no longer touches fd_, and the descriptor is closed after that.
  ~RawServer() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  // Has no slash at the end: the tests append the path, and they compare whole error texts built
  // from this same string.
  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int port() const { return port_; }
  int connections() const { return connections_; }
  // Returns a copy made under the lock, since the serving thread may append while the test looks
  // at the list.
  std::vector<std::string> requests() {
    std::lock_guard l(mu_);
    return requests_;
  }

 private:
  // Waits in slices of 20 ms so that a stop is noticed soon even when no peer says anything. A
  // closed or failed peer also counts as readable, and the recv that follows then tells which it
  // is. False means the server is stopping.
  bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    while (!stop_)
      if (::poll(&p, 1, 20) > 0) return true;
    return false;
  }
  void serve() {
    // False comes back just when stop_ is set, so this is where the thread ends.
    while (readable(fd_)) {
      int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) continue;
      ++connections_;
      std::string in;
      bool open = true;
      while (open && readable(c)) {
        char buf[4096];
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // Zero is the client closing its side, a negative value an error; both drop this
        // connection and go back to accepting, which is how a client's second connection gets its
        // turn.
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        size_t end;
        // One recv may bring part of a request or more than one, so complete heads are cut off the
        // front and the rest waits in the buffer. Request bodies are not understood: their bytes
        // would be taken as the start of the next head.
        while (open && (end = in.find("\r\n\r\n")) != std::string::npos) {
          std::string head = in.substr(0, end + 4);
          in.erase(0, end + 4);
          {
            std::lock_guard l(mu_);
            // Recorded before the reply goes out, so a test that holds a reply also finds its
            // request in requests().
            requests_.push_back(head);
          }
          size_t sp = head.find(' ');
          // The target is what stands between the first two blanks. For "GET /a HTTP/1.1" the
          // blanks are at 3 and 6, so the text starts at 4 and is 6 - 3 - 1 = 2 characters long:
          // "/a".
          ScriptedReply r = handler_(head.substr(sp + 1, head.find(' ', sp + 1) - sp - 1));
          ::send(c, r.bytes.data(), r.bytes.size(), MSG_NOSIGNAL);
          // Takes effect after the send above, so the client gets all the bytes and then the end
          // of the stream.
          if (r.after == ScriptedReply::close) open = false;
          // The thread stays here with the socket open until the destructor sets stop_; meanwhile
          // it accepts no other connection.
          if (r.after == ScriptedReply::hang)
            while (!stop_) std::this_thread::sleep_for(10ms);
        }
      }
      ::close(c);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  // Set by the destructor on the test's thread and polled by the serving thread, hence atomic.
  std::atomic<bool> stop_{false};
  // Counts accepted connections, not requests, which lets a test tell a reused connection from a
  // new one.
  std::atomic<int> connections_{0};
  // Guards requests_, which both threads touch.
  std::mutex mu_;
  std::vector<std::string> requests_;
  std::thread thread_;
};

// Makes one complete gzip member; joining two results gives a valid body of two members, which the
// member tests rely on.
std::string gzipped(const std::string& s) {
  z_stream z{};
  // Adding 16 to the window bits makes zlib write the gzip header and trailer instead of its own
  // zlib wrapping.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 16 + MAX_WBITS, 8, Z_DEFAULT_STRATEGY);
  // Compression can make a short text longer: even empty input costs a 10-byte header, an 8-byte
  // trailer and an empty block. The 64 spare bytes cover that, so a single deflate call with
  // Z_FINISH can complete.
  std::string out(s.size() + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(s.data()));
  z.avail_in = static_cast<uInt>(s.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  // Cuts the spare room off; bytes left after the member would reach the client as stray data.
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Keeps the data read before an error next to the error, so a test can check both what was
// delivered and why it stopped.
struct ReadAll {
  std::string data;
  platform::Error err;
};
ReadAll readAll(Body& b) {
  ReadAll r;
  uint8_t buf[7];  // small on purpose: several reads per chunk
  for (;;) {
    auto n = b.read(buf);
    // The error is looked at before the count, so nothing from a failed read is added to the data.
    if (n.err) {
      r.err = n.err;
      return r;
    }
    // A count of zero without an error is the regular end of the body.
    if (n.value == 0) return r;
    r.data.append(reinterpret_cast<char*>(buf), n.value);
  }
}

// The client is local and is gone when this returns, while callers read the body afterwards; the
// reply must therefore hold all its body needs. The limit covers that later reading too, not just
// the send.
SendResult get(const std::string& url, std::chrono::milliseconds limit = 5s) {
  auto req = newRequest("GET", url, "");
  EXPECT_FALSE(req.err);
  Client client(Transport{}, limit);
  return client.send(req.value);
}

TEST(HttpClient, RequestOnTheWireAndALengthDelimitedReply) {
  RawServer srv([](const std::string&) {
    return ScriptedReply{
        "HTTP/1.1 200 OK\r\ncontent-type: application/json\r\nX-multi: a\r\n"
        "x-MULTI: b\r\nContent-Length: 7\r\n\r\n{\"a\":1}"};
  });
  // The fragment is for the client alone: the request line checked below ends at the query.
  auto [res, err] = get(srv.base() + "/pools/default?x=1#frag");
  ASSERT_FALSE(err) << err.message();
  // The whole head is compared, so the order of the fields, the port in Host and the absence of
  // any further field are all fixed here.
  EXPECT_EQ(srv.requests().at(0),
            "GET /pools/default?x=1 HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(srv.port()) +
                "\r\nAccept-Encoding: gzip\r\nUser-Agent: mtls-probe/" + MTLS_PROBE_VERSION +
                "\r\n\r\n");
  EXPECT_EQ(res->status, "200 OK");
  EXPECT_EQ(res->proto, "HTTP/1.1");
  EXPECT_EQ(res->contentLength, 7);
  // HTTP/1.1 keeps the connection unless told otherwise, and this reply says nothing about it.
  EXPECT_FALSE(res->close);
  // Names that differ in case are one field: "X-multi: a" and "x-MULTI: b" become X-Multi with the
  // values in order of arrival. The names come out sorted, since Content-Length is printed first
  // although it arrived second.
  EXPECT_EQ(formatHeader(res->header),
            "map[Content-Length:[7] Content-Type:[application/json] X-Multi:[a b]]");
  EXPECT_EQ(res->tls, nullptr);
  EXPECT_EQ(readAll(*res->body).data, "{\"a\":1}");
}

TEST(HttpClient, BodyFramings) {
  // The text is 34 bytes long. The chunked case sends it as 5 bytes and then hex 1d = 29 bytes,
  // cut in the middle of a word, so the reader has to join the chunks.
  std::string json = "{\"pools\":[1,2,3],\"name\":\"default\"}";
  struct Case {
    const char* name;
    std::string reply;
    // -1 means the length is not known beforehand. That holds for gzip too: its Content-Length
    // counts the compressed bytes, not those the reader gets.
    int64_t length;
    std::vector<std::string> te;
    // True just for the HTTP/1.0 case, where the end of the connection is the end of the body and
    // so nothing can follow on it.
    bool close;
    // Set when the client itself decoded the gzip. It then also takes Content-Encoding and
    // Content-Length out of the header, as both describe bytes the reader never sees; hence the
    // empty map.
    bool uncompressed;
    const char* header;
    const char* trailer;
  } cases[] = {
      {"chunked with a trailer",
       "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"poo\r\n1d\r\nls\":[1,2,3],"
       "\"name\":\"default\"}\r\n0\r\nx-sum: 9\r\n\r\n",
       -1,
       {"chunked"},
       false,
       false,
       "map[]",
       "map[X-Sum:[9]]"},
      {"gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(gzipped(json).size()) + "\r\n\r\n" + gzipped(json),
       -1,
       {},
       false,
       true,
       "map[]",
       "map[]"},
      {"read until close", "HTTP/1.0 200 OK\r\n\r\n" + json, -1, {}, true, false, "map[]", "map[]"},
  };
  for (const auto& c : cases) {
    // Closing after the reply is what ends the body in the "read until close" case; with the
    // connection kept, that read would wait for the time limit.
    RawServer srv([&](const std::string&) { return ScriptedReply{c.reply, ScriptedReply::close}; });
    auto [res, err] = get(srv.base() + "/");
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    auto body = readAll(*res->body);
    EXPECT_FALSE(body.err) << c.name << ": " << body.err.message();
    EXPECT_EQ(body.data, json) << c.name;
    EXPECT_EQ(res->contentLength, c.length) << c.name;
    EXPECT_EQ(res->transferEncoding, c.te) << c.name;
    EXPECT_EQ(res->close, c.close) << c.name;
    EXPECT_EQ(res->uncompressed, c.uncompressed) << c.name;
    EXPECT_EQ(formatHeader(res->header), c.header) << c.name;
    // Checked after the body has been read, because the trailer fields follow the last chunk on
    // the wire.
    EXPECT_EQ(formatHeader(res->trailer), c.trailer) << c.name;
  }
}

// In all of these the headers are well formed, so the send succeeds and the fault shows up while
// the body is read. A body that is cut short must not look like one that ended: 2 bytes of a
// declared 10, or 2 of a 5-byte chunk, are errors.
TEST(HttpClient, BrokenBodiesAreReadErrors) {
  struct Case {
    const char* name;
    std::string reply;
    const char* errStart;
  } cases[] = {
      {"shorter than declared", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\n{}",
       "unexpected EOF"},
      {"chunked cut off", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab",
       "unexpected EOF"},
      {"bad chunk size", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nab\r\n",
       "malformed HTTP reply"},
      {"not gzip", "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: 4\r\n\r\nnope",
       "gzip: invalid compressed body"},
  };
  for (const auto& c : cases) {
    // The close supplies the early end of stream that the two cut-off cases need.
    RawServer srv([&](const std::string&) { return ScriptedReply{c.reply, ScriptedReply::close}; });
    auto [res, err] = get(srv.base() + "/");
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    auto body = readAll(*res->body);
    EXPECT_TRUE(body.err.message().starts_with(c.errStart)) << c.name << ": " << body.err.message();
  }
}

// RFC 1952 2.2: a gzip body is a series of members, decoded in order; bytes after
// the last member that start no other one are an error that names their offset.
TEST(HttpClient, GzipMembersAreReadInOrderAndStrayBytesAfterThemFail) {
  // The JSON text is split over two members, so just a reader that goes on after the first end
  // marker gets all of it.
  const std::string first = gzipped("{\"a\":"), second = gzipped("1}"), empty = gzipped("");
  // The offset appended to this counts compressed bytes from the start of the body, so garbage
  // right after the first member is reported at first.size().
  const std::string stray =
      "gzip: the compressed body goes on after its last member with bytes "
      "that start no other member, from byte offset ";
  // What starts a member decides the kind of error. Ten bytes of the second member are just its
  // gzip header, so it began and was cut off. The bytes 1f 8b 09 have the gzip magic but method 9
  // where deflate is 8, so that is a bad header. A lone 1f, zeros or text start no member and are
  // stray.
  struct Case {
    const char* name;
    std::string body;
    // The bytes decoded before the fault are still delivered, and the error comes after them.
    std::string data;  // what the reader gets
    std::string err;
  } cases[] = {
      {"two members", first + second, "{\"a\":1}", ""},
      {"empty members between and after", first + empty + empty + second + empty, "{\"a\":1}", ""},
      {"garbage after the member", first + "GARBAGE",
       "{\"a\":", stray + std::to_string(first.size())},
      {"garbage after the second member", first + second + "GARBAGE", "{\"a\":1}",
       stray + std::to_string(first.size() + second.size())},
      {"a lone first magic byte", first + "\x1f", "{\"a\":", stray + std::to_string(first.size())},
      {"zero padding", first + std::string(4, '\0'),
       "{\"a\":", stray + std::to_string(first.size())},
      {"a second member cut off", first + second.substr(0, 10),
       "{\"a\":", "unexpected EOF: the gzip body ended before its end marker"},
      {"a second member with a bad header",
       first + std::string("\x1f\x8b\x09", 3) + std::string(7, '\0'),
       "{\"a\":", "gzip: invalid compressed body: unknown compression method"},
  };
  for (const auto& c : cases) {
    // Both framings expect the same texts, so the offset in an error must count the gzip bytes
    // alone and leave out the chunk-size lines.
    for (bool chunked : {false, true}) {
      // The chunked form carries the whole body as a single chunk, with its size in hex as the
      // chunk syntax asks.
      std::string framed =
          chunked ? "Transfer-Encoding: chunked\r\n\r\n" + fmt::format("{:x}\r\n", c.body.size()) +
                        c.body + "\r\n0\r\n\r\n"
                  : "Content-Length: " + std::to_string(c.body.size()) + "\r\n\r\n" + c.body;
      RawServer srv([&](const std::string&) {
        return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\n" + framed,
                             ScriptedReply::close};
      });
      auto [res, err] = get(srv.base() + "/");
      ASSERT_FALSE(err) << c.name << ": " << err.message();
      auto body = readAll(*res->body);
      EXPECT_EQ(body.data, c.data) << c.name << (chunked ? " (chunked)" : "");
      EXPECT_EQ(body.err.message(), c.err) << c.name << (chunked ? " (chunked)" : "");
    }
  }
}

// RFC 9112 6.1, 7: the client reads chunked, alone or after gzip (which it
// decodes); any other list of transfer codings fails the send, naming the coding,
// instead of the coded bytes becoming the body.
TEST(HttpClient, TransferCodingsOtherThanChunkedAloneOrAfterGzipAreRefused) {
  const std::string json = "{\"a\":1}";
  // The JSON text is 7 bytes long, hence the chunk size 7; the zero-size chunk and the empty line
  // end the body.
  const std::string chunkedJson = "7\r\n" + json + "\r\n0\r\n\r\n";
  const std::string z = gzipped(json);
  const std::string chunkedGzip = fmt::format("{:x}\r\n", z.size()) + z + "\r\n0\r\n\r\n";
  // Builds the expected cause: the full list as the server sent it, then the one coding that made
  // the client refuse. Control bytes in either must already be given in their escaped form, as the
  // case with c2 9b does.
  auto refused = [](const std::string& all, const std::string& coding, const std::string& why) {
    return "the reply's Transfer-Encoding \"" + all +
           "\" is not one this client reads (the coding \"" + coding + "\" " + why +
           "); it reads chunked, alone or after gzip";
  };
  // In "gzip, gzip, chunked" the repeated coding is named, although chunked is correctly last; in
  // "chunked, gzip" it is gzip, for standing where chunked has to be.
  const std::string unknown = "is one it does not decode",
                    notLast = "comes last, where chunked must", twice = "is applied more than once";
  // The accepted forms show how the list is read: case does not matter, empty elements are
  // skipped, x-gzip is the same as gzip, and two field lines form one list. A parameter makes an
  // unknown coding of "chunked;ext=1", and a Content-Length next to a refused coding does not
  // rescue the reply.
  struct Case {
    std::string fields;  // the Transfer-Encoding field lines
    std::string body;
    std::string err;  // the send's cause; empty: the body reads as the JSON text
    // The names as the client reports them, in lower case and with x-gzip turned into gzip, in the
    // order of the list.
    std::vector<std::string> te;
  } cases[] = {
      {"Transfer-Encoding: chunked\r\n", chunkedJson, "", {"chunked"}},
      {"Transfer-Encoding: CHUNKED\r\n", chunkedJson, "", {"chunked"}},
      {"Transfer-Encoding: , chunked,\r\n", chunkedJson, "", {"chunked"}},
      {"Transfer-Encoding: gzip, chunked\r\n", chunkedGzip, "", {"gzip", "chunked"}},
      {"Transfer-Encoding: x-gzip ,\tChunked\r\n", chunkedGzip, "", {"gzip", "chunked"}},
      {"Transfer-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n",
       chunkedGzip,
       "",
       {"gzip", "chunked"}},
      {"Transfer-Encoding: identity\r\n", json, refused("identity", "identity", unknown), {}},
      {"Transfer-Encoding: compress, chunked\r\n",
       chunkedJson,
       refused("compress, chunked", "compress", unknown),
       {}},
      {"Transfer-Encoding: deflate\r\n", json, refused("deflate", "deflate", unknown), {}},
      {"Transfer-Encoding: gzip\r\n", z, refused("gzip", "gzip", notLast), {}},
      {"Transfer-Encoding: chunked, gzip\r\n",
       chunkedGzip,
       refused("chunked, gzip", "gzip", notLast),
       {}},
      {"Transfer-Encoding: gzip, gzip, chunked\r\n",
       chunkedGzip,
       refused("gzip, gzip, chunked", "gzip", twice),
       {}},
      {"Transfer-Encoding: chunked;ext=1\r\n",
       chunkedJson,
       refused("chunked;ext=1", "chunked;ext=1", unknown),
       {}},
      {"Transfer-Encoding: \xc2\x9b"
       "2J, chunked\r\n",
       chunkedJson,
       refused("\\xc2\\x9b2J, chunked", "\\xc2\\x9b2J", unknown),
       {}},
      {"Transfer-Encoding: ,\r\n", json, "the reply's Transfer-Encoding \",\" names no coding", {}},
      {"Transfer-Encoding: compress\r\nContent-Length: 7\r\n",
       json,
       refused("compress", "compress", unknown),
       {}},
  };
  for (const auto& c : cases) {
    RawServer srv([&](const std::string&) {
      return ScriptedReply{"HTTP/1.1 200 OK\r\n" + c.fields + "\r\n" + c.body,
                           ScriptedReply::close};
    });
    auto [res, err] = get(srv.base() + "/");
    // A refused list fails the send itself, so there is no reply object and no body that could be
    // mistaken for decoded text.
    if (!c.err.empty()) {
      EXPECT_FALSE(res) << c.fields;
      EXPECT_EQ(err.message(), "Get \"" + srv.base() + "/\": " + c.err) << c.fields;
      continue;
    }
    ASSERT_FALSE(err) << c.fields << err.message();
    EXPECT_EQ(res->transferEncoding, c.te) << c.fields;
    // Transfer codings leave the length unknown until the last chunk.
    EXPECT_EQ(res->contentLength, -1) << c.fields;
    auto body = readAll(*res->body);
    EXPECT_FALSE(body.err) << c.fields << body.err.message();
    EXPECT_EQ(body.data, json) << c.fields;
  }
}

// RFC 9110 15: a status code is three digits from 100 to 999.
TEST(HttpClient, StatusCodesOutsideOneHundredToNineHundredNinetyNineAreMalformed) {
  const std::string notThree = " is not three digits from 100 to 999";
  // 099 and 042 have three digits but lie below 100. The last case puts its bad code after an
  // interim reply, so the final status line is checked as well. The literal with 9b is split
  // because a hex escape takes in all hex digits after it, and the following 0 would become part
  // of the byte.
  struct Case {
    std::string statusLine;
    std::string err;  // empty: accepted
  } cases[] = {
      {"HTTP/1.1 99 Low", "the status code \"99\"" + notThree},
      {"HTTP/1.1 099 Low", "the status code \"099\"" + notThree},
      {"HTTP/1.1 000 Zero", "the status code \"000\"" + notThree},
      {"HTTP/1.1 0 Zero", "the status code \"0\"" + notThree},
      {"HTTP/1.1 1000 High", "the status code \"1000\"" + notThree},
      {"HTTP/1.1 2\x9b"
       "0 Odd",
       "the status code \"2\\x9b0\"" + notThree},
      {"HTTP/1.1 200", "no blank after the status code \"200\""},
      {"HTTP/1.1 999 Top", ""},
      {"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 042 Late", "the status code \"042\"" + notThree},
  };
  for (const auto& c : cases) {
    RawServer srv([&](const std::string&) {
      return ScriptedReply{c.statusLine + "\r\nContent-Length: 2\r\n\r\n{}", ScriptedReply::close};
    });
    auto [res, err] = get(srv.base() + "/");
    if (c.err.empty()) {
      ASSERT_FALSE(err) << c.statusLine << ": " << err.message();
      // 999, the top of the range, is the one accepted case in the table, so the number can be
      // fixed here.
      EXPECT_EQ(res->statusCode, 999);
      continue;
    }
    EXPECT_FALSE(res) << c.statusLine;
    EXPECT_EQ(err.message(),
              "Get \"" + srv.base() + "/\": malformed HTTP reply from the server: " + c.err)
        << c.statusLine;
  }
}

// The declared length is 2^50 bytes. The headers are fine, so the send succeeds and still reports
// that number; the first read then fails on the declaration alone, before handing out the "abc"
// that did arrive.
TEST(HttpClient, DeclaredLengthAboveTheBodyLimitFailsTheFirstRead) {
  RawServer srv([](const std::string&) {
    return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 1125899906842624\r\n\r\nabc",
                         ScriptedReply::close};
  });
  auto [res, err] = get(srv.base() + "/");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res->contentLength, 1125899906842624);
  auto body = readAll(*res->body);
  EXPECT_EQ(body.data, "");
  EXPECT_EQ(body.err.message(),
            "the reply declares a body of 1125899906842624 bytes, more than the client's limit of "
            "64 MiB (67108864 bytes)");
}

// Each of the client's bounds on what a server sends, just past it; the server then
// waits, so an error is the bound at work and not the end of the connection.
TEST(HttpClient, BoundsOnTheReplyFramingFailWithTheLimitNamed) {
  const std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
  // Content-Length is already one field, so adding kMaxHeaderFields more makes the limit plus one.
  std::string manyFields = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n";
  for (size_t i = 0; i < platform::kMaxHeaderFields; ++i) manyFields += "X-F: v\r\n";
  std::string interims;
  // The <= makes one interim reply more than the limit; no final reply follows, so the client has
  // to stop by counting.
  for (int i = 0; i <= platform::kMaxInterimReplies; ++i)
    interims += "HTTP/1.1 100 Continue\r\n\r\n";
  // Chunk sizes are written in hex without a prefix.
  auto hexSize = [](uint64_t v) {
    char b[24];
    std::snprintf(b, sizeof b, "%llx", static_cast<unsigned long long>(v));
    return std::string(b);
  };
  std::string trailerLines;
  // Each line is 17 bytes with its CR LF, so the section grows past its bound through many short
  // fields and it is the section's limit that is named, not the one for a single field.
  while (trailerLines.size() <= platform::kMaxTrailerSectionBytes)
    trailerLines += "X-T: 0123456789\r\n";
  // Where it can be, the excess is just announced: the "chunk size" case declares one byte over
  // the body limit and sends a single byte, so the client must refuse the size line itself. The
  // long header and trailer lines have no line end, so the client must give up without waiting for
  // one.
  struct Case {
    const char* name;
    std::string reply;
    bool inHeaders;  // the send fails, else the body read
    std::string err;
  } cases[] = {
      {"header section", "HTTP/1.1 200 OK\r\nX-Big: " + std::string(platform::kMaxHeaderBytes, 'a'),
       true,
       "the reply's header section is larger than the client's limit of " +
           std::to_string(platform::kMaxHeaderBytes) + " bytes"},
      {"header fields", manyFields + "\r\nok", true,
       "the reply has more than " + std::to_string(platform::kMaxHeaderFields) +
           " header fields, the client's limit"},
      {"interim replies", interims, true,
       "the server sent more than " + std::to_string(platform::kMaxInterimReplies) +
           " interim (1xx) replies before the final one"},
      {"chunk extension", chunked + "7;e=" + std::string(platform::kMaxChunkLineBytes, 'a'), false,
       "a chunk-size line of the reply body is longer than the client's limit of " +
           std::to_string(platform::kMaxChunkLineBytes) + " bytes"},
      {"chunk extension after a chunk",
       chunked + "2\r\n{}\r\n7;e=" + std::string(platform::kMaxChunkLineBytes, 'a'), false,
       "a chunk-size line of the reply body is longer than the client's limit of " +
           std::to_string(platform::kMaxChunkLineBytes) + " bytes"},
      {"chunk size", chunked + hexSize(platform::kMaxBodyBytes + 1) + "\r\n{", false,
       "the reply body is larger than the client's limit of " +
           std::to_string(platform::kMaxBodyBytes >> 20) + " MiB (" +
           std::to_string(platform::kMaxBodyBytes) + " bytes)"},
      {"trailer section", chunked + "2\r\n{}\r\n0\r\n" + trailerLines, false,
       "the reply's trailer section is larger than the client's limit of " +
           std::to_string(platform::kMaxTrailerSectionBytes) + " bytes"},
      {"trailer field",
       chunked + "2\r\n{}\r\n0\r\nX-T: " + std::string(platform::kMaxTrailerFieldBytes, 'b'), false,
       "a trailer field of the reply is longer than the client's limit of " +
           std::to_string(platform::kMaxTrailerFieldBytes) + " bytes"},
  };
  for (const auto& c : cases) {
    RawServer srv([&](const std::string&) { return ScriptedReply{c.reply, ScriptedReply::hang}; });
    auto [res, err] = get(srv.base() + "/");
    if (c.inHeaders) {
      EXPECT_FALSE(res) << c.name;
      EXPECT_EQ(err.message(), "Get \"" + srv.base() + "/\": " + c.err) << c.name;
      continue;
    }
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    // What was read before the error is not compared: some cases deliver a good chunk of 2 bytes
    // first.
    EXPECT_EQ(readAll(*res->body).err.message(), c.err) << c.name;
  }
}

TEST(HttpClient, BodiesPastTheLimitFailAfterDecoding) {
  const size_t limit = platform::kMaxBodyBytes;
  // One byte more than the limit allows; the last case drops one byte of it to land exactly on the
  // limit, which must read without an error.
  std::string zeros(limit + 1, '0');
  std::string bomb = gzipped(zeros);  // about 64 KiB on the wire
  // Two members, each within the limit, past it together.
  std::string halves = gzipped(zeros.substr(0, limit / 2 + 1));
  // With a limit of 67108864, each member decodes to 33554433 bytes, so the two make 67108866, two
  // past the limit. The count must therefore run on across members and not start again with each.
  halves += halves;
  struct Case {
    const char* name;
    std::string reply;
    size_t delivered;  // bytes the reader gets before the error (none: read whole)
    std::string err;
  } cases[] = {
      {"until close", "HTTP/1.0 200 OK\r\n\r\n" + zeros, limit,
       "the reply body is larger than the client's limit of " +
           std::to_string(platform::kMaxBodyBytes >> 20) + " MiB (" +
           std::to_string(platform::kMaxBodyBytes) + " bytes)"},
      {"gzip",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(bomb.size()) + "\r\n\r\n" + bomb,
       limit,
       "the reply body, once gzip-decoded, is larger than the client's limit of 64 MiB (67108864 "
       "bytes)"},
      {"gzip members together",
       "HTTP/1.1 200 OK\r\nContent-Encoding: gzip\r\nContent-Length: " +
           std::to_string(halves.size()) + "\r\n\r\n" + halves,
       limit,
       "the reply body, once gzip-decoded, is larger than the client's limit of 64 MiB (67108864 "
       "bytes)"},
      {"exactly the limit", "HTTP/1.0 200 OK\r\n\r\n" + zeros.substr(1), limit, ""},
  };
  for (const auto& c : cases) {
    RawServer srv([&](const std::string&) { return ScriptedReply{c.reply, ScriptedReply::close}; });
    // Tens of MiB go through the loopback and the decoder here, so the usual five seconds could
    // run out before the size limit is met.
    auto [res, err] = get(srv.base() + "/", 60s);
    ASSERT_FALSE(err) << c.name << ": " << err.message();
    // A buffer of 1 MiB instead of readAll's 7 bytes, which would need over nine million reads for
    // one body.
    std::vector<uint8_t> buf(1 << 20);
    size_t total = 0;
    platform::Error readErr;
    for (;;) {
      auto r = res->body->read(buf);
      if (r.err || r.value == 0) {
        // Holds no error when the loop stopped at a plain end of body, which matches the empty
        // text of the case at exactly the limit.
        readErr = r.err;
        break;
      }
      total += r.value;
    }
    // An upper bound and not an equality: the reader must never get more than the limit, but the
    // error may come before all of that was handed out.
    EXPECT_LE(total, c.delivered) << c.name;
    EXPECT_EQ(readErr.message(), c.err) << c.name;
  }
}

// 204 and 304 end at the blank line whatever their fields say, so the declared length, the chunked
// coding and the gzip coding must all be ignored.
TEST(HttpClient, RepliesThatCannotHaveABodyDeclareLengthZero) {
  struct Case {
    const char* reply;
    int code;
  } cases[] = {
      {"HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\n\r\n", 304},
      {"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n", 204},
      {"HTTP/1.1 304 Not Modified\r\nContent-Encoding: gzip\r\nContent-Length: 20\r\n\r\n", 304},
  };
  for (const auto& c : cases) {
    // The connection is kept open, so a client that did wait for the declared body would hang
    // until its time limit and fail the check.
    RawServer srv([&](const std::string&) { return ScriptedReply{c.reply}; });
    auto [res, err] = get(srv.base() + "/");
    ASSERT_FALSE(err) << c.reply << ": " << err.message();
    EXPECT_EQ(res->statusCode, c.code);
    EXPECT_EQ(res->contentLength, 0) << c.reply;
    EXPECT_TRUE(res->transferEncoding.empty()) << c.reply;
    // An empty body is not a gzip stream; running it through the decoder would turn this reply
    // into a read error.
    EXPECT_FALSE(res->uncompressed) << c.reply;
    auto body = readAll(*res->body);
    EXPECT_FALSE(body.err) << c.reply << ": " << body.err.message();
    EXPECT_EQ(body.data, "") << c.reply;
  }
}

// The number is 2^64 - 1. Forced into the signed 64-bit contentLength it would become -1, the
// value for a length that is not known, and the reply would be read until close.
TEST(HttpClient, DeclaredLengthBeyondAnyBodyIsMalformedNotUndeclared) {
  RawServer srv([](const std::string&) {
    // The server holds the connection open, so the error has to come from the number and not from
    // an early end of stream.
    return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 18446744073709551615\r\n\r\n{}",
                         ScriptedReply::hang};
  });
  auto [res, err] = get(srv.base() + "/");
  EXPECT_FALSE(res);
  EXPECT_EQ(err.message(), "Get \"" + srv.base() +
                               "/\": malformed HTTP reply from the server: Content-Length "
                               "18446744073709551615 is beyond any body's size");
}

TEST(HttpClient, RedirectLoopStopsAfterTenRequestsOnOneConnection) {
  // Changed on the server's thread. It is declared before the server, so it outlives the thread
  // that uses it.
  std::atomic<int> n{0};
  RawServer srv([&](const std::string&) {
    // The short body matters: the client has to read these 5 bytes before the next request can use
    // the same connection.
    return ScriptedReply{"HTTP/1.1 302 Found\r\nLocation: /loop" + std::to_string(++n) +
                         "\r\nContent-Length: 5\r\n\r\nmoved"};
  });
  auto [res, err] = get(srv.base() + "/start");
  // The ten requests are /start and /loop1 to /loop9. The tenth reply points to /loop10, which is
  // named in the error but never asked for.
  EXPECT_EQ(err.message(), "Get \"" + srv.base() + "/loop10\": stopped after 10 redirects");
  EXPECT_EQ(srv.requests().size(), 10u);
  EXPECT_EQ(srv.connections(), 1);  // each reply was read to its end
  // Unlike other failed sends, this one returns a reply next to the error: the last redirect
  // received, whose request is /loop9.
  ASSERT_TRUE(res);
  EXPECT_EQ(res->statusCode, 302);
  EXPECT_EQ(res->request->url.text(), srv.base() + "/loop9");
  // The body of that last reply is already closed, so reading it gives the closed-body error and
  // not "moved".
  EXPECT_EQ(readAll(*res->body).err.message(), closedBodyError().message());
}

TEST(HttpClient, RedirectTargetsAreTheServersTextAndEscapedInErrors) {
  RawServer srv([](const std::string& target) {
    // The byte ff stands where a port digit should be, so the Location cannot be parsed. Both
    // quotes of it in the error must show it escaped.
    if (target == "/bad")
      return ScriptedReply{
          "HTTP/1.1 302 Found\r\nLocation: http://h:8\xff/\r\nContent-Length: 0\r\n\r\n"};
    // Any other target is sent to the same odd path, which redirects to itself until the limit
    // ends the send.
    return ScriptedReply{"HTTP/1.1 302 Found\r\nLocation: /\xc2\x9b\r\nContent-Length: 0\r\n\r\n"};
  });
  {
    // A Location that does not parse ends the send with no reply.
    auto [res, err] = get(srv.base() + "/bad");
    EXPECT_FALSE(res);
    EXPECT_EQ(err.message(),
              "Get \"" + srv.base() +
                  "/bad\": the redirect's Location header \"http://h:8\\xff/\" does "
                  "not parse: invalid URL \"http://h:8\\xff/\": the port \"8\\xff\" is "
                  "not a number");
  }
  {
    // The redirect limit names the target the server chose (here a C1 control).
    auto [res, err] = get(srv.base() + "/x");
    ASSERT_TRUE(res);
    EXPECT_EQ(err.message(), "Get \"" + srv.base() + "/\\xc2\\x9b\": stopped after 10 redirects");
  }
}

TEST(HttpClient, RedirectOnAConnectionTheServerDroppedGoesOutOnANewOne) {
  RawServer srv([](const std::string& target) {
    if (target == "/a")  // keep-alive by its headers, yet the server hangs up
      return ScriptedReply{"HTTP/1.1 302 Found\r\nLocation: /b\r\nContent-Length: 0\r\n\r\n",
                           ScriptedReply::close};
    return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok"};
  });
  // The first reply promised to keep the connection, so the client may try to reuse it for /b. The
  // failure that meets it there must not reach the caller.
  auto [res, err] = get(srv.base() + "/a");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(readAll(*res->body).data, "ok");
  // One connection for /a and a fresh one for /b.
  EXPECT_EQ(srv.connections(), 2);
}

TEST(HttpClient, RedirectKinds) {
  // Answers with the two characters after the slash, so "/b7" gives "b7" and the body proves which
  // target arrived.
  RawServer second([](const std::string& target) {
    return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n" + target.substr(1, 2)};
  });
  // Holds a reference to the other server, which is declared first and so is destroyed after this
  // one has joined its thread.
  RawServer first([&](const std::string& target) {
    if (target == "/303")
      return ScriptedReply{"HTTP/1.1 303 See Other\r\nLocation: ok\r\n\r\n", ScriptedReply::close};
    if (target == "/307")
      return ScriptedReply{"HTTP/1.1 307 Temporary Redirect\r\nLocation: " + second.base() +
                           "/b7\r\nContent-Length: 0\r\n\r\n"};
    if (target == "/308-bare")
      return ScriptedReply{"HTTP/1.1 308 Permanent Redirect\r\nContent-Length: 0\r\n\r\n"};
    if (target == "/302-bare")
      return ScriptedReply{"HTTP/1.1 302 Found\r\nContent-Length: 0\r\n\r\n"};
    return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nhi"};
  });
  {
    auto [res, err] = get(first.base() + "/303");  // relative Location, connection closed
    ASSERT_FALSE(err) << err.message();
    // The relative Location "ok" replaces the last segment of "/303", which gives "/ok". The
    // reply's request is the one that was finally sent, not the one the caller made.
    EXPECT_EQ(res->request->url.text(), first.base() + "/ok");
    EXPECT_EQ(readAll(*res->body).data, "hi");
  }
  {
    auto [res, err] = get(first.base() + "/307");  // to another server
    ASSERT_FALSE(err) << err.message();
    EXPECT_EQ(readAll(*res->body).data, "b7");
    EXPECT_EQ(second.requests().size(), 1u);
  }
  {
    auto [res, err] = get(first.base() + "/308-bare");  // nothing to follow
    ASSERT_FALSE(err) << err.message();
    // Without a Location, a 308 is handed back as an ordinary reply, while the 302 below is an
    // error.
    EXPECT_EQ(res->statusCode, 308);
  }
  {
    auto [res, err] = get(first.base() + "/302-bare");  // must be followed, but to where?
    EXPECT_FALSE(res);
    EXPECT_EQ(err.message(),
              "Get \"" + first.base() + "/302-bare\": 302 response missing Location header");
  }
}

TEST(HttpClient, TimeLimitWhileAwaitingHeadersAndDuringTheBody) {
  // Sends no bytes at all, so the limit runs out with the request sent and the headers still
  // awaited.
  RawServer silent([](const std::string&) { return ScriptedReply{"", ScriptedReply::hang}; });
  auto [res, err] = get(silent.base() + "/", 300ms);
  EXPECT_FALSE(res);
  EXPECT_EQ(err.message(), "Get \"" + silent.base() +
                               "/\": the client's time limit of 300ms ran out (the limit was "
                               "exceeded while awaiting the reply headers): the connection was "
                               "set up and the request went out, but no reply headers came");

  RawServer stalls([](const std::string&) {
    // Declares 100 bytes and sends one, then stays silent: the headers arrive in time and the body
    // never completes.
    return ScriptedReply{"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{", ScriptedReply::hang};
  });
  auto [res2, err2] = get(stalls.base() + "/", 300ms);
  // The send has succeeded, yet its limit goes on running and cuts the read of the body below.
  ASSERT_FALSE(err2) << err2.message();
  auto body = readAll(*res2->body);
  // The byte that arrived before the limit is delivered and not lost to the error.
  EXPECT_EQ(body.data, "{");
  EXPECT_TRUE(body.err.message().starts_with("the client's time limit of 300ms ran out"))
      << body.err.message();
  EXPECT_NE(body.err.message().find("stopped the read of the body"), std::string::npos);
}

TEST(HttpClient, TimeLimitCutsAHandshakeThatHearsNothing) {
  testsupport::SilentListener silent;
  // Checked first, since without a working listener the connection would fail for another reason
  // than the silence being tested.
  ASSERT_TRUE(silent.ok());
  std::string url = "https://127.0.0.1:" + std::to_string(silent.port()) + "/pools/default";
  auto [res, err] = get(url, 300ms);
  EXPECT_FALSE(res);
  // Where the time went: no byte came back after the ClientHello.
  EXPECT_EQ(err.message(), "Get \"" + url +
                               "\": the client's time limit of 300ms ran out (the limit was "
                               "exceeded while awaiting the reply headers): the server sent "
                               "nothing after the ClientHello: no ServerHello came, so the TLS "
                               "handshake never finished");
  // The abandoned set-up thread ends once its socket is shut; give it that moment
  // so the leak checker at exit does not count what it still holds.
  std::this_thread::sleep_for(500ms);
}

TEST(HttpClient, ConnectErrorsNameTheUrl) {
  int port = testsupport::closedPort();
  auto [res, err] = get("http://127.0.0.1:" + std::to_string(port) + "/x");
  EXPECT_FALSE(res);
  EXPECT_EQ(err.message(),
            "Get \"http://127.0.0.1:" + std::to_string(port) +
                "/x\": connect to 127.0.0.1:" + std::to_string(port) +
                ": connection refused (nothing listens on that port, or a firewall rejects it)");
  // The scheme is refused by the send and not when the request is built, as get() expects
  // newRequest to succeed; no server is needed.
  auto [res2, err2] = get("ftp://127.0.0.1/x");
  EXPECT_EQ(err2.message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

TEST(HttpClient, InterimRepliesAreSkippedAndUserInfoBecomesBasicAuth) {
  RawServer srv([](const std::string&) {
    // Both heads go out in one send, so the client must find the final status line in the bytes
    // that follow the interim reply.
    return ScriptedReply{"HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 204 No Content\r\n\r\n"};
  });
  auto req = newRequest("GET", "http://ad:pw@127.0.0.1:" + std::to_string(srv.port()) + "/", "");
  Client client(Transport{}, 5s);
  auto [res, err] = client.send(req.value);
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res->statusCode, 204);
  // A 204 has no body, so the length is 0 and not unknown, though no Content-Length was sent.
  EXPECT_EQ(res->contentLength, 0);
  // The value is the base64 form of "ad:pw", the user part of the URL.
  EXPECT_NE(srv.requests().at(0).find("Authorization: Basic YWQ6cHc=\r\n"), std::string::npos);
}

}  // namespace
}  // namespace http
