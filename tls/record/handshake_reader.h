#pragma once
// Reassembly of handshake messages from handshake records.
#include "tls/record/handshake_message.h"
#include "tls/record/layer.h"

namespace tls {

// Reassembles handshake messages from handshake records (several per record, or
// one across records). A non-handshake record in between is an unexpected_message
// error, except a TLS 1.3 dummy ChangeCipherSpec, which is skipped, and an empty
// application_data record, which is skipped between messages but not inside one.
// An alert inside a message is reported as the server's alert.
class HandshakeReader {
 public:
  explicit HandshakeReader(RecordLayer& records) : records_(records) {}
  Error next(HandshakeMessage& out);
  // True when bytes of a partial message are buffered (a key change must not split one).
  bool hasBuffered() const { return !buf_.empty(); }

  // After the handshake the connection reads the records itself (application data
  // and alerts come between handshake messages) and hands each handshake record's
  // payload here; whole messages then come out one by one, each at most `limit`
  // bytes of body. `got` is false while only part of a message is held.
  void append(ByteView handshakePayload);
  Error takeBuffered(HandshakeMessage& out, size_t limit, bool& got);

 private:
  // Where in the server's flight a connection that ended was, for the error.
  std::string closedWhere() const;

  RecordLayer& records_;
  Bytes buf_;
  int received_ = 0;          // whole messages handed out by next()
  uint8_t lastType_ = 0;      // the type of the last of them
  bool certificate_ = false;  // the server's Certificate was among them
};

}  // namespace tls
