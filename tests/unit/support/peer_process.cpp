/*
 * Runs an external server as a child process, feeds its standard input through a pipe and collects
 * its output in a temporary file. The constructor picks a port, puts it into the arguments, forks,
 * and polls until the port is listening, the child has exited or the time is up. stop() ends and
 * reaps the child, and the destructor calls it before removing the log. pid_ and stdinFd_ are -1
 * when there is nothing to stop or close, so a second stop() does nothing.
 */
#include "tests/unit/support/peer_process.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/unit/support/loopback.h"

namespace testsupport {
namespace {

// Whether something listens on the port, read from the kernel's socket table so
// that a one-connection peer is not used up by the check.
bool listening(int port) {
  char needle[16];
  // The kernel prints ports as four upper-case hex digits, so port 8443 is looked up as ":20FB".
  std::snprintf(needle, sizeof needle, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    // Skips the line of column titles.
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // State 0A is LISTEN, so an established connection on the same port does not count.
      // Comparing only the last five characters accepts any local address, in the short IPv4 form
      // and the long IPv6 one.
      if (state == "0A" && local.size() >= 5 && local.compare(local.size() - 5, 5, needle) == 0)
        return true;
    }
  }
  return false;
}

}  // namespace

PeerProcess::PeerProcess(std::vector<std::string> argv, std::chrono::seconds ready) {
  port_ = closedPort();
  for (auto& a : argv) {
    for (size_t at; (at = a.find("{port}")) != std::string::npos;)
      a.replace(at, 6, std::to_string(port_));
  }
  // The child is therefore the wrapper, and pid_ is its id; `timeout` passes a SIGTERM on to the
  // command it runs.
  argv.insert(argv.begin(), {"timeout", "120"});
  char logTemplate[] = "/tmp/mtls-peer-XXXXXX";
  int logFd = ::mkstemp(logTemplate);
  if (logFd < 0) return;
  logPath_ = logTemplate;
  int in[2];
  // Close-on-exec keeps the write end out of the executed program, which would otherwise hold its
  // own input open and never see its end. The copy that dup2 makes on descriptor 0 does not
  // inherit the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(logFd);
    return;
  }
  std::vector<char*> args;  // built before fork: the child only execs
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in[0], 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(in[0]);
  ::close(logFd);
  stdinFd_ = in[1];
  if (pid_ < 0) return;
  auto deadline = std::chrono::steady_clock::now() + ready;
  while (std::chrono::steady_clock::now() < deadline) {
    if (listening(port_)) {
      ready_ = true;
      return;
    }
    int status = 0;
    // A child that has exited, for instance with 127 after a failed exec, will not start
    // listening, so the wait ends early. It has been reaped here, and clearing pid_ keeps stop()
    // from signalling an id that may since belong to another process.
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

void PeerProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // 250 polls 20 ms apart give the child about five seconds to end after SIGTERM before SIGKILL
    // follows.
    for (int i = 0; i < 250; ++i) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    if (pid_ > 0) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      pid_ = -1;
    }
  }
  if (stdinFd_ >= 0) {
    ::close(stdinFd_);
    stdinFd_ = -1;
  }
}

PeerProcess::~PeerProcess() {
  stop();
  if (!logPath_.empty()) ::unlink(logPath_.c_str());
}

void PeerProcess::input(const std::string& text) {
  if (stdinFd_ >= 0) (void)!::write(stdinFd_, text.data(), text.size());
}

std::string PeerProcess::output() const {
  std::ifstream f(logPath_);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

bool PeerProcess::waitForOutput(const std::string& text, std::chrono::milliseconds limit) const {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    // The text is looked for before the clock is checked, so even a limit of zero makes one
    // attempt.
    if (output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace testsupport
