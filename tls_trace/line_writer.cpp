/*
 * Turns the TLS client's trace callbacks into fixed text lines and hands each one to the printer
 * as a finished string. A callback either passes constant text, formats its arguments, or appends
 * raw bytes to a prefix. The lineWriter accessor at the end gives out one shared object that holds
 * no data, so callbacks need no set-up and no order among themselves.
 */
#include "tls_trace/line_writer.h"

#include <string>

#include "platform/hexdump.h"
#include "platform/printer.h"

namespace trace {

namespace {

using platform::asText;
using platform::writeWhole;

// Every line goes out in one write so lines of other tasks never fall inside it.
void line(std::string_view text) { writeWhole(1, text); }

// Adds no newline, so the format must end with one. A call with text alone picks the string_view
// overload, since a non-template wins the tie, and braces in that text are then printed as they
// stand.
template <typename... Args>
void line(fmt::format_string<Args...> f, Args&&... args) {
  writeWhole(1, fmt::format(f, std::forward<Args>(args)...));
}

// Byte strings (CA names, issuers) go out raw: no escaping, any byte value.
void lineWithBytes(std::string_view head, ByteView bytes) {
  // The head carries no newline because this function appends it. A name containing byte 0x0A
  // still spreads over more than one output line.
  std::string text(head);
  text += asText(bytes);
  text += '\n';
  writeWhole(1, text);
}

// The views point at string literals, so they stay valid after the return. Each text carries its
// own newline, as stepStart passes it on unchanged.
std::string_view stepLine(Tls13Step step) {
  switch (step) {
    case Tls13Step::processServerHello:
      return "VORN DEBUG processServerHello...\n";
    case Tls13Step::sendDummyChangeCipherSpec:
      return "VORN DEBUG sendDummyChangeCipherSpec...\n";
    case Tls13Step::estHandshakeKeys:
      return "VORN DEBUG estHandshakeKeys...\n";
    case Tls13Step::readServerParams:
      return "VORN DEBUG readServerParams...\n";
    case Tls13Step::readServerCerts:
      return "VORN DEBUG readServerCerts...\n";
    case Tls13Step::readServerFinished:
      return "VORN DEBUG readServerFinished...\n";
    case Tls13Step::sendClientCertificate:
      return "VORN DEBUG sendClientCertificate...\n";
    case Tls13Step::sendClientFinished:
      return "VORN DEBUG sendClientFinished...\n";
    case Tls13Step::flush:
      return "VORN DEBUG flush...\n";
  }
  // Reached only by a value outside the enumerators; stepStart then passes on an empty text.
  return {};
}

// Observer's defaults are empty, so a trace point added there compiles but prints nothing until it
// is overridden here.
class LineWriter final : public Observer {
 public:
  void helloBuilt(std::string_view serverName) const override {
    line("VORN DEBUG client Hello done with servername {}\n", serverName);
  }
  void versionAccepted(uint16_t version) const override {
    // Both numbers print in decimal: 772 is 0x0304, TLS 1.3, while TLS 1.2 (0x0303) shows as 771.
    line("VORN DEBUG pickTLSVersion picked {} with 1.3 being const of {}\n", version, 772);
  }

  void tls13Entry() const override { line("VORN DEBUG doing client handshake for TLS v1.3\n"); }
  void stepStart(Tls13Step step) const override { line(stepLine(step)); }
  void stepFailure(Tls13Step step, const Error& err) const override {
    // Only this step is named in its failure line; for the others the step must be inferred from
    // the stepStart lines.
    if (step == Tls13Step::processServerHello)
      line("VORN DEBUG processServerHello had err: {}\n", err);
    else
      line("VORN DEBUG had err: {}\n", err);
  }
  void certificateRequestReceived(ByteView message) const override {
    // The dump ends with its own newline; the line adds one more.
    line("VORN DEBUG server sent certReq: {}\n", platform::hexDump(message));
  }
  void clientFinishedWriteFailure(const Error& err) const override {
    line("VORN DEBUG sendClientFinished transcript.Write error: {}\n", err);
  }

  // Separate from the "sendClientCertificate..." line, which stepStart prints for the step as a
  // whole.
  void sendClientCertStart() const override { line("VORN DEBUG sendClientCert...\n"); }
  void serverCACount(size_t count) const override {
    line("VORN DEBUG sever sent client {} of valid CAs\n", count);
  }
  void serverCA(ByteView name) const override { lineWithBytes("VORN DEBUG server's CA: ", name); }
  void selectSignatureSchemeFailure(const Error& err) const override {
    line("VORN DEBUG selectSignatureScheme failure {}\n", err);
  }
  void signHandshakeFailure(const Error& err) const override {
    line("VORN DEBUG failed to sign handshake {}\n", err);
  }
  void certificateVerifyWriteFailure(const Error& err) const override {
    line("VORN DEBUG failed to writeRecord {}\n", err);
  }

  void clientCertificateChains(size_t count) const override {
    line("VORN DEBUG conn getClientCerficiate got {} certs\n", count);
  }
  void chainUnsupported(const Error& err) const override {
    line("VORN DEBUG config.Certificate one has error SupportsCertificate {}\n", err);
  }
  void chainChosen() const override { line("VORN DEBUG config.Certificate got one...\n"); }
  void noAcceptableCAs() const override { line("VORN DEBUG no acceptableCAs\n"); }
  void checkingCertIssuer(ByteView rawIssuer) const override {
    lineWithBytes("VORN DEBUG checking one cert with raw issuer: ", rawIssuer);
  }
  void acceptableCA(ByteView name) const override {
    lineWithBytes("VORN DEBUG one acceptableCA: ", name);
  }

  void tls12FirstMessageRead() const override {
    line("VORN DEBUG handshake got certificatemsg from server\n");
  }
  void tls12ServerCertificates(size_t count) const override {
    line("VORN DEBUG server passed to client {} certificates\n", count);
  }
};

}  // namespace

// The static is initialised on the first call, and C++ makes concurrent first callers wait, so all
// get the same object.
const Observer& lineWriter() {
  static const LineWriter* writer = new LineWriter;  // never destroyed: used until _exit
  return *writer;
}

}  // namespace trace
