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

std::string extensionName(uint16_t type) {
  // The IANA TLS ExtensionType registry names of the extensions a server may
  // answer with, or that one has been seen to send.
  const char* name = nullptr;
  switch (type) {
    case 0:
      name = "server_name";
      break;
    case 1:
      name = "max_fragment_length";
      break;
    case 5:
      name = "status_request";
      break;
    case 10:
      name = "supported_groups";
      break;
    case 11:
      name = "ec_point_formats";
      break;
    case 13:
      name = "signature_algorithms";
      break;
    case 14:
      name = "use_srtp";
      break;
    case 15:
      name = "heartbeat";
      break;
    case 16:
      name = "application_layer_protocol_negotiation";
      break;
    case 18:
      name = "signed_certificate_timestamp";
      break;
    case 19:
      name = "client_certificate_type";
      break;
    case 20:
      name = "server_certificate_type";
      break;
    case 21:
      name = "padding";
      break;
    case 22:
      name = "encrypt_then_mac";
      break;
    case 23:
      name = "extended_master_secret";
      break;
    case 27:
      name = "compress_certificate";
      break;
    case 28:
      name = "record_size_limit";
      break;
    case 35:
      name = "session_ticket";
      break;
    case 41:
      name = "pre_shared_key";
      break;
    case 42:
      name = "early_data";
      break;
    case 43:
      name = "supported_versions";
      break;
    case 44:
      name = "cookie";
      break;
    case 45:
      name = "psk_key_exchange_modes";
      break;
    case 47:
      name = "certificate_authorities";
      break;
    case 48:
      name = "oid_filters";
      break;
    case 49:
      name = "post_handshake_auth";
      break;
    case 50:
      name = "signature_algorithms_cert";
      break;
    case 51:
      name = "key_share";
      break;
    case 57:
      name = "quic_transport_parameters";
      break;
    case 0xff01:
      name = "renegotiation_info";
      break;
  }
  if (!name) return hex16(type);
  return std::string(name) + " (" + hex16(type) + ")";
}

}  // namespace tls
