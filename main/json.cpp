// nlohmann's parser checks the whole text (one value, white space around it,
// strict syntax) before we store anything; the error texts are ours. Three of its
// habits differ from RFC 8259 and are mended here: it takes a NUL byte for the end
// of the input (so `{"a":1}` NUL garbage would decode), it skips a leading UTF-8
// byte-order mark, and it refuses an unpaired surrogate escape, which the grammar
// allows (we decode it as U+FFFD).
#include "main/json.h"

#include <fmt/format.h>

#include <new>
#include <type_traits>

#include "platform/escape.h"
#include "platform/limits.h"

namespace {

using json = nlohmann::json;
using platform::Error;

const char* kindName(const json& v) {
  switch (v.type()) {
    case json::value_t::array:
      return "an array";
    case json::value_t::string:
      return "a string";
    case json::value_t::boolean:
      return "a boolean";
    case json::value_t::number_integer:
    case json::value_t::number_unsigned:
    case json::value_t::number_float:
      return "a number";
    default:
      return "a value";
  }
}

// nlohmann's text without its "[json.exception...] " and "parse error at line L,
// column C: " prefixes, escaped: its "last read" part quotes the server's bytes.
std::string detail(std::string_view what) {
  if (what.starts_with("[json.exception."))
    if (size_t at = what.find("] "); at != std::string_view::npos) what.remove_prefix(at + 2);
  if (what.starts_with("parse error"))
    if (size_t at = what.find(": "); at != std::string_view::npos) what.remove_prefix(at + 2);
  return platform::escapePeerText(what);
}

Error syntaxError(size_t byte, std::string_view why) {
  return Error(fmt::format("invalid JSON at byte {}: {}", byte, why));
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape whose backslash is at `at`, or -1.
int escapedUnit(std::string_view s, size_t at) {
  if (at + 6 > s.size() || s[at] != '\\' || s[at + 1] != 'u') return -1;
  int v = 0;
  for (size_t i = at + 2; i < at + 6; ++i) {
    int h = hexValue(s[i]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// RFC 8259 7 allows a "\uXXXX" escape of a surrogate that is not part of a pair;
// such an escape is rewritten to "\ufffd" (the same length, so byte positions in
// error texts stay those of the input). `text` is returned, or `copy` when changed.
std::string_view mendLoneSurrogates(std::string_view text, std::string& copy) {
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (!inString) {
      inString = c == '"';
      continue;
    }
    if (c == '"') {
      inString = false;
      continue;
    }
    if (c != '\\') continue;
    int unit = escapedUnit(text, i);
    if (unit < 0) {
      ++i;  // some other escape (or a bad one, which the parser reports)
      continue;
    }
    bool high = unit >= 0xD800 && unit <= 0xDBFF;
    bool low = unit >= 0xDC00 && unit <= 0xDFFF;
    if (high) {
      int next = escapedUnit(text, i + 6);
      if (next >= 0xDC00 && next <= 0xDFFF) {
        i += 11;  // a pair
        continue;
      }
    }
    if (high || low) {
      if (copy.empty()) copy.assign(text);
      copy.replace(i + 2, 4, "fffd");
    }
    i += 5;
  }
  return copy.empty() ? text : std::string_view(copy);
}

// nlohmann's DOM builder, with bounds on how deep arrays and objects nest and on
// how many values there are.
class BoundedDom {
 public:
  explicit BoundedDom(json& root) : dom_(root, false) {}

  bool null() { return count() && dom_.null(); }
  bool boolean(bool v) { return count() && dom_.boolean(v); }
  bool number_integer(json::number_integer_t v) { return count() && dom_.number_integer(v); }
  bool number_unsigned(json::number_unsigned_t v) { return count() && dom_.number_unsigned(v); }
  bool number_float(json::number_float_t v, const json::string_t& s) {
    return count() && dom_.number_float(v, s);
  }
  bool string(json::string_t& v) { return count() && dom_.string(v); }
  bool binary(json::binary_t& v) { return count() && dom_.binary(v); }
  bool start_object(size_t n) { return enter() && dom_.start_object(n); }
  bool key(json::string_t& v) { return dom_.key(v); }
  bool end_object() {
    --depth_;
    return dom_.end_object();
  }
  bool start_array(size_t n) { return enter() && dom_.start_array(n); }
  bool end_array() {
    --depth_;
    return dom_.end_array();
  }
  template <class Exception>
  bool parse_error(size_t, const std::string&, const Exception& ex) {
    if constexpr (std::is_same_v<Exception, json::parse_error>) byte_ = ex.byte;
    what_ = ex.what();
    return false;
  }

  bool tooDeep() const { return tooDeep_; }
  bool tooMany() const { return tooMany_; }
  size_t byte() const { return byte_; }
  const std::string& what() const { return what_; }

 private:
  bool count() {
    if (++values_ <= platform::kMaxJsonValues) return true;
    tooMany_ = true;
    return false;
  }
  bool enter() {
    if (!count()) return false;
    if (++depth_ <= platform::kMaxJsonDepth) return true;
    tooDeep_ = true;
    return false;
  }

  nlohmann::detail::json_sax_dom_parser<json> dom_;
  size_t depth_ = 0;
  size_t values_ = 0;
  bool tooDeep_ = false;
  bool tooMany_ = false;
  size_t byte_ = 0;  // 0: not a syntax error
  std::string what_;
};

// Empties `v` from the leaves up. nlohmann's destructor first reserves room for all
// of a container's children, which may fail (and end the process, in a destructor)
// just when a large text has used up the memory; this needs none, and its
// recursion is bounded by the nesting limit.
void release(json& v) {
  if (v.is_array()) {
    auto& a = v.get_ref<json::array_t&>();
    while (!a.empty()) {
      release(a.back());
      a.pop_back();
    }
  } else if (v.is_object()) {
    auto& o = v.get_ref<json::object_t&>();
    while (!o.empty()) {
      release(o.begin()->second);
      o.erase(o.begin());
    }
  }
}

// A decoded value that is released as above when it goes.
struct Decoded {
  json value;
  ~Decoded() { release(value); }
};

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Parses `text` (free of NUL bytes) into `value`; `endByte` is where a value that
// ran out of input is reported (0: as "unexpected end of JSON input"). On an error
// `value` is released before the error's text is made, so that there is memory
// for it even when the text used it all up.
Error parseValue(std::string_view text, size_t endByte, json& value) {
  std::string mended;
  BoundedDom dom(value);
  bool ok;
  try {
    std::string_view input = mendLoneSurrogates(text, mended);
    ok = json::sax_parse(input.begin(), input.end(), &dom);
  } catch (const std::bad_alloc&) {
    release(value);
    mended = std::string();
    return Error("decoding the JSON text ran out of memory");
  } catch (const std::exception& e) {
    release(value);
    return Error(fmt::format("invalid JSON: {}", detail(e.what())));
  }
  if (ok) return {};
  release(value);
  if (dom.tooMany())
    return Error(fmt::format("the JSON text holds more than {} values, the decoder's limit",
                             platform::kMaxJsonValues));
  if (dom.tooDeep())
    return Error(fmt::format("the JSON text nests arrays and objects deeper than the limit of {}",
                             platform::kMaxJsonDepth));
  if (dom.byte() == 0) return Error(fmt::format("invalid JSON: {}", detail(dom.what())));
  // The parser ran out of input before the value was whole.
  if (dom.byte() > text.size()) {
    if (endByte == 0) return Error("unexpected end of JSON input");
    return syntaxError(endByte, "a NUL byte is not allowed in JSON text");
  }
  return syntaxError(dom.byte(), detail(dom.what()));
}

}  // namespace

platform::Error decodeJson(std::string_view text, std::optional<JsonObject>* out) {
  // RFC 8259 8.1: no byte-order mark in front of a JSON text.
  if (text.starts_with(kBom))
    return syntaxError(1, "a UTF-8 byte-order mark is not allowed in JSON text");
  // A NUL byte is valid nowhere in JSON; the parser would stop there as at the end.
  size_t nul = text.find('\0');
  Decoded decoded;
  json& value = decoded.value;
  if (Error e = parseValue(text.substr(0, nul), nul == std::string_view::npos ? 0 : nul + 1, value))
    return e;
  if (nul != std::string_view::npos) {
    release(value);
    return syntaxError(nul + 1, "a NUL byte after the JSON value; expected the end of the input");
  }

  if (value.is_null()) {
    if (out) out->reset();
    return {};
  }
  if (!value.is_object()) {
    const char* kind = kindName(value);
    release(value);
    return Error(fmt::format(
        "cannot decode {} into the reply's map: the JSON text must be an object", kind));
  }
  if (out) {
    if (!*out) out->emplace();
    auto& members = value.get_ref<JsonObject&>();
    if ((*out)->empty()) {
      (*out)->swap(members);  // no allocation
      return {};
    }
    try {
      for (auto& [k, v] : members) (**out)[k] = std::move(v);
    } catch (const std::bad_alloc&) {
      release(value);
      return Error("decoding the JSON text ran out of memory");
    }
  }
  return {};
}
