// Records what a real server sends to our client, for the whole-flight fuzz
// targets' seeds (scripts/fuzz-capture runs it against peers on loopback).
//
//   fuzz_capture tls tls13|tls10to12 PORT CA_PEM KEYLOG CLIENT_CERT(0|1) OUT NOTE
//       our client (the fuzz targets' configuration) against a TLS server on
//       127.0.0.1:PORT that writes its secrets to KEYLOG (openssl s_server
//       -keylogfile) and serves /flight.txt (-WWW). OUT gets the server's records,
//       those under protection opened with the logged secrets, one per line:
//         clear|protected <content type> <record version> <payload hex>
//   fuzz_capture http h1|h2 PORT OUT NOTE
//       GET /pools/default over plain TCP (HTTP/2 by prior knowledge for h2), as
//       our HTTP client sends it; OUT gets the reply bytes as "reply <hex>" lines.
//
// Built in the ordinary build (a genuine client): never with MTLS_FUZZING.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>

#include "flight_config.h"
#include "http/http1.h"
#include "http/http2.h"
#include "http/message.h"
#include "http/stream.h"
#include "tls/crypto/cipher_state.h"
#include "tls/conn.h"
#include "tls/messages/hello.h"
#include "tls/crypto/prf.h"
#include "tls/record/handshake_message.h"
#include "tls/record/layer.h"
#include "tls/crypto/suites.h"

namespace {

using platform::Bytes;
using platform::ByteView;

std::string hex(ByteView b) {
  static const char* d = "0123456789abcdef";
  std::string s;
  for (uint8_t c : b) {
    s += d[c >> 4];
    s += d[c & 15];
  }
  return s;
}

// Takes two digits at a time and drops an odd last one: "0a1" gives the single byte 0x0a.
Bytes unhex(const std::string& s) {
  Bytes b;
  for (size_t i = 0; i + 1 < s.size(); i += 2)
    b.push_back(static_cast<uint8_t>(std::stoi(s.substr(i, 2), nullptr, 16)));
  return b;
}

// A file that cannot be opened gives an empty string, not an error; keyLog then returns an empty
// map.
std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Ends the process on failure, so callers get a connected socket and need no check.
int connectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    std::perror("fuzz_capture: connect");
    std::exit(1);
  }
  return fd;
}

// Copies between our end of a socket pair and the server, keeping what the
// server sends. Ends when the server closes, or after 10 seconds.
void relay(int ours, int server, Bytes& received) {
  // Two seconds more than the client's own deadline in captureTls, so a stalled client gives up
  // before the relay does.
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  uint8_t buf[16384];
  while (std::chrono::steady_clock::now() < until) {
    pollfd p[2] = {{ours, POLLIN, 0}, {server, POLLIN, 0}};
    // A timeout only leads back to the clock check, so the end of the 10 seconds is noticed within
    // about 100 ms.
    if (::poll(p, 2, 100) <= 0) continue;
    // Any event counts, a hang-up included: the read then returns 0 or less once the data is
    // drained, and that ends the loop.
    if (p[0].revents) {
      ssize_t n = ::read(ours, buf, sizeof buf);
      if (n <= 0) break;
      (void)!::write(server, buf, static_cast<size_t>(n));
    }
    if (p[1].revents) {
      ssize_t n = ::read(server, buf, sizeof buf);
      if (n <= 0) break;
      received.insert(received.end(), buf, buf + n);
      (void)!::write(ours, buf, static_cast<size_t>(n));
    }
  }
  ::shutdown(ours, SHUT_RDWR);
  ::close(server);
}

// One TLS record as it came off the wire, its 5-byte header taken apart; the body is still
// encrypted if the record was protected.
struct RawRecord {
  uint8_t type;
  uint16_t version;
  Bytes body;
};

std::vector<RawRecord> splitRecords(ByteView s) {
  std::vector<RawRecord> out;
  while (s.size() >= 5) {
    // The body length is big-endian in bytes 3 and 4: 0x01 0x02 gives 258, so the whole record
    // takes 263 bytes.
    size_t len = static_cast<size_t>(s[3]) << 8 | s[4];
    // A record cut off at the end of the capture is dropped.
    if (s.size() < 5 + len) break;
    out.push_back({s[0], static_cast<uint16_t>(s[1] << 8 | s[2]),
                   Bytes(s.begin() + 5, s.begin() + 5 + static_cast<std::ptrdiff_t>(len))});
    s = s.subspan(5 + len);
  }
  return out;
}

