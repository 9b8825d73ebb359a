#pragma once
// The server's verdict on the client certificate under TLS 1.3. The server judges
// the certificate only after the client's Finished (RFC 8446 4.4.2), so a
// refusal arrives after the client's handshake is complete. A probe that closes
// at once sends its close_notify right behind its Finished and reads on until the
// server has decided. This type is that decision, and nothing else: it does no
// I/O. The connection feeds it what each read brought and the time, and acts on
// the answer.
#include <algorithm>
#include <chrono>
#include <cstdint>

namespace tls {

class TlsVerdict {
 public:
  using Clock = std::chrono::steady_clock;

  // What one read after the client's close_notify brought.
  enum class Signal : uint8_t {
    ticket,           // a whole NewSessionTicket
    keyUpdate,        // a whole KeyUpdate (the read keys moved on)
    partOfMessage,    // a handshake record that ends inside a message
    applicationData,  // application data (kept for the reader)
    alert,            // an alert other than close_notify and user_canceled
    closeNotify,      // the server's close_notify
    endOfStream,      // the connection's end without close_notify
    reset,            // the connection reset by the server (TCP RST)
    waitOver,         // the read's deadline passed with nothing whole arriving
    fault,            // a protocol fault of the server's (malformed, a flood, ...)
  };

  enum class Answer : uint8_t {
    notYet,      // read on, until readUntil()
    accepted,    // the server read the client's whole flight and did not refuse
    refused,     // the server's alert
    failed,      // the server broke the protocol: the read's error is the answer
    unfinished,  // a record the server began never arrived whole within the limit
  };

  // The wait starts at `start`: a server that sends nothing decisive is taken to
  // have accepted once `wait` has passed; a record that has begun to arrive by
  // then is read to its end, until `limit` at the latest (limit >= wait).
  TlsVerdict(Clock::time_point start, Clock::duration wait, Clock::duration limit)
      : waitEnd_(start + wait), limitEnd_(start + std::max(wait, limit)) {}

  // The answer once `signal` arrived at `now`; after an answer other than notYet
  // the verdict is settled and later signals change nothing.
  Answer take(Signal signal, bool recordBegun, Clock::time_point now);
  // The deadline of the next read: the wait's end, or while a record has begun to
  // arrive, the limit's end.
  Clock::time_point readUntil(bool recordBegun) const { return recordBegun ? limitEnd_ : waitEnd_; }
  Answer answer() const { return answer_; }

 private:
  Clock::time_point waitEnd_, limitEnd_;
  Answer answer_ = Answer::notYet;
};

}  // namespace tls
