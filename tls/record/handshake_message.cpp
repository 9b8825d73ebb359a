/*
 * Turns a handshake type byte into the message name used in error texts.
 */
#include "tls/record/handshake_message.h"

#include <fmt/format.h>

namespace tls {

std::string handshakeTypeName(uint8_t type) {
  switch (type) {
    case kHelloRequest:
      return "HelloRequest";
    case kClientHello:
      return "ClientHello";
    case kServerHello:
      return "ServerHello";
    case kNewSessionTicket:
      return "NewSessionTicket";
    case kEncryptedExtensions:
      return "EncryptedExtensions";
    case kCertificate:
      return "Certificate";
    case kServerKeyExchange:
      return "ServerKeyExchange";
    case kCertificateRequest:
      return "CertificateRequest";
    case kServerHelloDone:
      return "ServerHelloDone";
    case kCertificateVerify:
      return "CertificateVerify";
    case kClientKeyExchange:
      return "ClientKeyExchange";
    case kFinished:
      return "Finished";
    case kCertificateStatus:
      return "CertificateStatus";
    case kKeyUpdate:
      return "KeyUpdate";
    // Codes without a case above also land here, kEndOfEarlyData and kMessageHash among them: 5
    // gives "message type 0x05". The two hex digits are zero-padded, and any byte value yields
    // some text, so callers may pass a type straight from the wire.
    default:
      return fmt::format("message type 0x{:02x}", type);
  }
}

}  // namespace tls
