#include "tls/x509/pem.h"

#include <fmt/format.h>
#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <string_view>

namespace tls {
namespace {

constexpr std::string_view kBegin = "-----BEGIN ";
constexpr std::string_view kEnd = "-----END ";
constexpr std::string_view kDashes = "-----";

[[gnu::always_inline]] inline bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view trimRight(std::string_view s) {
  while (!s.empty() && isBlank(s.back())) s.remove_suffix(1);
  return s;
}
std::string_view trim(std::string_view s) {
  s = trimRight(s);
  while (!s.empty() && isBlank(s.front())) s.remove_prefix(1);
  return s;
}

// Walks a text line by line; a line excludes its "\n" and trailing blanks.
class Lines {
 public:
  Lines(std::string_view text, size_t pos) : text_(text), pos_(pos) {}
  bool next(std::string_view& line) {
    if (pos_ >= text_.size()) return false;
    size_t nl = text_.find('\n', pos_);
    size_t stop = nl == std::string_view::npos ? text_.size() : nl;
    line = trimRight(text_.substr(pos_, stop - pos_));
    pos_ = nl == std::string_view::npos ? text_.size() : nl + 1;
    return true;
  }
  size_t pos() const { return pos_; }

 private:
  std::string_view text_;
  size_t pos_;
};

// The 64 letters of the base64 alphabet, looked up by byte: the body of a
// certificate bundle is most of its bytes, and each is checked.
constexpr std::array<bool, 256> kBase64Letters = [] {
  std::array<bool, 256> t{};
  for (int c = 'A'; c <= 'Z'; ++c) t[c] = true;
  for (int c = 'a'; c <= 'z'; ++c) t[c] = true;
  for (int c = '0'; c <= '9'; ++c) t[c] = true;
  t['+'] = t['/'] = true;
  return t;
}();

[[gnu::always_inline]] inline bool isBase64Char(char c) {
  return kBase64Letters[static_cast<unsigned char>(c)];
}

// Appends the line with its blanks left out; a line without blanks, the usual
// case, is copied whole.
void appendWithoutBlanks(std::string_view line, std::string& out) {
  size_t blank = 0;
  while (blank < line.size() && !isBlank(line[blank])) ++blank;
  out.append(line.substr(0, blank));
  for (size_t i = blank; i < line.size(); ++i) {
    if (!isBlank(line[i])) out.push_back(line[i]);
  }
}

// Strict base64: full quanta, padding only at the very end. EVP_DecodeBlock does
// not drop the bytes that padding stands for, so they are cut off here.
bool decodeBase64(std::string_view b64, Bytes& out) {
  if (b64.size() % 4 != 0) return false;
  size_t pad = 0;
  while (pad < 2 && pad < b64.size() && b64[b64.size() - 1 - pad] == '=') ++pad;
  for (size_t i = 0; i < b64.size() - pad; ++i) {
    if (!isBase64Char(b64[i])) return false;
  }
  out.assign(b64.size() / 4 * 3, 0);
  if (b64.empty()) return true;
  int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const unsigned char*>(b64.data()),
                          static_cast<int>(b64.size()));
  if (n < 0 || static_cast<size_t>(n) != out.size()) return false;
  out.resize(out.size() - pad);
  return true;
}

// Parses the block whose BEGIN line starts at `pos`; on success sets `end` to
// the offset just past its END line.
std::optional<PemBlock> parseBlockAt(std::string_view text, size_t pos, size_t& end) {
  Lines lines(text, pos);
  std::string_view line;
  if (!lines.next(line) || !line.starts_with(kBegin) || !line.ends_with(kDashes)) return {};
  if (line.size() < kBegin.size() + kDashes.size()) return {};
  std::string_view type = line.substr(kBegin.size(), line.size() - kBegin.size() - kDashes.size());
  if (type.find(kDashes) != type.npos) return {};

  PemBlock block;
  block.type = std::string(type);
  std::string endLine = std::string(kEnd) + block.type + std::string(kDashes);
  std::string b64;
  bool inHeaders = true;
  while (lines.next(line)) {
    if (line == endLine) {
      if (!decodeBase64(b64, block.contents)) return {};
      end = lines.pos();
      return block;
    }
    if (line.starts_with(kDashes)) return {};  // a foreign marker inside the block
    if (inHeaders) {
      size_t colon = line.find(':');
      if (colon != line.npos) {
        block.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
        continue;
      }
      if (!block.headers.empty() && !line.empty() && isBlank(line.front())) {
        block.headers.back().second += " " + std::string(trim(line));  // RFC 1421 folding
        continue;
      }
      inHeaders = false;
      // RFC 1421 4.4: a blank line separates the headers from the body.
      if (!block.headers.empty()) {
        if (!line.empty()) return {};
        continue;
      }
    }
    appendWithoutBlanks(line, b64);
  }
  return {};  // no END line
}

}  // namespace

