#pragma once
// Matching a server certificate's subject alternative names against the name
// the client connects to. The subject's common name is never consulted.
#include <openssl/x509.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/bytes.h"

namespace tls {

// The 4- or 16-byte address of an IPv4/IPv6 literal, or nothing for a name.
std::optional<platform::Bytes> parseAddressLiteral(std::string_view text);

// A DNS name entry against a host name: case-insensitive, one final dot ignored
// on either side, "*" only as the whole first label, standing for one label.
bool matchDnsName(std::string_view pattern, std::string_view host);

// The leaf's DNS and IP entries in readable form ("DNS:x", "IP:y").
std::vector<std::string> listSubjectAltNames(const X509* leaf);

// Whether `leaf` is issued for `name`: an address literal must equal an IP
// entry, any other name must match a DNS entry.
bool leafMatchesName(const X509* leaf, std::string_view name);

}  // namespace tls
