"""The REST probe end to end: the real binary against real local HTTPS peers
(Python's ssl + http.server requiring the client certificate, and nginx with
ssl_verify_client on), comparing whole standard-output line sequences. Trace
blocks (the "VORN DEBUG " lines and their dumps) are shown as <trace>; their
content belongs to the trace tests, here only their place and count matter."""
import json
import os
import re
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

import peers

SERVER = os.path.join(peers.HERE, "rest_server.py")
# Lines of the program's own that end a trace block; a trace line may hold raw
# certificate-authority names with line feeds in them, so anything else inside a
# block belongs to it.
OWN_LINES = (b"DEBUG ", b"REST request ", b"Client.Do ", b"parseErr ", b"VEK_SERVER ", b"MakeTLSConn ",
             b"Failed to ", b"TLS handshake failed ", b"Original REST ", b" res=")
HANDSHAKE_START = b"VORN DEBUG client Hello done with servername"


def normalize(out):
    """Shows each handshake's trace as one "<trace>" line, hides record addresses and dates."""
    result, in_trace = [], False
    for line in out.split(b"\n"):
        if line.startswith(HANDSHAKE_START) or (line.startswith(b"VORN DEBUG ") and not in_trace):
            result.append(b"<trace>")
            in_trace = True
            continue
        if in_trace and not line.startswith(OWN_LINES):
            continue
        in_trace = False
        result.append(line)
    text = b"\n".join(result).decode("utf-8", "replace")
    text = re.sub(r"0x[0-9a-f]+", "0x?", text)
    return re.sub(r"Date:\[[^\]]*\]", "Date:[?]", text)


class RestServer(peers.Peer):
    def __init__(self, pki, mode, port=None, cert="server", host="127.0.0.1", **opts):
        port = port or peers.free_port(host)
        self.log_path = tempfile.mktemp(prefix="mtls-rest-", suffix=".log")
        argv = ["timeout", "300", "/usr/bin/python3", SERVER, "--port", str(port),
                "--cert", os.path.join(pki, cert + ".pem"), "--key", os.path.join(pki, cert + ".key"),
                "--client-ca", os.path.join(pki, "ca.pem"), "--mode", mode, "--log", self.log_path,
                "--host", host]
        for k, v in opts.items():
            argv += ["--" + k.replace("_", "-"), str(v)]
        super().__init__(argv, host=host, port=port)
        self.wait_ready()
        self.addr = ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)

    def requests(self):
        try:
            with open(self.log_path) as f:
                return [json.loads(l) for l in f]
        except OSError:
            return []

    def close(self):
        super().close()
        try:
            os.unlink(self.log_path)
        except OSError:
            pass


def state_line(certs):
    return ("DEBUG tlsConn connectionState: HandshakeComplete true ServerName  PeerCerts: [%s]"
            % " ".join(["0x?"] * certs))


# Python's server sends its leaf and the root; nginx only the leaf.
def kv_part(certs=2):
    return ["DEBUG Testing TLS connection", "<trace>", state_line(certs),
            "DEBUG closing KV connection", "", "DEBUG Starting vek_server portion..."]


def probe_ok(certs=2):
    return ["<trace>", state_line(certs), "DEBUG closing connection", "<trace>"]


def dump(code, reason, header, length, te="[]"):
    return (" res=&{%d %s %d HTTP/1.1 1 1 map[%s] 0x? %d %s false false map[] 0x? 0x?}"
            % (code, reason, code, header, length, te))


