/*
 * Turns a ClientHello value into wire bytes and a ServerHello or HelloRetryRequest body into typed
 * fields, keeping no state between calls. When building, fixed fields come first, then the
 * extensions through one helper per shape; a field too long for its length prefix surfaces as the
 * error of the final finish(). The extension types are then read back from the finished bytes, so
 * they match what was written. When parsing, the random is judged before the extensions, because
 * it decides which form of key_share to expect. Parsing checks form and duplicates; whether an
 * extension may appear at all is left to the flows.
 */
#include "tls/messages/hello.h"

#include <algorithm>

#include "tls/messages/common.h"
#include "tls/record/handshake_message.h"
#include "tls/record/layer.h"
#include "tls/wire/alert.h"
#include "tls/wire/names.h"

namespace tls {

namespace {

using messages::decodeError;

// RFC 8446 4.1.3: the random of a HelloRetryRequest, SHA-256("HelloRetryRequest").
constexpr uint8_t kHelloRetryRandom[32] = {
    0xcf, 0x21, 0xad, 0x74, 0xe5, 0x9a, 0x61, 0x11, 0xbe, 0x1d, 0x8c, 0x02, 0x1e, 0x65, 0xb8, 0x91,
    0xc2, 0xa2, 0x11, 0x16, 0x7a, 0xbb, 0x8c, 0x5e, 0x07, 0x9e, 0x09, 0xe2, 0xc8, 0xa8, 0x33, 0x9c};

// Each extension is written in place: its type, then its body under a 16-bit
// length that closes when the body's scope ends.
void extension(Writer& w, uint16_t type, ByteView body) {
  w.u16(type);
  w.vec16(body);
}

// An extension whose body is a list of 16-bit code points under a `width`-byte length.
void codePointExtension(Writer& w, uint16_t type, int width, const std::vector<uint16_t>& points,
                        std::string_view listWhat, std::string_view what) {
  // The two lengths nest, and locals are destroyed in reverse order, so the list closes before the
  // body that counts it. Two points under a 2-byte width give a list length of 4 and a body length
  // of 6; under a 1-byte width, 4 and 5.
  w.u16(type);
  Prefixed body(w, 2, what);
  Prefixed list(w, width, listWhat);
  for (uint16_t v : points) w.u16(v);
}

void serverNameExtension(Writer& w, const std::string& name) {  // RFC 6066 3
  // An 11-byte host name gives a list of 1 + 2 + 11 = 14 bytes and a body of 16.
  w.u16(kExtServerName);
  Prefixed body(w, 2, "the server_name extension");
  Prefixed list(w, 2, "the server_name list");
  w.u8(0);  // host_name
  w.vec16(platform::view(name), "the host name in server_name");
}

void alpnExtension(Writer& w, const std::vector<std::string>& protocols) {  // RFC 7301 3.1
  // Each name carries its own 1-byte length: "h2" and "http/1.1" make a list of 3 + 9 = 12 bytes
  // in a body of 14.
  w.u16(kExtAlpn);
  Prefixed body(w, 2, "the ALPN extension");
  Prefixed list(w, 2, "the ALPN protocol list");
  for (const auto& p : protocols) w.vec8(platform::view(p), "an ALPN protocol name");
}

void cookieExtension(Writer& w, const Bytes& cookie) {
  // A 65529-byte cookie makes a body of 65531; with the 4 bytes of type and length it fills the
  // 65535-byte extension block by itself, so the extensions that go beside it make the build fail.
  w.u16(kExtCookie);
  Prefixed body(w, 2, "the cookie extension");
  w.vec16(cookie, "the cookie");
}

void keyShareExtension(Writer& w, const std::vector<KeyShareEntry>& shares) {
  w.u16(kExtKeyShare);
  Prefixed body(w, 2, "the key_share extension");
  Prefixed list(w, 2, "the key_share list");
  // An entry is the group, a 16-bit length and the share: a 32-byte share takes 36 bytes, for a
  // list length of 36 and a body length of 38.
  for (const auto& k : shares) {
    w.u16(k.group);
    w.vec16(k.keyExchange, "a key share");
  }
}

constexpr uint8_t kOcspRequest[] = {1, 0, 0, 0, 0};  // RFC 6066 8: ocsp, no ids, no extensions
constexpr uint8_t kUncompressedPoints[] = {1, 0};    // RFC 8422 5.1.2
// The one byte is the length of an empty renegotiated_connection, the form for a connection's
// first handshake.
constexpr uint8_t kEmptyRenegotiationInfo[] = {0};   // RFC 5746 3.4

// The extensions, in the order the client always sends them; each optional one
// only when the hello asks for it.
void helloExtensions(Writer& w, const ClientHello& h) {
  if (!h.serverName.empty()) serverNameExtension(w, h.serverName);
  if (h.ocspStapling) extension(w, kExtStatusRequest, kOcspRequest);
  codePointExtension(w, kExtSupportedGroups, 2, h.supportedGroups, "the supported_groups list",
                     "the supported_groups extension");
  extension(w, kExtEcPointFormats, kUncompressedPoints);
  codePointExtension(w, kExtSignatureAlgorithms, 2, h.signatureSchemes,
                     "the signature_algorithms list", "the signature_algorithms extension");
  extension(w, kExtRenegotiationInfo, kEmptyRenegotiationInfo);
  if (h.sct) extension(w, kExtSct, {});
  if (!h.alpn.empty()) alpnExtension(w, h.alpn);
  // Here the list length is a single byte, so at most 127 versions fit. With no versions the
  // extension is left out rather than sent with an empty list.
  if (!h.supportedVersions.empty())
    codePointExtension(w, kExtSupportedVersions, 1, h.supportedVersions,
                       "the supported_versions list", "the supported_versions extension");
  if (!h.cookie.empty()) cookieExtension(w, h.cookie);
  if (!h.keyShares.empty()) keyShareExtension(w, h.keyShares);
}

// The extension types of a ClientHello this client built, read back from its bytes.
std::vector<uint16_t> extensionTypesOf(ByteView message) {
  std::vector<uint16_t> types;
  // Skips the handshake header, 1 byte of type and 3 of length, so the message must hold at least
  // those 4 bytes. The reads below follow the order in which buildClientHello writes the fields.
  Reader r(message.subspan(4)), ignored, exts;
  uint16_t version;
  Bytes random;
  if (!r.u16(version) || !r.copy(32, random) || !r.prefixed8(ignored) || !r.prefixed16(ignored) ||
      !r.prefixed8(ignored) || !r.prefixed16(exts))
    return types;
  uint16_t type;
  while (exts.u16(type) && exts.prefixed16(ignored)) types.push_back(type);
  return types;
}

}  // namespace

Result<Bytes> buildClientHello(const ClientHello& h, std::vector<uint16_t>* extensionTypes) {
  Writer w;
  w.u8(kClientHello);
  {
    Prefixed msg(w, 3, "the ClientHello");
    w.u16(h.legacyVersion);
    // The random has no length prefix, so it must be exactly 32 bytes: any other size would shift
    // every field after it.
    w.bytes(h.random);
    w.vec8(h.legacySessionId, "the ClientHello's legacy_session_id");
    {
      Prefixed suites(w, 2, "the ClientHello's cipher suite list");
      for (uint16_t s : h.cipherSuites) w.u16(s);
    }
    w.u8(1);  // one compression method: null
    w.u8(0);
    // Declared after msg in the same scope, so the extension block closes first and the message
    // length then covers it. Both must be closed before finish() is called, hence the inner
    // braces.
    Prefixed exts(w, 2, "the ClientHello's extension block");
    helloExtensions(w, h);
  }
  auto built = w.finish();
  // On a failed build the caller's list keeps its former contents.
  if (!built.err && extensionTypes) *extensionTypes = extensionTypesOf(built.value);
  return built;
}

bool ServerHello::hasExtension(uint16_t type) const {
  // The parser also uses this to find duplicates, asking before it appends the type at hand.
  return std::find(extensionTypes.begin(), extensionTypes.end(), type) != extensionTypes.end();
}

Error parseServerHello(ByteView body, ServerHello& out) {
  // Clears what an earlier parse left in a reused value. After an error, out may be partly filled
  // and must not be used.
  out = ServerHello{};
  Reader r(body);
  Reader sid;
  if (!r.u16(out.legacyVersion) || !r.copy(32, out.random) || !r.prefixed8(sid) ||
      sid.remaining() > 32 || !r.u16(out.cipherSuite) || !r.u8(out.compressionMethod))
    return decodeError("ServerHello");
  out.sessionId.assign(sid.rest().begin(), sid.rest().end());
  // The copy above succeeded, so the random holds the 32 bytes compared here. This has to be
  // settled before the loop, which reads key_share and words its errors by it.
  out.isHelloRetryRequest = std::equal(out.random.begin(), out.random.end(), kHelloRetryRandom);
  if (r.empty()) return Error();  // RFC 5246 7.4.1.3: extensions may be absent
  Reader exts;
  // The extension block must end the body exactly; bytes after it are a decode_error.
  if (!r.prefixed16(exts) || !r.empty()) return decodeError("ServerHello");
  while (!exts.empty()) {
    uint16_t type;
    Reader e;
    if (!exts.u16(type) || !exts.prefixed16(e)) return decodeError("ServerHello extension block");
    if (out.hasExtension(type))  // RFC 8446 4.2
      return Error::withAlert("tls: the server sent extension " + extensionName(type) +
                                  " twice in its " +
                                  (out.isHelloRetryRequest ? "HelloRetryRequest" : "ServerHello"),
                              kIllegalParameter);
    // Recorded before the body is read, known or not, so that the duplicate check and the flows
    // see every type.
    out.extensionTypes.push_back(type);
    bool ok = true;
    switch (type) {
      case kExtSupportedVersions:
        ok = e.u16(out.supportedVersion) && e.empty();
        break;
      case kExtKeyShare:
        // A HelloRetryRequest names only the group it wants, 2 bytes in all; a ServerHello brings
        // a share, for example 2 + 2 + 32 = 36 bytes.
        if (out.isHelloRetryRequest) {
          ok = e.u16(out.selectedGroup) && e.empty();
        } else {
          KeyShareEntry k;
          ok = e.u16(k.group) && e.vec16(k.keyExchange) && e.empty();
          out.keyShare = std::move(k);
        }
        break;
      case kExtCookie:
        ok = e.vec16(out.cookie) && !out.cookie.empty() && e.empty();
        break;
      case kExtPreSharedKey: {
        // RFC 8446 4.2.11: the selected_identity, checked for its form only; the
        // client offers no PSK, so the extension itself is refused later.
        uint16_t selectedIdentity = 0;
        ok = e.u16(selectedIdentity) && e.empty();
        break;
      }
      case kExtStatusRequest:
        out.ocspStapling = true;
        ok = e.empty();
        break;
      case kExtSct:
        out.sctEchoed = true;
        break;
      case kExtRenegotiationInfo:
        // The flag tells an empty renegotiation_info, whose body is the single byte 0, from an
        // absent one: both leave renegotiationInfo empty.
        out.hasRenegotiationInfo = true;
        ok = e.vec8(out.renegotiationInfo) && e.empty();
        break;
      case kExtExtendedMasterSecret:
        out.extendedMasterSecret = true;
        ok = e.empty();
        break;
      case kExtAlpn: {
        Reader list, name;
        // The list must hold exactly one non-empty name, the server's choice. For "h2" the list
        // length is 3 and the name length 2; a second name leaves the list non-empty and fails.
        ok = e.prefixed16(list) && e.empty() && list.prefixed8(name) && list.empty() &&
             !name.empty();
        if (ok) out.alpnProtocol = std::string(platform::asText(name.rest()));
        break;
      }
      default:
        break;  // kept in extensionTypes; the flows judge what may appear
    }
    if (!ok)
      return decodeError(
          std::string(out.isHelloRetryRequest ? "HelloRetryRequest" : "ServerHello") +
          " extension " + std::to_string(type));
  }
  return Error();
}

}  // namespace tls
