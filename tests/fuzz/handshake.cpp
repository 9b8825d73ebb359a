// libFuzzer target: the whole client handshake of tls::Conn, the trace observer
// attached, against a fuzzer-chosen sequence of server records over memory; after
// a completed handshake the application data, post-handshake messages and the
// close. Built once per protocol family: FUZZ_VERSIONS is tls13 (the client offers
// TLS 1.3 only) or tls10to12 (TLS 1.0 to 1.2). In fuzzer mode records are in the
// clear and signatures, Finished messages and MACs are not checked; every random
// byte (the client's and libcrypto's) comes from a fixed stream restarted per
// input and the clock stands still, so each input runs the same way every time.
// FUZZ_SHOW_OUTPUT=1 shows the trace and each input's outcome.
//
// Input: an option byte (bit 0: the client holds a certificate; bits 1-3: the read
// size), then the bytes the server sends.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "captures.h"
#include "fixed_rand.h"
#include "flight_config.h"
#include "harness.h"
#include "memory_stream.h"
#include "tls/conn.h"
#include "tls/crypto/init.h"

namespace {

class FlightPeer final : public harness::MemoryPeer {
 public:
  FlightPeer(platform::ByteView bytes, size_t piece) : script_(bytes, piece) {}
  platform::Result<size_t> read(std::span<uint8_t> buf) override {
    size_t n = script_.next(buf);
    if (n == 0) return {0, platform::eofError()};
    return {n, {}};
  }
  // What the client sent is dropped; with FUZZ_SHOW_OUTPUT its hash shows that a
  // replay sends the same.
  platform::Error write(platform::ByteView data) override {
    if (showOutput)
      for (uint8_t b : data) sentHash = (sentHash ^ b) * 0x100000001b3ULL;
    return {};
  }
  static inline const bool showOutput = std::getenv("FUZZ_SHOW_OUTPUT") != nullptr;
  uint64_t sentHash = 0xcbf29ce484222325ULL;

 private:
  harness::Script script_;
};

constexpr flight::Versions kVersions = std::string_view(FUZZ_VERSIONS) == "tls13"
                                           ? flight::Versions::tls13
                                           : flight::Versions::tls10to12;

std::shared_ptr<const tls::Config> configs[2];

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  harness::quietStdout();
  if (!fixedrand::install()) std::abort();
  tls::initCrypto();
  std::string caPem = captures::readText(captures::dir() + "/ca.pem");
  auto blocks = tls::pemDecodeAll(platform::toBytes(caPem));
  if (blocks.empty()) std::abort();
  auto ca = tls::parseCertificate(blocks.front().contents);
  if (ca.err) std::abort();
  // The clock stands a day after the capture CA was made: its certificates are valid.
  struct tm notBefore {};
  ASN1_TIME_to_tm(X509_get0_notBefore(ca.value.get()), &notBefore);
  auto now = std::chrono::system_clock::from_time_t(timegm(&notBefore)) + std::chrono::hours(24);
  flight::ClientPem client = flight::makeClientPem(ca.value.get());
  for (int withCert = 0; withCert < 2; ++withCert) {
    auto c = flight::makeConfig(kVersions, caPem, client, withCert == 1);
    if (!c) std::abort();
    auto config = std::make_shared<tls::Config>(*c);
    config->now = [now] { return now; };
    configs[withCert] = config;
  }
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  fixedrand::restart();
  uint8_t options = data[0];
  auto peer = std::make_shared<FlightPeer>(platform::ByteView(data + 1, size - 1),
                                           harness::pieceSize(options >> 1));
  auto conn =
      tls::Conn::client(std::make_shared<harness::MemoryStream>(peer), configs[options & 1]);
  platform::Error err = conn->handshake();
  tls::ConnectionState state = conn->connectionState();
  if (state.handshakeComplete == static_cast<bool>(err)) std::abort();
  if (!err && (options & 0x10)) {
    // The probe's way: close_notify at once, then the server's verdict.
    if (state.version == tls::kVersionTls13 && state.certificateRequested)
      err = conn->closeNotifyAndAwaitVerdict(std::chrono::milliseconds(1));
  } else if (!err) {
    // The HTTP client's way: a request, then reads until an error or the end.
    (void)conn->write(platform::toBytes(std::string("GET /pools/default HTTP/1.1\r\n\r\n")));
    uint8_t buf[4096];
    for (int i = 0; i < 1000 && !err; ++i) err = conn->read(buf).err;
  }
  (void)conn->close();
  if (FlightPeer::showOutput)
    std::fprintf(stderr, "handshake %s, then: %s; the client sent bytes hashing to %016llx\n",
                 state.handshakeComplete ? "complete" : "failed", err.message().c_str(),
                 static_cast<unsigned long long>(peer->sentHash));
  return 0;
}
