// tls::Conn after the handshake, against openssl s_server driven through its
// standard input: KeyUpdate in both directions, a TLS 1.2 HelloRequest refused,
// and close_notify on close().
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include "platform/transport.h"
#include "tests/unit/support/peer_process.h"
#include "tests/unit/support/pki_fixture.h"
#include "tls/conn.h"
#include "tls/x509/pem.h"

namespace {

using namespace std::chrono_literals;

// openssl s_server reading its commands from a FIFO the test writes to.
class DrivenServer {
 public:
  // The FIFO must be open here before the shell starts, as its input redirection would otherwise
  // wait for a writer. Keeping the descriptor open also means that the server sees no end of input
  // between commands.
  explicit DrivenServer(const std::string& versionFlag) {
    // mkdtemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal.
    char dir[] = "/tmp/mtls-fifo-XXXXXX";
    dir_ = ::mkdtemp(dir);
    fifo_ = dir_ + "/in";
    ::mkfifo(fifo_.c_str(), 0600);
    fd_ = ::open(fifo_.c_str(), O_RDWR | O_CLOEXEC);  // O_RDWR: the open does not wait
    // With exec, openssl takes the shell's place, so stopping the peer stops the server itself and
    // not just a shell around it. -msg makes it print each protocol message, with >>> for sent and
    // <<< for received; the tests read those marks.
    peer_ = std::make_unique<testsupport::PeerProcess>(std::vector<std::string>{
        "sh", "-c",
        "exec openssl s_server -accept 127.0.0.1:{port} -cert '" + testpki::path("server.pem") +
            "' -key '" + testpki::path("server.key") + "' " + versionFlag + " -naccept 1 -msg < '" +
            fifo_ + "'"});
  }
  ~DrivenServer() {
    // The server goes first, while its input is still open; after that nothing uses the FIFO, and
    // the directory is empty when it is removed.
    peer_.reset();
    ::close(fd_);
    ::unlink(fifo_.c_str());
    ::rmdir(dir_.c_str());
  }
  bool ok() const { return peer_->ok(); }
  int port() const { return peer_->port(); }
  // A cast to void alone does not silence GCC's unused-result warning; the negation uses the
  // value.
  void command(const std::string& line) { (void)!::write(fd_, line.data(), line.size()); }
  std::string output() const { return peer_->output(); }
  // Polls up to 100 times with 20 ms between, about two seconds in all. It searches everything
  // printed so far, so text from before the last command matches too.
  bool says(const std::string& needle) const {
    for (int i = 0; i < 100; ++i) {
      if (output().find(needle) != std::string::npos) return true;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

 private:
  std::string dir_, fifo_;
  int fd_ = -1;
  std::unique_ptr<testsupport::PeerProcess> peer_;
};

// Only the test CA is trusted, and the server's certificate must be valid for 127.0.0.1. The
// handshake is left to the caller. The 15-second deadline keeps a stuck server from hanging the
// test.
std::shared_ptr<tls::Conn> connect(int port) {
  auto config = std::make_shared<tls::Config>(tls::defaultConfig());
  auto pool = std::make_shared<tls::CertPool>();
  tls::appendCertsFromPem(*pool, testpki::bytes("ca.pem"));
  config->rootCAs = pool;
  config->serverName = "127.0.0.1";
  auto conn = tls::Conn::client(testsupport::connectLoopback(port), config);
  conn->setDeadline(tls::Conn::Clock::now() + 15s);
  return conn;
}

// Reads until a newline has arrived, since one line may come in several records. On an error it
// returns what came before, so callers must check `err`; text after the newline in the same read
// is returned as well.
std::string readLine(tls::Conn& conn, platform::Error& err) {
  std::string got;
  uint8_t buf[256];
  while (got.find('\n') == std::string::npos) {
    auto r = conn.read(buf);
    if ((err = r.err)) break;
    got.append(reinterpret_cast<char*>(buf), r.value);
  }
  return got;
}

TEST(ConnPostHandshake, KeyUpdateRequestedIsAnsweredAndBothDirectionsRekey) {
  DrivenServer server("-tls1_3");
  ASSERT_TRUE(server.ok()) << server.output();
  auto conn = connect(server.port());
  ASSERT_FALSE(conn->handshake());
  ASSERT_TRUE(server.says("Finished"));
  server.command("K\n");  // KeyUpdate with update_requested
  // The length 5 is the 4-byte handshake header plus the single byte that says whether an answer
  // is requested.
  ASSERT_TRUE(server.says(">>> TLS 1.3, Handshake [length 0005], KeyUpdate"));
  server.command("after rekey\n");
  platform::Error err;
  // This line is encrypted under the server's new keys, so reading it shows that the client
  // changed its receiving keys. The same read makes the client process the KeyUpdate, which must
  // happen before its answer can go out.
  EXPECT_EQ(readLine(*conn, err), "after rekey\n");
  ASSERT_FALSE(err) << err.message();
  ASSERT_FALSE(conn->write(platform::view("ping from client\n")));
  // Our answer went out, and the server reads our data under our new keys.
  EXPECT_TRUE(server.says("<<< TLS 1.3, Handshake [length 0005], KeyUpdate")) << server.output();
  EXPECT_TRUE(server.says("ping from client")) << server.output();
  EXPECT_FALSE(conn->close());
  EXPECT_TRUE(server.says("close_notify"));
}

// Lower-case k sends a KeyUpdate that asks for no answer, so the client must change its receiving
// keys and keep its sending keys.
TEST(ConnPostHandshake, KeyUpdateNotRequestedRekeysOnlyTheServerSide) {
  DrivenServer server("-tls1_3");
  ASSERT_TRUE(server.ok());
  auto conn = connect(server.port());
  ASSERT_FALSE(conn->handshake());
  ASSERT_TRUE(server.says("Finished"));
  server.command("k\n");
  ASSERT_TRUE(server.says(">>> TLS 1.3, Handshake [length 0005], KeyUpdate"));
  server.command("still here\n");
  platform::Error err;
  EXPECT_EQ(readLine(*conn, err), "still here\n");
  ASSERT_FALSE(conn->write(platform::view("pong\n")));
  EXPECT_TRUE(server.says("pong"));
  // Records arrive in order, so once the server has printed "pong", a KeyUpdate sent before it
  // would be in the output already. That makes the absence reliable without a further wait.
  EXPECT_EQ(server.output().find("<<< TLS 1.3, Handshake [length 0005], KeyUpdate"),
            std::string::npos);
  (void)conn->close();
}

TEST(ConnPostHandshake, Tls12HelloRequestGetsANoRenegotiationWarning) {
  DrivenServer server("-tls1_2");
  ASSERT_TRUE(server.ok());
  auto conn = connect(server.port());
  ASSERT_FALSE(conn->handshake());
  ASSERT_EQ(conn->connectionState().version, tls::kVersionTls12);
  ASSERT_TRUE(server.says("Finished"));
  server.command("r\n");  // renegotiate: the server sends a HelloRequest
  ASSERT_TRUE(server.says("HelloRequest")) << server.output();
  // Reading makes the client see the request; what the server does next is its own choice.
  uint8_t buf[64];
  // The server may send nothing more after the warning, so the shorter deadline ends the read. Its
  // result doesn't matter; the alert in the server's output is the proof.
  conn->setDeadline(tls::Conn::Clock::now() + 2s);
  (void)conn->read(buf);
  EXPECT_TRUE(server.says("<<< TLS 1.2, Alert [length 0002], warning no_renegotiation"))
      << server.output();
  (void)conn->close();
}

TEST(ConnPostHandshake, CloseBeforeTheHandshakeSendsNothing) {
  DrivenServer server("-tls1_3");
  ASSERT_TRUE(server.ok());
  auto conn = connect(server.port());
  EXPECT_FALSE(conn->close());
  // handshake() returns an error here, which is what the test expects; it must fail before
  // anything is written.
  EXPECT_TRUE(conn->handshake());  // a closed connection does not start one
  // A check that something is absent needs time for it to show up; without the pause it could pass
  // before the server had printed a message it received.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(server.output().find("<<<"), std::string::npos) << server.output();
}

}  // namespace
