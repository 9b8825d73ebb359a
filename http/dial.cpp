#include "http/dial.h"

#include "platform/dialer.h"
#include "platform/host_port.h"

namespace http {

platform::Result<int> dialTcp(const std::string& host, const std::string& port,
                              Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left.count() <= 0) left = std::chrono::milliseconds(1);
  std::string address = platform::joinHostPort(host, port);
  // The process's dialer rules and error texts, with what is left of the client's limit.
  return platform::Dialer(left).dial(address);
}

}  // namespace http
