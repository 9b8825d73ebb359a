/*
 * Formats 16-bit protocol code points for messages. Each lookup is independent and accepts any
 * value: a known one gets its name, and an unknown one falls back to hex16, so the number is never
 * lost. Only extensionName shows the number beside a known name as well.
 */
#include "tls/wire/names.h"

#include <cstdio>

#include "tls/wire/version.h"

namespace tls {

// Four digits are the minimum width, so 23 gives "0x0017"; with the terminating NUL that takes 7
// of the 8 bytes.
std::string hex16(uint16_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%04x", v);
  return buf;
}

std::string versionName(uint16_t v) {
  switch (v) {
    // Written as a number because version.h defines no constant for it.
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

std::string extensionName(uint16_t type) {
  // The IANA TLS ExtensionType registry's names of the extensions a server may
  // answer with, or may be found sending.
  static constexpr struct {
    // The lookup key; the table is scanned from the start, so its order does not affect the
    // result.
    uint16_t type;
    const char* name;
  } kNames[] = {
      {0, "server_name"},
      {1, "max_fragment_length"},
      {5, "status_request"},
      {10, "supported_groups"},
      {11, "ec_point_formats"},
      {13, "signature_algorithms"},
      {14, "use_srtp"},
      {15, "heartbeat"},
      {16, "application_layer_protocol_negotiation"},
      {18, "signed_certificate_timestamp"},
      {19, "client_certificate_type"},
      {20, "server_certificate_type"},
      {21, "padding"},
      {22, "encrypt_then_mac"},
      {23, "extended_master_secret"},
      {27, "compress_certificate"},
      {28, "record_size_limit"},
      {35, "session_ticket"},
      {41, "pre_shared_key"},
      {42, "early_data"},
      {43, "supported_versions"},
      {44, "cookie"},
      {45, "psk_key_exchange_modes"},
      {47, "certificate_authorities"},
      {48, "oid_filters"},
      {49, "post_handshake_auth"},
      {50, "signature_algorithms_cert"},
      {51, "key_share"},
      {57, "quic_transport_parameters"},
      {0xff01, "renegotiation_info"},
  };
  // For example, 43 gives "supported_versions (0x002b)".
  for (const auto& n : kNames)
    if (n.type == type) return std::string(n.name) + " (" + hex16(type) + ")";
  return hex16(type);
}

// The cases are decimal but the fallback prints hex: 4588 gives "group 0x11ec".
std::string groupName(uint16_t group) {
  switch (group) {
    case 23:
      return "secp256r1";
    case 24:
      return "secp384r1";
    case 25:
      return "secp521r1";
    case 29:
      return "x25519";
    case 30:
      return "x448";
    default:
      return "group " + hex16(group);
  }
}

}  // namespace tls