// "LABEL <client random> <secret>" lines of the key log, for our client random.
std::map<std::string, Bytes> keyLog(const std::string& path) {
  // A log may hold the secrets of several connections; this fixed random picks out ours. When a
  // label comes twice for it, the later line wins.
  Bytes random(32);
  flight::fixedRandom(random);
  std::map<std::string, Bytes> out;
  std::istringstream in(readText(path));
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string label, cr, secret;
    if (fields >> label >> cr >> secret && cr == hex(random)) out[label] = unhex(secret);
  }
  return out;
}

// Handshake messages in a byte stream: calls `each(type)` per complete message.
struct Messages {
  // Holds the start of an unfinished message between calls, since a handshake message may be
  // spread over several records.
  Bytes buf;
  template <typename F>
  void add(ByteView b, F each) {
    buf.insert(buf.end(), b.begin(), b.end());
    while (buf.size() >= 4) {
      // The length is 24 bits, big-endian, after the type byte: 00 01 02 gives 258, so the message
      // takes 262 bytes with its header.
      size_t len = static_cast<size_t>(buf[1]) << 16 | static_cast<size_t>(buf[2]) << 8 | buf[3];
      if (buf.size() < 4 + len) break;
      // The body is a view into buf, which the erase below changes, so `each` must copy whatever
      // it wants to keep.
      each(buf[0], ByteView(buf).subspan(4, len));
      buf.erase(buf.begin(), buf.begin() + 4 + static_cast<std::ptrdiff_t>(len));
    }
  }
};

