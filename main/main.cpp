#include <unistd.h>

#include "main/options.h"
#include "main/rest_probe.h"
#include "main/tls_probe.h"
#include "platform/channel.h"
#include "platform/output_sink.h"
#include "platform/printer.h"
#include "platform/read_file.h"
#include "platform/start_signal.h"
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

  // The REST probe runs from here on beside the KV probe, writing into a sink of
  // its own: its output follows the KV part's whole, and its time counts from
  // the end of the KV part, as if it began there.
  auto restOutput = std::make_shared<platform::OutputSink>();
  auto restStart = std::make_shared<platform::StartSignal>();
  auto restDone = std::make_shared<platform::Channel<bool>>(1);
  platform::startTask(restOutput, [restStart, restDone] {
    testVekServer(restStart);
    restDone->put(true);
  });

  ProbeResult kv = MakeTLSConn(SslConnStr, rootCA, clientCert, clientKey);
  if (kv.err) platform::out("MakeTLSConn error: {}\n", kv.err);
  if (kv.conn) {
    platform::out("DEBUG closing KV connection\n");
    (void)kv.conn->close();
  }

  // "vek_server" here, "Vek_server" in the closing line: both the program's own
  // texts, kept on purpose.
  platform::out("\nDEBUG Starting vek_server portion...\n");
  restStart->open();
  restOutput->release();
  (void)restDone->take();

  // Abandoned handshake tasks and unfired timers may still run: end here without
  // running destructors they could race. Nothing of ours is held: the REST part's
  // sink was released above.
  ::_exit(0);
}
