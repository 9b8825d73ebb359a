// HTTP/2 against nginx (a server nobody here wrote), with the client's TLS
// settings offering "h2" by ALPN as its defaults do.
#include <gtest/gtest.h>
#include <openssl/pem.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <tuple>

#include "http/client.h"
#include "platform/limits.h"
#include "tests/unit/support/peer_process.h"
#include "tests/unit/support/pki_fixture.h"

namespace http {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// SetUp replaces DIR and PKI in this template, while PORT stays until the shell command that
// starts nginx fills it in. "daemon off" keeps nginx in the foreground, so the started process
// lives as long as the server does. Only JSON is listed for gzip, so /pools/default arrives
// compressed and /big does not.
const char* kConf = R"(daemon off;
worker_processes 1;
pid DIR/nginx.pid;
error_log DIR/error.log;
events { worker_connections 64; }
http {
  access_log DIR/access.log;
  client_body_temp_path DIR/tmp;
  proxy_temp_path DIR/tmp;
  fastcgi_temp_path DIR/tmp;
  uwsgi_temp_path DIR/tmp;
  scgi_temp_path DIR/tmp;
  server {
    listen 127.0.0.1:PORT ssl http2;
    ssl_certificate PKI/server.pem;
    ssl_certificate_key PKI/server.key;
    ssl_client_certificate PKI/ca.pem;
    ssl_verify_client optional;
    ssl_protocols TLSv1.2 TLSv1.3;
    gzip on;
    gzip_types application/json;
    gzip_min_length 1;
    location = /pools/default { default_type application/json; alias DIR/pools.json; }
    location = /big { default_type application/octet-stream; alias DIR/big.bin; }
    location = /old { return 301 /pools/default; }
    location /static/ { default_type application/json; gzip_static on; root DIR; }
  }
}
)";

// An empty result means that neither path exists; SetUp then skips the test.
std::string nginxBinary() {
  for (const char* p : {"/usr/sbin/nginx", "/usr/bin/nginx"})
    if (fs::exists(p)) return p;
  return "";
}

// GoogleTest builds a new fixture object for each test, so each one gets its own directory, nginx
// process and port, and may add files to the directory without disturbing the others.
class Http2Nginx : public ::testing::Test {
 protected:
  void SetUp() override {
    if (nginxBinary().empty()) GTEST_SKIP() << "nginx is not installed";
    // mkdtemp writes the chosen name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/mtls-h2-XXXXXX";
    dir_ = ::mkdtemp(tmpl);
    ::chmod(dir_.c_str(), 0755);  // nginx's workers drop privileges
    fs::create_directory(dir_ + "/tmp");
    // The temporary stream is destroyed at the end of the statement, which flushes and closes the
    // file before nginx can serve it.
    std::ofstream(dir_ + "/pools.json") << R"({"name":"default","nodes":[1,2,3]})";
    big_.resize(1 << 20);
    // The pattern repeats every 26 bytes, which divides no power of two: a 16 KiB block put in the
    // wrong place is off by 4 letters (16384 % 26), so comparing the whole body also finds blocks
    // that were swapped.
    for (size_t i = 0; i < big_.size(); ++i) big_[i] = static_cast<char>('a' + i % 26);
    std::ofstream(dir_ + "/big.bin", std::ios::binary) << big_;
    for (const char* f : {"/pools.json", "/big.bin"}) ::chmod((dir_ + f).c_str(), 0644);
    std::string conf = kConf;
    for (auto [from, to] :
         {std::pair<std::string, std::string>{"DIR", dir_}, {"PKI", testpki::dir()}})
      for (size_t at; (at = conf.find(from)) != std::string::npos;)
        conf.replace(at, from.size(), to);
    // The command below has sed write the final nginx.conf from this file, then uses exec so that
    // nginx takes the shell's place and is itself the process that the helper started.
    std::ofstream(dir_ + "/nginx.conf.in") << conf;
    // The port is chosen by the peer helper; it lands in the configuration here.
    peer_ = std::make_unique<testsupport::PeerProcess>(
        std::vector<std::string>{"sh", "-c",
                                 "sed s/PORT/{port}/ " + dir_ + "/nginx.conf.in > " + dir_ +
                                     "/nginx.conf && exec " + nginxBinary() + " -p " + dir_ +
                                     " -c " + dir_ + "/nginx.conf -e " + dir_ + "/error.log"});
    // A fatal failure in SetUp keeps the test body from running, so no test talks to a server that
    // did not start.
    ASSERT_TRUE(peer_->ok()) << peer_->output();
  }
  void TearDown() override {
    // The helper goes first, because nginx keeps its pid file and logs in the directory removed
    // next.
    peer_.reset();
    // TearDown runs after a skipped SetUp as well, and dir_ is still empty then.
    if (!dir_.empty()) fs::remove_all(dir_);
  }

