/*
 * Handles what arrives after the handshake by moving one traffic secret at a time to its next
 * generation, and by counting messages that come in a row. A server KeyUpdate changes the read
 * side alone and reports through the outcome whether an answer is wanted. The answer is a separate
 * call that sends first and then changes the write side. The run counter shares no state with
 * either and starts again when its owner resets it.
 */
#include "tls/handshake/tls13/post_handshake.h"

#include "platform/limits.h"
#include "tls/crypto/cipher_state.h"
#include "tls/crypto/key_schedule.h"
#include "tls/handshake/context.h"
#include "tls/messages/tls13.h"
#include "tls/wire/alert.h"

namespace tls {

Error PostHandshake13::handle(const HandshakeMessage& msg, bool moreBuffered, RecordLayer& records,
                              Outcome& out) {
  out = Outcome{};
  switch (msg.type) {
    case kNewSessionTicket: {  // RFC 8446 4.6.1
      NewSessionTicket13 t;
      if (Error err = parseNewSessionTicket13(msg.body(), t)) return err;
      out.ticket = true;
      return Error();
    }
    case kKeyUpdate: {  // RFC 8446 4.6.3
      bool requested = false;
      if (Error err = parseKeyUpdate(msg.body(), requested)) return err;
      if (moreBuffered)  // RFC 8446 5.1: no message may span a key change
        return Error::withAlert(
            "tls: the server's KeyUpdate shares a record with a following message",
            kUnexpectedMessage);
      // Secret and cipher are both built before either is stored, so a failure here leaves
      // serverSecret_ and the installed read cipher on the same generation.
      auto next = nextTrafficSecret(suiteHash(suite_), serverSecret_);
      if (next.err) return next.err.withAlertCode(kInternalError);
      auto cipher = newTls13CipherState(suite_, next.value);
      if (cipher.err) return cipher.err.withAlertCode(kInternalError);
      serverSecret_ = std::move(next.value);
      records.setReadCipher(std::move(cipher.value));
      out.updateRequested = requested;
      return Error();
    }
    default:
      return Error::withAlert("tls: the server sent handshake message type " +
                                  std::to_string(msg.type) + " after the handshake",
                              kUnexpectedMessage);
  }
}

Error PostHandshake13::answerKeyUpdate(RecordLayer& records) {
  auto update = buildKeyUpdate(false);
  if (update.err) return unbuildable(update.err);
  // The message must leave under the old write keys, because the server moves its read keys only
  // after reading it. The new cipher is therefore installed after this write.
  if (Error err = records.writeRecord(kHandshake, update.value)) return err.withoutAlert();
  auto mine = nextTrafficSecret(suiteHash(suite_), clientSecret_);
  if (mine.err) return mine.err.withoutAlert();
  auto cipher = newTls13CipherState(suite_, mine.value);
  if (cipher.err) return cipher.err.withoutAlert();
  clientSecret_ = std::move(mine.value);
  records.setWriteCipher(std::move(cipher.value));
  return Error();
}

Error PostHandshakeRun::count(uint8_t type) {
  types_.set(type);
  // Counts before comparing, so with a limit of 3 the third call still succeeds and the fourth
  // fails.
  if (++n_ <= platform::kMaxPostHandshakeMessagesInARow) return Error();
  std::string kinds;
  // The bitset keeps each type once, so the text lists distinct kinds in ascending type order,
  // however often each one came.
  for (size_t t = 0; t < types_.size(); ++t) {
    if (!types_.test(t)) continue;
    if (!kinds.empty()) kinds += " and ";
    kinds += handshakeTypeName(uint8_t(t));
  }
  return Error::withAlert(
      "tls: the server kept sending " + kinds + " messages: " + std::to_string(n_) +
          " after the handshake without application data between "
          "them, more than the " +
          std::to_string(platform::kMaxPostHandshakeMessagesInARow) + " this client accepts",
      kUnexpectedMessage);
}

}  // namespace tls
