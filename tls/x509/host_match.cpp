/*
 * Decides whether a certificate was issued for the name being connected to, using only its subject
 * alternative names. leafMatchesName first tries the name as an address literal, and that choice
 * settles which entries count: IP entries by their bytes, or DNS entries label by label through
 * matchDnsName. listSubjectAltNames walks the same decoded entries but turns them into text.
 * Nothing is kept between calls; each one decodes the extension again and frees it on return.
 */
#include "tls/x509/host_match.h"

#include <arpa/inet.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <memory>

#include "platform/ascii.h"

namespace tls {
namespace {

using platform::Bytes;

using platform::asciiEqualFold;

// Empty labels are kept, so "a..b" gives "a", "", "b" and an empty name gives one empty label;
// matchDnsName relies on this to reject them.
std::vector<std::string_view> labels(std::string_view name) {
  std::vector<std::string_view> out;
  while (true) {
    size_t dot = name.find('.');
    out.push_back(name.substr(0, dot));
    if (dot == name.npos) return out;
    name.remove_prefix(dot + 1);
  }
}

std::string_view dropFinalDot(std::string_view s) {
  if (!s.empty() && s.back() == '.') s.remove_suffix(1);
  return s;
}

// An IPv4-mapped IPv6 address names the same host as its IPv4 form.
Bytes canonicalAddress(Bytes addr) {
  static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (addr.size() == 16 && std::equal(kMapped, kMapped + 12, addr.begin())) {
    return Bytes(addr.begin() + 12, addr.end());
  }
  return addr;
}

struct GeneralNamesFree {
  void operator()(GENERAL_NAMES* names) const { GENERAL_NAMES_free(names); }
};
using GeneralNamesPtr = std::unique_ptr<GENERAL_NAMES, GeneralNamesFree>;

// Null when the extension is absent, occurs more than once or does not decode; callers must test
// for it.
GeneralNamesPtr subjectAltNames(const X509* leaf) {
  return GeneralNamesPtr(
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr)));
}

// The view points into the entry, so it must not outlive the GENERAL_NAMES that owns it. The
// length comes from the ASN.1 string, so an embedded zero byte does not end the text.
std::string_view asciiOf(const ASN1_STRING* s) {
  return {reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
          static_cast<size_t>(ASN1_STRING_length(s))};
}

Bytes bytesOf(const ASN1_STRING* s) {
  const unsigned char* p = ASN1_STRING_get0_data(s);
  return Bytes(p, p + ASN1_STRING_length(s));
}

std::string addressText(const Bytes& addr) {
  char buf[INET6_ADDRSTRLEN] = {};
  int family = addr.size() == 4 ? AF_INET : addr.size() == 16 ? AF_INET6 : -1;
  if (family < 0 || inet_ntop(family, addr.data(), buf, sizeof buf) == nullptr) {
    return "<malformed address>";
  }
  return buf;
}

}  // namespace

std::optional<Bytes> parseAddressLiteral(std::string_view text) {
  // inet_pton needs a terminated string, which a view does not promise.
  std::string s(text);
  Bytes v4(4), v6(16);
  if (inet_pton(AF_INET, s.c_str(), v4.data()) == 1) return v4;
  if (inet_pton(AF_INET6, s.c_str(), v6.data()) == 1) return v6;
  return std::nullopt;
}

bool matchDnsName(std::string_view pattern, std::string_view host) {
  pattern = dropFinalDot(pattern);
  host = dropFinalDot(host);
  if (pattern.empty() || host.empty() || host.find('*') != host.npos) return false;
  auto want = labels(pattern);
  auto have = labels(host);
  // "*.example.com" has three labels, so it can match "a.example.com" but not "example.com" or
  // "a.b.example.com".
  if (want.size() != have.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    // Tested before the wildcard, so "*" cannot stand for an empty label, as in ".example.com".
    if (have[i].empty() || want[i].empty()) return false;
    if (i == 0 && want[i] == "*") continue;
    if (!asciiEqualFold(want[i], have[i])) return false;
  }
  return true;
}

std::vector<std::string> listSubjectAltNames(const X509* leaf) {
  std::vector<std::string> out;
  auto names = subjectAltNames(leaf);
  for (int i = 0; names && i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    if (gn->type == GEN_DNS) out.push_back("DNS:" + std::string(asciiOf(gn->d.dNSName)));
    if (gn->type == GEN_IPADD) out.push_back("IP:" + addressText(bytesOf(gn->d.iPAddress)));
  }
  return out;
}

bool leafMatchesName(const X509* leaf, std::string_view name) {
  auto names = subjectAltNames(leaf);
  if (!names) return false;
  auto address = parseAddressLiteral(name);
  for (int i = 0; i < sk_GENERAL_NAME_num(names.get()); ++i) {
    const GENERAL_NAME* gn = sk_GENERAL_NAME_value(names.get(), i);
    // An address never falls through to the DNS entries, even when one spells out the same digits.
    if (address) {
      if (gn->type == GEN_IPADD &&
          canonicalAddress(bytesOf(gn->d.iPAddress)) == canonicalAddress(*address)) {
        return true;
      }
    } else if (gn->type == GEN_DNS && matchDnsName(asciiOf(gn->d.dNSName), name)) {
      return true;
    }
  }
  return false;
}

}  // namespace tls