  // The client's defaults, but trusting the test CA instead of the system's store.
  Transport transport(uint16_t maxVersion = tls::kVersionTls13) {
    auto pool = std::make_shared<tls::CertPool>();
    FILE* f = std::fopen(testpki::path("ca.pem").c_str(), "r");
    X509* ca = PEM_read_X509(f, nullptr, nullptr, nullptr);
    std::fclose(f);
    // X509_free travels with the pointer as its deleter, so nothing here frees the certificate.
    pool->add(tls::X509Ptr(ca, X509_free));
    auto cfg = std::make_shared<tls::Config>(tls::defaultConfig());
    cfg->rootCAs = pool;
    cfg->serverName = "127.0.0.1";
    // ALPN lists protocols in the client's order of preference, and "http/1.1" stays on offer. The
    // tests therefore check negotiatedProtocol or proto instead of taking HTTP/2 for granted.
    cfg->nextProtos = {"h2", "http/1.1"};
    cfg->maxVersion = maxVersion;
    return Transport{cfg, nullptr, {}};
  }

  // The port is known only once the peer runs, so the URL is put together per call. A failed send
  // is returned for the test to judge; nothing is asserted here.
  SendResult get(Client& c, const std::string& path) {
    auto req = newRequest("GET", "https://127.0.0.1:" + std::to_string(peer_->port()) + path, "");
    return c.send(req.value);
  }

  static std::string readAll(Body& b) {
    std::string out;
    uint8_t buf[4096];
    for (;;) {
      // Zero bytes without an error mark the end of the body. An error is recorded as a test
      // failure, and the bytes read so far are still returned for the caller to compare.
      auto r = b.read(buf);
      EXPECT_FALSE(r.err) << r.err.message();
      if (r.err || r.value == 0) return out;
      out.append(reinterpret_cast<char*>(buf), r.value);
    }
  }

  std::string dir_;
  std::string big_;
  std::unique_ptr<testsupport::PeerProcess> peer_;
};

TEST_F(Http2Nginx, GzipJsonOverH2) {
  Client c(transport(), 10s);
  auto [res, err] = get(c, "/pools/default");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res->proto, "HTTP/2.0");
  EXPECT_EQ(res->protoMajor, 2);
  EXPECT_EQ(res->status, "200 OK");
  // The client undid the gzip coding itself, so the length of what the reader will get is not
  // known in advance and is given as -1.
  EXPECT_TRUE(res->uncompressed);
  EXPECT_EQ(res->contentLength, -1);
  EXPECT_EQ(headerGet(res->header, "Content-Type"), "application/json");
  ASSERT_TRUE(res->tls);
  EXPECT_EQ(res->tls->negotiatedProtocol, "h2");
  EXPECT_EQ(readAll(*res->body), R"({"name":"default","nodes":[1,2,3]})");
}

// Under TLS 1.2 the protocol choice arrives in the ServerHello.
TEST_F(Http2Nginx, H2ChosenUnderTls12) {
  // nginx offers TLS 1.2 and 1.3, so the client's cap is what forces 1.2. In TLS 1.3 the choice
  // would come later, in the EncryptedExtensions message.
  Client c(transport(tls::kVersionTls12), 10s);
  auto [res, err] = get(c, "/pools/default");
  ASSERT_FALSE(err) << err.message();
  ASSERT_TRUE(res->tls);
  EXPECT_EQ(res->tls->version, tls::kVersionTls12);
  EXPECT_EQ(res->tls->negotiatedProtocol, "h2");
  EXPECT_EQ(res->proto, "HTTP/2.0");
  EXPECT_EQ(readAll(*res->body), R"({"name":"default","nodes":[1,2,3]})");
}