std::optional<PemBlock> pemDecode(ByteView& input) {
  std::string_view text = platform::asText(input);
  size_t from = 0;
  while (true) {
    size_t p = text.find(kBegin, from);
    if (p == text.npos) break;
    from = p + 1;
    if (p != 0 && text[p - 1] != '\n') continue;  // a marker counts only at a line start
    size_t end = 0;
    if (auto block = parseBlockAt(text, p, end)) {
      input = input.subspan(end);
      return block;
    }
  }
  input = input.subspan(input.size());
  return {};
}

std::vector<PemBlock> pemDecodeAll(ByteView input) {
  std::vector<PemBlock> blocks;
  while (auto block = pemDecode(input)) blocks.push_back(std::move(*block));
  return blocks;
}

size_t appendCertsFromPem(CertPool& pool, ByteView input) {
  // Every CERTIFICATE marker at a line start: a block that begins at one and is
  // not read as a certificate is noted in the pool with its line.
  constexpr std::string_view kCertBegin = "-----BEGIN CERTIFICATE-----";
  std::string_view all = platform::asText(input);
  std::vector<size_t> markers;
  for (size_t p = all.find(kCertBegin); p != all.npos; p = all.find(kCertBegin, p + 1))
    if (p == 0 || all[p - 1] == '\n') markers.push_back(p);
  // Asked in increasing order of offset, so the lines are counted once.
  size_t line = 1, countedTo = 0;
  auto lineOf = [&](size_t offset) {
    line +=
        static_cast<size_t>(std::count(all.begin() + static_cast<std::ptrdiff_t>(countedTo),
                                       all.begin() + static_cast<std::ptrdiff_t>(offset), '\n'));
    countedTo = offset;
    return line;
  };
  size_t next = 0;  // the first marker not yet accounted for
  auto unreadUpTo = [&](size_t end, const char* why) {
    for (; next < markers.size() && markers[next] < end; ++next)
      pool.noteUnread(
          fmt::format("the CERTIFICATE block at line {} ({})", lineOf(markers[next]), why));
  };

  size_t counted = 0;
  while (true) {
    size_t start = all.size() - input.size();
    auto block = pemDecode(input);
    size_t end = all.size() - input.size();
    if (!block) break;
    bool certificate = block->type == "CERTIFICATE";
    // The block's own marker is the last one before its end; earlier ones in the
    // range began blocks that did not decode.
    size_t own = markers.size();
    if (certificate)
      for (size_t i = next; i < markers.size() && markers[i] < end; ++i)
        if (markers[i] >= start) own = i;
    unreadUpTo(own < markers.size() ? markers[own] : end, "not a well-formed PEM block");
    if (!certificate) continue;
    ++next;  // its own marker
    if (!block->headers.empty()) {
      pool.noteUnread(fmt::format("the CERTIFICATE block at line {} (it carries PEM headers)",
                                  lineOf(markers[own])));
      continue;
    }
    auto cert = parseCertificate(block->contents);
    if (cert.err) {
      pool.noteUnread(
          fmt::format("the CERTIFICATE block at line {} (it does not parse as an X.509 "
                      "certificate)",
                      lineOf(markers[own])));
      continue;
    }
    pool.add(std::move(cert.value));
    ++counted;
  }
  unreadUpTo(all.size(), "not a well-formed PEM block");
  return counted;
}

}  // namespace tls
