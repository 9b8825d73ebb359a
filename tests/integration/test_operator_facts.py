"""Facts the probe's failure lines give an operator, each against a real peer that
produces the set-up: a server that serves by name (nginx, Python's ssl) probed by
address. Each row checks the fact, not the whole wording."""
import os
import re
import shutil
import socket
import ssl
import tempfile
import threading
import unittest

import peers

FAILED = re.compile(rb"TLS handshake failed when connecting to [^,]*, err=(.*)\n")

NGINX = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)

# A default server that refuses every handshake (ssl_reject_handshake, nginx 1.19.4
# and later) and one block that serves the name node.example.
NGINX_BY_NAME = """
daemon off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log;
events {{ worker_connections 16; }}
http {{
  access_log off;
  client_body_temp_path {dir}/tmp;
  proxy_temp_path {dir}/tmp;
  fastcgi_temp_path {dir}/tmp;
  uwsgi_temp_path {dir}/tmp;
  scgi_temp_path {dir}/tmp;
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
}}
"""


class OperatorFactsTest(peers.PkiTestCase):
    def probe(self, kv):
        closed = "127.0.0.1:%d" % peers.free_port()
        out, err, rc = peers.run_probe(["-rootCA", self.path("ca.pem"),
                                        "-clientCert", self.path("client.pem"),
                                        "-clientKey", self.path("client.key"),
                                        "-kv", kv, "-vekServer", closed])
        self.assertEqual((err, rc), (b"", 0))
        failed = FAILED.search(out)
        self.assertIsNotNone(failed, out)
        return failed.group(1).decode("utf-8")

    @unittest.skipUnless(NGINX, "nginx is not installed")
    def test_nginx_serving_by_name_probed_by_address(self):
        d = tempfile.mkdtemp(prefix="mtls-nginx-name-")
        self.addCleanup(shutil.rmtree, d, True)
        os.mkdir(os.path.join(d, "tmp"))
        port = peers.free_port()
        conf = os.path.join(d, "nginx.conf")
        with open(conf, "w") as f:
            f.write(NGINX_BY_NAME.format(dir=d, port=port, pki=self.pki))
        srv = peers.Peer(["timeout", "120", NGINX, "-p", d, "-c", conf, "-e",
                          os.path.join(d, "error.log")], port=port)
        self.addCleanup(srv.close)
        srv.wait_ready()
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
