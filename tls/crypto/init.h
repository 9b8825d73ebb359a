#pragma once
// libcrypto set-up. The program reads no configuration file, so libcrypto must
// not load openssl.cnf (nor the providers or settings it might name).

namespace tls {

// Initialises libcrypto without its configuration file. Idempotent and
// thread-safe; call before any other libcrypto call (main() does so first).
void initCrypto();

}  // namespace tls
