#pragma once
// Handshake messages after the handshake: the TLS 1.3 ones (RFC 8446 4.6),
// NewSessionTicket and KeyUpdate, and the count that keeps a server from
// sending any kind of them without end.
#include <bitset>

#include "platform/bytes.h"
#include "platform/error.h"
#include "tls/crypto/secret_bytes.h"
#include "tls/crypto/suites.h"
#include "tls/record/handshake_message.h"
#include "tls/record/layer.h"

namespace tls {

using platform::Error;

// The TLS 1.3 post-handshake messages of one connection, with the traffic
// secrets a KeyUpdate moves on from. The read side (handle) and the write side
// (answerKeyUpdate) share nothing, so each may run under its own lock.
class PostHandshake13 {
 public:
  PostHandshake13(const CipherSuite& suite, SecretBytes clientSecret, SecretBytes serverSecret)
      : suite_(suite),
        clientSecret_(std::move(clientSecret)),
        serverSecret_(std::move(serverSecret)) {}

  struct Outcome {
    bool ticket = false;           // a well-formed NewSessionTicket (dropped: no session cache)
    bool updateRequested = false;  // a KeyUpdate that asks for ours
  };
  // One whole message from the server. A KeyUpdate installs the server's next
  // read keys in `records`; `moreBuffered` tells that bytes of a following message
  // came in the same record, which a key change must not split. Any other type is
  // an unexpected_message error.
  Error handle(const HandshakeMessage& msg, bool moreBuffered, RecordLayer& records, Outcome& out);
  // Our KeyUpdate (update_not_requested), then our next write keys. The caller
  // holds the write side. A failure to write carries no alert: our write side is gone.
  Error answerKeyUpdate(RecordLayer& records);

 private:
  const CipherSuite& suite_;
  SecretBytes clientSecret_, serverSecret_;
};

// Post-handshake messages in a row without application data between them, of any
// version (a TLS 1.2 HelloRequest counts too). Past
// platform::kMaxPostHandshakeMessagesInARow the count is an unexpected_message
// error that names what the server kept sending.
class PostHandshakeRun {
 public:
  Error count(uint8_t type);
  void reset() {
    n_ = 0;
    types_.reset();
  }

 private:
  int n_ = 0;
  std::bitset<256> types_;
};

}  // namespace tls
