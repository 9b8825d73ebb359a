#pragma once
// Header fields keyed by their canonical name ("content-type" is "Content-Type"),
// kept in ascending byte order of the names.
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace http {

using Header = std::map<std::string, std::vector<std::string>>;

// Each word (split at "-") capitalised, the rest lower case. A name holding a
// character that is not a token character is returned unchanged.
std::string canonicalHeaderKey(std::string_view name);

// The first value of `name` (any case), or empty.
std::string headerGet(const Header& h, std::string_view name);
void headerAdd(Header& h, std::string_view name, std::string_view value);
void headerDel(Header& h, std::string_view name);

// "map[Name:[v1 v2] Other:[v]]"; "map[]" when empty.
std::string formatHeader(const Header& h);

}  // namespace http
