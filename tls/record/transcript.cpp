#include "tls/record/transcript.h"

#include "tls/crypto/key_schedule.h"
#include "tls/wire/codec.h"

namespace tls {

void Transcript::add(ByteView message) { all_.insert(all_.end(), message.begin(), message.end()); }

void Transcript::setHash(const EVP_MD* md) { md_ = md; }

Bytes Transcript::sum() const {
  if (!md_) return {};
  return hashOf(md_, all_);
}

void Transcript::replaceWithMessageHash() {
  // RFC 8446 4.4.1: message_hash || 00 00 Hash.length || Hash(ClientHello1)
  if (!md_) return;
  Bytes h = hashOf(md_, all_);
  Writer w;
  w.u8(254);
  w.u24(static_cast<uint32_t>(h.size()));
  w.bytes(h);
  all_ = w.take();
}

}  // namespace tls
