#pragma once
// A one-connection TLS "server" on a thread, for what real servers will not do:
// it accepts on 127.0.0.1, reads the ClientHello record, runs a script, closes.
// Every wait is bounded.
#include <chrono>
#include <functional>
#include <thread>

#include "platform/bytes.h"

namespace testsupport {

// One whole record (header included), or empty on timeout or EOF.
platform::Bytes readRecordFrom(int fd, std::chrono::milliseconds wait = std::chrono::seconds(3));
// Every record the client sends until it closes or goes quiet for `wait`.
platform::Bytes drainRecords(int fd, std::chrono::milliseconds wait = std::chrono::seconds(2));
void sendAll(int fd, const platform::Bytes& b);

class ScriptedPeer {
 public:
  using Script = std::function<void(int fd, const platform::Bytes& clientHelloRecord)>;
  explicit ScriptedPeer(Script script);
  ~ScriptedPeer();
  ScriptedPeer(const ScriptedPeer&) = delete;
  ScriptedPeer& operator=(const ScriptedPeer&) = delete;
  int port() const { return port_; }
  // Waits for the script to end; then the ClientHello record as received.
  const platform::Bytes& hello();
  void join();

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  platform::Bytes hello_;
};

}  // namespace testsupport