// Works in two passes: the client first runs a whole connection through the relay, then the
// recorded bytes are split into records and opened with the logged secrets. The second pass must
// go in wire order, because each ServerHello, ChangeCipherSpec or Finished decides how the records
// after it are read.
int captureTls(bool tls13, int port, const std::string& caPath, const std::string& logPath,
               bool clientCert, const std::string& outPath, const std::string& note) {
  std::string caPem = readText(caPath);
  auto caCert = tls::pemDecodeAll(platform::toBytes(caPem));
  if (caCert.empty()) return std::fprintf(stderr, "fuzz_capture: no CA in %s\n", caPath.c_str()), 1;
  auto ca = tls::parseCertificate(caCert.front().contents);
  if (ca.err) return std::fprintf(stderr, "fuzz_capture: bad CA\n"), 1;
  auto config = flight::makeConfig(tls13 ? flight::Versions::tls13 : flight::Versions::tls10to12,
                                   caPem, flight::makeClientPem(ca.value.get()), clientCert);
  if (!config) return std::fprintf(stderr, "fuzz_capture: no configuration\n"), 1;

  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM, 0, pair) != 0) return 1;
  // The relay thread fills this without a lock, so it may be read only after relayer.join().
  Bytes received;
  std::thread relayer(relay, pair[1], connectLoopback(port), std::ref(received));
  auto conn = tls::Conn::client(pair[0], config);
  conn->setDeadline(std::chrono::steady_clock::now() + std::chrono::seconds(8));
  platform::Error err = conn->handshake();
  if (!err) err = conn->write(platform::toBytes(std::string("GET /flight.txt HTTP/1.0\r\n\r\n")));
  // The reply is thrown away here, as the relay has kept its records. The loop ends only on an
  // error, so err is set even after a good run and is printed without deciding the return value.
  uint8_t buf[4096];
  while (!err) err = conn->read(buf).err;
  conn->close();
  relayer.join();
  std::fprintf(stderr, "fuzz_capture: %zu bytes from the server, the client ended with: %s\n",
               received.size(), err.message().c_str());

  auto log = keyLog(logPath);
  std::ofstream out(outPath);
  out << "# " << note << "\n";
  // State carried from record to record: a clear ServerHello sets the suite, version and server
  // random, and `reading` stays null until the first keys are made.
  const tls::CipherSuite* suite = nullptr;
  uint16_t version = 0;
  Bytes serverRandom;
  std::unique_ptr<tls::CipherState> reading;
  bool applicationKeys = false;
  // Two buffers, so that a partial message from clear records is not joined to bytes from opened
  // ones.
  Messages clear, opened;
  // A HelloRetryRequest has the form of a ServerHello, but the real one is still to come, so it is
  // passed over.
  auto onClear = [&](uint8_t type, ByteView body) {
    tls::ServerHello sh;
    if (type != tls::kServerHello || tls::parseServerHello(body, sh) || sh.isHelloRetryRequest)
      return;
    suite = tls::findSuite(sh.cipherSuite);
    // A TLS 1.3 server leaves the legacy field at 0x0303 and names the true version in an
    // extension; zero falls back to the legacy field.
    version = sh.supportedVersion ? sh.supportedVersion : sh.legacyVersion;
    serverRandom = sh.random;
  };
  auto newTls13State = [&](const char* label) {
    auto it = log.find(label);
    // Null when no ServerHello has named the suite or the log lacks the label.
    if (!suite || it == log.end()) return std::unique_ptr<tls::CipherState>();
    return std::move(tls::newTls13CipherState(*suite, it->second).value);
  };
  for (auto& r : splitRecords(received)) {
    // TLS 1.3 sends protected records as application data, whatever they carry. In earlier
    // versions the type does not tell, so a record counts as protected once the ChangeCipherSpec
    // has set `reading`.
    bool protectedRecord = tls13 ? r.type == tls::kApplicationData : reading != nullptr;
    if (!protectedRecord) {
      // int() makes the stream print a number instead of a character: a handshake record of
      // version 0x0303 begins "clear 22 0303".
      out << "clear " << int(r.type) << " "
          << hex(Bytes{uint8_t(r.version >> 8), uint8_t(r.version)}) << " " << hex(r.body) << "\n";
      if (r.type == tls::kHandshake) clear.add(r.body, onClear);
      // The ChangeCipherSpec itself is clear and already written out; the keys made here apply
      // from the next record on.
      if (!tls13 && r.type == tls::kChangeCipherSpec && suite) {
        // RFC 5246 6.3: the server's keys from the logged master secret.
        auto it = log.find("CLIENT_RANDOM");
        if (it == log.end()) return std::fprintf(stderr, "fuzz_capture: no master secret\n"), 1;
        Bytes clientRandom(32);
        flight::fixedRandom(clientRandom);
        // Key expansion takes the server random first, the reverse of the order used for the
        // master secret.
        Bytes seed = serverRandom;
        seed.insert(seed.end(), clientRandom.begin(), clientRandom.end());
        // From TLS 1.2 (0x0303) on the suite names the hash; earlier versions use MD5 and SHA-1
        // together.
        const EVP_MD* md = version >= 0x0303 ? tls::suiteHash(*suite) : EVP_md5_sha1();
        size_t m = suite->macLen, k = suite->keyLen, v = suite->ivLen;
        auto block = tls::prf(version, md, it->second, "key expansion", seed, 2 * (m + k + v));
        // The block holds both MAC keys, both keys and both IVs, the client's first in each pair.
        // With m = 20, k = 16 and v = 16 it is 104 bytes long, and the server's parts start at 20,
        // 56 and 88.
        ByteView b(block.value);
        reading = std::move(tls::newTls12CipherState(*suite, b.subspan(2 * m + k, k),
                                                     b.subspan(m, m), b.subspan(2 * (m + k) + v, v))
                                .value);
      }
      continue;
    }
    // Made at the first protected record, because the suite is known only from the ServerHello
    // before it.
    if (tls13 && !reading) reading = newTls13State("SERVER_HANDSHAKE_TRAFFIC_SECRET");
    if (!reading) return std::fprintf(stderr, "fuzz_capture: no keys for a protected record\n"), 1;
    // A copy for open to change: under TLS 1.3 the real content type is inside the protection, and
    // that is the one written out.
    uint8_t type = r.type;
    Bytes plain;
    if (reading->open(type, r.version, r.body, plain))
      return std::fprintf(stderr, "fuzz_capture: a record does not open\n"), 1;
    out << "protected " << int(type) << " "
        << hex(Bytes{uint8_t(r.version >> 8), uint8_t(r.version)}) << " " << hex(plain) << "\n";
    // The server's Finished is its last message under the handshake keys, so the next record needs
    // the application keys. A record can carry several messages, hence the |=. Once switched,
    // later handshake messages such as session tickets are not examined.
    if (tls13 && type == tls::kHandshake && !applicationKeys) {
      bool finished = false;
      opened.add(plain, [&](uint8_t t, ByteView) { finished |= t == tls::kFinished; });
      if (finished) {
        reading = newTls13State("SERVER_TRAFFIC_SECRET_0");
        applicationKeys = true;
      }
    }
  }
  return 0;
}

