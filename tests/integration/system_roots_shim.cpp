// Test support, preloaded (LD_PRELOAD) into a probe process that a test starts:
// whichever system trust store location the client finds (tls/x509/system_roots.h),
// the file named by MTLS_TEST_SYSTEM_ROOTS is loaded in its place. A test can so
// make a private CA the "system's" roots and reach the fallback client's protocols
// (HTTP/2 by ALPN) with its own server; nothing on the machine changes.
#include <dlfcn.h>

#include <cstdlib>

namespace {

const char* testRoots() {
  const char* file = std::getenv("MTLS_TEST_SYSTEM_ROOTS");
  return file != nullptr ? file : "/nonexistent/mtls-test-roots.pem";
}

using LoadFn = int (*)(void*, const char*);

int loadTestRoots(void* store) {
  static LoadFn real = reinterpret_cast<LoadFn>(dlsym(RTLD_NEXT, "X509_STORE_load_file"));
  return real != nullptr ? real(store, testRoots()) : 0;
}

}  // namespace

extern "C" {

// The store is loaded from the first location that exists, a bundle file or a
// hashed directory: either way it gets the test's roots instead.
int X509_STORE_load_file(void* store, const char*) { return loadTestRoots(store); }
int X509_STORE_load_path(void* store, const char*) { return loadTestRoots(store); }

// When no usual place exists, libcrypto's default file is the last candidate.
const char* X509_get_default_cert_file() { return testRoots(); }
const char* X509_get_default_cert_dir() { return "/nonexistent/mtls-test-roots"; }
}
