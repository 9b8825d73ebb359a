/*
 * Both errors share one opening and state the whole configured limit; neither looks at the clock,
 * so callers test `passed()` first.
 */
#include "http/deadline.h"

#include <fmt/format.h>

namespace http {
namespace {

constexpr std::string_view kTag = "the client's time limit of ";

std::string limitText(const Deadline& d) {
  auto ms = d.limit.count();
  // 30000 gives "30s"; 1500 stays "1500ms", as dividing would drop the half second.
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  return fmt::format("{}ms", ms);
}

}  // namespace

platform::Error headersTimeoutError(const Deadline& d, std::string_view where) {
  // An empty `where` also drops the ": ", so the text ends at the parenthesis.
  return platform::Error(
      fmt::format("{}{} ran out (the limit was exceeded while awaiting the reply headers){}{}",
                  kTag, limitText(d), where.empty() ? "" : ": ", where));
}

platform::Error bodyTimeoutError(const Deadline& d) {
  return platform::Error(fmt::format(
      "{}{} ran out (the client's time limit or a cancellation stopped the read of the body)", kTag,
      limitText(d)));
}

}  // namespace http