class RestProbeTest(peers.PkiTestCase):
    def start(self, mode, **kw):
        srv = RestServer(self.pki, mode, **kw)
        self.addCleanup(srv.close)
        return srv

    def run_against(self, srv, vek=None, env=None, timeout=120):
        out, err, rc = peers.run_probe(
            ["-rootCA", self.path("ca.pem"), "-clientCert", self.path("client.pem"),
             "-clientKey", self.path("client.key"), "-kv", srv.addr, "-vekServer", vek or srv.addr],
            timeout=timeout, env=env)
        self.assertEqual(rc, 0, err)
        self.assertEqual(err, b"")
        return out

    def assertRun(self, srv, rest, vek=None, env=None):
        out = self.run_against(srv, vek=vek, env=env)
        self.assertEqual(normalize(out).split("\n"), kv_part() + rest + [""], out.decode("utf-8", "replace"))
        return out

    def test_json_with_a_length_and_the_request_on_the_wire(self):
        srv = self.start("json")
        out = self.assertRun(srv, probe_ok() + ["REST request statuscode 200", "DEBUG Vek_server successfull"])
        reqs = [r for r in srv.requests()]
        self.assertEqual(len(reqs), 1)
        self.assertEqual(reqs[0]["requestline"], "GET /pools/default HTTP/1.1")
        self.assertEqual([h[0] for h in reqs[0]["headers"]], ["Host", "Accept-Encoding", "User-Agent"])
        self.assertEqual(dict(reqs[0]["headers"])["Host"], srv.addr)
        self.assertEqual(dict(reqs[0]["headers"])["Accept-Encoding"], "gzip")
        self.assertTrue(dict(reqs[0]["headers"])["User-Agent"].startswith("mtls-probe/"))
        # The HTTP client's handshake writes the whole trace again, line for line.
        rest = out[out.index(b"DEBUG Starting vek_server portion..."):]
        probe = rest[rest.index(HANDSHAKE_START):rest.index(b"DEBUG tlsConn")]
        client = rest[rest.index(b"DEBUG closing connection\n") + 25:rest.index(b"REST request")]
        self.assertEqual(probe, client)

    def test_ipv6_literal_endpoint(self):
        srv = self.start("json", host="::1")
        self.assertRun(srv, probe_ok() + ["REST request statuscode 200", "DEBUG Vek_server successfull"])
        self.assertEqual(dict(srv.requests()[0]["headers"])["Host"], srv.addr)

    def test_chunked_and_gzip_bodies_are_read_to_their_end(self):
        for mode in ("chunked", "gzip"):
            with self.subTest(mode=mode):
                srv = self.start(mode)
                self.assertRun(srv, probe_ok() + ["REST request statuscode 200", "DEBUG Vek_server successfull"])

    def test_not_found_text_and_json(self):
        srv = self.start("notfound-text")
        self.assertRun(srv, probe_ok() + [
            "REST request statuscode 404",
            "Original REST request (https://%s/pools/default) received Not Found response. The URL may be "
            "incorrect or requested resource no longer existsparseErr returned err invalid JSON at byte 1: "
            "syntax error while parsing value - invalid literal; last read: 'N'" % srv.addr,
            "DEBUG Vek_server successfull"])
        srv = self.start("notfound-json")
        self.assertRun(srv, probe_ok() + ["REST request statuscode 404", "DEBUG Vek_server successfull"])

    def test_empty_array_and_short_bodies(self):
        hdr = "Content-Length:[%d] Content-Type:[application/json] Date:[?] Server:[rest-test]"
        srv = self.start("empty")
        self.assertRun(srv, probe_ok() + ["parseErr returned err DNE", "DEBUG Vek_server successfull"])
        srv = self.start("array")
        mismatch = "cannot decode an array into the reply's map: the JSON text must be an object"
        self.assertRun(srv, probe_ok() + [
            "REST request statuscode 200",
            "Failed to unmarshal the response as json, err=%s, bod=[1,2]" % mismatch,
            dump(200, "OK", hdr % 5, 5),
            "parseErr returned err " + mismatch, "DEBUG Vek_server successfull"])
        srv = self.start("short")
        eof = "unexpected EOF: the server closed the connection before the end of the body"
        self.assertRun(srv, probe_ok() + [
            "Failed to read response body, err=" + eof,
            dump(200, "OK", hdr % 100, 100),
            "parseErr returned err " + eof, "DEBUG Vek_server successfull"])

    def test_redirect_loop_stops_after_ten_requests_on_one_connection(self):
        srv = self.start("loop")
        self.assertRun(srv, probe_ok() + [
            'Client.Do returned err Get "https://%s/loop10": stopped after 10 redirects' % srv.addr,
            "parseErr returned err DNE", "DEBUG Vek_server successfull"])
        self.assertEqual([r["requestline"] for r in srv.requests()],
                         ["GET /pools/default HTTP/1.1"] + ["GET /loop%d HTTP/1.1" % i for i in range(1, 10)])

    def test_redirect_to_a_second_endpoint(self):
        second = self.start("json")
        first = self.start("redirect", redirect_to="https://%s/pools/default" % second.addr)
        self.assertRun(first, probe_ok() + ["<trace>", "REST request statuscode 200", "DEBUG Vek_server successfull"])
        self.assertEqual(len(second.requests()), 1)

    def test_proxy_settings_in_the_environment_are_not_used(self):
        dead = "http://127.0.0.1:%d" % peers.free_port()
        env = dict(os.environ)
        for k in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"):
            env[k] = dead
        env.pop("no_proxy", None)
        env.pop("NO_PROXY", None)
        srv = self.start("json")
        self.assertRun(srv, probe_ok() + ["REST request statuscode 200", "DEBUG Vek_server successfull"], env=env)

    def test_tls_probe_fails_and_the_request_goes_out_with_the_defaults(self):
        srv = self.start("json", cert="other-server")
        out = self.run_against(srv)
        lines = normalize(out).split("\n")
        self.assertEqual(lines[:len(kv_part()) - 4], kv_part()[:2])
        tail = lines[lines.index("DEBUG Starting vek_server portion...") + 1:]
        self.assertEqual(tail[0], "<trace>")
        self.assertRegex(tail[1], r"^TLS handshake failed when connecting to %s, err=." % srv.addr)
        self.assertRegex(tail[2], r"^VEK_SERVER MakeTLSConn error: .")
        self.assertEqual(tail[3], "<trace>")
        self.assertRegex(tail[4], r'^Client\.Do returned err Get "https://%s/pools/default": .' % srv.addr)
        # The fallback's own failure says which settings it ran with, and why.
        self.assertIn("the system's trust store and no client certificate because the TLS probe "
                      "above failed", tail[4])
        self.assertEqual(tail[5:], ["DEBUG Vek_server successfull", ""])
        self.assertEqual(srv.requests(), [])

    def test_only_the_fallback_client_offers_alpn(self):
        port = peers.free_port()
        srv = peers.s_server(self.pki, port, "-trace", "-quiet", cert="other-server")
        self.addCleanup(srv.close)
        addr = "127.0.0.1:%d" % port
        out, err, rc = peers.run_probe(
            ["-rootCA", self.path("ca.pem"), "-clientCert", self.path("client.pem"),
             "-clientKey", self.path("client.key"), "-kv", addr, "-vekServer", addr])
        self.assertEqual(rc, 0, err)
        log = srv.output()
        hellos = log.split("ClientHello")[1:]
        self.assertEqual(len(hellos), 3, log)  # KV probe, REST probe, the HTTP client
        alpn = [h for h in hellos if "application_layer_protocol_negotiation" in h]
        self.assertEqual(len(alpn), 1)
        self.assertRegex(alpn[0], r"application_layer_protocol_negotiation\(16\), length=14\s+h2\s+http/1\.1\s")
        self.assertIs(alpn[0], hellos[2])

    def test_openssl_www_reply_read_until_close_without_alpn(self):
        www = tempfile.mkdtemp(prefix="mtls-www-")
        self.addCleanup(shutil.rmtree, www, True)
        os.mkdir(os.path.join(www, "pools"))
        with open(os.path.join(www, "pools", "default"), "w") as f:
            f.write('{"name":"default"}')
        port = peers.free_port()
        argv = ["timeout", "120", "openssl", "s_server", "-accept", "127.0.0.1:%d" % port,
                "-cert", self.path("server.pem"), "-key", self.path("server.key"), "-CAfile", self.path("ca.pem"),
                "-Verify", "1", "-verify_return_error", "-WWW", "-trace", "-quiet"]
        srv = peers.Peer(argv, port=port, cwd=www)
        self.addCleanup(srv.close)
        srv.wait_ready()
        srv.addr = "127.0.0.1:%d" % port
        self.assertRun(srv, probe_ok() + ["REST request statuscode 200", "DEBUG Vek_server successfull"])
        log = srv.output()
        self.assertEqual(log.count("ClientHello"), 3, log)
        self.assertNotIn("application_layer_protocol_negotiation", log)

    def test_no_port_probe_fails_and_the_request_goes_to_443(self):
        with socket.socket() as s:
            s.settimeout(1)
            if s.connect_ex(("127.0.0.1", 443)) == 0:
                self.skipTest("something listens on 127.0.0.1:443")
        srv = self.start("json")
        out = self.run_against(srv, vek="127.0.0.1")
        tail = normalize(out).split("\n")[len(kv_part()):]
        self.assertEqual(len(tail), 5, tail)
        self.assertRegex(tail[0], r"^Failed to connect to 127\.0\.0\.1, err=.")
        self.assertRegex(tail[1], r"^VEK_SERVER MakeTLSConn error: .")
        self.assertRegex(tail[2], r'^Client\.Do returned err Get "https://127\.0\.0\.1/pools/default": '
                                  r"connect to 127\.0\.0\.1:443: connection refused")
        self.assertNotIn("TLS probe above failed", tail[2])  # no handshake ran
        self.assertEqual(tail[3:], ["DEBUG Vek_server successfull", ""])

    def test_url_that_does_not_parse_is_a_fatal_stop(self):
        srv = self.start("json")
        out, err, rc = peers.run_probe(
            ["-rootCA", self.path("ca.pem"), "-clientCert", self.path("client.pem"),
             "-clientKey", self.path("client.key"), "-kv", srv.addr, "-vekServer", "127.0.0.1:https"])
        self.assertEqual(rc, 2)
        self.assertEqual(err, b'panic: invalid URL "https://127.0.0.1:https": the port "https" is not a number\n')
        self.assertEqual(normalize(out).split("\n"), kv_part() + [""])

    def test_server_that_never_answers_slow(self):
        srv = self.start("silent")
        start = time.monotonic()
        self.assertRun(srv, probe_ok() + [
            'Client.Do returned err Get "https://%s/pools/default": the client\'s time limit of 30s ran out '
            "(the limit was exceeded while awaiting the reply headers): the connection was set up "
            "and the request went out, but no reply headers came" % srv.addr,
            "DEBUG Vek_server successfull"])
        self.assertGreater(time.monotonic() - start, 25)


