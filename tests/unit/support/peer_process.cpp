/*
 * Runs external TLS programs as child processes, either as a server that lives as long as its
 * object or as a short command whose printed text is read back. A server gets a pipe for input and
 * a temporary file for output, and counts as ready once the kernel's socket table shows its port
 * listening. Its output is read from that file afresh on each call, so no reader thread is needed.
 * The feature checks build on these runs and judge by the text printed, returning an empty string
 * for a usable feature and otherwise a reason ending in what the program said.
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
  // The table writes ports as four uppercase hex digits, so 4433 becomes ":1151"; the comparison
  // below relies on these exact five characters.
  std::snprintf(needle, sizeof needle, ":%04X", port);
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream f(table);
    std::string line;
    std::getline(f, line);
    while (std::getline(f, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      // State 0A is a listening socket, so a mere connection on the port does not count. Comparing
      // only the end skips the address, whose length differs between the two tables.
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
  argv.insert(argv.begin(), {"timeout", "120"});
  char logTemplate[] = "/tmp/mtls-peer-XXXXXX";
  int logFd = ::mkstemp(logTemplate);
  if (logFd < 0) return;
  logPath_ = logTemplate;
  int in[2];
  // Close-on-exec stops the child from keeping the write end of its own input open, which would
  // hide the end of input from it. The dup2 copies do not carry the flag.
  if (::pipe2(in, O_CLOEXEC) != 0) {
    ::close(logFd);
    return;
  }
  std::vector<char*> args;  // built before fork: the child only execs
  // These pointers reach into the strings of argv, which must stay unchanged until the exec.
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
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // The child has been reaped, so its id is forgotten lest stop() signal an unrelated process
      // that reuses it.
      pid_ = -1;
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

// May be called repeatedly, as the destructor does after an explicit stop, because both members
// return to -1. The log file stays, so output() still works afterwards.
void PeerProcess::stop() {
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    // 250 waits of 20 ms give the child about 5 s to end before SIGKILL.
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
    // Looking before checking the time means even a zero limit gets one look.
    if (output().find(text) != std::string::npos) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

namespace {

// Runs `argv` with standard input from /dev/null, bounded by `timeout`; returns
// what it printed (stdout and stderr).
std::string runCaptured(std::vector<std::string> argv) {
  argv.insert(argv.begin(), {"timeout", "15"});
  char logTemplate[] = "/tmp/mtls-ask-XXXXXX";
  int logFd = ::mkstemp(logTemplate);
  if (logFd < 0) return "";
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = ::fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_RDONLY);
    ::dup2(null, 0);
    ::dup2(logFd, 1);
    ::dup2(logFd, 2);
    ::execvp(args[0], args.data());
    ::_exit(127);
  }
  ::close(logFd);
  // The exit status is dropped, since callers judge by the text; the `timeout` wrapper keeps this
  // wait bounded.
  if (pid > 0) ::waitpid(pid, nullptr, 0);
  std::ifstream f(logTemplate);
  std::stringstream s;
  s << f.rdbuf();
  ::unlink(logTemplate);
  return s.str();
}

// Shortens output for a one-line reason: "a", "b", an empty line and "c" give "b / c".
std::string lastLines(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> lines;
  for (std::string l; std::getline(in, l);)
    if (!l.empty()) lines.push_back(l);
  if (lines.empty()) return "(no output)";
  if (lines.size() == 1) return lines.back();
  return lines[lines.size() - 2] + " / " + lines.back();
}

std::string joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& a : v) out += (out.empty() ? "" : " ") + a;
  return out;
}

}  // namespace

std::string opensslLacks(std::vector<std::string> serverArgv,
                         const std::vector<std::string>& clientArgs) {
  // Taken before the move empties serverArgv, so the reason shows "{port}" as the caller wrote it.
  std::string what = joined(serverArgv);
  PeerProcess server(std::move(serverArgv), std::chrono::seconds(5));
  if (!server.ok()) return "the peer cannot run as `" + what + "`: " + lastLines(server.output());
  if (clientArgs.empty()) return "";
  // With -brief, s_client prints the "CONNECTION ESTABLISHED" line that is searched for below.
  std::vector<std::string> client = {"openssl", "s_client", "-connect",
                                     "127.0.0.1:" + std::to_string(server.port()), "-brief"};
  client.insert(client.end(), clientArgs.begin(), clientArgs.end());
  std::string out = runCaptured(client);
  if (out.find("CONNECTION ESTABLISHED") != std::string::npos) return "";
  return "openssl s_client " + joined(clientArgs) + " completes no handshake with `" + what +
         "`: " + lastLines(out);
}

std::string opensslLacksFor(const std::vector<std::string>& rowServerArgv) {
  std::vector<std::string> server, client;
  for (size_t i = 0; i < rowServerArgv.size(); ++i) {
    const std::string& a = rowServerArgv[i];
    bool hasValue = i + 1 < rowServerArgv.size();
    if (a == "-Verify" && hasValue) {
      // Steps over the option's value too, which would otherwise reach the server as a stray
      // argument.
      ++i;
      continue;
    }
    if (a == "-verify_return_error") continue;
    server.push_back(a);
    if (a == "-tls1" || a == "-tls1_1" || a == "-tls1_2" || a == "-tls1_3") client.push_back(a);
    // The index does not advance here: for "-groups X" the client gets both words now, while the
    // server gets "X" on the next pass.
    if ((a == "-cipher" || a == "-ciphersuites" || a == "-groups" || a == "-sigalgs") && hasValue) {
      client.push_back(a);
      client.push_back(rowServerArgv[i + 1]);
    }
  }
  // An empty list would make opensslLacks return once the server listens, so this option is there
  // to have the handshake tried.
  if (client.empty()) client.push_back("-no_ign_eof");
  return opensslLacks(std::move(server), client);
}

std::string gnutlsLacks(const std::string& priority) {
  std::string out = runCaptured({"gnutls-cli", "--priority", priority, "--list"});
  // Requiring the heading as well catches runs that printed no list for another reason, such as a
  // missing gnutls-cli.
  if (out.find("Syntax error") != std::string::npos ||
      out.find("Cipher suites for") == std::string::npos)
    return "gnutls priority " + priority + ": " + lastLines(out);
  std::istringstream in(out);
  for (std::string l; std::getline(in, l);)
    if (l.rfind("TLS_", 0) == 0) return "";
  return "gnutls priority " + priority + " leaves no cipher suite in this build";
}

// The caller owns the returned descriptor and must close it.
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
