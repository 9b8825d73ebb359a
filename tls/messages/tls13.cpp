/*
 * Parses and builds the TLS 1.3 messages that follow the ServerHello, and lays out the bytes a
 * CertificateVerify signs. The parsers of messages with extensions bound the extension block
 * first; where its contents matter they pass it to one shared walker, which catches duplicates and
 * hands each body to a callback. The builders write a body and have withHeader put the handshake
 * header around it, which also reports a field that did not fit. Malformed input is a
 * decode_error, while well-formed input that breaks a rule gets its own alert. No state is kept
 * between calls.
 */
#include "tls/messages/tls13.h"

#include <algorithm>

#include "tls/messages/common.h"
#include "tls/record/handshake_message.h"
#include "tls/record/layer.h"
#include "tls/wire/alert.h"

namespace tls {

namespace {

using messages::decodeError;
using messages::withHeader;

// Walks an extension block, refusing duplicates (RFC 8446 4.2).
template <typename Fn>
Error forEachExtension(Reader& block, const std::string& what, std::vector<uint16_t>& seen, Fn fn) {
  // The caller owns seen and must pass it empty: a type left from another block would count as a
  // duplicate. It ends up holding the types in the order received. A callback returns false only
  // for a malformed body, which becomes a decode_error; a duplicate is an illegal_parameter.
  while (!block.empty()) {
    uint16_t type;
    Reader e;
    if (!block.u16(type) || !block.prefixed16(e)) return decodeError(what);
    for (uint16_t s : seen)
      if (s == type)
        return Error::withAlert(
            "tls: the server sent extension " + std::to_string(type) + " twice in its " + what,
            kIllegalParameter);
    seen.push_back(type);
    if (!fn(type, e)) return decodeError(what + " (extension " + std::to_string(type) + ")");
  }
  return Error();
}

// A non-empty list of 16-bit code points behind a 16-bit length (signature
// schemes, named groups).
bool schemeList(Reader& e, std::vector<uint16_t>& out) {
  Reader list;
  // The parity test is what lets the loop ignore the result of u16: a list of 4 bytes gives two
  // values, and one of 3 is refused here rather than leaving a stray byte.
  if (!e.prefixed16(list) || !e.empty() || list.empty() || list.remaining() % 2) return false;
  while (!list.empty()) {
    uint16_t s;
    list.u16(s);
    out.push_back(s);
  }
  return true;
}

}  // namespace

Error parseEncryptedExtensions(ByteView body, EncryptedExtensions& out) {
  out = EncryptedExtensions{};
  Reader r(body), block;
  if (!r.prefixed16(block) || !r.empty()) return decodeError("EncryptedExtensions");
  return forEachExtension(block, "EncryptedExtensions", out.extensionTypes,
                          [&](uint16_t type, Reader& e) {
                            // RFC 8446 4.2.7: NamedGroup named_group_list<2..2^16-1>.
                            if (type == kExtSupportedGroups)
                              return schemeList(e, out.supportedGroups);
                            // Other types pass with their bodies unread; they stay in
                            // extensionTypes for the caller to judge.
                            if (type != kExtAlpn) return true;
                            Reader list, name;
                            // The server answers with exactly one protocol, so an empty list, an
                            // empty name or a second name is malformed.
                            if (!e.prefixed16(list) || !e.empty() || !list.prefixed8(name) ||
                                !list.empty() || name.empty())
                              return false;
                            out.hasAlpn = true;
                            out.alpnProtocol = std::string(platform::asText(name.rest()));
                            return true;
                          });
}

Error parseCertificateRequest13(ByteView body, CertificateRequest13& out) {
  out = CertificateRequest13{};
  Reader r(body), block;
  if (!r.vec8(out.context) || !r.prefixed16(block) || !r.empty())
    return decodeError("CertificateRequest");
  // Kept only for this parse, to find duplicates and to tell below whether signature_algorithms
  // came at all.
  std::vector<uint16_t> seen;
  Error err = forEachExtension(block, "CertificateRequest", seen, [&](uint16_t type, Reader& e) {
    switch (type) {
      case kExtSignatureAlgorithms:
        return schemeList(e, out.signatureAlgorithms);
      case kExtSignatureAlgorithmsCert:
        return schemeList(e, out.signatureAlgorithmsCert);
      case kExtCertificateAuthorities: {  // RFC 8446 4.2.4
        Reader list;
        // The list needs at least one name, and each name at least one byte.
        if (!e.prefixed16(list) || !e.empty() || list.empty()) return false;
        while (!list.empty()) {
          Bytes name;
          if (!list.vec16(name) || name.empty()) return false;
          out.certificateAuthorities.push_back(std::move(name));
        }
        return true;
      }
      case kExtStatusRequest:
        out.ocspStapling = true;
        return true;
      case kExtSct:
        out.sct = true;
        return true;
      default:
        return true;  // RFC 8446 4.3.2: unknown extensions are ignored
    }
  });
  if (err) return err;
  // Can be checked only after the whole walk, since extensions may come in any order.
  if (seen.end() == std::find(seen.begin(), seen.end(), uint16_t(kExtSignatureAlgorithms)))
    return Error::withAlert(  // RFC 8446 4.3.2
        "tls: the server's CertificateRequest lacks the signature_algorithms extension",
        kMissingExtension);
  return Error();
}

Error parseCertificate13(ByteView body, Certificate13& out) {
  out = Certificate13{};
  Reader r(body), list;
  if (!r.vec8(out.context) || !r.prefixed24(list) || !r.empty())
    return decodeError("Certificate message");
  // An empty list is well formed here and leaves entries empty.
  while (!list.empty()) {
    CertificateEntry entry;
    Reader block;
    // Each entry has an extension block even when it carries none: a 500-byte certificate without
    // extensions takes 3 + 500 + 2 = 505 bytes.
    if (!list.vec24(entry.certData) || entry.certData.empty() || !list.prefixed16(block))
      return decodeError("Certificate message");
    // Belongs to this entry alone, so two certificates may each carry the same extension. It
    // refers into entry, which may therefore be moved away only after the walk.
    std::vector<uint16_t>& seen = entry.extensionTypes;
    Error err = forEachExtension(block, "Certificate entry", seen, [&](uint16_t type, Reader& e) {
      if (type == kExtStatusRequest) {  // RFC 8446 4.4.2.1: a CertificateStatus
        uint8_t statusType;
        // Type 1 is ocsp, the one status type accepted; the response must be non-empty and fill
        // the rest of the extension.
        return e.u8(statusType) && statusType == 1 && e.vec24(entry.ocspResponse) &&
               !entry.ocspResponse.empty() && e.empty();
      }
      if (type == kExtSct) {  // RFC 6962 3.3: SignedCertificateTimestampList
        Reader scts;
        if (!e.prefixed16(scts) || !e.empty()) return false;
        while (!scts.empty()) {
          Bytes sct;
          if (!scts.vec16(sct) || sct.empty()) return false;
          entry.signedCertificateTimestamps.push_back(std::move(sct));
        }
        return true;
      }
      return true;
    });
    if (err) return err;
    out.entries.push_back(std::move(entry));
  }
  return Error();
}

Result<Bytes> buildCertificate13(ByteView context, const std::vector<Bytes>& certificates,
                                 ByteView ocsp, const std::vector<Bytes>& scts) {
  Writer w;
  w.vec8(context, "the certificate_request_context");
  {
    // With no certificates the list is just its zero length: under an empty context the whole body
    // is four zero bytes, the way a client declines to send a certificate.
    Prefixed list(w, 3, "the client's certificate list");
    for (size_t i = 0; i < certificates.size(); ++i) {
      w.vec24(certificates[i], "a client certificate");
      Prefixed exts(w, 2, "the extensions of the client's certificate");
      // The continue still ends the scope of exts, so every certificate after the first gets its
      // required extension block, with length 0. The OCSP response and the timestamps go with the
      // first certificate only.
      if (i != 0) continue;
      if (!ocsp.empty()) {
        w.u16(kExtStatusRequest);
        Prefixed e(w, 2, "the client's status_request extension");
        w.u8(1);  // ocsp
        w.vec24(ocsp, "the client's OCSP response");
      }
      if (!scts.empty()) {
        w.u16(kExtSct);
        Prefixed e(w, 2, "the client's signed_certificate_timestamp extension");
        // Closes before e, which counts this list's 2 length bytes too: one 100-byte timestamp
        // gives a list of 102 and an extension body of 104.
        Prefixed l(w, 2, "the client's SCT list");
        for (const auto& s : scts) w.vec16(s, "a signed certificate timestamp");
      }
    }
  }
  return withHeader(kCertificate, w, "the client's Certificate message");
}

Error parseCertificateVerify(ByteView body, CertificateVerify& out) {
  Reader r(body);
  // An empty signature is refused, but any scheme value passes: whether it was offered and suits
  // the key is not decided here.
  if (!r.u16(out.scheme) || !r.vec16(out.signature) || !r.empty() || out.signature.empty())
    return decodeError("CertificateVerify");
  return Error();
}

Result<Bytes> buildCertificateVerify(uint16_t scheme, ByteView signature) {
  Writer w;
  w.u16(scheme);
  w.vec16(signature, "the client's signature");
  return withHeader(kCertificateVerify, w, "the CertificateVerify message");
}

Bytes certificateVerifyContent(bool server, ByteView transcriptHash) {
  Writer w;
  // The layout is fixed by RFC 8446 4.4.3, and signer and verifier must build it byte for byte
  // alike. With a 32-byte hash it comes to 64 + 33 + 1 + 32 = 130 bytes.
  for (int i = 0; i < 64; ++i) w.u8(0x20);
  // Naming the side in the signed bytes keeps a signature made by one side from being valid as the
  // other's.
  w.bytes(platform::view(server ? "TLS 1.3, server CertificateVerify"
                                : "TLS 1.3, client CertificateVerify"));
  w.u8(0);
  w.bytes(transcriptHash);
  return w.take();
}

Result<Bytes> buildFinished(ByteView verifyData) {
  Writer w;
  // verify_data has no length of its own; it is as long as the hash, and only the handshake
  // header's length bounds it.
  w.bytes(verifyData);
  return withHeader(kFinished, w, "the Finished message");
}

Error parseNewSessionTicket13(ByteView body, NewSessionTicket13& out) {
  Reader r(body), exts;
  // The nonce may be empty, the ticket may not. The extension block must end the body, but its
  // contents are not walked.
  if (!r.u32(out.lifetime) || !r.u32(out.ageAdd) || !r.vec8(out.nonce) || !r.vec16(out.ticket) ||
      out.ticket.empty() || !r.prefixed16(exts) || !r.empty())
    return decodeError("NewSessionTicket");
  return Error();
}

Error parseKeyUpdate(ByteView body, bool& updateRequested) {
  Reader r(body);
  uint8_t v;
  if (!r.u8(v) || !r.empty()) return decodeError("KeyUpdate");
  // A wrong body size is a decode_error, but one byte with an undefined value, such as 2, is an
  // illegal_parameter. In both cases updateRequested stays as the caller set it.
  if (v > 1)  // RFC 8446 4.6.3
    return Error::withAlert(
        "tls: the server sent a KeyUpdate with request value " + std::to_string(v),
        kIllegalParameter);
  updateRequested = v == 1;
  return Error();
}

Result<Bytes> buildKeyUpdate(bool updateRequested) {
  Writer w;
  w.u8(updateRequested ? 1 : 0);
  return withHeader(kKeyUpdate, w, "the KeyUpdate message");
}

}  // namespace tls
