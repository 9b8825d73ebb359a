// nlohmann's parser checks the whole text (one value, white space around it,
// strict syntax) before we store anything; the error texts are ours.
#include "http/json.h"

#include <fmt/format.h>

namespace http {
namespace {

std::string kindName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::array:
      return "an array";
    case nlohmann::json::value_t::string:
      return "a string";
    case nlohmann::json::value_t::boolean:
      return "a boolean";
    case nlohmann::json::value_t::number_integer:
    case nlohmann::json::value_t::number_unsigned:
    case nlohmann::json::value_t::number_float:
      return "a number";
    default:
      return "a value";
  }
}

// nlohmann's text without its "[json.exception...] parse error at line L, column C: ".
std::string detail(const std::string& what) {
  size_t at = what.find(": ");
  return at == std::string::npos ? what : what.substr(at + 2);
}

}  // namespace

platform::Error decodeJson(std::string_view text, std::optional<JsonObject>* out) {
  nlohmann::json value;
  try {
    value = nlohmann::json::parse(text.begin(), text.end());
  } catch (const nlohmann::json::parse_error& e) {
    // The parser ran out of input before the value was whole.
    if (e.byte > text.size()) return platform::Error("unexpected end of JSON input");
    return platform::Error(fmt::format("invalid JSON at byte {}: {}", e.byte, detail(e.what())));
  } catch (const std::exception& e) {
    return platform::Error(fmt::format("invalid JSON: {}", e.what()));
  }
  if (value.is_null()) {
    if (out) out->reset();
    return {};
  }
  if (!value.is_object())
    return platform::Error(fmt::format(
        "cannot decode {} into the reply's map: the JSON text must be an object", kindName(value)));
  if (out) {
    if (!*out) out->emplace();
    for (auto& [k, v] : value.get_ref<JsonObject&>()) (**out)[k] = std::move(v);
  }
  return {};
}

}  // namespace http
