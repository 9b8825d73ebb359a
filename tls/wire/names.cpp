#include "tls/wire/names.h"

#include <cstdio>

#include "tls/wire/version.h"

namespace tls {

std::string hex16(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

std::string versionName(uint16_t v) {
  switch (v) {
    case 0x0300:
      return "SSL 3.0";
    case kVersionTls10:
      return "TLS 1.0";
    case kVersionTls11:
      return "TLS 1.1";
    case kVersionTls12:
      return "TLS 1.2";
    case kVersionTls13:
      return "TLS 1.3";
  }
  return hex16(v);
}

}  // namespace tls
