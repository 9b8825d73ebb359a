"""The KV probe end to end: the real binary against real peers on loopback
(openssl s_server, plain sockets). Each test compares the whole KV part of
standard output line by line; regular expressions stand only where our own
error wording or a memory address appears."""
import base64
import os
import re
import socket
import tempfile
import time
import unittest

import peers

TESTING = b"DEBUG Testing TLS connection\n"
VEK_PORTION = b"\nDEBUG Starting vek_server portion...\n"

TLS13_OPENING = [
    b"VORN DEBUG pickTLSVersion picked 772 with 1.3 being const of 772",
    b"VORN DEBUG doing client handshake for TLS v1.3",
    b"VORN DEBUG processServerHello...",
    b"VORN DEBUG sendDummyChangeCipherSpec...",
    b"VORN DEBUG estHandshakeKeys...",
    b"VORN DEBUG readServerParams...",
    b"VORN DEBUG readServerCerts...",
]
DUMP_LINE = re.compile(rb"([0-9a-f]{8})  ((?:[0-9a-f]{2} |   ){8} (?:[0-9a-f]{2} |   ){8}) \|([ -~]{1,16})\|")


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def hello(name):
    return b"VORN DEBUG client Hello done with servername " + name


def kv_part(testcase, out):
    """Standard output up to the vek server portion, as a list of lines."""
    testcase.assertIn(VEK_PORTION, out)
    head = out[: out.index(VEK_PORTION)]
    testcase.assertTrue(head.startswith(TESTING), head)
    return head.split(b"\n")


def der_tlv(data, pos):
    """(tag, start of contents, end of contents) of the DER element at pos."""
    tag, length = data[pos], data[pos + 1]
    pos += 2
    if length & 0x80:
        n = length & 0x7F
        length = int.from_bytes(data[pos:pos + n], "big")
        pos += n
    return tag, pos, pos + length


def der_name(pem_path, which):
    """The DER bytes of a certificate's subject or issuer name, as encoded."""
    with open(pem_path, "rb") as f:
        pem = f.read()
    body = pem.split(b"-----BEGIN CERTIFICATE-----")[1].split(b"-----END CERTIFICATE-----")[0]
    der = base64.b64decode(b"".join(body.split()))
    _, cert, _ = der_tlv(der, 0)
    _, pos, _ = der_tlv(der, cert)  # tbsCertificate contents
    fields = []
    while len(fields) < 6:
        tag, start, end = der_tlv(der, pos)
        fields.append(der[pos:end])
        pos = end
    if fields[0][0] != 0xA0:  # no explicit version: v1 layout
        fields.insert(0, b"")
    return fields[3] if which == "issuer" else fields[5]


def parse_dump(testcase, text):
    """Checks the layout of a certificate request dump and returns its bytes."""
    data = b""
    lines = text.split(b"\n")
    testcase.assertEqual(lines[-1], b"", "the dump ends with a newline")
    for i, line in enumerate(lines[:-1]):
        m = DUMP_LINE.fullmatch(line)
        testcase.assertIsNotNone(m, line)
        testcase.assertEqual(int(m.group(1), 16), 16 * i)
        chunk = bytes.fromhex(m.group(2).decode())
        shown = bytes(c if 32 <= c <= 126 else 0x2E for c in chunk)
        testcase.assertEqual(m.group(3), shown)
        if i < len(lines) - 2:
            testcase.assertEqual(len(chunk), 16, "only the last line may be short")
        data += chunk
    return data


