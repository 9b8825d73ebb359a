// Test support, preloaded (LD_PRELOAD) into a probe process that a test starts:
// it replaces the distribution's trust store locations, which the client's
// defaults load, with the file named by MTLS_TEST_SYSTEM_ROOTS. A test can so make
// a private CA the "system's" roots and reach the fallback client's protocols
// (HTTP/2 by ALPN) with its own server; nothing on the machine changes.
#include <cstdlib>

extern "C" {

const char* X509_get_default_cert_file() {
  const char* file = std::getenv("MTLS_TEST_SYSTEM_ROOTS");
  return file != nullptr ? file : "/nonexistent/mtls-test-roots.pem";
}

const char* X509_get_default_cert_dir() { return "/nonexistent/mtls-test-roots"; }
}
