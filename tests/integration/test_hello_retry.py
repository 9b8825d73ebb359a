"""A KV endpoint whose HelloRetryRequest carries a cookie too long to echo (65,500
bytes: RFC 8446 allows it, but echoed it overflows the second ClientHello's
extension block). The real binary must fail that handshake cleanly, exit 0 and
still run the REST probe against a real HTTPS peer."""
import os
import re
import tempfile
import time
import unittest

import peers
from test_rest_probe import RestServer, normalize, probe_ok

HRR_SERVER = os.path.join(peers.HERE, "hrr_server.py")


WHY = ("tls: the server's HelloRetryRequest carries a cookie of 65500 bytes, too long to echo in "
       "the second ClientHello: the ClientHello's extension block would take ")


class HelloRetryServer(peers.Peer):
    def __init__(self, cookie, connections=1):
        port = peers.free_port()
        self.log_path = tempfile.mktemp(prefix="mtls-hrr-", suffix=".log")
        super().__init__(["timeout", "120", "/usr/bin/python3", HRR_SERVER, "--port", str(port),
                          "--cookie", str(cookie), "--connections", str(connections),
                          "--log", self.log_path], port=port)
        self.wait_ready()
        self.addr = "127.0.0.1:%d" % port

    def received(self, expect=0, timeout=10.0):
        """What the client sent after the ClientHello, per connection. With
        `expect`, waits (bounded) until that many connections are logged: the
        server logs a connection only once the client has closed it, which may
        be just after the probe exits."""
        deadline = time.monotonic() + timeout
        while expect and len(self._logged()) < expect and time.monotonic() < deadline:
            time.sleep(0.02)
        return self._logged()

    def _logged(self):
        try:
            with open(self.log_path) as f:
                return [bytes.fromhex(l.strip()) for l in f]
        except OSError:
            return []

    def close(self):
        super().close()
        try:
            os.unlink(self.log_path)
        except OSError:
            pass


class HelloRetryCookieTest(peers.PkiTestCase):
    def run_probe(self, kv, vek):
        out, err, rc = peers.run_probe(
            ["-rootCA", self.path("ca.pem"), "-clientCert", self.path("client.pem"),
             "-clientKey", self.path("client.key"), "-kv", kv.addr, "-vekServer", vek.addr])
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, b"")
        return out

    def test_a_cookie_too_long_to_echo_fails_the_kv_probe_and_the_rest_probe_still_runs(self):
        kv = HelloRetryServer(65500)
        self.addCleanup(kv.close)
        rest = RestServer(self.pki, "json")
        self.addCleanup(rest.close)
        out = self.run_probe(kv, rest)
        text = out.decode("utf-8", "replace")
        head, sep, tail = out.partition(b"\nDEBUG Starting vek_server portion...\n")
        self.assertTrue(sep, text)

        why = (rb"tls: the server's HelloRetryRequest carries a cookie of 65500 bytes, too long "
               rb"to echo in the second ClientHello: the ClientHello's extension block would "
               rb"take \d+ bytes, more than its 16-bit length field allows \(65535\)")
        addr = re.escape(kv.addr.encode())
        self.assertRegex(head, b"\\A" + b"\n".join([
            rb"DEBUG Testing TLS connection",
            rb"VORN DEBUG client Hello done with servername ",
            rb"VORN DEBUG pickTLSVersion picked 772 with 1\.3 being const of 772",
            rb"VORN DEBUG doing client handshake for TLS v1\.3",
            rb"TLS handshake failed when connecting to " + addr + rb", err=" + why,
            rb"MakeTLSConn error: " + why,
            rb""]) + rb"\Z")

        self.assertEqual(normalize(tail).split("\n"),
                         probe_ok() + ["REST request statuscode 200", "DEBUG Vek_server successfull", ""],
                         text)
        # The dummy ChangeCipherSpec went out before the second ClientHello was
        # built; then the alert that says why the client gave up.
        self.assertEqual(kv.received(expect=1), [bytes.fromhex("140303000101" "15030300020" "22f")])

    def test_the_same_from_the_rest_endpoint_fails_its_probe_and_its_request(self):
        kv = RestServer(self.pki, "json")
        self.addCleanup(kv.close)
        vek = HelloRetryServer(65500, connections=2)  # the probe's and the request's handshakes
        self.addCleanup(vek.close)
        out = self.run_probe(kv, vek)
        text = out.decode("utf-8", "replace")
        lines = normalize(out).split("\n")
        self.assertEqual(lines[:7], ["DEBUG Testing TLS connection", "<trace>", lines[2],
                                     "DEBUG closing KV connection", "", "DEBUG Starting vek_server portion...",
                                     "<trace>"], text)
        self.assertRegex(lines[7], "^TLS handshake failed when connecting to %s, err=%s\\d+ bytes"
                         % (re.escape(vek.addr), re.escape(WHY)))
        self.assertRegex(lines[8], "^VEK_SERVER MakeTLSConn error: %s\\d+ bytes" % re.escape(WHY))
        self.assertEqual(lines[9], "<trace>")
        self.assertRegex(lines[10], '^Client.Do returned err Get "https://%s/pools/default": .*%s\\d+ bytes'
                         % (re.escape(vek.addr), re.escape(WHY)))
        self.assertEqual(lines[11:], ["DEBUG Vek_server successfull", ""], text)
        self.assertEqual(len(vek.received(expect=2)), 2)


if __name__ == "__main__":
    unittest.main()
