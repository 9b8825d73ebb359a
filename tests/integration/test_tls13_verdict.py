"""The TLS 1.3 verdict on the client certificate, against every real peer: a
server that asked for a certificate judges it after our Finished, so the probe
sends its close_notify at once and reads the server's answer. A rejection (an
alert) is the failure line; a session ticket, the server's close_notify or the
end of the connection is the success line. Each peer runs twice: trusting the CA
of our client certificate (it accepts) and trusting an unrelated CA (it rejects,
or for nginx, which judges certificates only at the HTTP level, still accepts the
handshake)."""
import concurrent.futures
import re
import unittest

import peers
import slow_link

VEK_PORTION = b"\nDEBUG Starting vek_server portion...\n"

PYTHON_SERVER = r"""
import socket, ssl, sys
port, cert, key, ca, tickets, mode = sys.argv[1:7]
ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
ctx.minimum_version = ssl.TLSVersion.TLSv1_3
ctx.load_cert_chain(cert, key)
ctx.verify_mode = ssl.CERT_REQUIRED
ctx.load_verify_locations(ca)
ctx.num_tickets = int(tickets)
srv = socket.create_server(('127.0.0.1', int(port)))
srv.settimeout(60)
c, _ = srv.accept()
c.settimeout(20)
try:
    s = ctx.wrap_socket(c, server_side=True, suppress_ragged_eofs=False)
except ssl.SSLError as e:
    print('rejected', e, flush=True)
    sys.exit(0)
if mode == 'close':
    # Closes at once, the client's close_notify unread: the kernel answers it with
    # a reset.
    print('closed at once', flush=True)
    c.close()
    sys.exit(0)
try:
    data = s.recv(100)
    print('clean close' if data == b'' else 'data %r' % data, flush=True)
except ssl.SSLEOFError:
    print('ragged end', flush=True)
c.close()
"""

NGINX_HTTP = """  access_log off;
  server {{
    listen 127.0.0.1:{port} ssl;
    ssl_protocols TLSv1.3;
    ssl_certificate {pki}/server.pem;
    ssl_certificate_key {pki}/server.key;
    ssl_client_certificate {pki}/{ca};
    ssl_verify_client on;
    {tickets}
    location / {{ return 204; }}
  }}
"""