TEST_F(Http2Nginx, LargeBodyPastTheFlowControlWindowAndARedirect) {
  Client c(transport(), 20s);
  auto [res, err] = get(c, "/big");
  ASSERT_FALSE(err) << err.message();
  // An octet-stream is not in gzip_types, so the file comes as it is and its declared length,
  // 1048576 bytes, reaches the caller.
  EXPECT_EQ(res->contentLength, static_cast<int64_t>(big_.size()));
  EXPECT_EQ(readAll(*res->body), big_);

  // The same client asks again after the first body was read to its end. It follows the 301 by
  // itself: the status is that of the last reply, and its request names the redirect's target.
  auto [moved, err2] = get(c, "/old");
  ASSERT_FALSE(err2) << err2.message();
  EXPECT_EQ(moved->statusCode, 200);
  EXPECT_EQ(moved->request->url.path, "/pools/default");
  EXPECT_EQ(readAll(*moved->body), R"({"name":"default","nodes":[1,2,3]})");
}

// nginx serves a .gz file as it lies on disk: here two members, written by the
// gzip tool (with their file names), and one member with bytes after it.
TEST_F(Http2Nginx, GzipFilesOfTwoMembersAndWithStrayBytes) {
  fs::create_directory(dir_ + "/static");
  ::chmod((dir_ + "/static").c_str(), 0755);
  // Each half is no JSON by itself; only both members decoded in order give {"a":1}.
  std::ofstream(dir_ + "/static/a") << "{\"a\":";
  std::ofstream(dir_ + "/static/b") << "1}";
  std::string s = dir_ + "/static/";
  // With gzip_static, nginx answers /static/two.json from two.json.gz. The uncompressed files hold
  // the word "plain" instead, so the data check would notice if one of them had been sent.
  ASSERT_EQ(std::system(("cd " + s + " && gzip -c a > two.json.gz && gzip -c b >> two.json.gz && " +
                         "gzip -c a > stray.json.gz && printf GARBAGE >> stray.json.gz && " +
                         "echo plain | tee two.json > stray.json && chmod 644 *")
                            .c_str()),
            0);
  // GARBAGE is 7 bytes long, so the file size less 7 is where the last member ends: a member of 30
  // bytes would make a file of 37 and an offset of 30.
  std::string stray =
      "gzip: the compressed body goes on after its last member with bytes that "
      "start no other member, from byte offset " +
      std::to_string(fs::file_size(s + "stray.json.gz") - 7);
  Client c(transport(), 10s);
  for (auto [path, data, error] :
       {std::tuple<std::string, std::string, std::string>{"/static/two.json", "{\"a\":1}", ""},
        {"/static/stray.json", "{\"a\":", stray}}) {
    auto [res, err] = get(c, path);
    // Sending succeeds for the stray file too, since the bad bytes come to light only while the
    // body is read.
    ASSERT_FALSE(err) << path << ": " << err.message();
    EXPECT_EQ(res->proto, "HTTP/2.0");
    EXPECT_TRUE(res->uncompressed) << path;
    std::string got;
    platform::Error readErr;
    // The first member decodes to 5 bytes, so with 3 at a time its end falls two bytes into the
    // second read.
    for (uint8_t buf[3];;) {  // small reads: a member ends inside one of them
      auto r = res->body->read(buf);
      if (r.err || r.value == 0) {
        readErr = r.err;
        break;
      }
      got.append(reinterpret_cast<char*>(buf), r.value);
    }
    res->body->close();
    // Data decoded before the stray bytes must still be delivered, not dropped along with the
    // error.
    EXPECT_EQ(got, data) << path;
    EXPECT_EQ(readErr.message(), error) << path;
  }
}

