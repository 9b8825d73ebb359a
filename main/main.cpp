#include <unistd.h>

#include "main/options.h"
#include "main/rest_probe.h"
#include "main/tls_probe.h"
#include "platform/printer.h"
#include "platform/read_file.h"
#include "tls/tls.h"

#ifdef MTLS_FUZZING
#error "mtls-probe is never built in fuzzer mode: it would accept forged handshakes"
#endif

int main(int argc, char** argv) {
  platform::ignoreSigpipe();
  // Before any other libcrypto call: keeps OpenSSL from reading its configuration file.
  tls::initCrypto();
  argParse(argc, argv);

  platform::out("DEBUG Testing TLS connection\n");
  platform::Bytes rootCA = platform::readOrDie(RootCA);
  platform::Bytes clientCert = platform::readOrDie(ClientCert);
  platform::Bytes clientKey = platform::readOrDie(ClientKey);

  ProbeResult kv = MakeTLSConn(SslConnStr, rootCA, clientCert, clientKey);
  if (kv.err) platform::out("MakeTLSConn error: {}\n", kv.err);
  if (kv.conn) {
    platform::out("DEBUG closing KV connection\n");
    (void)kv.conn->close();
  }

  // "vek_server" here, "Vek_server" in the closing line: both the program's own
  // texts, kept on purpose.
  platform::out("\nDEBUG Starting vek_server portion...\n");
  testVekServer();

  // Abandoned handshake tasks and unfired timers may still run: end here without
  // running destructors they could race. Nothing of ours is buffered.
  ::_exit(0);
}
