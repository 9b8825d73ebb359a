#include "tls/handshake/server_extensions.h"

#include <algorithm>
#include <string>

#include "tls/messages/hello.h"
#include "tls/wire/alert.h"
#include "tls/wire/names.h"

namespace tls {

namespace {

// The server messages that may carry an extension.
enum : uint8_t {
  kSH = 1,    // TLS 1.3 ServerHello
  kHRR = 2,   // HelloRetryRequest
  kEE = 4,    // EncryptedExtensions
  kCT = 8,    // a server CertificateEntry
  kSH12 = 16  // TLS 1.0-1.2 ServerHello
};

struct Rule {
  uint16_t type;
  uint8_t messages;
};

// RFC 8446 4.2's table for TLS 1.3 (client-only and CertificateRequest-only
// extensions appear with no server message), and for TLS 1.2 the ServerHello
// answers of RFC 5246 7.4.1.4 and the extensions' own RFCs. A type not listed is
// one this client does not know, and never offers.
constexpr Rule kRules[] = {
    {kExtServerName, kEE | kSH12},  // RFC 6066 3: an empty acknowledgement
    {1, kEE | kSH12},               // max_fragment_length, RFC 6066 4
    {kExtStatusRequest, kCT | kSH12},
    // RFC 8422 5.2 has no supported_groups in a TLS 1.2 ServerHello, but servers
    // have echoed it, and the client's offer covers it.
    {kExtSupportedGroups, kEE | kSH12},
    {kExtEcPointFormats, kSH12},   // RFC 8422 5.2; no TLS 1.3 message
    {kExtSignatureAlgorithms, 0},  // RFC 5246 7.4.1.4.1: servers MUST NOT send it
    {14, kEE | kSH12},             // use_srtp, RFC 5764
    {15, kEE | kSH12},             // heartbeat, RFC 6520
    {kExtAlpn, kEE | kSH12},
    {kExtSct, kCT | kSH12},             // RFC 6962 3.3
    {19, kEE | kSH12},                  // client_certificate_type, RFC 7250
    {20, kEE | kSH12},                  // server_certificate_type, RFC 7250
    {21, 0},                            // padding, RFC 7685: ClientHello only
    {22, kSH12},                        // encrypt_then_mac, RFC 7366
    {kExtExtendedMasterSecret, kSH12},  // RFC 7627
    {27, 0},                            // compress_certificate, RFC 8879: CH, CR
    {28, kEE | kSH12},                  // record_size_limit, RFC 8449
    {kExtSessionTicket, kSH12},         // RFC 5077
    {kExtPreSharedKey, kSH},
    {kExtEarlyData, kEE},  // and NewSessionTicket
    {kExtSupportedVersions, kSH | kHRR},
    {kExtCookie, kHRR},
    {kExtPskKeyExchangeModes, 0},
    {kExtCertificateAuthorities, 0},  // CH, CR
    {48, 0},                          // oid_filters: CR
    {49, 0},                          // post_handshake_auth: CH
    {kExtSignatureAlgorithmsCert, 0},
    {kExtKeyShare, kSH | kHRR},
    {57, kEE},                       // quic_transport_parameters, RFC 9001 8.2
    {kExtRenegotiationInfo, kSH12},  // RFC 5746 3.4
};

uint8_t bitOf(ServerMessage m) {
  switch (m) {
    case ServerMessage::serverHello13:
      return kSH;
    case ServerMessage::helloRetryRequest:
      return kHRR;
    case ServerMessage::encryptedExtensions:
      return kEE;
    case ServerMessage::certificateEntry:
      return kCT;
    case ServerMessage::serverHello12:
      return kSH12;
  }
  return 0;
}

const Rule* ruleFor(uint16_t type) {
  for (const Rule& r : kRules)
    if (r.type == type) return &r;
  return nullptr;
}

}  // namespace

Error checkServerExtensions(ServerMessage message, std::string_view where,
                            std::span<const uint16_t> received, std::span<const uint16_t> offered) {
  uint8_t bit = bitOf(message);
  std::string from = "tls: the server's " + std::string(where) + " carries extension ";
  for (uint16_t type : received) {
    bool wasOffered = std::find(offered.begin(), offered.end(), type) != offered.end();
    // RFC 8446 4.1.4: the cookie is the one extension a HelloRetryRequest may
    // send unasked.
    if (message == ServerMessage::helloRetryRequest && type == kExtCookie) wasOffered = true;
    // RFC 8446 4.2, RFC 5246 7.4.1.4: no answer to what the client did not offer.
    if (!wasOffered)
      return Error::withAlert(from + extensionName(type) + ", which the client did not offer",
                              kUnsupportedExtension);
    // RFC 8446 4.2: a known extension that the message may not carry.
    const Rule* rule = ruleFor(type);
    if (!rule || !(rule->messages & bit))
      return Error::withAlert(
          from + extensionName(type) + ", which " +
              (message == ServerMessage::serverHello12 ? "a server may not send there"
                                                       : "TLS 1.3 does not allow there"),
          kIllegalParameter);
  }
  return Error();
}

}  // namespace tls
