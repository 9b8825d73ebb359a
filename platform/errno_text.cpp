#include "platform/errno_text.h"

#include <string.h>

#include <cctype>

namespace platform {

std::string errnoText(int errnum) {
  char buf[256];
  // GNU strerror_r: thread-safe, may return a static text instead of filling buf.
  std::string text = ::strerror_r(errnum, buf, sizeof buf);
  if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  return text;
}

}  // namespace platform
