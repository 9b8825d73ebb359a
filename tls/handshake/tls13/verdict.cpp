#include "tls/handshake/tls13/verdict.h"

namespace tls {

TlsVerdict::Answer TlsVerdict::take(Signal signal, bool recordBegun, Clock::time_point now) {
  if (answer_ != Answer::notYet) return answer_;
  switch (signal) {
    // Any alert but close_notify and user_canceled (which the record layer skips)
    // ends the connection (RFC 8446 6.2): the server's refusal, whatever came
    // before it.
    case Signal::alert:
      answer_ = Answer::refused;
      break;
    // RFC 8446 6.1: close_notify closes only the sender's side. A server that
    // answers ours with its own, or ends the connection, has read the client's
    // whole flight and its close_notify and did not refuse it. A reset is how a
    // server that closed at once answers: its kernel resets the connection on
    // our close_notify, which it never read. An alert that came before the reset
    // was read first and has decided already.
    case Signal::closeNotify:
    case Signal::endOfStream:
    case Signal::reset:
      answer_ = Answer::accepted;
      break;
    case Signal::fault:
      answer_ = Answer::failed;
      break;
    // A ticket proves that the server read the client's Finished, but not that
    // it has judged the certificate: a refusal can still follow it. Application
    // data can be 0.5-RTT data (RFC 8446 2), sent before the server read
    // anything of ours. A KeyUpdate or part of a message says nothing either.
    case Signal::ticket:
    case Signal::keyUpdate:
    case Signal::partOfMessage:
    case Signal::applicationData:
    case Signal::waitOver:
      break;
  }
  if (answer_ != Answer::notYet) return answer_;
  // Silence for the whole wait is no refusal: a server that keeps quiet has not
  // refused. A record that has begun is read to its end, within the limit.
  if (now >= readUntil(recordBegun)) answer_ = recordBegun ? Answer::unfinished : Answer::accepted;
  return answer_;
}

}  // namespace tls
