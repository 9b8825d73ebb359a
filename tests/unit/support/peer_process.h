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

// A connected TCP socket to 127.0.0.1:port, or -1.
int connectLoopback(int port);

}  // namespace testsupport
