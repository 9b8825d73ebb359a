#pragma once
// Handshake messages shared by both protocol families: parse into typed values
// (keeping the raw bytes elsewhere), build with the length-prefixing writer.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "platform/bytes.h"
#include "platform/error.h"
#include "tls/wire/codec.h"

namespace tls {

using platform::Error;
using platform::Result;

enum ExtensionType : uint16_t {
  kExtServerName = 0,
  kExtStatusRequest = 5,
  kExtSupportedGroups = 10,
  kExtEcPointFormats = 11,
  kExtSignatureAlgorithms = 13,
  kExtAlpn = 16,
  kExtSct = 18,
  kExtExtendedMasterSecret = 23,
  kExtSessionTicket = 35,
  kExtPreSharedKey = 41,
  kExtEarlyData = 42,
  kExtSupportedVersions = 43,
  kExtCookie = 44,
  kExtPskKeyExchangeModes = 45,
  kExtCertificateAuthorities = 47,
  kExtSignatureAlgorithmsCert = 50,
  kExtKeyShare = 51,
  kExtRenegotiationInfo = 0xff01,
};

struct KeyShareEntry {
  uint16_t group = 0;
  Bytes keyExchange;
};

struct ClientHello {
  uint16_t legacyVersion = 0x0303;
  Bytes random;           // 32
  Bytes legacySessionId;  // 32
  std::vector<uint16_t> cipherSuites;
  std::string serverName;  // empty: no server_name extension
  bool ocspStapling = true;
  std::vector<uint16_t> supportedGroups;
  std::vector<uint16_t> signatureSchemes;
  bool sct = true;
  std::vector<uint16_t> supportedVersions;
  std::vector<KeyShareEntry> keyShares;
  std::vector<std::string> alpn;
  Bytes cookie;  // second ClientHello only
};
// The whole message, header included; or the error of the field that did not fit
// its length prefix (a server's cookie can outgrow the extension block). With
// `extensionTypes`, also the types of the extensions it carries, in its order:
// what the server's answers are held against.
Result<Bytes> buildClientHello(const ClientHello& hello,
                               std::vector<uint16_t>* extensionTypes = nullptr);

// ServerHello and HelloRetryRequest (RFC 8446 4.1.3, RFC 5246 7.4.1.3).
struct ServerHello {
  uint16_t legacyVersion = 0;
  Bytes random;
  Bytes sessionId;
  uint16_t cipherSuite = 0;
  uint8_t compressionMethod = 0;
  bool isHelloRetryRequest = false;       // random is the special HRR value
  std::vector<uint16_t> extensionTypes;   // in the order received
  uint16_t supportedVersion = 0;          // 0 when absent
  std::optional<KeyShareEntry> keyShare;  // ServerHello key_share
  uint16_t selectedGroup = 0;             // HRR key_share: the group asked for
  Bytes cookie;
  bool ocspStapling = false;  // TLS 1.2: status_request echoed
  bool sctEchoed = false;
  bool hasRenegotiationInfo = false;
  Bytes renegotiationInfo;
  bool extendedMasterSecret = false;
  std::string alpnProtocol;
  bool hasExtension(uint16_t type) const;
};
// Parses a ServerHello body (no header). A malformed message is a decode_error.
Error parseServerHello(ByteView body, ServerHello& out);

}  // namespace tls
