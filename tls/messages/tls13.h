#pragma once
// TLS 1.3 handshake messages after the ServerHello (RFC 8446 4.3 to 4.6): parsed
// from a message body (header excluded), built whole (header included).
#include <cstdint>
#include <string>
#include <vector>

#include "tls/messages/hello.h"

namespace tls {

struct EncryptedExtensions {
  std::vector<uint16_t> extensionTypes;  // in the order received
  bool hasAlpn = false;
  std::string alpnProtocol;
  std::vector<uint16_t> supportedGroups;  // RFC 8446 4.2.7: the server's preference, informative
};
Error parseEncryptedExtensions(ByteView body, EncryptedExtensions& out);

struct CertificateRequest13 {
  Bytes context;
  std::vector<uint16_t> signatureAlgorithms;
  std::vector<uint16_t> signatureAlgorithmsCert;
  std::vector<Bytes> certificateAuthorities;  // DER names, in the order received
  bool ocspStapling = false;                  // status_request present
  bool sct = false;                           // signed_certificate_timestamp present
};
Error parseCertificateRequest13(ByteView body, CertificateRequest13& out);

struct CertificateEntry {
  Bytes certData;                        // DER
  std::vector<uint16_t> extensionTypes;  // in the order received
  Bytes ocspResponse;
  std::vector<Bytes> signedCertificateTimestamps;
};
struct Certificate13 {
  Bytes context;
  std::vector<CertificateEntry> entries;
};
Error parseCertificate13(ByteView body, Certificate13& out);
// `ocsp` and `scts` go on the first entry only, and only when non-empty. Each
// build function returns the whole message, or the error of the field that did
// not fit its length prefix.
Result<Bytes> buildCertificate13(ByteView context, const std::vector<Bytes>& certificates,
                                 ByteView ocsp, const std::vector<Bytes>& scts);

struct CertificateVerify {
  uint16_t scheme = 0;
  Bytes signature;
};
Error parseCertificateVerify(ByteView body, CertificateVerify& out);
Result<Bytes> buildCertificateVerify(uint16_t scheme, ByteView signature);

// RFC 8446 4.4.3: the bytes a CertificateVerify signs.
Bytes certificateVerifyContent(bool server, ByteView transcriptHash);

Result<Bytes> buildFinished(ByteView verifyData);

struct NewSessionTicket13 {
  uint32_t lifetime = 0;
  uint32_t ageAdd = 0;
  Bytes nonce;
  Bytes ticket;
};
Error parseNewSessionTicket13(ByteView body, NewSessionTicket13& out);

// KeyUpdate (RFC 8446 4.6.3): update_requested is 1, update_not_requested 0.
Error parseKeyUpdate(ByteView body, bool& updateRequested);
Result<Bytes> buildKeyUpdate(bool updateRequested);

}  // namespace tls
