#pragma once
// Bounded reader and length-prefixing writer for wire bytes. Every read is
// checked; a length-prefixed field yields a child reader that cannot read past
// its prefix; parsers end by requiring that nothing is left over. The writer
// never aborts: contents too long for their length prefix leave it failed, and
// its error names the field that did not fit.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/bytes.h"
#include "platform/error.h"

namespace tls {

using platform::Bytes;
using platform::ByteView;
using platform::Error;
using platform::Result;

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
  // The name a field gets in the error when its caller gives none.
  static constexpr std::string_view kField = "a length-prefixed field";

  // Room for a typical message or extension from the start, so that writing one
  // costs one allocation rather than one per doubling.
  Writer() { buf_.reserve(256); }

  void u8(uint8_t v) { buf_.push_back(v); }
  void u16(uint16_t v);
  void u24(uint32_t v);
  void u32(uint32_t v);
  void bytes(ByteView b) { buf_.insert(buf_.end(), b.begin(), b.end()); }
  // The bytes of `part`, and its failure if it failed.
  void append(const Writer& part);

  // Opens a length-prefixed child of `width` bytes (1, 2 or 3); the length is
  // filled in when close() is called with the returned mark. Contents longer than
  // the prefix can count fail the writer, with an error that names `what`.
  size_t open(int width);
  void close(size_t mark, std::string_view what = kField);

  // Convenience: a whole prefixed byte string.
  void vec8(ByteView b, std::string_view what = kField);
  void vec16(ByteView b, std::string_view what = kField);
  void vec24(ByteView b, std::string_view what = kField);

  // None while every length fitted its prefix; otherwise the first that did not.
  const Error& error() const { return err_; }
  // The message: the bytes written, or error() when a length did not fit.
  Result<Bytes> finish();

  // The bytes so far, whatever error() says (a failed writer's bytes are no valid
  // message): for writers without length prefixes, and for tests.
  const Bytes& data() const { return buf_; }
  Bytes take() { return std::move(buf_); }
  size_t size() const { return buf_.size(); }

 private:
  Bytes buf_;
  Error err_;
};

// RAII helper: `{ Prefixed c(w, 2, "the list"); ... }` fills the length at scope end.
class Prefixed {
 public:
  Prefixed(Writer& w, int width, std::string_view what = Writer::kField)
      : w_(w), mark_(w.open(width)), what_(what) {}
  ~Prefixed() { w_.close(mark_, what_); }
  Prefixed(const Prefixed&) = delete;
  Prefixed& operator=(const Prefixed&) = delete;

 private:
  Writer& w_;
  size_t mark_;
  std::string_view what_;
};

}  // namespace tls
