#include "tls_trace/line_writer.h"

#include <gtest/gtest.h>

#include "tests/unit/support/stdout_capture.h"

namespace {

using platform::Error;
using platform::view;
using trace::Tls13Step;

TEST(LineWriter, OpeningAndStepLines) {
  const trace::Observer& w = trace::lineWriter();
  testsupport::StdoutCapture cap;
  w.helloBuilt("");
  w.helloBuilt("localhost");
  w.versionAccepted(0x0304);
  w.versionAccepted(0x0303);
  w.tls13Entry();
  for (int s = 1; s <= 9; ++s) w.stepStart(static_cast<Tls13Step>(s));
  w.stepFailure(Tls13Step::processServerHello, Error("bad hello"));
  w.stepFailure(Tls13Step::flush, Error("broken pipe"));
  w.clientFinishedWriteFailure(Error("w"));
  EXPECT_EQ(cap.finish(),
            "VORN DEBUG client Hello done with servername \n"
            "VORN DEBUG client Hello done with servername localhost\n"
            "VORN DEBUG pickTLSVersion picked 772 with 1.3 being const of 772\n"
            "VORN DEBUG pickTLSVersion picked 771 with 1.3 being const of 772\n"
            "VORN DEBUG doing client handshake for TLS v1.3\n"
            "VORN DEBUG processServerHello...\n"
            "VORN DEBUG sendDummyChangeCipherSpec...\n"
            "VORN DEBUG estHandshakeKeys...\n"
            "VORN DEBUG readServerParams...\n"
            "VORN DEBUG readServerCerts...\n"
            "VORN DEBUG readServerFinished...\n"
            "VORN DEBUG sendClientCertificate...\n"
            "VORN DEBUG sendClientFinished...\n"
            "VORN DEBUG flush...\n"
            "VORN DEBUG processServerHello had err: bad hello\n"
            "VORN DEBUG had err: broken pipe\n"
            "VORN DEBUG sendClientFinished transcript.Write error: w\n");
}

TEST(LineWriter, CertificateRequestDumpIsFollowedByAnEmptyLine) {
  const platform::Bytes req = {0x0d, 0x00, 0x00, 0x0f, 0x00, 0x00, 0x0c, 0x00, 0x0d, 0x00,
                               0x08, 0x00, 0x06, 0x04, 0x03, 0x08, 0x04, 0x04, 0x01};
  testsupport::StdoutCapture cap;
  trace::lineWriter().certificateRequestReceived(req);
  EXPECT_EQ(cap.finish(),
            "VORN DEBUG server sent certReq: "
            "00000000  0d 00 00 0f 00 00 0c 00  0d 00 08 00 06 04 03 08  |................|\n"
            "00000010  04 04 01                                          |...|\n"
            "\n");
}

TEST(LineWriter, ByteStringsGoOutRaw) {
  // A DER name holding a line feed, a NUL and a high byte; braces must not be
  // taken for format fields either.
  const std::string name("0\x0a\x31\x00\xff{}", 7);
  const trace::Observer& w = trace::lineWriter();
  testsupport::StdoutCapture cap;
  w.sendClientCertStart();
  w.serverCACount(0);
  w.serverCA(view(name));
  w.clientCertificateChains(1);
  w.checkingCertIssuer(view(name));
  w.acceptableCA(view(name));
  w.noAcceptableCAs();
  w.chainUnsupported(Error("chain is not signed by an acceptable CA"));
  w.chainChosen();
  w.selectSignatureSchemeFailure(Error("s"));
  w.signHandshakeFailure(Error("g"));
  w.certificateVerifyWriteFailure(Error("r"));
  w.tls12FirstMessageRead();
  w.tls12ServerCertificates(2);
  EXPECT_EQ(cap.finish(),
            "VORN DEBUG sendClientCert...\n"
            "VORN DEBUG sever sent client 0 of valid CAs\n"
            "VORN DEBUG server's CA: " +
                name +
                "\n"
                "VORN DEBUG conn getClientCerficiate got 1 certs\n"
                "VORN DEBUG checking one cert with raw issuer: " +
                name +
                "\n"
                "VORN DEBUG one acceptableCA: " +
                name +
                "\n"
                "VORN DEBUG no acceptableCAs\n"
                "VORN DEBUG config.Certificate one has error SupportsCertificate "
                "chain is not signed by an acceptable CA\n"
                "VORN DEBUG config.Certificate got one...\n"
                "VORN DEBUG selectSignatureScheme failure s\n"
                "VORN DEBUG failed to sign handshake g\n"
                "VORN DEBUG failed to writeRecord r\n"
                "VORN DEBUG handshake got certificatemsg from server\n"
                "VORN DEBUG server passed to client 2 certificates\n");
}

}  // namespace
