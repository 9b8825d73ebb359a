#include "platform/host_port.h"

namespace platform {

AddressParts splitAddress(std::string_view text) {
  AddressParts parts;
  if (!text.empty() && text.front() == '[') {
    parts.bracketed = true;
    size_t close = text.find(']');
    if (close == std::string_view::npos) {
      parts.host = text.substr(1);
      parts.hostText = text;
      parts.problem = AddressParts::Problem::missingCloseBracket;
      return parts;
    }
    parts.host = text.substr(1, close - 1);
    parts.hostText = text.substr(0, close + 1);
    std::string_view rest = text.substr(close + 1);
    if (rest.empty()) return parts;
    if (rest.front() != ':') {
      parts.problem = AddressParts::Problem::textAfterBracket;
      return parts;
    }
    parts.port = rest.substr(1);
    return parts;
  }
  size_t colon = text.rfind(':');
  parts.host = text.substr(0, colon);
  parts.hostText = parts.host;
  if (colon != std::string_view::npos) parts.port = text.substr(colon + 1);
  return parts;
}

std::string_view withoutBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    return host.substr(1, host.size() - 2);
  return host;
}

std::string_view withoutZone(std::string_view host) {
  size_t pct = host.rfind('%');
  if (pct != std::string_view::npos && pct > 0) return host.substr(0, pct);
  return host;
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string r;
  if (host.find(':') != std::string_view::npos) {
    r += '[';
    r += host;
    r += ']';
  } else {
    r += host;
  }
  r += ':';
  r += port;
  return r;
}

}  // namespace platform
