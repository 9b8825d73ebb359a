// libFuzzer target: the record layer and handshake reassembly reading a byte
// stream from the server (over a socketpair, as from a real socket).
//
// Input: mode byte (bit 0: handshake messages via HandshakeReader, else raw records;
// bits 1-2: plaintext TLS 1.2, TLS 1.3 with a read cipher, TLS 1.0-1.2 with a read
// cipher), suite selector, version selector, then the stream.
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>

#include "fuzz_keys.h"
#include "platform/transport.h"
#include "tls/record/handshake_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 3 || size > 100000) return 0;  // stays below the socket buffer: no writer thread
  uint8_t mode = data[0];
  const tls::CipherSuite* suite = &fuzzkeys::suite(data[1]);
  uint16_t version = 0x0303;
  int fds[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0) return 0;
  int bufSize = 1 << 20;
  setsockopt(fds[1], SOL_SOCKET, SO_SNDBUF, &bufSize, sizeof bufSize);
  size_t off = 3;
  while (off < size) {
    ssize_t n = write(fds[1], data + off, size - off);
    if (n <= 0) break;
    off += static_cast<size_t>(n);
  }
  close(fds[1]);

  auto transport = std::make_shared<platform::Transport>(fds[0]);
  transport->setReadDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(5));
  tls::RecordLayer records(transport);
  switch ((mode >> 1) & 3) {
    case 1:
      suite = tls::findSuite(0x1301 + data[2] % 3);
      version = 0x0304;
      records.setReadCipher(fuzzkeys::state(*suite));
      break;
    case 2:
      if (suite->tls13) suite = tls::findSuite(0xC013);
      version = fuzzkeys::version(*suite, data[2]);
      records.setReadCipher(fuzzkeys::state(*suite));
      break;
    default:
      break;
  }
  records.setVersion(version);
  if (mode & 1) {
    tls::HandshakeReader reader(records);
    tls::HandshakeMessage m;
    while (reader.next(m).ok()) {
      if (m.raw.size() < 4) std::abort();
    }
  } else {
    tls::Record r;
    while (records.readRecord(r).ok()) {
      if (r.payload.size() > 16384) std::abort();  // RFC 8446 5.1 / RFC 5246 6.2.1
    }
  }
  return 0;
}
