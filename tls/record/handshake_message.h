#pragma once
// Handshake messages as the record layer hands them up: the type codes, their
// names, and one received message with its original bytes.
#include <cstdint>
#include <string>

#include "platform/bytes.h"

namespace tls {

using platform::Bytes;
using platform::ByteView;

// A handshake message as received: the original bytes (header included) for the
// transcript and the certificate-request dump.
struct HandshakeMessage {
  uint8_t type = 0;
  Bytes raw;  // 4-byte header + body
  ByteView body() const { return ByteView(raw).subspan(4); }
};

enum HandshakeType : uint8_t {
  kHelloRequest = 0,
  kClientHello = 1,
  kServerHello = 2,
  kNewSessionTicket = 4,
  kEndOfEarlyData = 5,
  kEncryptedExtensions = 8,
  kCertificate = 11,
  kServerKeyExchange = 12,
  kCertificateRequest = 13,
  kServerHelloDone = 14,
  kCertificateVerify = 15,
  kClientKeyExchange = 16,
  kFinished = 20,
  kCertificateStatus = 22,
  kKeyUpdate = 24,
  kMessageHash = 254,
};

// "ServerKeyExchange", or "message type 0x63" for one we do not know.
std::string handshakeTypeName(uint8_t type);

}  // namespace tls
