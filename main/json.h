#pragma once
// Decoding a reply body as one JSON object.
#include <nlohmann/json.hpp>
#include <optional>
#include <string_view>

#include "platform/error.h"

using JsonObject = nlohmann::json::object_t;

// The whole of `text` must be exactly one JSON value with optional white space
// around it; its syntax is checked before anything is stored. An object fills
// `out` (members added, created when absent); null makes `out` absent; any other
// value is a type error. An empty input is "unexpected end of JSON input".
platform::Error decodeJson(std::string_view text, std::optional<JsonObject>* out);
