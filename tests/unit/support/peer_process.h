#pragma once
// A real TLS peer (openssl s_server, gnutls-serv) run by a unit test: started on a
// free loopback port, waited for until it listens (without connecting to it), and
// stopped by its process id when the object goes. A `timeout` wrapper bounds it.
#include <sys/types.h>

#include <chrono>
#include <string>
#include <vector>

namespace testsupport {

class PeerProcess {
 public:
  // `argv` may use "{port}", which is replaced by the chosen port.
  explicit PeerProcess(std::vector<std::string> argv,
                       std::chrono::seconds ready = std::chrono::seconds(10));
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  bool ok() const { return ready_; }
  int port() const { return port_; }
  // Writes to the peer's standard input (s_server reads commands and data there).
  void input(const std::string& text);
  // What the peer printed so far (stdout and stderr).
  std::string output() const;
  // Waits (bounded) until the output holds `text`; a peer logs after the fact.
  bool waitForOutput(const std::string& text,
                     std::chrono::milliseconds limit = std::chrono::milliseconds(5000)) const;
  void stop();

 private:
  pid_t pid_ = -1;
  int port_ = 0;
  int stdinFd_ = -1;  // kept open: s_server ends its connection at end of input
  bool ready_ = false;
  std::string logPath_;
};

// What this machine's peers can do, asked of the peers themselves: builds differ
// (a distribution or a hardened image may compile out suites, versions or key
// types, and a system-wide configuration narrows the rest), so a row that needs
// such a feature asks first and skips with the reason (GTEST_SKIP() << why).
//
// Why openssl s_server cannot run as `serverArgv` (which may use "{port}"), or ""
// when it can: the server must start and listen, and when `clientArgs` are given
// an `openssl s_client` handshake with them must complete against it.
std::string opensslLacks(std::vector<std::string> serverArgv,
                         const std::vector<std::string>& clientArgs = {});
// The same for a row's own s_server argv: the server runs as the row has it, less
// its demand for a client certificate, and s_client offers what the row's server
// is pinned to (its version flag, -cipher, -ciphersuites, -groups, -sigalgs).
std::string opensslLacksFor(const std::vector<std::string>& rowServerArgv);
// Why this machine's GnuTLS cannot use the priority string, or "": an unknown
// keyword, or no cipher suite left of it in this build.
std::string gnutlsLacks(const std::string& priority);

// A connected TCP socket to 127.0.0.1:port, or -1.
int connectLoopback(int port);

}  // namespace testsupport
