#pragma once
// Bounded reader and length-prefixing writer for wire bytes. Every read is
// checked; a length-prefixed field yields a child reader that cannot read past
// its prefix; parsers end by requiring that nothing is left over.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "platform/bytes.h"

namespace tls {

using platform::Bytes;
using platform::ByteView;

class Reader {
 public:
  Reader() = default;
  explicit Reader(ByteView data) : data_(data) {}

  bool empty() const { return pos_ >= data_.size(); }
  size_t remaining() const { return data_.size() - pos_; }
  ByteView rest() const { return data_.subspan(pos_); }

  bool u8(uint8_t& v);
  bool u16(uint16_t& v);
  bool u24(uint32_t& v);
  bool u32(uint32_t& v);
  bool u64(uint64_t& v);
  // Exactly n bytes.
  bool bytes(size_t n, ByteView& out);
  bool copy(size_t n, Bytes& out);
  // A field with a 1-, 2- or 3-byte length prefix, as a child reader.
  bool prefixed8(Reader& child);
  bool prefixed16(Reader& child);
  bool prefixed24(Reader& child);
  // Field contents with a length prefix, copied out.
  bool vec8(Bytes& out);
  bool vec16(Bytes& out);
  bool vec24(Bytes& out);
  bool skip(size_t n);

 private:
  bool take(size_t n, ByteView& out);
  ByteView data_;
  size_t pos_ = 0;
};

class Writer {
 public:
  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v);
  void u24(uint32_t v);
  void u32(uint32_t v);
  void u64(uint64_t v);
  void bytes(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }

  // Opens a length-prefixed child of `width` bytes (1, 2 or 3); the length is
  // filled in when close() is called with the returned mark.
  size_t open(int width);
  void close(size_t mark);

  // Convenience: a whole prefixed byte string.
  void vec8(ByteView b);
  void vec16(ByteView b);
  void vec24(ByteView b);

  const Bytes& data() const { return buf_; }
  Bytes take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  Bytes buf_;
};

// RAII helper: `{ auto c = Prefixed(w, 2); ... }` fills the length at scope end.
class Prefixed {
 public:
  Prefixed(Writer& w, int width) : w_(w), mark_(w.open(width)) {}
  ~Prefixed() { w_.close(mark_); }
  Prefixed(const Prefixed&) = delete;
  Prefixed& operator=(const Prefixed&) = delete;

 private:
  Writer& w_;
  size_t mark_;
};

}  // namespace tls
