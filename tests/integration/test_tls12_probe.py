"""The KV probe over TLS 1.2 and earlier, end to end: the real binary against
openssl s_server on loopback. The KV part of standard output is compared byte for
byte (DER names may hold any byte); regular expressions stand only where our own
error wording or a memory address appears."""
import re
import unittest

import peers
from test_kv_probe import TESTING, VEK_PORTION, der_name

HELLO = b"VORN DEBUG client Hello done with servername \n"
FIRST = b"VORN DEBUG handshake got certificatemsg from server\n"


def picked(version):
    return b"VORN DEBUG pickTLSVersion picked %d with 1.3 being const of 772\n" % version


def count(n):
    return b"VORN DEBUG server passed to client %d certificates\n" % n


class Tls12ProbeTest(peers.PkiTestCase):
    def setUp(self):
        self.peer_list = []

    def tearDown(self):
        for p in self.peer_list:
            p.close()

    def server(self, *extra, **kw):
        # TLS 1.0 and 1.1 may be compiled out or turned off by the system's
        # configuration: ask the peer first.
        for flag in ("-tls1", "-tls1_1"):
            if flag in extra:
                lacks = peers.openssl_lacks(self.pki, flag, "-cipher", "DEFAULT:@SECLEVEL=0",
                                            client_args=[flag, "-cipher", "DEFAULT:@SECLEVEL=0"])
                if lacks:
                    self.skipTest(lacks)
        port = peers.free_port()
        p = peers.s_server(self.pki, port, "-naccept", "1", *extra, **kw)
        self.peer_list.append(p)
        return p

    def kv_output(self, srv, cert="client.pem", key="client.key", host="127.0.0.1"):
        """Standard output up to the vek server portion (which points at a closed port)."""
        closed = "127.0.0.1:%d" % peers.free_port()
        out, err, rc = peers.run_probe(["-rootCA", self.path("ca.pem"), "-clientCert", self.path(cert),
                                        "-clientKey", self.path(key), "-kv", "%s:%d" % (host, srv.port),
                                        "-vekServer", closed])
        self.assertEqual((err, rc), (b"", 0))
        self.assertIn(VEK_PORTION, out)
        return out[: out.index(VEK_PORTION)]

    def assert_completed(self, out, head, certs=1, name=b""):
        self.assertTrue(out.startswith(head), out)
        tail = out[len(head):]
        self.assertRegex(tail, rb"^DEBUG tlsConn connectionState: HandshakeComplete true ServerName "
                         + re.escape(name) + rb" "
                         rb"PeerCerts: \[0x[0-9a-f]+" + rb"(?: 0x[0-9a-f]+)" * (certs - 1) + rb"\]\n"
                         rb"DEBUG closing KV connection\n$")

    def test_tls12_without_certificate_request(self):
        srv = self.server("-tls1_2")
        out = self.kv_output(srv)
        self.assert_completed(out, TESTING + HELLO + picked(771) + FIRST + count(1))

    def test_tls12_server_name_localhost(self):
        # The name goes out in server_name and must be one of the leaf's DNS names.
        srv = self.server("-tls1_2")
        out = self.kv_output(srv, host="localhost")
        self.assert_completed(out, TESTING + b"VORN DEBUG client Hello done with servername localhost\n"
                              + picked(771) + FIRST + count(1), name=b"localhost")

    def test_tls12_client_certificate_for_listed_ca(self):
        # -CAfile lists the CA's subject and makes s_server send the root as well.
        srv = self.server("-tls1_2", "-CAfile", self.path("ca.pem"), "-Verify", "1",
                          "-verify_return_error")
        out = self.kv_output(srv)
        ca_name = der_name(self.path("ca.pem"), "subject")
        self.assert_completed(out, TESTING + HELLO + picked(771) + FIRST + count(2) +
                              b"VORN DEBUG conn getClientCerficiate got 1 certs\n"
                              b"VORN DEBUG checking one cert with raw issuer: " + ca_name + b"\n"
                              b"VORN DEBUG one acceptableCA: " + ca_name + b"\n"
                              b"VORN DEBUG config.Certificate got one...\n", certs=2)
        srv.proc.wait(timeout=10)
        self.assertIn("verify return:1", srv.output())

    def test_tls10_rsa_client_certificate_without_names(self):
        srv = self.server("-tls1", "-cipher", "DEFAULT:@SECLEVEL=0", "-verifyCAfile",
                          self.path("ca.pem"), "-Verify", "1", "-verify_return_error", cert="server-rsa")
        out = self.kv_output(srv, cert="client-rsa.pem", key="client-rsa.key")
        self.assert_completed(out, TESTING + HELLO + picked(769) + FIRST + count(1) +
                              b"VORN DEBUG conn getClientCerficiate got 1 certs\n"
                              b"VORN DEBUG no acceptableCAs\n"
                              b"VORN DEBUG config.Certificate got one...\n")

    def test_chain_of_another_ca_is_not_sent(self):
        # The server asks (optionally) for certificates of another CA: our chain does
        # not fit, an empty Certificate goes out, and the server carries on.
        srv = self.server("-tls1_1", "-cipher", "DEFAULT:@SECLEVEL=0", "-CAfile",
                          self.path("other-ca.pem"), "-verify", "1")
        out = self.kv_output(srv)
        other = der_name(self.path("other-ca.pem"), "subject")
        issuer = der_name(self.path("client.pem"), "issuer")
        # The server's chain does not lead to the CA file's root: it sends its leaf alone.
        self.assert_completed(out, TESTING + HELLO + picked(770) + FIRST + count(1) +
                              b"VORN DEBUG conn getClientCerficiate got 1 certs\n"
                              b"VORN DEBUG checking one cert with raw issuer: " + issuer + b"\n"
                              b"VORN DEBUG one acceptableCA: " + other + b"\n"
                              b"VORN DEBUG config.Certificate one has error SupportsCertificate "
                              b"chain is not signed by an acceptable CA\n")

    def test_untrusted_server_chain(self):
        srv = self.server("-tls1_2", cert="other-server")
        out = self.kv_output(srv)
        head = TESTING + HELLO + picked(771) + FIRST + count(1)
        self.assertTrue(out.startswith(head), out)
        tail = out[len(head):].split(b"\n")
        self.assertRegex(tail[0], rb"^TLS handshake failed when connecting to 127\.0\.0\.1:%d, err=tls: "
                         % srv.port)
        self.assertTrue(tail[1].startswith(b"MakeTLSConn error: "), tail)
        srv.proc.wait(timeout=10)
        self.assertIn("bad certificate", srv.output())

    def test_server_requiring_a_certificate_and_getting_none(self):
        srv = self.server("-tls1_2", "-verifyCAfile", self.path("ca.pem"), "-Verify", "1")
        closed = "127.0.0.1:%d" % peers.free_port()
        out, err, rc = peers.run_probe(["-rootCA", self.path("ca.pem"), "-clientCert", "/dev/null",
                                        "-clientKey", "/dev/null", "-kv", "127.0.0.1:%d" % srv.port,
                                        "-vekServer", closed])
        self.assertEqual((err, rc), (b"", 0))
        out = out[: out.index(VEK_PORTION)]
        head = TESTING + HELLO + picked(771) + FIRST + count(1) + \
            b"VORN DEBUG conn getClientCerficiate got 0 certs\n"
        self.assertTrue(out.startswith(head), out)
        # Our error names the server's alert.
        self.assertRegex(out[len(head):], rb"^TLS handshake failed when connecting to [^\n]*alert")


if __name__ == "__main__":
    unittest.main()
