#include "tls/record/transcript.h"

#include "tls/crypto/key_schedule.h"
#include "tls/wire/codec.h"

namespace tls {

void Transcript::add(ByteView message) {
  if (running_) {
    // A digest that fails here fails sum() too (the copy finishes nothing), and
    // every check on an empty value fails.
    if (EVP_DigestUpdate(running_.get(), message.data(), message.size()) != 1) running_.reset();
    return;
  }
  if (md_) return;  // the digest was lost: sum() stays empty
  all_.insert(all_.end(), message.begin(), message.end());
}

void Transcript::setHash(const EVP_MD* md) {
  md_ = md;
  running_.reset();
  if (!md) return;
  running_.reset(EVP_MD_CTX_new());
  if (running_ && (EVP_DigestInit_ex(running_.get(), md, nullptr) != 1 ||
                   EVP_DigestUpdate(running_.get(), all_.data(), all_.size()) != 1))
    running_.reset();
  Bytes().swap(all_);
}

Bytes Transcript::sum() const {
  if (!running_) return {};
  std::unique_ptr<EVP_MD_CTX, CtxFree> copy(EVP_MD_CTX_new());
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (!copy || EVP_MD_CTX_copy_ex(copy.get(), running_.get()) != 1 ||
      EVP_DigestFinal_ex(copy.get(), out, &len) != 1)
    return {};
  return Bytes(out, out + len);
}

void Transcript::replaceWithMessageHash() {
  // RFC 8446 4.4.1: message_hash || 00 00 Hash.length || Hash(ClientHello1)
  if (!md_) return;
  Bytes h = sum();
  Writer w;
  w.u8(254);
  w.u24(static_cast<uint32_t>(h.size()));
  w.bytes(h);
  const EVP_MD* md = md_;
  setHash(md);  // a fresh digest, over nothing yet
  add(w.take());
}

}  // namespace tls
