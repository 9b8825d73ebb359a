// The client-side facts behind a refused client certificate. Worked out only after
// the server's alert, from the configuration and what the certificate step kept.
#include "tls/handshake/refusal.h"

#include <fmt/format.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/x509v3.h>

#include <algorithm>
#include <string>

#include "platform/limits.h"
#include "tls/crypto/signature_schemes.h"
#include "tls/crypto/suites.h"
#include "tls/handshake/client_auth.h"
#include "tls/messages/tls12.h"
#include "tls/wire/alert.h"
#include "tls/wire/names.h"
#include "tls/x509/certificate.h"

namespace tls {
namespace {

// Turns the error of a server's alert into one that also says what the client knows about the
// cause. explainRefusal decides which case applies: an alert that came before the ServerHello gets
// a hint about what the ClientHello offered, and one that followed a certificate answer gets the
// text of refusalFacts. That text describes either why no certificate went out or the chain that
// was sent, with its dates, usages and issuer names checked against the server's request. The
// functions keep no state of their own: they read the record and the configuration, so the
// certificate step must have filled the record before the alert is explained.
constexpr long kSecondsPerDay = 24 * 60 * 60;

std::string quoted(const X509_NAME* name) { return "\"" + nameText(name) + "\""; }
std::string subjectOf(const X509* cert) { return quoted(X509_get_subject_name(cert)); }
std::string issuerOf(const X509* cert) { return quoted(X509_get_issuer_name(cert)); }

// A CA name the server listed, as DER of its choosing: parsed, printed, escaped, cut.
std::string serverNameText(const Bytes& der) {
  // d2i_X509_NAME advances the pointer it is given, so it works on a local copy.
  const unsigned char* p = der.data();
  X509_NAME* name = d2i_X509_NAME(nullptr, &p, static_cast<long>(der.size()));
  if (name == nullptr) {
    // The failed parse leaves entries in OpenSSL's per-thread error queue. Left there, a later and
    // unrelated OpenSSL call on this thread could appear to have failed with them.
    ERR_clear_error();
    return fmt::format("<a name of {} bytes that is not a DER Name>", der.size());
  }
  std::string text = nameText(name, platform::kMaxQuotedNameBytes);
  // The parsed name is owned here and can go as soon as its text has been copied out.
  X509_NAME_free(name);
  return "\"" + text + "\"";
}

std::string listedNames(const std::vector<Bytes>& names) {
  std::string out;
  // The server decides how many names it lists, so the text is capped. With two names more than
  // the cap it ends in " and 2 more"; an empty list gives an empty string.
  size_t shown = std::min(names.size(), platform::kMaxQuotedNames);
  for (size_t i = 0; i < shown; ++i) out += (i ? ", " : "") + serverNameText(names[i]);
  if (names.size() > shown) out += fmt::format(" and {} more", names.size() - shown);
  return out;
}

std::string namesCount(size_t n) {
  return n == 1 ? "the one CA name the server listed"
                : fmt::format("the {} CA names the server listed", n);
}

// "by the one CA name ..." or "by any of the 250 CA names ...", after "no certificate ...
// is issued".
std::string byNames(size_t n) { return (n == 1 ? "by " : "by any of ") + namesCount(n); }

// Where the missing intermediate goes.
constexpr const char* kIntermediateFix =
    "the intermediate goes after the leaf in the client certificate file";

// Compares encodings byte for byte: two names that print alike but use different DER string types
// count as different.
bool listed(const std::vector<Bytes>& names, const Bytes& der) {
  return std::find(names.begin(), names.end(), der) != names.end();
}

// The chain's certificates parsed (the configured leaf where there is one); a
// certificate that does not parse ends the list.
std::vector<X509Ptr> parsedChain(const CertificateChain& chain) {
  std::vector<X509Ptr> out;
  for (size_t i = 0; i < chain.certificates.size(); ++i) {
    if (i == 0 && chain.leaf) {
      out.push_back(chain.leaf);
      continue;
    }
    auto parsed = parseCertificate(chain.certificates[i]);
    // Stopping here, rather than skipping the bad one, keeps index 0 the leaf and each later entry
    // at its place in the chain. If the first certificate does not parse, the list is empty and
    // callers must allow for that.
    if (parsed.err) break;
    out.push_back(parsed.value);
  }
  return out;
}

// Compares the two names only; no signature is verified.
bool selfIssued(const X509* cert) { return rawIssuer(cert) == rawSubject(cert); }

// Whether `der` names a self-signed certificate of the client's own CA file: a leaf
// issued straight by such a root needs no intermediate.
bool isKnownRoot(const Config& config, const Bytes& der) {
  if (!config.rootCAs) return false;
  for (const auto& ca : config.rootCAs->certificates())
    if (selfIssued(ca.get()) && rawSubject(ca.get()) == der) return true;
  return false;
}

// Only the leaf, not self-issued, and nothing says its issuer is a root: it is not
// among the names the server listed, nor a root of the client's own CA file.
bool intermediateMissing(const std::vector<X509Ptr>& certs, const ClientCertRecord& record,
                         const Config& config) {
  // The size test comes first, so certs[0] exists when it is read. An empty list, or a chain that
  // already brings a further certificate, gives false.
  if (certs.size() != 1 || selfIssued(certs[0].get())) return false;
  Bytes issuer = rawIssuer(certs[0].get());
  return !listed(record.request.acceptableCAs, issuer) && !isKnownRoot(config, issuer);
}

// A CA certificate of the client's own CA file named `der` that is not self-issued:
// proof that the name is an intermediate's.
const X509* knownIntermediate(const Config& config, const Bytes& der) {
  if (!config.rootCAs) return nullptr;
  // The result is a borrowed pointer to a certificate of the configuration, so the caller must not
  // free it.
  for (const auto& ca : config.rootCAs->certificates())
    if (!selfIssued(ca.get()) && rawSubject(ca.get()) == der) return ca.get();
  return nullptr;
}

// A leaf alone whose issuer is not listed: an intermediate is missing only where
// the client knows that issuer to be one.
std::string leafAloneText(const std::vector<X509Ptr>& certs, const Config& config) {
  const X509* leaf = certs.front().get();
  if (const X509* inter = knownIntermediate(config, rawIssuer(leaf)))
    return fmt::format(
        "the chain holds only the leaf: no intermediate configured, and its issuer {} is an "
        "intermediate issued by {}, as the root CA file shows; {}",
        subjectOf(inter), issuerOf(inter), kIntermediateFix);
  return fmt::format(
      "the chain holds only the leaf, and its issuer {} is not among the CA names the server "
      "listed; if that issuer is an intermediate, {}",
      issuerOf(leaf), kIntermediateFix);
}

// Two certificates read as: "CN=a" issued by "CN=b", with "CN=b" issued by "CN=c".
std::string chainText(const std::vector<X509Ptr>& certs) {
  std::string out;
  for (size_t i = 0; i < certs.size(); ++i)
    out += fmt::format("{}{} issued by {}", i == 0 ? "" : ", with ", subjectOf(certs[i].get()),
                       issuerOf(certs[i].get()));
  return out;
}

// Whole days: "295 days ago" has passed 295 days, "in 3 days" is at most 3 away.
std::string daysText(long seconds, bool roundUp) {
  // Adding a day less one second before the division rounds up. For 172801 seconds, two days and
  // one second, rounding up gives 259200 / 86400 = 3 and rounding down gives 2. Expects a count
  // that is not negative.
  long days = (seconds + (roundUp ? kSecondsPerDay - 1 : 0)) / kSecondsPerDay;
  if (days == 0) return "less than a day";
  return fmt::format("{} day{}", days, days == 1 ? "" : "s");
}

// Positive when `t` lies after `now`, negative when before. A time that cannot be converted gives
// 0, which daysText prints as "less than a day".
long secondsBetween(const ASN1_TIME* t, std::time_t now) {
  std::tm tm{};
  if (ASN1_TIME_to_tm(t, &tm) != 1) return 0;
  // The converted fields are in UTC, so timegm is needed; mktime would read them as local time and
  // shift the result by the zone's offset.
  return static_cast<long>(timegm(&tm) - now);
}

std::string who(const std::vector<X509Ptr>& certs, size_t i) {
  return i == 0 ? "the certificate" : "the intermediate " + subjectOf(certs[i].get());
}

void validityFacts(const std::vector<X509Ptr>& certs, std::time_t now,
                   std::vector<std::string>& facts) {
  for (size_t i = 0; i < certs.size(); ++i) {
    const ASN1_TIME* from = X509_get0_notBefore(certs[i].get());
    const ASN1_TIME* until = X509_get0_notAfter(certs[i].get());
    // Each certificate adds at most one fact, and one that expires exactly now does not count as
    // expired. secondsBetween is negative for a past date, hence the minus sign. Elapsed time is
    // rounded down and waiting time up, so neither text overstates how long ago or understates how
    // far off the date is.
    if (until && ASN1_TIME_cmp_time_t(until, now) < 0)
      facts.push_back(fmt::format("{} expired on {}, {} ago", who(certs, i), timeText(until),
                                  daysText(-secondsBetween(until, now), false)));
    else if (from && ASN1_TIME_cmp_time_t(from, now) > 0)
      facts.push_back(fmt::format("{} is not valid before {}, {} from now", who(certs, i),
                                  timeText(from), daysText(secondsBetween(from, now), true)));
  }
}

// What servers refuse at the default security of current TLS libraries (OpenSSL's
// security level 2, the default of its 3.x releases and of many distributions):
// RSA, DSA and DH keys under 2048 bits, EC keys under 224 bits, and certificates
// signed with SHA-1 or MD5 (a self-signed root's own signature is not checked).
constexpr int kMinRsaBits = 2048;
constexpr int kMinEcBits = 224;
constexpr const char* kServerDefaults =
    "current server defaults (OpenSSL security level 2) refuse RSA keys under 2048 bits, EC "
    "keys under 224 bits and SHA-1 or MD5 signatures";

void strengthFacts(const std::vector<X509Ptr>& certs, std::vector<std::string>& facts) {
  for (size_t i = 0; i < certs.size(); ++i) {
    X509* cert = certs[i].get();
    const EVP_PKEY* key = X509_get0_pubkey(cert);
    if (key != nullptr) {
      int bits = EVP_PKEY_get_bits(key);
      int id = EVP_PKEY_get_base_id(key);
      bool rsaLike =
          id == EVP_PKEY_RSA || id == EVP_PKEY_RSA_PSS || id == EVP_PKEY_DSA || id == EVP_PKEY_DH;
      if ((rsaLike && bits < kMinRsaBits) || (id == EVP_PKEY_EC && bits < kMinEcBits))
        facts.push_back(
            fmt::format("{}'s key is {}, too weak: {}; reissue it with an RSA 2048 or a P-256 key",
                        who(certs, i),
                        id == EVP_PKEY_EC || id == EVP_PKEY_RSA ? describeKey(key)
                                                                : fmt::format("{} bits", bits),
                        kServerDefaults));
    }
    if (selfIssued(cert)) continue;
    int mdNid = NID_undef, pkNid = NID_undef;
    if (OBJ_find_sigid_algs(X509_get_signature_nid(cert), &mdNid, &pkNid) != 1) continue;
    if (mdNid == NID_sha1 || mdNid == NID_md5 || mdNid == NID_md5_sha1)
      facts.push_back(
          fmt::format("{} is signed with {}, too weak: {}; reissue it signed with "
                      "SHA-256",
                      who(certs, i), mdNid == NID_sha1 ? "SHA-1" : "MD5", kServerDefaults));
  }
}

std::string usageList(const EXTENDED_KEY_USAGE* eku) {
  std::string out;
  // A null list has a count of -1 in OpenSSL, so the loop does not run and the result is "none".
  // The caller can therefore pass on an extension that failed to decode.
  for (int i = 0; i < sk_ASN1_OBJECT_num(eku); ++i) {
    const ASN1_OBJECT* usage = sk_ASN1_OBJECT_value(eku, i);
    int nid = OBJ_obj2nid(usage);
    // Holds the dotted form for a usage OpenSSL has no short name for. `name` may point into this
    // buffer, so it is copied into `out` before the iteration ends.
    char dotted[80];
    const char* name = nid != NID_undef ? OBJ_nid2sn(nid) : nullptr;
    if (name == nullptr) {
      OBJ_obj2txt(dotted, sizeof dotted, usage, 1);
      name = dotted;
    }
    out += (out.empty() ? "" : ", ") + std::string(name);
  }
  return out.empty() ? "none" : out;
}

std::string keyUsageList(uint32_t ku) {
  static const std::pair<uint32_t, const char*> names[] = {
      {KU_DIGITAL_SIGNATURE, "digitalSignature"},
      {KU_NON_REPUDIATION, "nonRepudiation"},
      {KU_KEY_ENCIPHERMENT, "keyEncipherment"},
      {KU_DATA_ENCIPHERMENT, "dataEncipherment"},
      {KU_KEY_AGREEMENT, "keyAgreement"},
      {KU_KEY_CERT_SIGN, "keyCertSign"},
      {KU_CRL_SIGN, "cRLSign"},
      {KU_ENCIPHER_ONLY, "encipherOnly"},
      {KU_DECIPHER_ONLY, "decipherOnly"}};
  std::string out;
  // The output follows the table's order: a mask with KU_KEY_AGREEMENT and KU_DIGITAL_SIGNATURE
  // set gives "digitalSignature, keyAgreement".
  for (const auto& [bit, name] : names)
    if (ku & bit) out += (out.empty() ? "" : ", ") + std::string(name);
  return out.empty() ? "none" : out;
}

// RFC 5280 4.2.1.12: a listed extended key usage must allow clientAuth; the
// leaf's key usage must allow signing the CertificateVerify.
void usageFacts(const std::vector<X509Ptr>& certs, std::vector<std::string>& facts) {
  for (size_t i = 0; i < certs.size(); ++i) {
    X509* cert = certs[i].get();
    // The flags tell whether an extension is present at all. A certificate without one is not
    // restricted by it, so its absence produces no fact.
    uint32_t flags = X509_get_extension_flags(cert);
    if ((flags & EXFLAG_XKUSAGE) &&
        !(X509_get_extended_key_usage(cert) & (XKU_SSL_CLIENT | XKU_ANYEKU))) {
      // The usage mask covers just the purposes OpenSSL knows, so the extension itself is decoded
      // to name what it allows. The decoded list belongs to this function and is freed once the
      // text is built.
      auto* eku = static_cast<EXTENDED_KEY_USAGE*>(
          X509_get_ext_d2i(cert, NID_ext_key_usage, nullptr, nullptr));
      facts.push_back(
          fmt::format("{} has an extendedKeyUsage without clientAuth (it allows only {})",
                      who(certs, i), usageList(eku)));
      EXTENDED_KEY_USAGE_free(eku);
    }
    // Tested for the leaf alone, as its key signs the CertificateVerify; an issuing certificate
    // may well carry just keyCertSign.
    if (i == 0 && (flags & EXFLAG_KUSAGE) && !(X509_get_key_usage(cert) & KU_DIGITAL_SIGNATURE))
      facts.push_back(
          fmt::format("the certificate has a keyUsage without digitalSignature (it allows only {})",
                      keyUsageList(X509_get_key_usage(cert))));
  }
}

// A TLS 1.2 request also names certificate types (RFC 5246 7.4.4), which narrow the
// schemes the selection saw; before TLS 1.2 its error names them already.
std::string typesFact(const ClientCertRecord& record, const CertificateChain& chain) {
  if (record.request.version != kVersionTls12 || !chain.privateKey) return "";
  const Bytes& types = record.certificateTypes;
  uint8_t needed = keyCertType(chain.privateKey.get());
  if (needed && std::find(types.begin(), types.end(), needed) != types.end()) return "";
  std::string asked = certTypesText(types);
  if (asked.empty()) return "the server asks for neither " + certTypesText("nor") + " certificates";
  return fmt::format("the server asks only for {} certificates", asked);
}

std::string nothingSent(const ClientCertRecord& record, const Config& config) {
  if (record.byCallback)
    return "the client sent no certificate: the certificate callback chose none";
  std::vector<std::string> reasons;
  size_t tested = 0;
  for (const auto& chain : config.certificates) {
    if (!chain) continue;
    const Error* why = tested < record.refusals.size() ? &record.refusals[tested] : nullptr;
    ++tested;
    if (!why) continue;
    std::string reason = why->message();
    if (reason == kNoAcceptableCA) {
      auto certs = parsedChain(*chain);
      reason = fmt::format("no certificate of its chain ({}) is issued {}: {}", chainText(certs),
                           byNames(record.request.acceptableCAs.size()),
                           listedNames(record.request.acceptableCAs));
      if (intermediateMissing(certs, record, config))
        reason += " (" + leafAloneText(certs, config) + ")";
    }
    if (std::string types = typesFact(record, *chain); !types.empty()) reason += "; " + types;
    if (tested > 1 || config.certificates.size() > 1)
      reason = fmt::format("chain {}: {}", tested, reason);
    reasons.push_back(reason);
  }
  if (reasons.empty()) return "the client sent no certificate: none is configured";
  std::string out = "the client sent no certificate: ";
  for (size_t i = 0; i < reasons.size(); ++i) out += (i ? "; " : "") + reasons[i];
  return out;
}

// Expects a chain that is not empty and for which refusalFacts found no fault. The date is the
// leaf's, while the issuer asked about is that of the last certificate sent, since that is where
// the server has to continue from its own store.
std::string soundText(const std::vector<X509Ptr>& certs, const ClientCertRecord& record) {
  std::string until = timeText(X509_get0_notAfter(certs.front().get()));
  if (record.request.acceptableCAs.empty())
    return fmt::format(
        "this looks sound to the client (valid until {}, allowed for client authentication), "
        "and the server listed no CA names to check the issuer against, so look at the server's "
        "side: does it trust {}?",
        until, issuerOf(certs.back().get()));
  // The claim about a listed name holds because refusalFacts adds a fact, and so does not come
  // here, when names were listed and none matched.
  return fmt::format(
      "this looks sound to the client (valid until {}, allowed for client authentication, "
      "issued under a CA name the server listed), so look at the server's side: its CA of that "
      "name may not be the one that issued this chain, or it revokes or denies it",
      until);
}

// The serial number as revocation lists print it: upper-case hex, no separators.
std::string serialText(const X509* cert) {
  const ASN1_INTEGER* serial = X509_get0_serialNumber(cert);
  BIGNUM* bn = serial ? ASN1_INTEGER_to_BN(serial, nullptr) : nullptr;
  char* hex = bn ? BN_bn2hex(bn) : nullptr;
  std::string out = hex ? hex : "?";
  OPENSSL_free(hex);
  BN_free(bn);
  return out;
}

// certificate_revoked: what to look up in the server's revocation list or
// responder, for each certificate sent.
std::string revokedText(const std::vector<X509Ptr>& certs) {
  std::string out = "the server holds a certificate of this chain revoked: look up ";
  for (size_t i = 0; i < certs.size(); ++i)
    out += fmt::format("{}serial number {} of issuer {}{}", i == 0 ? "" : ", or ",
                       serialText(certs[i].get()), issuerOf(certs[i].get()),
                       i == 0 ? " (the certificate)" : " (" + who(certs, i) + ")");
  return out +
         " in the revocation list or OCSP responder the server checks, and reissue what "
         "was revoked";
}

// "a, b and c".
std::string listText(const std::vector<std::string>& items, const char* last = "and") {
  std::string out;
  // The first item is tested before the last, so a single item gets no joining word. With "or",
  // two items give "a or b" and three give "a, b or c".
  for (size_t i = 0; i < items.size(); ++i)
    out += (i == 0 ? "" : i + 1 == items.size() ? fmt::format(" {} ", last) : ", ") + items[i];
  return out;
}

// The linear search keeps the order of first appearance, so the text follows the order of
// preference in the configuration.
void addOnce(std::vector<std::string>& items, const std::string& item) {
  if (std::find(items.begin(), items.end(), item) == items.end()) items.push_back(item);
}

std::string kxName(KeyExchange kx) {
  switch (kx) {
    case KeyExchange::ecdheRsa:
      return "ECDHE_RSA";
    case KeyExchange::ecdheEcdsa:
      return "ECDHE_ECDSA";
    case KeyExchange::rsa:
      return "RSA";
    // An empty name tells offerText to leave the suite's key exchange out of its list.
    default:
      return "";
  }
}

// The server name the ClientHello carried, or why it carried none.
std::string sentNameText(const Config& config) {
  std::string sent = serverNameToSend(config.serverName);
  if (!sent.empty()) return fmt::format("the server name \"{}\"", sent);
  if (config.serverName.empty()) return "no server name (none is configured)";
  return fmt::format(
      "no server name, since the address {} is an IP address literal, which server_name cannot "
      "carry: a server that serves by name refuses such a hello, so give the host name it "
      "serves in place of the address",
      config.serverName);
}

// unrecognized_name: the name that went, or that none did.
std::string unrecognizedNameHint(const Config& config) {
  std::string sent = serverNameToSend(config.serverName);
  if (!sent.empty())
    return fmt::format(
        "the server does not serve the name \"{}\" the client sent in server_name; give a "
        "host name the server serves",
        sent);
  if (config.serverName.empty())
    return "the server needs a server name, and the client sent none (none is configured)";
  return fmt::format(
      "the server needs a server name, and the client sent none: the address {} is an IP "
      "address literal, which server_name cannot carry; give the host name the server serves "
      "in place of the address",
      config.serverName);
}

// The alert answered the ClientHello: what the hint says in place of the alert's
// usual one.
std::string helloAnswerHint(uint8_t alert, const Config& config) {
  std::string offered =
      "; the client offered " + offerText(config) + ", and sent " + sentNameText(config);
  if (alert == kHandshakeFailure)
    return "the server accepted none of the parameters the ClientHello offered, and no client "
           "certificate had been sent yet (the alert came before the ServerHello)" +
           offered;
  if (alert == kInsufficientSecurity)
    return "the server requires stronger parameters than the ClientHello offered" + offered;
  return "the alert came before the ServerHello, in answer to the ClientHello, so no client "
         "certificate had been sent yet" +
         offered;
}

// `err`'s text with the alert's usual hint replaced by `hint` (appended when the
// text does not end in it).
Error rehinted(const Error& err, uint8_t alert, const std::string& hint) {
  std::string text = err.message();
  std::string usual = ": " + alertHint(alert);
  // An alert without a hint would make `usual` just ": ", and any text ending that way would
  // match, so that case is excluded. With the usual hint "h", the text "E: h" becomes "E: new",
  // while plain "E" becomes "E; new".
  if (!alertHint(alert).empty() && text.ends_with(usual)) {
    text.resize(text.size() - usual.size());
    return Error::wrap(text + ": " + hint, err);
  }
  return Error::wrap(text + "; " + hint, err);
}

}  // namespace

std::string offerText(const Config& config) {
  std::vector<std::string> parts;
  parts.push_back(versionName(config.minVersion) + " to " + versionName(config.maxVersion));
  if (config.minVersion <= kVersionTls12 && !config.cipherSuites.empty()) {
    std::vector<std::string> kinds;
    for (uint16_t id : config.cipherSuites)
      if (const CipherSuite* suite = findSuite(id); suite && !kxName(suite->kx).empty())
        addOnce(kinds, kxName(suite->kx));
    parts.push_back(
        fmt::format("{} TLS 1.0-1.2 cipher suites (all with {} key exchange, none with DHE)",
                    config.cipherSuites.size(), listText(kinds, "or")));
  }
  if (config.maxVersion >= kVersionTls13 && !config.tls13CipherSuites.empty())
    parts.push_back(fmt::format("{} TLS 1.3 cipher suites", config.tls13CipherSuites.size()));
  std::vector<std::string> groups;
  for (uint16_t g : config.curvePreferences) groups.push_back(groupName(g));
  parts.push_back("the groups " + listText(groups) + " (no finite-field group)");
  std::vector<std::string> families;
  for (uint16_t scheme : config.signatureSchemes) addOnce(families, schemeFamilyName(scheme));
  parts.push_back(listText(families) + " signature schemes");
  return listText(parts);
}

bool aboutACertificate(uint8_t alert) { return alertSubject(alert) == AlertSubject::certificate; }

bool concernsClientCertificate(uint8_t alert) { return alertSubject(alert) != AlertSubject::other; }

std::string refusalFacts(const ClientCertRecord& record, const Config& config,
                         std::chrono::system_clock::time_point now, uint8_t alert) {
  if (!record.sent || record.sent->certificates.empty()) return nothingSent(record, config);
  auto certs = parsedChain(*record.sent);
  if (certs.empty()) return "the client sent a certificate that it cannot parse itself";

  bool missing = intermediateMissing(certs, record, config);
  std::string out = "the client sent " + chainText(certs) +
                    (missing ? fmt::format(" (no intermediate sent: {})", kIntermediateFix) : "");
  std::vector<std::string> facts;
  validityFacts(certs, std::chrono::system_clock::to_time_t(now), facts);
  strengthFacts(certs, facts);
  usageFacts(certs, facts);
  const auto& names = record.request.acceptableCAs;
  bool anyListed = std::any_of(certs.begin(), certs.end(), [&](const X509Ptr& c) {
    return listed(names, rawIssuer(c.get())) || listed(names, rawSubject(c.get()));
  });
  if (!names.empty() && !anyListed)
    facts.push_back(fmt::format("its issuer {} is none of {}: {}", issuerOf(certs.back().get()),
                                namesCount(names.size()), listedNames(names)));
  if (alert == kCertificateRevoked) facts.push_back(revokedText(certs));
  for (const auto& fact : facts) out += "; " + fact;
  if (facts.empty() && !missing) out += "; " + soundText(certs, record);
  return out;
}

Error explainRefusal(const Error& err, uint8_t alert, const ClientCertRecord& record,
                     const Config& config) {
  if (!err) return err;
  if (alert == kUnrecognizedName) return rehinted(err, alert, unrecognizedNameHint(config));
  // An alert in answer to the ClientHello is about what the hello offered.
  if (record.awaitingServerHello &&
      (concernsClientCertificate(alert) || alert == kInsufficientSecurity))
    return rehinted(err, alert, helloAnswerHint(alert, config));
  if (!record.answered) {
    // No request came, so no certificate went: an alert that names one is about
    // something else.
    if (aboutACertificate(alert))
      return rehinted(err, alert,
                      "the server had not asked for a client certificate and none was sent, so "
                      "this alert is not about one: the server's log says what it refused");
    return err;
  }
  // Some servers answer an empty Certificate with decode_error rather than an
  // alert about the certificate; what the client sent (nothing) is then the fact.
  bool nothingSent = !record.sent || record.sent->certificates.empty();
  if (!concernsClientCertificate(alert) && !(alert == kDecodeError && nothingSent)) return err;
  auto now = config.now ? config.now() : std::chrono::system_clock::now();
  Error base = err;
  // After the client's Certificate, handshake_failure is the answer to it, not to
  // the parameters.
  if (alert == kHandshakeFailure)
    base = rehinted(err, alert,
                    nothingSent ? "the alert answered the client's empty Certificate: the server "
                                  "requires a client certificate"
                                : "the alert answered the client's Certificate: the server "
                                  "refused the client certificate");
  return Error::wrap(base.message() + "; " + refusalFacts(record, config, now, alert), err);
}

}  // namespace tls
