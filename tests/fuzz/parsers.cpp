// One libFuzzer target per handshake-message parser and for the PEM decoder.
// FUZZ_PARSER (set per target by CMake) names the parser this build exercises.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tls/messages/hello.h"
#include "tls/messages/tls12.h"
#include "tls/messages/tls13.h"
#include "tls/x509/pem.h"

namespace {

using platform::ByteView;

// Whatever a parser accepts must at least be self-consistent; a violation aborts
// so that libFuzzer keeps the input.
void require(bool ok) {
  if (!ok) std::abort();
}

void serverHello(ByteView in) {
  tls::ServerHello m;
  // The struct is checked only after a successful parse; what a rejected message leaves in it does
  // not matter here.
  if (tls::parseServerHello(in, m).ok()) require(m.random.size() == 32);
}
void encryptedExtensions(ByteView in) {
  tls::EncryptedExtensions m;
  (void)tls::parseEncryptedExtensions(in, m);
}
void certificateRequest13(ByteView in) {
  tls::CertificateRequest13 m;
  (void)tls::parseCertificateRequest13(in, m);
}
void certificate13(ByteView in) {
  tls::Certificate13 m;
  if (tls::parseCertificate13(in, m).ok()) {
    // An entry's certificate bytes come out of the message, so none can be longer than the whole
    // input.
    for (const auto& e : m.entries) require(e.certData.size() <= in.size());
  }
}
void certificateVerify(ByteView in) {
  tls::CertificateVerify m;
  // The body is a two-byte scheme, a two-byte length and the signature. A 68-byte input that
  // parses must therefore give 64 signature bytes, with nothing left over.
  if (tls::parseCertificateVerify(in, m).ok()) require(m.signature.size() + 4 == in.size());
}
void newSessionTicket13(ByteView in) {
  tls::NewSessionTicket13 m;
  (void)tls::parseNewSessionTicket13(in, m);
}
void keyUpdate(ByteView in) {
  bool requested = false;
  if (tls::parseKeyUpdate(in, requested).ok()) require(in.size() == 1);
}
void certificate12(ByteView in) {
  std::vector<platform::Bytes> certs;
  if (tls::parseCertificate12(in, certs).ok()) {
    // What parses rebuilds to the same body.
    platform::Bytes whole = tls::buildCertificate12(certs).value;
    // The builder puts a four-byte handshake header in front, so the comparison starts at offset
    // 4. The size test comes first and keeps memcmp within the rebuilt message.
    require(whole.size() == in.size() + 4 &&
            std::memcmp(whole.data() + 4, in.data(), in.size()) == 0);
  }
}
void certificateStatus(ByteView in) {
  platform::Bytes ocsp;
  (void)tls::parseCertificateStatus(in, ocsp);
}
void ecdheServerKeyExchange(ByteView in) {
  // Byte 0 is the fuzzer's selector, not part of the message: bit 0 becomes the parser's flag and
  // the rest is the body. Empty input has no selector to read.
  if (in.empty()) return;
  tls::EcdheServerParams m;
  (void)tls::parseEcdheServerKeyExchange(in.subspan(1), (in[0] & 1) != 0, m);
}
void certificateRequest12(ByteView in) {
  if (in.empty()) return;
  tls::CertificateRequest12 m;
  (void)tls::parseCertificateRequest12(in.subspan(1), (in[0] & 1) != 0, m);
}
void pem(ByteView in) {
  auto blocks = tls::pemDecodeAll(in);
  tls::CertPool pool;
  size_t counted = tls::appendCertsFromPem(pool, in);
  // Blocks that are not certificates may go uncounted, and the pool may hold fewer than were
  // counted, but neither number may exceed the one before it.
  require(counted <= blocks.size() && pool.size() <= counted);
}

struct Target {
  const char* name;
  void (*run)(ByteView);
};

// A name here must equal the FUZZ_PARSER string of its build. The seed generator uses the same
// names for its corpus directories.
constexpr Target kTargets[] = {
    {"server_hello", serverHello},
    {"encrypted_extensions", encryptedExtensions},
    {"certificate_request13", certificateRequest13},
    {"certificate13", certificate13},
    {"certificate_verify", certificateVerify},
    {"new_session_ticket13", newSessionTicket13},
    {"key_update", keyUpdate},
    {"certificate12", certificate12},
    {"certificate_status", certificateStatus},
    {"ecdhe_server_key_exchange", ecdheServerKeyExchange},
    {"certificate_request12", certificateRequest12},
    {"pem", pem},
};

void (*selected())(ByteView) {
  // The static's initialiser searches the table on the first call only; later inputs reuse the
  // pointer.
  static void (*run)(ByteView) = [] {
    for (const auto& t : kTargets) {
      if (std::strcmp(t.name, FUZZ_PARSER) == 0) return t.run;
    }
    std::abort();  // a CMake target without an entry here
    return static_cast<void (*)(ByteView)>(nullptr);
  }();
  return run;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  selected()(ByteView(data, size));
  return 0;
}
