"""The REST probe over HTTP/2 against a hostile server, end to end: the real binary
against h2_server.py, which breaks HTTP/2 in one way per row.

Only the fallback client offers "h2" by ALPN, and it trusts the system's roots
and sends no client certificate. So the server holds a leaf of an unrelated CA
(other-server): both probes fail to verify it against -rootCA and the request goes
out with the fallback's settings; the probe process is started with a preload
(system_roots_shim) that makes that unrelated CA its "system" trust store. Each
row checks the lines after the fallback's handshake, exit 0, an address-space
limit of 600 MiB, and that no row comes near the client's 30-second limit."""
import json
import os
import resource
import subprocess
import time
import unittest

import peers
from test_rest_probe import normalize

SERVER = os.path.join(peers.HERE, "h2_server.py")
BUILD = os.environ.get("MTLS_BUILD_DIR", os.path.join(peers.ROOT, "build"))
SHIM = os.environ.get("MTLS_SYSTEM_ROOTS_SHIM", os.path.join(BUILD, "tests", "libsystem_roots_shim.so"))
ADDRESS_SPACE = 600 << 20
# Well under the client's 30 seconds: a row that waits for that limit fails.
RUN_LIMIT = 15


class H2Server(peers.Peer):
    def __init__(self, pki, mode, tls10=False):
        port = peers.free_port()
        self.log_path = os.path.join(pki, "h2-%s-%d.log" % (mode, port))
        argv = ["timeout", "300", "/usr/bin/python3", SERVER, "--port", str(port),
                "--cert", os.path.join(pki, "other-server.pem"), "--key", os.path.join(pki, "other-server.key"),
                "--client-ca", os.path.join(pki, "ca.pem"), "--mode", mode, "--log", self.log_path]
        if tls10:
            argv.append("--tls10")
        super().__init__(argv, port=port)
        self.wait_ready()
        self.addr = "127.0.0.1:%d" % port

    def frames(self, until_type=None, timeout=10.0):
        """The lines the server logged; with `until_type`, once a frame of that type
        is among them or `timeout` has passed: the server logs a frame when it has
        read it, which can be a little after the client has gone."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                with open(self.log_path) as f:
                    frames = [json.loads(l) for l in f if l.endswith("\n")]
            except OSError:
                frames = []
            if (until_type is None or any(f.get("type") == until_type for f in frames)
                    or time.monotonic() >= deadline):
                return frames
            time.sleep(0.02)


def limit_address_space():
    resource.setrlimit(resource.RLIMIT_AS, (ADDRESS_SPACE, ADDRESS_SPACE))


def sent(addr, cause):
    return 'Client.Do returned err Get "https://%s/pools/default": %s' % (addr, cause)


HEADER_BYTES = ("the server's HTTP/2 reply headers exceed the client's header list limit of 1048576 bytes "
                "(SETTINGS_MAX_HEADER_LIST_SIZE: names and values plus 32 bytes a field); the client reset the stream")
HEADER_FIELDS = "the server's HTTP/2 reply headers exceed the client's limit of 1000 header fields; the client reset the stream"
HUGE = "the reply declares a body of 100000000 bytes, more than the client's limit of 64 MiB (67108864 bytes)"
HUGE_DUMP = (" res=&{200 OK 200 HTTP/2.0 2 0 map[Content-Length:[100000000]] 0x? 100000000 [] false false map[] "
             "0x? 0x?}")


BAD_STATUS = 'malformed HTTP reply from the server: the status code "%s" is not three digits from 100 to 999'


def connection_error(what):
    return "HTTP/2 connection error: the server broke the protocol (%s); the client ended the connection with GOAWAY" % what


# mode -> the lines after the fallback client's handshake trace ({addr} is the server's).
ROWS = {
    "json": ["REST request statuscode 200"],
    "amplify": [sent("{addr}", HEADER_BYTES)],
    "many-fields": [sent("{addr}", HEADER_FIELDS)],
    "huge-length": ["Failed to read response body, err=" + HUGE, HUGE_DUMP, "parseErr returned err " + HUGE],
    "interim-flood": [sent("{addr}", "the server sent more than 32 interim (1xx) replies before the final one")],
    "push": [sent("{addr}", connection_error("PROTOCOL_ERROR: PUSH_PROMISE: push disabled"))],
    "settings": [sent("{addr}", connection_error("ENHANCE_YOUR_CALM: SETTINGS: too many setting entries"))],
    "window": [sent("{addr}", connection_error("FLOW_CONTROL_ERROR: WINDOW_UPDATE frame on stream 0: Flow control error"))],
    "goaway0": [sent("{addr}", 'the server ended the HTTP/2 connection with GOAWAY (NO_ERROR, debug data '
                               '"maintenance\\x1b[2J") without processing the request (the last stream it '
                               "processes is 0, the request's is 1)")],
    # The request's stream is below the last one, but GOAWAY for an error ends the connection.
    "goaway-error": [sent("{addr}", 'the server ended the HTTP/2 connection with GOAWAY (PROTOCOL_ERROR, debug data '
                                    '"bad frame")')],
    "refused": [sent("{addr}", "the server reset the HTTP/2 stream (REFUSED_STREAM)")],
    "status-099": [sent("{addr}", BAD_STATUS % "099")],
    "status-000": [sent("{addr}", BAD_STATUS % "000")],
    "status-1000": [sent("{addr}", BAD_STATUS % "1000")],
    # In range, but no HTTP/2 reply (RFC 9113 8.6): nghttp2's own account stays.
    "status-101": [sent("{addr}", "the server broke the HTTP/2 protocol on the request's stream: HEADERS frame on "
                                  "stream 1: Invalid HTTP header field was received; the client reset it (PROTOCOL_ERROR)")],
}


@unittest.skipUnless(os.path.exists(SHIM), "the system-roots preload is not built")
class HostileH2Test(peers.PkiTestCase):
    def run_probe(self, srv):
        env = dict(os.environ, LD_PRELOAD=SHIM, MTLS_TEST_SYSTEM_ROOTS=self.path("other-ca.pem"))
        args = ["-rootCA", self.path("ca.pem"), "-clientCert", self.path("client.pem"),
                "-clientKey", self.path("client.key"), "-kv", srv.addr, "-vekServer", srv.addr]
        start = time.monotonic()
        proc = subprocess.run([peers.PROBE] + args, stdin=subprocess.DEVNULL, capture_output=True, timeout=RUN_LIMIT,
                              env=env, preexec_fn=limit_address_space)
        elapsed = time.monotonic() - start
        self.assertEqual(proc.returncode, 0, proc.stderr)
        self.assertEqual(proc.stderr, b"")
        self.assertLess(elapsed, RUN_LIMIT)
        return proc.stdout

    def fallback_tail(self, out, srv):
        """The lines after the HTTP client's (third) handshake trace."""
        lines = normalize(out).split("\n")
        start = lines.index("DEBUG Starting vek_server portion...")
        rest = lines[start + 1:]
        self.assertEqual(rest[0], "<trace>", out)
        self.assertTrue(rest[1].startswith("TLS handshake failed when connecting to %s, err=" % srv.addr), out)
        self.assertTrue(rest[2].startswith("VEK_SERVER MakeTLSConn error: "), out)
        self.assertEqual(rest[3], "<trace>", out)
        return rest[4:]

    def test_rows(self):
        for mode, expected in ROWS.items():
            with self.subTest(mode=mode):
                srv = H2Server(self.pki, mode)
                self.addCleanup(srv.close)
                out = self.run_probe(srv)
                want = [l.replace("{addr}", srv.addr) for l in expected] + ["DEBUG Vek_server successfull", ""]
                self.assertEqual(self.fallback_tail(out, srv), want, out.decode("utf-8", "replace"))
                self.assertIn({"alpn": "h2", "version": "TLSv1.3"}, srv.frames())
                srv.close()

    def test_h2_chosen_under_tls10_is_refused_before_any_request(self):
        # Python's ssl links the system's OpenSSL, which may lack TLS 1.0.
        lacks = peers.openssl_lacks(self.pki, "-tls1", "-cipher", "DEFAULT:@SECLEVEL=0",
                                    client_args=["-tls1", "-cipher", "DEFAULT:@SECLEVEL=0"])
        if lacks:
            self.skipTest(lacks)
        srv = H2Server(self.pki, "json", tls10=True)
        self.addCleanup(srv.close)
        out = self.run_probe(srv)
        self.assertEqual(self.fallback_tail(out, srv), [
            sent(srv.addr, 'the server chose HTTP/2 (ALPN "h2") over TLS 1.0, but HTTP/2 needs TLS 1.2 or later '
                           "(RFC 9113 9.2); the client ended the connection with INADEQUATE_SECURITY"),
            "DEBUG Vek_server successfull", ""], out.decode("utf-8", "replace"))
        frames = srv.frames(until_type=7)
        self.assertIn({"alpn": "h2", "version": "TLSv1"}, frames)
        # The preface's SETTINGS, then GOAWAY(INADEQUATE_SECURITY); no HEADERS.
        self.assertEqual([f["type"] for f in frames if "type" in f], [4, 7], frames)
        self.assertEqual(frames[-1]["code"], 12)


if __name__ == "__main__":
    unittest.main()