class KvProbeTest(peers.PkiTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        open(os.path.join(cls.pki, "empty.pem"), "wb").close()

    def setUp(self):
        self.peer_list = []

    def tearDown(self):
        for p in self.peer_list:
            p.close()

    def server(self, *extra, **kw):
        port = peers.free_port(kw.get("host", "127.0.0.1"))
        p = peers.s_server(self.pki, port, "-naccept", "1", *extra, **kw)
        self.peer_list.append(p)
        return p

    def probe(self, kv, root="ca.pem", cert="client.pem", key="client.key", timeout=120):
        # The vek server side points at a closed port so the run ends quickly.
        closed = "127.0.0.1:%d" % peers.free_port()
        out, err, rc = peers.run_probe(["-rootCA", self.path(root), "-clientCert", self.path(cert),
                                        "-clientKey", self.path(key), "-kv", kv, "-vekServer", closed],
                                       timeout=timeout)
        self.assertEqual(err, b"")
        self.assertEqual(rc, 0)
        return kv_part(self, out)

    def assert_success_tail(self, lines, server_name):
        self.assertRegex(lines[-3], rb"^DEBUG tlsConn connectionState: HandshakeComplete true ServerName "
                         + re.escape(server_name) + rb" PeerCerts: \[0x[0-9a-f]+\]$")
        self.assertEqual(lines[-2:], [b"DEBUG closing KV connection", b""])

    def wait_done(self, peer):
        peer.proc.wait(timeout=10)  # -naccept 1: it ends after the one connection
        return peer.output()

    def test_tls13_without_certificate_request(self):
        cases = [("127.0.0.1", b""), ("localhost", b"localhost")]
        if ipv6_loopback():
            cases.append(("[::1]", b""))
        for host, name in cases:
            with self.subTest(host=host):
                srv = self.server("-tls1_3", host="::1" if host == "[::1]" else "127.0.0.1")
                lines = self.probe("%s:%d" % (host, srv.port))
                self.assertEqual(lines[:-3], [TESTING.rstrip(b"\n"), hello(name)] + TLS13_OPENING + [
                    b"VORN DEBUG readServerFinished...",
                    b"VORN DEBUG sendClientCertificate...",
                    b"VORN DEBUG sendClientFinished...",
                    b"VORN DEBUG flush...",
                ])
                self.assert_success_tail(lines, name)

    def test_tls13_with_certificate_request_and_close_notify(self):
        for host, name in (("127.0.0.1", b""), ("localhost", b"localhost")):
            with self.subTest(host=host):
                srv = self.server("-tls1_3", "-verifyCAfile", self.path("ca.pem"), "-Verify", "1",
                                  "-verify_return_error")
                lines = self.probe("%s:%d" % (host, srv.port))
                head = [TESTING.rstrip(b"\n"), hello(name)] + TLS13_OPENING
                self.assertEqual(lines[: len(head)], head)
                # The dump spans several lines: find its end, the empty line.
                start = len(head)
                self.assertTrue(lines[start].startswith(b"VORN DEBUG server sent certReq: "))
                end = lines.index(b"", start)
                dump = b"\n".join([lines[start][len(b"VORN DEBUG server sent certReq: "):]]
                                  + lines[start + 1:end]) + b"\n"
                req = parse_dump(self, dump)
                self.assertEqual(req[0], 13)
                self.assertEqual(int.from_bytes(req[1:4], "big"), len(req) - 4)
                self.assertEqual(lines[end + 1:-3], [
                    b"VORN DEBUG readServerFinished...",
                    b"VORN DEBUG sendClientCertificate...",
                    b"VORN DEBUG sendClientCert...",
                    b"VORN DEBUG sever sent client 0 of valid CAs",
                    b"VORN DEBUG conn getClientCerficiate got 1 certs",
                    b"VORN DEBUG no acceptableCAs",
                    b"VORN DEBUG config.Certificate got one...",
                    b"VORN DEBUG sendClientFinished...",
                    b"VORN DEBUG flush...",
                ])
                self.assert_success_tail(lines, name)
                log = self.wait_done(srv)
                # s_server writes DONE when it reads a close_notify, ERROR when the
                # connection ends without one.
                self.assertIn("verify return:1", log)
                self.assertIn("\nDONE\n", log)

    def test_server_lists_its_ca_names(self):
        # -CAfile makes s_server list the CA's subject in certificate_authorities.
        srv = self.server("-tls1_3", "-CAfile", self.path("ca.pem"), "-Verify", "1", "-verify_return_error")
        out = b"\n".join(self.probe("127.0.0.1:%d" % srv.port))
        ca_name = der_name(self.path("ca.pem"), "subject")
        leaf_issuer = der_name(self.path("client.pem"), "issuer")
        self.assertEqual(ca_name, leaf_issuer)
        # DER names may hold any byte, a line feed too: compare the raw bytes.
        self.assertIn(b"VORN DEBUG sendClientCertificate...\n"
                      b"VORN DEBUG sendClientCert...\n"
                      b"VORN DEBUG sever sent client 1 of valid CAs\n"
                      b"VORN DEBUG server's CA: " + ca_name + b"\n"
                      b"VORN DEBUG conn getClientCerficiate got 1 certs\n"
                      b"VORN DEBUG checking one cert with raw issuer: " + leaf_issuer + b"\n"
                      b"VORN DEBUG one acceptableCA: " + ca_name + b"\n"
                      b"VORN DEBUG config.Certificate got one...\n"
                      b"VORN DEBUG sendClientFinished...\n"
                      b"VORN DEBUG flush...\n"
                      b"DEBUG tlsConn connectionState: HandshakeComplete true ServerName  PeerCerts: ", out)

    def test_tls13_server_rejects_the_client_certificate(self):
        # The server trusts another CA: it rejects our certificate after our Finished.
        srv = self.server("-tls1_3", "-verifyCAfile", self.path("other-ca.pem"), "-Verify", "1",
                          "-verify_return_error")
        address = "127.0.0.1:%d" % srv.port
        lines = self.probe(address)
        self.assertIn(b"VORN DEBUG flush...", lines)
        flush = lines.index(b"VORN DEBUG flush...")
        self.assertEqual(len(lines), flush + 4, lines)
        failed = re.fullmatch(rb"TLS handshake failed when connecting to " + re.escape(address.encode())
                              + rb", err=(.*alert.*)", lines[flush + 1])
        self.assertIsNotNone(failed, lines[flush + 1])
        self.assertEqual(lines[flush + 2], b"MakeTLSConn error: " + failed.group(1))
        self.assertEqual(lines[flush + 3], b"")
        self.assertNotIn(b"DEBUG closing KV connection", lines)

    def test_refusing_endpoint(self):
        address = "127.0.0.1:%d" % peers.free_port()
        lines = self.probe(address)
        self.assertEqual(len(lines), 4, lines)
        m = re.fullmatch(rb"Failed to connect to " + re.escape(address.encode()) + rb", err=(.*connection refused.*)",
                         lines[1])
        self.assertIsNotNone(m, lines[1])
        self.assertEqual(lines[2], b"MakeTLSConn error: " + m.group(1))

    def test_address_without_port(self):
        start = time.monotonic()
        lines = self.probe("localhost")
        self.assertLess(time.monotonic() - start, 20)
        self.assertEqual(len(lines), 4, lines)
        m = re.fullmatch(rb"Failed to connect to localhost, err=(.*missing port.*)", lines[1])
        self.assertIsNotNone(m, lines[1])
        self.assertEqual(lines[2], b"MakeTLSConn error: " + m.group(1))

    def test_empty_root_ca_file(self):
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            address = "127.0.0.1:%d" % listener.getsockname()[1]
            lines = self.probe(address, root="empty.pem")
            self.assertEqual(lines, [
                TESTING.rstrip(b"\n"),
                b"MakeTLSConn error: No certificate has been provided. Can't establish ssl connection to "
                + address.encode(),
                b"",
            ])
            listener.settimeout(0.2)
            with self.assertRaises(socket.timeout, msg="no connection may be opened"):
                listener.accept()

    def test_silent_server_times_out_slow(self):
        with socket.socket() as listener:  # accepts by its backlog, never answers
            listener.bind(("127.0.0.1", 0))
            listener.listen(4)
            address = "127.0.0.1:%d" % listener.getsockname()[1]
            start = time.monotonic()
            lines = self.probe(address, timeout=90)
            elapsed = time.monotonic() - start
        self.assertEqual(lines, [
            TESTING.rstrip(b"\n"),
            hello(b""),
            b"TLS handshake failed when connecting to " + address.encode() + b", err=Exec timeout",
            b"MakeTLSConn error: Exec timeout",
            b"",
        ])
        self.assertGreaterEqual(elapsed, 29.5)


if __name__ == "__main__":
    unittest.main()
