/*
 * Reads and builds big-endian wire fields. Each Reader method gets its bytes through take(), the
 * one place that checks bounds and advances the position; views and child readers point into the
 * input, which must outlive them. Writer reserves a zeroed length prefix in open() and fills it in
 * close(), and it holds the first length error until finish() reports it.
 */
#include "tls/wire/codec.h"

#include <fmt/format.h>

namespace tls {

// Comparing n with what is left, rather than pos_ + n with the size, cannot overflow for a huge n.
// On failure neither the position nor `out` changes.
bool Reader::take(size_t n, ByteView& out) {
  if (n > remaining()) return false;
  out = data_.subspan(pos_, n);
  pos_ += n;
  return true;
}

bool Reader::u8(uint8_t& v) {
  ByteView b;
  if (!take(1, b)) return false;
  v = b[0];
  return true;
}
bool Reader::u16(uint16_t& v) {
  ByteView b;
  if (!take(2, b)) return false;
  v = static_cast<uint16_t>(b[0] << 8 | b[1]);
  return true;
}
bool Reader::u24(uint32_t& v) {
  ByteView b;
  if (!take(3, b)) return false;
  v = uint32_t(b[0]) << 16 | uint32_t(b[1]) << 8 | b[2];
  return true;
}
bool Reader::u32(uint32_t& v) {
  ByteView b;
  if (!take(4, b)) return false;
  // Without the casts a byte of 0x80 or more would be shifted into the sign bit of an int.
  v = uint32_t(b[0]) << 24 | uint32_t(b[1]) << 16 | uint32_t(b[2]) << 8 | b[3];
  return true;
}
bool Reader::bytes(size_t n, ByteView& out) { return take(n, out); }
bool Reader::copy(size_t n, Bytes& out) {
  ByteView b;
  if (!take(n, b)) return false;
  out.assign(b.begin(), b.end());
  return true;
}
bool Reader::skip(size_t n) {
  ByteView b;
  return take(n, b);
}
// When the contents are cut short the length byte is already consumed, so after false the reader
// should be abandoned, not retried. The same holds for the wider prefixes.
bool Reader::prefixed8(Reader& child) {
  uint8_t n;
  ByteView b;
  if (!u8(n) || !take(n, b)) return false;
  child = Reader(b);
  return true;
}
bool Reader::prefixed16(Reader& child) {
  uint16_t n;
  ByteView b;
  if (!u16(n) || !take(n, b)) return false;
  child = Reader(b);
  return true;
}
bool Reader::prefixed24(Reader& child) {
  uint32_t n;
  ByteView b;
  if (!u24(n) || !take(n, b)) return false;
  child = Reader(b);
  return true;
}
bool Reader::vec8(Bytes& out) {
  Reader c;
  if (!prefixed8(c)) return false;
  out.assign(c.rest().begin(), c.rest().end());
  return true;
}
bool Reader::vec16(Bytes& out) {
  Reader c;
  if (!prefixed16(c)) return false;
  out.assign(c.rest().begin(), c.rest().end());
  return true;
}
bool Reader::vec24(Bytes& out) {
  Reader c;
  if (!prefixed24(c)) return false;
  out.assign(c.rest().begin(), c.rest().end());
  return true;
}

void Writer::u16(uint16_t v) {
  buf_.push_back(uint8_t(v >> 8));
  buf_.push_back(uint8_t(v));
}
// Bits above the low 24 are dropped without an error.
void Writer::u24(uint32_t v) {
  buf_.push_back(uint8_t(v >> 16));
  buf_.push_back(uint8_t(v >> 8));
  buf_.push_back(uint8_t(v));
}
void Writer::u32(uint32_t v) {
  u16(uint16_t(v >> 16));
  u16(uint16_t(v));
}
void Writer::append(const Writer& part) {
  bytes(part.buf_);
  if (part.err_ && !err_) err_ = part.err_;
}

// The mark encodes the width in its low two bits and the offset above them.
size_t Writer::open(int width) {
  // With 10 bytes written and width 2 the mark is 10 << 2 | 2 = 42. An offset stays valid when
  // buf_ reallocates.
  size_t off = buf_.size();
  buf_.insert(buf_.end(), static_cast<size_t>(width), 0);
  return off << 2 | static_cast<size_t>(width);
}

// The length counts everything up to the current end, so nested fields must be closed innermost
// first.
void Writer::close(size_t mark, std::string_view what) {
  size_t width = mark & 3, off = mark >> 2;
  size_t len = buf_.size() - off - width;
  // Sizes come from outside (a server's cookie, the certificate files): a length
  // that does not fit its prefix is an error of the message being built.
  if (len >> (8 * width)) {
    // With width 1, a length of 255 passes and 256 fails. The prefix then stays zero.
    if (!err_)
      err_ =
          Error(fmt::format("{} would take {} bytes, more than its {}-bit length field allows "
                            "({})",
                            what, len, 8 * width, (size_t(1) << (8 * width)) - 1));
    return;
  }
  for (size_t i = 0; i < width; ++i) buf_[off + i] = uint8_t(len >> (8 * (width - 1 - i)));
}

// Success moves the buffer out, so call this once, after every field is closed.
Result<Bytes> Writer::finish() {
  if (err_) return {{}, err_};
  return {std::move(buf_), Error()};
}

// `p` closes the field in its destructor, after the contents are written; an unnamed temporary
// would close it too early.
void Writer::vec8(ByteView b, std::string_view what) {
  Prefixed p(*this, 1, what);
  bytes(b);
}
void Writer::vec16(ByteView b, std::string_view what) {
  Prefixed p(*this, 2, what);
  bytes(b);
}
void Writer::vec24(ByteView b, std::string_view what) {
  Prefixed p(*this, 3, what);
  bytes(b);
}

}  // namespace tls
