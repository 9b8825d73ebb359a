"""The KV probe and the REST probe run at the same time, and standard output
keeps the order of a run in which they go one after another: the KV part whole,
then the REST part. Whichever endpoint is slow, the bytes (record addresses
normalised) are those of a run against two fast endpoints, and each part holds
its own handshakes only. The GET's TCP connection opens while the REST probe
runs; one the server closed meanwhile is replaced."""
import re
import socket
import unittest

import peers
from test_rest_probe import HANDSHAKE_START, RestServer, kv_part, normalize, probe_ok

VEK_PORTION = b"\nDEBUG Starting vek_server portion...\n"
REST_OK = probe_ok() + ["REST request statuscode 200", "DEBUG Vek_server successfull", ""]


def ids_hidden(out):
    return re.sub(rb"0x[0-9a-f]+", b"0x?", out)


class OverlapTest(peers.PkiTestCase):
    def start(self, **kw):
        srv = RestServer(self.pki, "json", **kw)
        self.addCleanup(srv.close)
        return srv

    def probe(self, kv, vek, timeout=120):
        out, err, rc = peers.run_probe(
            ["-rootCA", self.path("ca.pem"), "-clientCert", self.path("client.pem"),
             "-clientKey", self.path("client.key"), "-kv", kv, "-vekServer", vek], timeout=timeout)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, b"")
        return out

    def parts(self, out):
        self.assertIn(VEK_PORTION, out)
        i = out.index(VEK_PORTION)
        return out[:i], out[i:]

    def reference(self):
        """A run against two endpoints that answer at once."""
        out = self.probe(self.start().addr, self.start().addr)
        self.assertEqual(normalize(out).split("\n"), kv_part() + REST_OK, out)
        return ids_hidden(out)

    def test_one_endpoint_slow_output_as_if_in_turn(self):
        want = self.reference()
        for slow in ("kv", "rest"):
            with self.subTest(slow=slow):
                kv = self.start(handshake_delay=2 if slow == "kv" else 0)
                rest = self.start(handshake_delay=2 if slow == "rest" else 0)
                out = self.probe(kv.addr, rest.addr)
                self.assertEqual(ids_hidden(out), want, out)
                kv_out, rest_out = self.parts(out)
                self.assertEqual(kv_out.count(HANDSHAKE_START), 1)
                self.assertEqual(rest_out.count(HANDSHAKE_START), 2)
                self.assertEqual(len(rest.requests()), 1)
                self.assertEqual(kv.requests(), [])

    def test_early_get_connection_closed_by_the_server_is_replaced(self):
        # The REST endpoint closes a connection that is silent for half a second,
        # and its handshakes take a second: the GET's connection, opened while the
        # probe runs, is closed before its handshake may start, and a new one
        # carries the request without a word.
        want = self.reference()
        rest = self.start(idle_close=0.5, handshake_delay=1)
        out = self.probe(self.start().addr, rest.addr)
        self.assertEqual(ids_hidden(out), want, out)
        self.assertEqual(len(rest.requests()), 1)

    def test_both_accepting(self):
        self.assertEqual(self.reference().count(HANDSHAKE_START), 3)

    def test_both_refusing(self):
        kv, vek = "127.0.0.1:%d" % peers.free_port(), "127.0.0.1:%d" % peers.free_port()
        out = self.probe(kv, vek).decode()
        refused = "connection refused (nothing listens on that port, or a firewall rejects it)"
        self.assertEqual(out.split("\n"), [
            "DEBUG Testing TLS connection",
            "Failed to connect to %s, err=connect to %s: %s" % (kv, kv, refused),
            "MakeTLSConn error: connect to %s: %s" % (kv, refused),
            "",
            "DEBUG Starting vek_server portion...",
            "Failed to connect to %s, err=connect to %s: %s" % (vek, vek, refused),
            "VEK_SERVER MakeTLSConn error: connect to %s: %s" % (vek, refused),
            'Client.Do returned err Get "https://%s/pools/default": connect to %s: %s' % (vek, vek, refused),
            "DEBUG Vek_server successfull",
            ""])

    def test_kv_endpoint_that_never_answers_slow(self):
        # Accepts by its backlog and never answers: the KV probe's Exec timeout comes
        # first, then the REST part, whose work was done meanwhile.
        with socket.socket() as listener:
            listener.bind(("127.0.0.1", 0))
            listener.listen(8)
            kv = "127.0.0.1:%d" % listener.getsockname()[1]
            rest = self.start()
            out = self.probe(kv, rest.addr)
        kv_out, rest_out = self.parts(out)
        self.assertEqual(normalize(kv_out + VEK_PORTION).split("\n"), [
            "DEBUG Testing TLS connection", "<trace>",
            "TLS handshake failed when connecting to %s, err=Exec timeout" % kv,
            "MakeTLSConn error: Exec timeout", "", "DEBUG Starting vek_server portion...", ""])
        self.assertEqual(kv_out.count(HANDSHAKE_START), 1)
        self.assertEqual(normalize(rest_out).split("\n")[2:], REST_OK)
        self.assertEqual(rest_out.count(HANDSHAKE_START), 2)


if __name__ == "__main__":
    unittest.main()