NGINX_HTTP = """  log_format probe '"$request" $status enc=$sent_http_content_encoding';
  access_log {dir}/access.log probe;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_certificate {pki}/server.pem;
    ssl_certificate_key {pki}/server.key;
    ssl_client_certificate {pki}/ca.pem;
    ssl_verify_client on;
    gzip on;
    gzip_types application/json;
    gzip_min_length 1;
    location = /pools/default {{
      default_type application/json;
      alias {dir}/pools.json;
    }}
  }}
"""


class NginxTest(peers.PkiTestCase):
    def test_json_from_nginx_with_client_certificates_and_gzip(self):
        pools = json.dumps({"name": "default", "nodes": [{"n": i} for i in range(50)]})
        srv = peers.nginx(self, NGINX_HTTP, files={"pools.json": pools})
        d, port = srv.dir, srv.port
        addr = "127.0.0.1:%d" % port
        out, err, rc = peers.run_probe(
            ["-rootCA", self.path("ca.pem"), "-clientCert", self.path("client.pem"),
             "-clientKey", self.path("client.key"), "-kv", addr, "-vekServer", addr])
        self.assertEqual(rc, 0, err)
        self.assertEqual(normalize(out).split("\n"),
                         kv_part(1) + probe_ok(1) + ["REST request statuscode 200", "DEBUG Vek_server successfull", ""],
                         out.decode("utf-8", "replace"))
        want = '"GET /pools/default HTTP/1.1" 200 enc=gzip'
        log = ""
        deadline = time.monotonic() + 10  # nginx writes the line just after the reply
        while want not in log and time.monotonic() < deadline:
            with open(os.path.join(d, "access.log")) as f:
                log = f.read()
            if want not in log:
                time.sleep(0.02)
        self.assertIn(want, log)


if __name__ == "__main__":
    unittest.main()
