// libFuzzer target: matching the server certificate's names. A certificate is made
// with the input's subject alternative names and held against the input's name.
//
// Input lines: the name the client connects to, then one entry per line: a DNS
// name, or "ip:" followed by the raw bytes of an iPAddress entry.
#include "tls/x509/host_match.h"

#include <openssl/x509v3.h>

#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

namespace {

void require(bool ok) {
  if (!ok) std::abort();
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::vector<std::string_view> lines;
  for (size_t at = 0; at <= in.size();) {
    size_t nl = in.find('\n', at);
    if (nl == std::string_view::npos) nl = in.size();
    lines.push_back(in.substr(at, nl - at));
    at = nl + 1;
  }
  std::string_view name = lines.front();
  (void)tls::parseAddressLiteral(name);

  GENERAL_NAMES* names = sk_GENERAL_NAME_new_null();
  for (size_t i = 1; i < lines.size() && i < 64; ++i) {
    std::string_view entry = lines[i];
    bool ip = entry.substr(0, 3) == "ip:";
    if (!ip) {
      // Matching ignores ASCII case, on either side.
      bool match = tls::matchDnsName(entry, name);
      require(match == tls::matchDnsName(upper(entry), name));
      require(match == tls::matchDnsName(entry, upper(name)));
    }
    ASN1_STRING* value = ip ? ASN1_OCTET_STRING_new() : ASN1_IA5STRING_new();
    std::string_view bytes = ip ? entry.substr(3) : entry;
    ASN1_STRING_set(value, bytes.data(), static_cast<int>(bytes.size()));
    GENERAL_NAME* gn = GENERAL_NAME_new();
    GENERAL_NAME_set0_value(gn, ip ? GEN_IPADD : GEN_DNS, value);
    sk_GENERAL_NAME_push(names, gn);
  }
  X509* leaf = X509_new();
  X509_add1_ext_i2d(leaf, NID_subject_alt_name, names, 0, X509V3_ADD_DEFAULT);
  GENERAL_NAMES_free(names);
  (void)tls::listSubjectAltNames(leaf);
  (void)tls::leafMatchesName(leaf, name);
  X509_free(leaf);
  return 0;
}
