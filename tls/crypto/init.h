#pragma once
// libcrypto set-up. The program reads no configuration file, so libcrypto must
// not load openssl.cnf (nor the providers or settings it might name).

namespace tls {

// Initialises libcrypto without its configuration file. Idempotent and
// thread-safe; call before any other libcrypto call (main() does so first).
void initCrypto();

// Starts, on a thread of its own, what libcrypto sets up on first use and every
// handshake needs: the primary random generator, the method tables and the
// fetches of the digests, ciphers, KDFs, MAC, key exchange and signatures. It
// runs while the caller reads its files, decodes them (which builds the decoder
// tables on the caller's thread, at once) and connects, so that this work is
// done, or under way, when the first handshake reaches it. It writes nothing,
// leaves no error on any other thread's queue, and holds nothing that keeps the
// process from ending at once. After initCrypto; later calls do nothing.
void warmUpCrypto();

}  // namespace tls
