#include "platform/byte_stream.h"

namespace platform {

namespace {

bool chainHas(const Error& err, const Error& sentinel) {
  for (Error e = err; e; e = e.cause())
    if (e.sameAs(sentinel)) return true;
  return false;
}

}  // namespace

// Sentinels, so that isTimeout/isEof recognise them even when wrapped.
const Error& timeoutError() {
  static const Error e("i/o timeout");
  return e;
}
const Error& eofError() {
  static const Error e("EOF");
  return e;
}

const Error& resetError() {
  static const Error e("read: connection reset by peer");
  return e;
}

bool isTimeout(const Error& err) { return chainHas(err, timeoutError()); }
bool isReset(const Error& err) { return chainHas(err, resetError()); }
bool isEof(const Error& err) { return chainHas(err, eofError()); }

}  // namespace platform
