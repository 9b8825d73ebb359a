"""Facts the probe's failure lines give an operator, each against a real peer that
produces the set-up: a server that serves by name (nginx, Python's ssl) probed by
address, openssl s_server behind a relay that closes after the ServerHello, a port
that accepts and never answers. Each row checks the fact, not the whole wording."""
import re
import socket
import ssl
import threading
import time
import unittest

import peers

FAILED = re.compile(rb"TLS handshake failed when connecting to [^,]*, err=(.*)\n")

# A default server that refuses every handshake (ssl_reject_handshake, nginx 1.19.4
# and later) and one block that serves the name node.example.
NGINX_BY_NAME = """  access_log off;
  server {{
    listen 127.0.0.1:{port} ssl default_server;
    ssl_reject_handshake on;
  }}
  server {{
    listen 127.0.0.1:{port} ssl;
    server_name node.example;
    ssl_certificate {pki}/server.pem;
    ssl_certificate_key {pki}/server.key;
    location / {{ return 200 "{{}}"; }}
  }}
"""


def read_record(sock):
    """One whole TLS record from `sock`, or b"" at its end."""
    data = b""
    while len(data) < 5 or len(data) < 5 + int.from_bytes(data[3:5], "big"):
        chunk = sock.recv(5 + int.from_bytes(data[3:5], "big") - len(data) if len(data) >= 5
                          else 5 - len(data))
        if not chunk:
            return b""
        data += chunk
    return data


class FirstRecordRelay:
    """Relays one connection to `target`, but of the server's bytes only its first
    record (the ServerHello), then closes both sides without an alert."""

    def __init__(self, target):
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.listener.settimeout(30)
        self.port = self.listener.getsockname()[1]
        self.target = target
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def run(self):
        try:
            client, _ = self.listener.accept()
        except OSError:
            return
        with client, socket.create_connection(self.target, timeout=10) as server:
            client.settimeout(10)
            server.settimeout(10)
            hello = read_record(client)
            server.sendall(hello)
            first = read_record(server)
            client.sendall(first)
            time.sleep(0.2)  # the client's next flight may arrive; it goes nowhere
            client.shutdown(socket.SHUT_RDWR)

    def close(self):
        self.listener.close()
        self.thread.join(timeout=15)


class OperatorFactsTest(peers.PkiTestCase):
    def probe(self, kv, vek=None):
        vek = vek or "127.0.0.1:%d" % peers.free_port()
        out, err, rc = peers.run_probe(["-rootCA", self.path("ca.pem"),
                                        "-clientCert", self.path("client.pem"),
                                        "-clientKey", self.path("client.key"),
                                        "-kv", kv, "-vekServer", vek])
        self.assertEqual((err, rc), (b"", 0))
        failed = FAILED.search(out)
        self.assertIsNotNone(failed, out)
        self.output = out.decode("utf-8", "replace")
        return failed.group(1).decode("utf-8")

    def test_server_that_closes_after_its_server_hello(self):
        for version in ("-tls1_3", "-tls1_2"):
            with self.subTest(version=version):
                port = peers.free_port()
                srv = peers.s_server(self.pki, port, version, "-naccept", "1")
                relay = FirstRecordRelay(("127.0.0.1", port))
                try:
                    error = self.probe("127.0.0.1:%d" % relay.port)
                finally:
                    relay.close()
                    srv.close()
                self.assertIn("closed the connection during the handshake (EOF), after its "
                              "ServerHello and before its Certificate, without an alert: the "
                              "server's log says why", error)

    def test_fallback_request_to_a_port_that_never_answers(self):
        """The REST probe's own TLS probe ends at its timer; the request that follows
        names the stage its time limit ran out in: no ServerHello came."""
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        silent = "127.0.0.1:%d" % listener.getsockname()[1]
        kv = "127.0.0.1:%d" % peers.free_port()
        self.probe(kv, vek=silent)
        self.assertIn('Client.Do returned err Get "https://%s/pools/default": the client\'s time '
                      "limit of 30s ran out (the limit was exceeded while awaiting the reply "
                      "headers): the server sent nothing after the ClientHello: no ServerHello "
                      "came, so the TLS handshake never finished\n" % silent, self.output)

    def test_nginx_serving_by_name_probed_by_address(self):
        port = peers.nginx(self, NGINX_BY_NAME).port
        rows = [("127.0.0.1:%d" % port,
                 ["alert unrecognized_name (112)", "the client sent none: the address 127.0.0.1 "
                  "is an IP address literal", "give the host name the server serves"]),
                ("localhost:%d" % port,
                 ["alert unrecognized_name (112)",
                  'does not serve the name "localhost" the client sent in server_name'])]
        for kv, facts in rows:
            with self.subTest(kv=kv):
                error = self.probe(kv)
                for fact in facts:
                    self.assertIn(fact, error)

    def test_handshake_failure_to_a_hello_without_a_server_name(self):
        """Python's ssl refusing, in its server-name callback, a hello that names no host."""
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(self.path("server.pem"), self.path("server.key"))
        ctx.sni_callback = lambda conn, name, c: (
            ssl.ALERT_DESCRIPTION_HANDSHAKE_FAILURE if name is None else None)
        listener = socket.create_server(("127.0.0.1", 0))
        self.addCleanup(listener.close)
        listener.settimeout(30)

        def serve():
            try:
                conn, _ = listener.accept()
            except OSError:
                return
            conn.settimeout(10)
            try:
                ctx.wrap_socket(conn, server_side=True)
            except (OSError, ssl.SSLError):
                pass
            finally:
                conn.close()

        t = threading.Thread(target=serve, daemon=True)
        t.start()
        error = self.probe("127.0.0.1:%d" % listener.getsockname()[1])
        t.join(timeout=10)
        self.assertIn("alert handshake_failure (40)", error)
        self.assertIn("and sent no server name, since the address 127.0.0.1 is an IP address "
                      "literal", error)


if __name__ == "__main__":
    unittest.main()
