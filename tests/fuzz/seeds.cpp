// Writes the seed corpus of every fuzz target: small valid inputs made by our own
// builders, or taken from the RFC 8448 traces, so that no opaque blobs are kept.
//
//   fuzz_seeds OUTDIR   creates OUTDIR/<target>/seed-N for each target
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "fuzz_keys.h"
#include "tls/messages/tls12.h"
#include "tls/wire/codec.h"
#include "tls/x509/certificate.h"

namespace {

using platform::Bytes;
using platform::ByteView;

// Reads lines of the form "name: hex" into a map. A file that cannot be opened gives an empty map,
// which main() takes as failure.
std::map<std::string, Bytes> readVectors(const std::string& file) {
  std::map<std::string, Bytes> out;
  std::ifstream in(std::string(MTLS_SHARED_DIR) + "/testdata/rfc8448/" + file);
  std::string line;
  while (std::getline(in, line)) {
    auto colon = line.find(": ");
    if (line.empty() || line[0] == '#' || colon == std::string::npos) continue;
    Bytes b;
    // Digits start two places after the colon and are taken in pairs: in "key: 0aff" the colon is
    // at 3, so i is 5, then 7, giving 0x0a and 0xff. A lone last digit is dropped.
    for (size_t i = colon + 2; i + 1 < line.size(); i += 2) {
      b.push_back(static_cast<uint8_t>(std::stoi(line.substr(i, 2), nullptr, 16)));
    }
    // When a name occurs twice, the later line replaces the earlier one.
    out[line.substr(0, colon)] = b;
  }
  return out;
}

// Drops the four-byte handshake header (type and 24-bit length), because the parser targets take
// message bodies. Anything shorter becomes empty.
Bytes body(const Bytes& message) {
  return message.size() < 4 ? Bytes{} : Bytes(message.begin() + 4, message.end());
}

// Puts the flag byte in front that the ecdhe_server_key_exchange and certificate_request12 targets
// strip off before parsing.
Bytes withSelector(uint8_t selector, const Bytes& b) {
  Bytes out{selector};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string pemOf(const std::string& label, ByteView der, const std::string& headers = "") {
  // Base64 needs four characters per started group of three bytes, plus one for the NUL that
  // EVP_EncodeBlock appends. For 40 bytes that is 4 * 14 + 1 = 57; the call returns 56, and the
  // resize below cuts the NUL off.
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(),
                          static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
  // The headers follow the BEGIN line unchanged, so the caller supplies their line ends and the
  // blank line that closes them.
  std::string out = "-----BEGIN " + label + "-----\n" + headers;
  for (size_t i = 0; i < b64.size(); i += 64) out += b64.substr(i, 64) + "\n";
  return out + "-----END " + label + "-----\n";
}

Bytes tls12ServerHello() {
  tls::Writer w;
  w.u16(0x0303);
  w.bytes(Bytes(32, 0x2a));
  w.vec8(Bytes(32, 0x07));
  w.u16(0xC02F);
  w.u8(0);
  {
    // Prefixed covers what is written during its lifetime with a two-byte length. The inner block
    // ends that lifetime before take() hands out the bytes.
    tls::Prefixed exts(w, 2);
    w.u16(0xff01);
    w.vec16(Bytes{0});
    w.u16(11);
    w.vec16(Bytes{1, 0});
    w.u16(5);
    w.vec16({});
    w.u16(23);
    w.vec16({});
  }
  return w.take();
}

Bytes certificateRequest13(ByteView caName) {
  tls::Writer w;
  w.vec8({});
  {
    tls::Prefixed exts(w, 2);
    w.u16(13);
    {
      // Two lengths nest here: the extension's own and that of the list inside it. Locals are
      // destroyed in reverse order, so the inner one closes first. Three schemes make a list of 6
      // bytes in an extension of 8.
      tls::Prefixed ext(w, 2);
      tls::Prefixed list(w, 2);
      for (uint16_t s : {0x0804, 0x0403, 0x0807}) w.u16(s);
    }
    w.u16(47);
    {
      tls::Prefixed ext(w, 2);
      tls::Prefixed list(w, 2);
      w.vec16(caName);
    }
    w.u16(5);
    w.vec16({});
    w.u16(18);
    w.vec16({});
  }
  return w.take();
}

Bytes certificateRequest12(bool withSchemes, ByteView caName) {
  tls::Writer w;
  w.vec8(Bytes{1, 64});
  // TLS 1.2 added the signature scheme list to this message; without it the body has the older
  // layout. The selector put in front of the seed must agree with this choice.
  if (withSchemes) {
    tls::Prefixed list(w, 2);
    for (uint16_t s : {0x0401, 0x0403, 0x0201}) w.u16(s);
  }
  {
    tls::Prefixed cas(w, 2);
    w.vec16(caName);
  }
  return w.take();
}

Bytes serverKeyExchange(bool withScheme, ByteView point) {
  tls::Writer w;
  w.u8(3);  // named_curve
  w.u16(23);
  w.vec8(point);
  // As in certificateRequest12(), the scheme is present only in the TLS 1.2 layout. The signature
  // after it is filler of a plausible length.
  if (withScheme) w.u16(0x0804);
  w.vec16(Bytes(128, 0x99));
  return w.take();
}

// Records sealed with the fuzz target's keys: what its states open.
std::vector<Bytes> cipherSeeds() {
  std::vector<Bytes> seeds;
  for (size_t i = 0; i < fuzzkeys::kSuiteCount; ++i) {
    const tls::CipherSuite& s = fuzzkeys::suite(static_cast<uint8_t>(i));
    // Suites tied to one version get a single seed; the others get three, for 0x0301, 0x0302 and
    // 0x0303, as fuzzkeys::version() maps the selector.
    for (uint8_t v = 0; v < (s.tls13 || s.tls12Only ? 1 : 3); ++v) {
      uint16_t version = fuzzkeys::version(s, v);
      // One state seals all records of a seed in order, because the target opens them with one
      // state too. A fresh state per record would restart the sequence numbers and the later
      // records would not match.
      auto writer = fuzzkeys::state(s);
      tls::Writer w;
      w.u8(static_cast<uint8_t>(i));
      w.u8(v);
      for (const Bytes& pt : {Bytes(5, 'h'), Bytes(300, 'a'), Bytes{}}) {
        uint8_t outer = 0;
        // The 5-byte plaintext goes out as handshake (22), the 300-byte and the empty one as
        // application data (23). seal() sets the outer type, which the target passes back to
        // open().
        auto sealed = writer->seal(pt.size() == 5 ? 22 : 23, version, pt, outer);
        w.u8(outer);
        w.vec16(sealed.value);
      }
      seeds.push_back(w.take());
    }
  }
  return seeds;
}

// Byte streams for the record-layer target: mode, suite, version, then records.
Bytes record(uint8_t type, uint16_t version, ByteView body) {
  tls::Writer w;
  w.u8(type);
  w.u16(version);
  w.vec16(body);
  return w.take();
}

std::vector<Bytes> recordLayerSeeds(const Bytes& serverHello, const Bytes& flight) {
  std::vector<Bytes> seeds;
  // Plaintext: a ServerHello, then a flight split across two records.
  size_t half = flight.size() / 2;
  // Mode 1 selects plaintext read through HandshakeReader. The cut at half the flight ignores
  // message boundaries, so the reader has to join pieces from two records.
  Bytes plain{0x01, 0, 0};
  for (const Bytes& r :
       {record(22, 0x0303, serverHello), record(22, 0x0303, ByteView(flight).first(half)),
        record(22, 0x0303, ByteView(flight).subspan(half))}) {
    plain.insert(plain.end(), r.begin(), r.end());
  }
  seeds.push_back(plain);
  seeds.push_back(Bytes{0x00, 0, 0, 21, 3, 3, 0, 2, 2, 40});  // a fatal alert
  // Protected: TLS 1.3 (mode 3) and TLS 1.2 CBC, TLS 1.0 chained IV (mode 4/5).
  struct P {
    uint8_t mode, suiteSel, versionSel;
    // Must be the suite the target derives from the three bytes before it, or the records will not
    // open. Mode 0x05 has (5 >> 1) & 3 = 2, so selector 7 picks 0xC013; mode 0x03 gives 1, so the
    // suite is 0x1301 + 0 % 3 and suiteSel is not used.
    uint16_t suite;
  };
  for (const P& p : {P{0x03, 0, 0, 0x1301}, P{0x05, 7, 2, 0xC013}, P{0x04, 7, 0, 0xC013},
                     P{0x05, 0, 0, 0xC02B}}) {
    const tls::CipherSuite& suite = *tls::findSuite(p.suite);
    // TLS 1.3 records carry 0x0303 in their header, although the target sets the record layer
    // itself to 0x0304.
    uint16_t version = suite.tls13 ? 0x0303 : fuzzkeys::version(suite, p.versionSel);
    auto writer = fuzzkeys::state(suite);
    Bytes stream{p.mode, p.suiteSel, p.versionSel};
    for (ByteView part : {ByteView(flight).first(half), ByteView(flight).subspan(half)}) {
      uint8_t outer = 0;
      auto sealed = writer->seal(22, version, part, outer);
      Bytes r = record(outer, version, sealed.value);
      stream.insert(stream.end(), r.begin(), r.end());
    }
    seeds.push_back(stream);
  }
  return seeds;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUTDIR\n");
    return 2;
  }
  auto one = readVectors("simple-1rtt.txt");
  auto hrr = readVectors("hello-retry.txt");
  if (one.empty() || hrr.empty()) {
    std::fprintf(stderr, "fuzz_seeds: cannot read the RFC 8448 traces\n");
    return 1;
  }
  // Skips 11 bytes: the handshake header (4), an empty context's length (1), the list length (3)
  // and the certificate length (3). The last two bytes are the entry's empty extension list. This
  // holds only for a message with one certificate and no extensions.
  Bytes certDer(one["certificate"].begin() + 11, one["certificate"].end() - 2);
  auto cert = tls::parseCertificate(certDer);
  Bytes caName = cert.value ? tls::rawIssuer(cert.value.get()) : Bytes{};

  // The keys become directory names under OUTDIR, one per fuzz target.
  std::map<std::string, std::vector<Bytes>> seeds;
  seeds["server_hello"] = {body(one["server_hello"]), body(hrr["server_hello"]),
                           body(hrr["hello_retry_request"]), tls12ServerHello()};
  seeds["encrypted_extensions"] = {body(one["encrypted_extensions"]),
                                   body(hrr["encrypted_extensions"])};
  seeds["certificate_request13"] = {certificateRequest13(caName)};
  seeds["certificate13"] = {body(one["certificate"])};
  seeds["certificate_verify"] = {body(one["certificate_verify"]), body(hrr["certificate_verify"])};
  seeds["new_session_ticket13"] = {body(one["new_session_ticket"])};
  seeds["key_update"] = {Bytes{0}, Bytes{1}};
  // The builder returns a whole message, so body() takes its header off again. The same
  // certificate twice gives a list of more than one entry.
  seeds["certificate12"] = {body(tls::buildCertificate12({certDer, certDer}).value)};
  {
    tls::Writer w;
    w.u8(1);  // ocsp
    w.vec24(Bytes(40, 0x30));
    seeds["certificate_status"] = {w.take()};
  }
  // Selector 1 goes with the layout that has a scheme, 0 with the one that lacks it; swapped, the
  // parser would read the fields at the wrong places.
  seeds["ecdhe_server_key_exchange"] = {
      withSelector(1, serverKeyExchange(true, hrr["server_p256_public"])),
      withSelector(0, serverKeyExchange(false, hrr["server_p256_public"]))};
  seeds["certificate_request12"] = {withSelector(1, certificateRequest12(true, caName)),
                                    withSelector(0, certificateRequest12(false, caName))};
  std::string pem = pemOf("CERTIFICATE", certDer);
  std::string withHeaders = pemOf("CERTIFICATE", certDer, "Proc-Type: 4,ENCRYPTED\n\n");
  std::string key = pemOf("EC PRIVATE KEY", Bytes(40, 0x01));
  // The second input mixes leading text, a repeated certificate and a block of another type, so
  // that the number of blocks and the number of certificates differ.
  seeds["pem"] = {platform::toBytes(pem), platform::toBytes("text\n" + pem + key + pem),
                  platform::toBytes(withHeaders)};
  seeds["cipher_open"] = cipherSeeds();
  // Unlike the parser seeds these messages keep their handshake headers, which HandshakeReader
  // needs to find where each one ends.
  Bytes flight = one["encrypted_extensions"];
  flight.insert(flight.end(), one["certificate"].begin(), one["certificate"].end());
  seeds["record_layer"] = recordLayerSeeds(one["server_hello"], flight);

  for (const auto& [target, inputs] : seeds) {
    std::filesystem::path dir = std::filesystem::path(argv[1]) / target;
    std::filesystem::create_directories(dir);
    for (size_t i = 0; i < inputs.size(); ++i) {
      // Binary mode keeps the bytes unchanged. An existing seed of the same number is overwritten,
      // but higher-numbered files from an earlier run stay.
      std::ofstream out(dir / ("seed-" + std::to_string(i)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(inputs[i].data()),
                static_cast<std::streamsize>(inputs[i].size()));
    }
  }
  return 0;
}
