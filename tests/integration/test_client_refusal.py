"""A server refuses the client certificate: the failure line keeps the alert's name
and hint and adds what the client can see of the cause. One row per cause, against
openssl s_server (TLS 1.3 and TLS 1.2) and, where it behaves differently, gnutls-serv.
Each row checks the added facts, not the whole wording."""
import os
import re
import subprocess
import tempfile
import unittest

import peers
import refusal_pki

O = ",O=mtls-probe refusal test"
ROOT = '"CN=refusal root' + O + '"'
INTER = '"CN=refusal intermediate' + O + '"'
FOREIGN_ROOT = '"CN=foreign root' + O + '"'

FAILED = re.compile(rb"TLS handshake failed when connecting to [^,]*, err=(.*)\n")
# The alert's own text, unchanged, then the facts after "; ".
ALERT = re.compile(r"^tls: the server sent alert [a-z_]+ \(\d+\): [^;]+; (.*)$")

# (cause, client chain, what the openssl server lists and trusts, facts that must appear)
OPENSSL_ROWS = [
    ("expired", "expired", ["-CAfile", "root.pem"],
     [r'^the client sent "CN=expired-client' + O + '" issued by ' + ROOT + "; ",
      r"; the certificate expired on 2026-03-01 00:00:00 UTC, \d+ days ago$"]),
    ("serverAuth only", "server-only", ["-CAfile", "root.pem"],
     [r'^the client sent "CN=server-only-client' + O + '"',
      r"; the certificate has an extendedKeyUsage without clientAuth \(it allows only serverAuth\)$"]),
    ("intermediate not sent", "leaf-only", ["-verifyCAfile", "root.pem"],
     [r'^the client sent "CN=leaf-only-client' + O + '" issued by ' + INTER
      + r" \(no intermediate sent: the intermediate goes after the leaf in the client certificate "
      r"file\)$"]),
    ("foreign CA", "foreign", ["-verifyCAfile", "root.pem"],
     [r", with \"CN=foreign intermediate" + O + '" issued by ' + FOREIGN_ROOT + "; ",
      r"the server listed no CA names to check the issuer against, .*does it trust "
      + FOREIGN_ROOT + r"\?$"]),
    ("listed names do not match: nothing sent", "chained", ["-CAfile", "foreign-root.pem"],
     [r'^the client sent no certificate: no certificate of its chain \("CN=chained-client' + O
      + '" issued by ' + INTER + ", with " + INTER + " issued by " + ROOT
      + r"\) is issued by the one CA name the server listed: " + FOREIGN_ROOT + "$"]),
    ("leaf alone from a root the server does not list: nothing sent", "foreign-direct",
     ["-CAfile", "root.pem"],
     [r"\(the chain holds only the leaf, and its issuer " + FOREIGN_ROOT
      + r" is not among the CA names the server listed; if that issuer is an intermediate, the "
      r"intermediate goes after the leaf in the client certificate file\)$",
      r"^(?!.*no intermediate configured)"]),
    ("key fits none of the schemes: nothing sent", "good",
     ["-CAfile", "root.pem", "-client_sigalgs", "RSA-PSS+SHA256"],
     [r"^the client sent no certificate: the client key \(ECDSA P-256\) can sign none of the "
      r"schemes the server accepts: rsa_pss_rsae_sha256($|; the server asks only for RSA certificates$)"]),
    ("revoked (the server checks its CRL)", "revoked",
     ["-CAfile", "root.pem", "-crl_check", "-CRL", "root.crl"],
     [r"^the client sent \"CN=revoked-client" + O + '" issued by ' + ROOT
      + r"; the server holds a certificate of this chain revoked: look up serial number "
      r"{serial} of issuer " + ROOT + r" \(the certificate\) in the revocation list",
      r"^(?!.*its CA of that name)"]),
    # A server at security level 2 (the default of current releases) checks the
    # client's chain against it.
    ("RSA 1024 key at security level 2", "weak-rsa",
     ["-CAfile", "root.pem", "-cipher", "DEFAULT@SECLEVEL=2"],
     [r"; the certificate's key is RSA 1024, too weak: current server defaults \(OpenSSL security "
      r"level 2\) refuse RSA keys under 2048 bits, .*; reissue it with an RSA 2048 or a P-256 key",
      r"^(?!.*looks sound)"]),
    ("SHA-1 signature at security level 2", "sha1",
     ["-CAfile", "root.pem", "-cipher", "DEFAULT@SECLEVEL=2"],
     [r"; the certificate is signed with SHA-1, too weak: .*; reissue it signed with SHA-256",
      r"^(?!.*looks sound)"]),
    ("sound, still refused", "good", ["-CAfile", "twin-root.pem"],
     [r'^the client sent "CN=node-client' + O + '" issued by ' + ROOT + "; this looks sound to the client",
      r"issued under a CA name the server listed\), so look at the server's side"]),
]

# gnutls-serv lists the names of every CA it trusts and does not check extended
# key usages, so a leaf without its intermediate and a foreign chain are not sent,
# and under TLS 1.2 it answers an empty Certificate with decode_error.
GNUTLS_ROWS = [
    ("expired", "expired", "root.pem",
     [r"; the certificate expired on 2026-03-01 00:00:00 UTC, \d+ days ago$"]),
    ("intermediate not sent", "leaf-only", "root.pem",
     [r'^the client sent no certificate: no certificate of its chain \("CN=leaf-only-client' + O
      + '" issued by ' + INTER + r"\) is issued by the one CA name the server listed: " + ROOT
      + r" \(the chain holds only the leaf, and its issuer " + INTER
      + r" is not among the CA names the server listed; if that issuer is an intermediate, the "
      r"intermediate goes after the leaf in the client certificate file\)$"]),
    ("listed names do not match: nothing sent", "chained", "foreign-root.pem",
     [r"^the client sent no certificate: no certificate of its chain .* is issued by the one CA "
      r"name the server listed: " + FOREIGN_ROOT + "$"]),
    ("sound, still refused", "good", "twin-root.pem",
     [r"; this looks sound to the client .*issued under a CA name the server listed\)"]),
]


class ClientRefusalTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._dir = tempfile.TemporaryDirectory(prefix="mtls-refusal-")
        cls.pki = cls._dir.name
        refusal_pki.generate(cls.pki)

    @classmethod
    def tearDownClass(cls):
        cls._dir.cleanup()

    def path(self, name):
        return os.path.join(self.pki, name)

    def probe(self, port, client):
        closed = "127.0.0.1:%d" % peers.free_port()
        out, err, rc = peers.run_probe(["-rootCA", self.path("root.pem"),
                                        "-clientCert", self.path(client + ".pem"),
                                        "-clientKey", self.path(client + ".key"),
                                        "-kv", "127.0.0.1:%d" % port, "-vekServer", closed])
        self.assertEqual((err, rc), (b"", 0))
        failed = FAILED.search(out)
        self.assertIsNotNone(failed, out)
        error = failed.group(1)
        self.assertIn(b"MakeTLSConn error: " + error + b"\n", out)
        return error.decode("utf-8")

    def serial(self, name):
        out = subprocess.run(["openssl", "x509", "-noout", "-serial", "-in", self.path(name + ".pem")],
                             check=True, capture_output=True, timeout=30, text=True).stdout
        return out.strip().split("=", 1)[1]

    def check(self, error, facts):
        alert = ALERT.match(error)
        self.assertIsNotNone(alert, error)
        for fact in facts:
            self.assertRegex(alert.group(1), fact.replace("{serial}", self.serial("revoked")))

    def test_openssl_server(self):
        for version in ("-tls1_3", "-tls1_2"):
            for cause, client, cas, facts in OPENSSL_ROWS:
                with self.subTest(version=version, cause=cause):
                    port = peers.free_port()
                    srv = peers.s_server(self.pki, port, version, "-naccept", "1", "-Verify", "1",
                                         "-verify_return_error", *[self.path(a) if a.endswith((".pem", ".crl")) else a
                                                                   for a in cas])
                    try:
                        self.check(self.probe(port, client), facts)
                    finally:
                        srv.close()

    def test_alert_that_answers_the_client_hello(self):
        """A server with no suite in common answers the ClientHello itself: the hint names
        what the client offered and that no certificate had gone out yet."""
        # Suites the client does not offer: CCM under TLS 1.3, ARIA and Camellia under
        # TLS 1.2 (builds without finite-field DHE still have these).
        for version, suites in (("-tls1_3", ["-ciphersuites", "TLS_AES_128_CCM_SHA256"]),
                                ("-tls1_2", ["-cipher", "ECDHE-ECDSA-ARIA128-GCM-SHA256:"
                                             "ECDHE-ARIA128-GCM-SHA256:ECDHE-RSA-CAMELLIA128-SHA256"])):
            with self.subTest(version=version):
                lacks = peers.openssl_lacks(self.pki, version, *suites)
                if lacks:
                    self.skipTest(lacks)
                port = peers.free_port()
                srv = peers.s_server(self.pki, port, version, "-naccept", "1", "-Verify", "1",
                                     "-CAfile", self.path("root.pem"), *suites)
                try:
                    error = self.probe(port, "good")
                finally:
                    srv.close()
                self.assertIn("alert handshake_failure (40)", error)
                self.assertIn("no client certificate had been sent yet", error)
                self.assertNotIn("refused the client certificate", error)
                self.assertRegex(error, r"the client offered TLS 1\.0 to TLS 1\.3, .*none with DHE.*"
                                        r"the groups secp256r1, secp384r1 and secp521r1")

    def test_tls12_handshake_failure_answers_the_certificate(self):
        """Under TLS 1.2 openssl answers an empty Certificate with handshake_failure: the hint
        says that the alert answered the client's Certificate, not the parameters."""
        port = peers.free_port()
        srv = peers.s_server(self.pki, port, "-tls1_2", "-naccept", "1", "-Verify", "1",
                             "-verify_return_error", "-CAfile", self.path("foreign-root.pem"))
        try:
            error = self.probe(port, "chained")
        finally:
            srv.close()
        self.assertIn("alert handshake_failure (40): the alert answered the client's empty "
                      "Certificate: the server requires a client certificate; the client sent no "
                      "certificate", error)
        self.assertNotIn("no acceptable set", error)

    def test_gnutls_server(self):
        for version in ("TLS1.3", "TLS1.2"):
            for cause, client, ca, facts in GNUTLS_ROWS:
                with self.subTest(version=version, cause=cause):
                    port = peers.free_port()
                    srv = peers.Peer(["timeout", "120", "gnutls-serv", "--port", str(port),
                                      "--x509certfile", self.path("server.pem"),
                                      "--x509keyfile", self.path("server.key"),
                                      "--x509cafile", self.path(ca), "--require-client-cert",
                                      "--verify-client-cert", "--echo",
                                      "--priority", "NORMAL:-VERS-ALL:+VERS-" + version],
                                     port=port)
                    try:
                        srv.wait_ready()
                        self.check(self.probe(port, client), facts)
                    finally:
                        srv.close()


if __name__ == "__main__":
    unittest.main()
