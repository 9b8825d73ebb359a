#pragma once
// Record protection: one direction's keys and sequence number.
#include <cstdint>
#include <memory>

#include "platform/bytes.h"
#include "platform/error.h"
#include "tls/crypto/suites.h"

namespace tls {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;

class CipherState {
 public:
  virtual ~CipherState() = default;
  // Protects one record's fragment. `type` is the real content type; the result is
  // the record body that follows the 5-byte header, and `outerType` the header's
  // type (23 under TLS 1.3, else `type`). Advances the sequence number.
  virtual Result<Bytes> seal(uint8_t type, uint16_t version, ByteView plaintext,
                             uint8_t& outerType) = 0;
  // Removes protection from one record body. `type` comes in as the header's type
  // and leaves as the real type (TLS 1.3 inner type). A failed check is one
  // bad_record_mac error, whatever part of it failed.
  virtual Error open(uint8_t& type, uint16_t version, ByteView body, Bytes& plaintext) = 0;

  // The sequence number of the next record (RFC 8446 5.3, RFC 5246 6.1).
  uint64_t sequence() const { return seq_; }
  // For tests: start elsewhere than 0, e.g. next to the end of the number space.
  void setSequence(uint64_t seq) { seq_ = seq; }

 protected:
  // Takes the next sequence number. The number never wraps: once it is used up,
  // the state refuses every record (RFC 8446 5.3, RFC 5246 6.1).
  Error nextSequence(uint64_t& seq);

 private:
  uint64_t seq_ = 0;
};

// TLS 1.3: key and iv derived from the traffic secret (RFC 8446 7.3). The additional
// data is the record header with legacy_record_version 0x0303 (RFC 8446 5.1, 5.2),
// whatever `version` says; the TLS 1.0-1.2 states take `version` as the record's
// version, which picks the CBC IV rule and enters their MAC and additional data.
Result<std::unique_ptr<CipherState>> newTls13CipherState(const CipherSuite& suite,
                                                         ByteView trafficSecret);
// TLS 1.0-1.2: keys from the key block (RFC 5246 6.3). For CBC suites `macKey` is
// the HMAC-SHA1 key and `iv` the TLS 1.0 chained IV (ignored from TLS 1.1 on);
// for AEAD suites `iv` is the fixed (implicit) IV.
Result<std::unique_ptr<CipherState>> newTls12CipherState(const CipherSuite& suite, ByteView key,
                                                         ByteView macKey, ByteView iv);

}  // namespace tls