class Tls13VerdictTest(peers.PkiTestCase):
    def setUp(self):
        self.started = []

    def tearDown(self):
        for p in self.started:
            p.close()

    def s_server(self, ca, *extra):
        port = peers.free_port()
        p = peers.s_server(self.pki, port, "-naccept", "1", "-tls1_3", "-verifyCAfile",
                           self.path(ca), "-Verify", "1", "-verify_return_error", *extra)
        self.started.append(p)
        return p

    def gnutls(self, ca):
        port = peers.free_port()
        p = peers.Peer(["timeout", "120", "gnutls-serv", "-p", str(port), "--x509certfile",
                        self.path("server.pem"), "--x509keyfile", self.path("server.key"),
                        "--x509cafile", self.path(ca), "--require-client-cert",
                        "--verify-client-cert", "--priority", "NORMAL:-VERS-ALL:+VERS-TLS1.3"],
                       port=port)
        self.started.append(p)
        p.wait_ready()
        return p

    def python(self, ca, tickets, mode="recv"):
        port = peers.free_port()
        p = peers.Peer(["timeout", "120", "/usr/bin/python3", "-c", PYTHON_SERVER, str(port),
                        self.path("server.pem"), self.path("server.key"), self.path(ca),
                        str(tickets), mode], port=port)
        self.started.append(p)
        p.wait_ready()
        return p

    def nginx(self, ca, tickets):
        p = peers.nginx(self, NGINX_HTTP, error_level="info", ca=ca,
                        tickets="" if tickets else "ssl_conf_command NumTickets 0;")
        self.started.append(p)
        return p

    def kv_lines(self, port, timeout=120):
        closed = "127.0.0.1:%d" % peers.free_port()
        out, err, rc = peers.run_probe(["-rootCA", self.path("ca.pem"), "-clientCert",
                                        self.path("client.pem"), "-clientKey",
                                        self.path("client.key"), "-kv", "127.0.0.1:%d" % port,
                                        "-vekServer", closed], timeout=timeout)
        self.assertEqual((rc, err), (0, b""))
        self.assertIn(VEK_PORTION, out)
        return out[: out.index(VEK_PORTION)].split(b"\n")

    def assert_verdict(self, lines, port, accepted):
        flush = lines.index(b"VORN DEBUG flush...")
        if accepted:
            self.assertRegex(lines[flush + 1], rb"^DEBUG tlsConn connectionState: "
                             rb"HandshakeComplete true ServerName  PeerCerts: \[0x[0-9a-f]+( 0x[0-9a-f]+)*\]$")
            self.assertEqual(lines[flush + 2:], [b"DEBUG closing KV connection", b""])
        else:
            failed = re.fullmatch(rb"TLS handshake failed when connecting to 127\.0\.0\.1:%d, "
                                  rb"err=(.*alert.*)" % port, lines[flush + 1])
            self.assertIsNotNone(failed, lines)
            self.assertEqual(lines[flush + 2:], [b"MakeTLSConn error: " + failed.group(1), b""])

    def test_slow_link_waits_for_the_verdict(self):
        # openssl s_server behind a relay that delays each direction by half the round
        # trip. The server's verdict comes a round trip after our Finished, later than
        # a fixed second on the slower links; the wait follows the measured round trip.
        # With "-num_tickets 0" the accepting server says nothing until our close_notify
        # reaches it. The cases run side by side.
        cases = [(rtt, ca, extra) for rtt in (0.2, 0.8, 1.6, 3.0)
                 for ca, extra in (("ca.pem", ()), ("other-ca.pem", ()),
                                   ("ca.pem", ("-num_tickets", "0")))]
        links = []

        def probe(case):
            rtt, ca, extra = case
            server = self.s_server(ca, *extra)
            link = slow_link.SlowLink(server.port, rtt)
            links.append(link)
            return link.port, self.kv_lines(link.port, timeout=60)

        try:
            with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
                results = list(pool.map(probe, cases))
        finally:
            for link in links:
                link.close()
        for (rtt, ca, extra), (port, lines) in zip(cases, results):
            with self.subTest(round_trip=rtt, ca=ca, options=extra):
                self.assert_verdict(lines, port, accepted=ca == "ca.pem")

    def test_every_peer_accepting_and_rejecting(self):
        # (name, start the peer, accepted, what the peer says about our close_notify)
        cases = [
            ("s_server", lambda: self.s_server("ca.pem"), True, "\nDONE\n"),
            ("s_server no tickets", lambda: self.s_server("ca.pem", "-num_tickets", "0"), True,
             "\nDONE\n"),
            ("s_server rejecting", lambda: self.s_server("other-ca.pem"), False, None),
            ("s_server no tickets rejecting",
             lambda: self.s_server("other-ca.pem", "-num_tickets", "0"), False, None),
            ("gnutls-serv", lambda: self.gnutls("ca.pem"), True, None),
            ("gnutls-serv rejecting", lambda: self.gnutls("other-ca.pem"), False, None),
            ("python ssl", lambda: self.python("ca.pem", 2), True, "clean close"),
            ("python ssl no tickets", lambda: self.python("ca.pem", 0), True, "clean close"),
            ("python ssl rejecting", lambda: self.python("other-ca.pem", 2), False, "rejected"),
            ("python ssl no tickets, closing at once", lambda: self.python("ca.pem", 0, "close"),
             True, "closed at once"),
            ("nginx", lambda: self.nginx("ca.pem", True), True, None),
            ("nginx no tickets", lambda: self.nginx("ca.pem", False), True, None),
            # nginx lists its CA names; our certificate matches none, so the client sends
            # none, and nginx leaves the judgement to its HTTP side.
            ("nginx other CA", lambda: self.nginx("other-ca.pem", True), True, None),
        ]
        for name, start, accepted, peer_says in cases:
            with self.subTest(peer=name):
                peer = start()
                self.assert_verdict(self.kv_lines(peer.port), peer.port, accepted)
                if peer_says:
                    peer.proc.wait(timeout=10)
                    self.assertIn(peer_says, peer.output())
                peer.close()

    def test_twenty_runs_each_way(self):
        # The verdicts that hang on timing: a server that closes at once (its kernel
        # resets the connection on our unread close_notify) accepts, and s_server
        # refusing refuses, in every one of 20 runs side by side.
        cases = [("python closing at once", lambda: self.python("ca.pem", 0, "close"), True),
                 ("s_server rejecting", lambda: self.s_server("other-ca.pem"), False)]

        def run(case):
            _, start, _ = case
            peer = start()
            return peer.port, self.kv_lines(peer.port)

        for case in cases:
            with concurrent.futures.ThreadPoolExecutor(10) as pool:
                results = list(pool.map(run, [case] * 20))
            for i, (port, lines) in enumerate(results):
                with self.subTest(peer=case[0], run=i):
                    self.assert_verdict(lines, port, accepted=case[2])


if __name__ == "__main__":
    unittest.main()
