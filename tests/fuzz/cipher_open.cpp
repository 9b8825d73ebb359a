// libFuzzer target: CipherState::open() of every suite over fixed keys. Built
// with MTLS_FUZZING the integrity check is skipped, so the input reaches the
// padding, length and inner content type handling behind it.
//
// Input: suite selector, version selector, then records as u8 header type, u16
// length, body (the same state opens them in turn: sequence numbers and the TLS
// 1.0 chained IV advance).
#include <cstdint>
#include <cstdlib>

#include "fuzz_keys.h"
#include "tls/crypto/cipher_state.h"
#include "tls/wire/codec.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tls::Reader in(platform::ByteView(data, size));
  uint8_t suiteSel = 0, versionSel = 0;
  if (!in.u8(suiteSel) || !in.u8(versionSel)) return 0;
  const tls::CipherSuite& suite = fuzzkeys::suite(suiteSel);
  uint16_t version = fuzzkeys::version(suite, versionSel);
  auto state = fuzzkeys::state(suite);
  if (!state) std::abort();
  for (;;) {
    uint8_t type = 0;
    tls::Reader body;
    if (!in.u8(type) || !in.prefixed16(body)) break;
    platform::Bytes plaintext;
    auto err = state->open(type, version, body.rest(), plaintext);
    if (err.ok() && plaintext.size() > 16384) std::abort();  // RFC 8446 5.1 / RFC 5246 6.2.1
    if (err.isError() && !err.alert()) std::abort();         // every failure names its alert
  }
  return 0;
}