// Keeps what the server sends.
class RecordingStream final : public http::Stream {
 public:
  // `reads` is kept by reference and must outlive the stream.
  RecordingStream(std::unique_ptr<http::Stream> inner, std::vector<Bytes>& reads)
      : inner_(std::move(inner)), reads_(reads) {}
  platform::Result<size_t> read(std::span<uint8_t> buf) override {
    auto r = inner_->read(buf);
    // One entry per successful read, cut to the bytes that arrived, so the pieces keep their
    // boundaries in the output.
    if (!r.err && r.value > 0) reads_.emplace_back(buf.begin(), buf.begin() + r.value);
    return r;
  }
  platform::Error write(ByteView data) override { return inner_->write(data); }
  void close() override { inner_->close(); }
  void setDeadline(http::Clock::time_point t) override { inner_->setDeadline(t); }

 private:
  std::unique_ptr<http::Stream> inner_;
  std::vector<Bytes>& reads_;
};

int captureHttp(bool h2, int port, const std::string& outPath, const std::string& note) {
  // Declared before the stream and the connection, so it is destroyed after them.
  std::vector<Bytes> reads;
  auto stream = std::make_unique<RecordingStream>(http::tcpStream(connectLoopback(port)), reads);
  std::shared_ptr<http::ClientConn> conn;
  if (h2)
    conn = http::http2Conn(std::move(stream));
  else
    conn = std::make_shared<http::Http1Conn>(std::move(stream));
  auto req =
      http::newRequest("GET", "http://localhost:" + std::to_string(port) + "/pools/default", "");
  http::Header extra;
  http::headerAdd(extra, "User-Agent", "mtls-probe/fuzz-capture");
  http::headerAdd(extra, "Accept-Encoding", "gzip");
  http::Deadline d{http::Clock::now() + std::chrono::seconds(8), std::chrono::seconds(8)};
  auto res = conn->roundTrip(req.value, extra, d);
  if (res.err) return std::fprintf(stderr, "fuzz_capture: %s\n", res.err.message().c_str()), 1;
  uint8_t buf[4096];
  // The body is read only to pull the rest of the reply through the RecordingStream. An error ends
  // the loop just as the end does, so a reply cut short is still written out.
  for (;;) {
    auto r = res.value->body->read(buf);
    if (r.err || r.value == 0) break;
  }
  res.value->body->close();
  conn->close();
  std::ofstream out(outPath);
  out << "# " << note << "\n";
  // These are the bytes as received, with headers and framing, not the body read above.
  for (const Bytes& b : reads) out << "reply " << hex(b) << "\n";
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  // argc counts the program name, so this is the mode and seven more. Any word but "tls13" selects
  // the older versions, and any flag but "1" means no client certificate.
  if (mode == "tls" && argc == 9)
    return captureTls(std::string(argv[2]) == "tls13", std::atoi(argv[3]), argv[4], argv[5],
                      std::string(argv[6]) == "1", argv[7], argv[8]);
  if (mode == "http" && argc == 6)
    return captureHttp(std::string(argv[2]) == "h2", std::atoi(argv[3]), argv[4], argv[5]);
  std::fprintf(stderr,
               "usage: fuzz_capture tls tls13|tls10to12 PORT CA_PEM KEYLOG CLIENT_CERT OUT NOTE\n"
               "       fuzz_capture http h1|h2 PORT OUT NOTE\n");
  // Sets a wrong command line apart from a failed capture, which returns 1.
  return 2;
}
