#pragma once
// The one thread that signs with the client key. libcrypto keeps RSA blinding
// per thread: a key that signs on the probe's handshake task and on the HTTP
// client's would set it up twice. Every signature with a configured client key
// runs here instead, so it is set up once per process. The thread lives until
// the process ends; it waits without holding anything, so it never keeps the
// process from ending.
#include <functional>

#include "platform/bytes.h"
#include "platform/error.h"

namespace tls {

// Starts the thread if it is not running yet. Thread-safe and cheap after the
// first call; the key loader calls it so that the start overlaps the rest of the
// set-up.
void startSigner();

// Runs `sign` on the signing thread (starting it if need be) and returns its
// result; on the caller's thread when no thread can be started.
platform::Result<platform::Bytes> runOnSigner(
    const std::function<platform::Result<platform::Bytes>()>& sign);

}  // namespace tls
