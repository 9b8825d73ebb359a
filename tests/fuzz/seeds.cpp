// Writes the seed corpus of every fuzz target: the recorded traffic of real peers
// (captures/: server flights and HTTP replies), the messages taken from it, and
// small valid inputs made by our own builders.
//
//   fuzz_seeds OUTDIR   creates OUTDIR/<target>/seed-N for each target
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "captures.h"
#include "fuzz_keys.h"
#include "tls/messages/hello.h"
#include "tls/messages/tls12.h"
#include "tls/record/handshake_message.h"
#include "tls/record/layer.h"
#include "tls/wire/codec.h"
#include "tls/x509/certificate.h"
#include "tls/x509/pem.h"

namespace {

using platform::Bytes;
using platform::ByteView;

Bytes body(const Bytes& message) {
  return message.size() < 4 ? Bytes{} : Bytes(message.begin() + 4, message.end());
}

Bytes withSelector(uint8_t selector, const Bytes& b) {
  Bytes out{selector};
  out.insert(out.end(), b.begin(), b.end());
  return out;
}

std::string pemOf(const std::string& label, ByteView der, const std::string& headers = "") {
  std::string b64(4 * ((der.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(b64.data()), der.data(),
                          static_cast<int>(der.size()));
  b64.resize(static_cast<size_t>(n));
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
  if (withScheme) w.u16(0x0804);
  w.vec16(Bytes(128, 0x99));
  return w.take();
}

// Records sealed with the fuzz target's keys: what its states open.
std::vector<Bytes> cipherSeeds() {
  std::vector<Bytes> seeds;
  for (size_t i = 0; i < fuzzkeys::kSuiteCount; ++i) {
    const tls::CipherSuite& s = fuzzkeys::suite(static_cast<uint8_t>(i));
    for (uint8_t v = 0; v < (s.tls13 || s.tls12Only ? 1 : 3); ++v) {
      uint16_t version = fuzzkeys::version(s, v);
      auto writer = fuzzkeys::state(s);
      tls::Writer w;
      w.u8(static_cast<uint8_t>(i));
      w.u8(v);
      for (const Bytes& pt : {Bytes(5, 'h'), Bytes(300, 'a'), Bytes{}}) {
        uint8_t outer = 0;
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
    uint16_t suite;
  };
  for (const P& p : {P{0x03, 0, 0, 0x1301}, P{0x05, 7, 2, 0xC013}, P{0x04, 7, 0, 0xC013},
                     P{0x05, 0, 0, 0xC02B}}) {
    const tls::CipherSuite& suite = *tls::findSuite(p.suite);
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

// A recorded flight as the handshake targets read it: the records protected in
// fuzzer mode (in the clear, with the suite's framing around them).
Bytes flightStream(const captures::Flight& f) {
  uint16_t suiteId = 0;
  for (const auto& r : f.records) {
    tls::ServerHello sh;
    if (!r.protectedRecord && r.type == tls::kHandshake && r.payload.size() > 4 &&
        r.payload[0] == tls::kServerHello &&
        !tls::parseServerHello(ByteView(r.payload).subspan(4), sh) && !sh.isHelloRetryRequest)
      suiteId = sh.cipherSuite;
  }
  const tls::CipherSuite* suite = tls::findSuite(suiteId);
  std::unique_ptr<tls::CipherState> sealer;
  if (suite) sealer = fuzzkeys::state(*suite);
  Bytes stream;
  for (const auto& r : f.records) {
    Bytes rec;
    if (!r.protectedRecord || !sealer) {
      rec = record(r.type, r.version, r.payload);
    } else {
      uint8_t outer = 0;
      auto sealed = sealer->seal(r.type, r.version, r.payload, outer);
      rec = record(outer, r.version, sealed.value);
    }
    stream.insert(stream.end(), rec.begin(), rec.end());
  }
  return stream;
}

// The handshake messages of a flight, header included, in order.
std::vector<Bytes> messagesOf(const captures::Flight& f) {
  std::vector<Bytes> out;
  Bytes buf;
  for (const auto& r : f.records) {
    if (r.type != tls::kHandshake) continue;
    buf.insert(buf.end(), r.payload.begin(), r.payload.end());
    while (buf.size() >= 4) {
      size_t len = static_cast<size_t>(buf[1]) << 16 | static_cast<size_t>(buf[2]) << 8 | buf[3];
      if (buf.size() < 4 + len) break;
      out.emplace_back(buf.begin(), buf.begin() + 4 + static_cast<std::ptrdiff_t>(len));
      buf.erase(buf.begin(), buf.begin() + 4 + static_cast<std::ptrdiff_t>(len));
    }
  }
  return out;
}

// The application data of a flight (s_server -WWW: an HTTP/1.0 reply until close).
Bytes applicationData(const captures::Flight& f) {
  Bytes out;
  for (const auto& r : f.records)
    if (r.type == tls::kApplicationData) out.insert(out.end(), r.payload.begin(), r.payload.end());
  return out;
}

const char* kUrls[] = {
    "https://127.0.0.1:19001/pools/default\n/pools/default?x=1#f",
    "https://user:pass@[::1]:19001/a/b/../c?q=1&r=%20#frag\n../d;p?y",
    "http://localhost/\n//other.example:8080/path",
    "https://[fe80::1%25eth0]:443/p\n?only-query",
    "HTTPS://Host.Example./%7Euser/\nhttps://elsewhere/x#y",
    "https://h:19001\n./a/./b/../../c",
};

using namespace std::string_literals;
// Literals with embedded NULs (the raw address bytes): std::string keeps them.
const std::string kHostMatches[] = {
    "localhost\nlocalhost\n*.example.com"s,
    "www.example.com.\n*.example.com\nexample.com\nWWW.EXAMPLE.COM"s,
    "127.0.0.1\nip:\x7f\x00\x00\x01\nlocalhost"s,
    "::1\nip:\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x01"s,
    "[::1]\n*\n*.*.example\nxn--bcher-kva.example"s,
};

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: fuzz_seeds OUTDIR\n");
    return 2;
  }
  auto flights = captures::flights();
  auto replies = captures::replies();
  Bytes caPem = platform::toBytes(captures::readText(captures::dir() + "/ca.pem"));
  auto caBlocks = tls::pemDecodeAll(caPem);
  if (flights.empty() || replies.empty() || caBlocks.empty()) {
    std::fprintf(stderr, "fuzz_seeds: cannot read the captures in %s\n", captures::dir().c_str());
    return 1;
  }
  Bytes caDer = caBlocks.front().contents;
  auto ca = tls::parseCertificate(caDer);
  Bytes caName = ca.value ? tls::rawSubject(ca.value.get()) : Bytes{};

  std::map<std::string, std::vector<Bytes>> seeds;
  Bytes tls13ServerHello, tls13Flight;
  for (const auto& f : flights) {
    bool tls13 = f.name.starts_with("tls13");
    Bytes stream = flightStream(f);
    // Option byte: with and without a client certificate, whole and in pieces.
    for (uint8_t options : {0x00, 0x01, 0x0b}) {
      seeds[tls13 ? "handshake13" : "handshake12"].push_back(withSelector(options, stream));
    }
    Bytes data = applicationData(f);
    if (!data.empty()) seeds["http_reply"].push_back(withSelector(0, data));
    bool tls12 = f.records.size() > 0 && f.records.front().version == 0x0303;
    for (const Bytes& m : messagesOf(f)) {
      Bytes b = body(m);
      switch (m[0]) {
        case tls::kServerHello:
          seeds["server_hello"].push_back(b);
          if (tls13 && tls13ServerHello.empty()) tls13ServerHello = m;
          break;
        case tls::kEncryptedExtensions:
          seeds["encrypted_extensions"].push_back(b);
          if (tls13Flight.empty()) tls13Flight = m;
          break;
        case tls::kCertificate:
          if (tls13 && tls13Flight.size() < 2000)
            tls13Flight.insert(tls13Flight.end(), m.begin(), m.end());
          seeds[tls13 ? "certificate13" : "certificate12"].push_back(b);
          break;
        case tls::kCertificateRequest:
          if (tls13)
            seeds["certificate_request13"].push_back(b);
          else
            seeds["certificate_request12"].push_back(withSelector(tls12 ? 1 : 0, b));
          break;
        case tls::kCertificateVerify:
          seeds["certificate_verify"].push_back(b);
          break;
        case tls::kNewSessionTicket:
          if (tls13) seeds["new_session_ticket13"].push_back(b);
          break;
        case tls::kServerKeyExchange:
          seeds["ecdhe_server_key_exchange"].push_back(withSelector(tls12 ? 1 : 0, b));
          break;
        default:
          break;
      }
    }
  }
  for (const auto& r : replies)
    seeds["http_reply"].push_back(withSelector(r.http2 ? 1 : 0, r.bytes));
  // The same replies in small pieces.
  for (const auto& r : replies)
    seeds["http_reply"].push_back(withSelector(r.http2 ? 0x0b : 0x0a, r.bytes));

  seeds["server_hello"].push_back(tls12ServerHello());
  seeds["certificate_request13"].push_back(certificateRequest13(caName));
  seeds["key_update"] = {Bytes{0}, Bytes{1}};
  {
    tls::Writer w;
    w.u8(1);  // ocsp
    w.vec24(Bytes(40, 0x30));
    seeds["certificate_status"] = {w.take()};
  }
  Bytes point(65, 0x04);
  seeds["ecdhe_server_key_exchange"].push_back(withSelector(0, serverKeyExchange(false, point)));
  seeds["certificate_request12"].push_back(withSelector(1, certificateRequest12(true, caName)));
  std::string pem = pemOf("CERTIFICATE", caDer);
  std::string withHeaders = pemOf("CERTIFICATE", caDer, "Proc-Type: 4,ENCRYPTED\n\n");
  std::string key = pemOf("EC PRIVATE KEY", Bytes(40, 0x01));
  seeds["pem"] = {caPem, platform::toBytes("text\n" + pem + key + pem),
                  platform::toBytes(withHeaders)};
  seeds["cipher_open"] = cipherSeeds();
  seeds["record_layer"] = recordLayerSeeds(tls13ServerHello, tls13Flight);
  for (const char* u : kUrls) seeds["url"].push_back(platform::toBytes(std::string(u)));
  for (const std::string& h : kHostMatches) seeds["host_match"].push_back(platform::toBytes(h));

  for (const auto& [target, inputs] : seeds) {
    std::filesystem::path dir = std::filesystem::path(argv[1]) / target;
    std::filesystem::create_directories(dir);
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::ofstream out(dir / ("seed-" + std::to_string(i)), std::ios::binary);
      out.write(reinterpret_cast<const char*>(inputs[i].data()),
                static_cast<std::streamsize>(inputs[i].size()));
    }
  }
  return 0;
}