// The client's body limit holds for HTTP/2 bodies too: a file one byte over it,
// from nginx's default root under the prefix, fails at the first read.
TEST_F(Http2Nginx, BodyOverTheLimitFailsTheFirstRead) {
  fs::create_directory(dir_ + "/html");
  ::chmod((dir_ + "/html").c_str(), 0755);
  // resize_file works only on an existing file, so an empty one is made first.
  std::ofstream(dir_ + "/html/huge.bin").close();
  fs::resize_file(dir_ + "/html/huge.bin", platform::kMaxBodyBytes + 1);
  ::chmod((dir_ + "/html/huge.bin").c_str(), 0644);
  Client c(transport(), 10s);
  auto [res, err] = get(c, "/huge.bin");
  ASSERT_FALSE(err) << err.message();
  EXPECT_EQ(res->proto, "HTTP/2.0");
  uint8_t buf[4096];
  auto r = res->body->read(buf);
  // No data comes with the error. The message quotes the declared length, 64 * 1048576 + 1 =
  // 67108865.
  EXPECT_EQ(r.value, 0u);
  EXPECT_EQ(r.err.message(),
            "the reply declares a body of 67108865 bytes, more than the client's limit of 64 MiB "
            "(67108864 bytes)");
}

}  // namespace
}  // namespace http

namespace http {
namespace {

using namespace std::chrono_literals;

// A scripted server (tests/integration/h2_server.py) that sends an endless body
// of undeclared length as fast as the client's flow-control windows allow.
TEST(Http2Limits, AnEndlessBodyStopsAtTheBodyLimit) {
  // "timeout" ends the server after 120 seconds even if this test hangs; the client's own limit of
  // 60 seconds is shorter, so it strikes first.
  testsupport::PeerProcess peer({"timeout", "120", "/usr/bin/python3",
                                 std::string(MTLS_SOURCE_DIR) + "/tests/integration/h2_server.py",
                                 "--port", "{port}", "--cert", testpki::path("other-server.pem"),
                                 "--key", testpki::path("other-server.key"), "--client-ca",
                                 testpki::path("ca.pem"), "--mode", "flood"});
  ASSERT_TRUE(peer.ok()) << peer.output();
  auto pool = std::make_shared<tls::CertPool>();
  // This server shows other-server.pem, so the client trusts other-ca.pem; ca.pem is only passed
  // to the server, for client certificates.
  FILE* f = std::fopen(testpki::path("other-ca.pem").c_str(), "r");
  pool->add(tls::X509Ptr(PEM_read_X509(f, nullptr, nullptr, nullptr), X509_free));
  std::fclose(f);
  auto cfg = std::make_shared<tls::Config>(tls::defaultConfig());
  cfg->rootCAs = pool;
  cfg->serverName = "127.0.0.1";
  cfg->nextProtos = {"h2"};
  Client c(Transport{cfg, nullptr, {}}, 60s);
  auto req = newRequest("GET", "https://127.0.0.1:" + std::to_string(peer.port()) + "/", "");
  auto [res, err] = c.send(req.value);
  ASSERT_FALSE(err) << err.message();
  // With no declared length to refuse, the limit can only be enforced by counting bytes as they
  // arrive.
  EXPECT_EQ(res->contentLength, -1);
  uint64_t total = 0;
  std::vector<uint8_t> buf(1 << 16);
  platform::Error readErr;
  for (;;) {
    auto r = res->body->read(buf);
    if (r.err || r.value == 0) {
      readErr = r.err;
      break;
    }
    total += r.value;
  }
  res->body->close();
  // The read that would pass the limit fails whole.
  EXPECT_LE(total, platform::kMaxBodyBytes);
  // A read yields at most 65536 bytes, so the one that would pass the limit must start less than
  // that below it: total is above 67108864 - 65536 = 67043328. A body cut off early would fail
  // here.
  EXPECT_GT(total, platform::kMaxBodyBytes - buf.size());
  EXPECT_EQ(readErr.message(),
            "the reply body is larger than the client's limit of 64 MiB (67108864 bytes)");
}

}  // namespace
}  // namespace http
