#!/usr/bin/python3
"""A small HTTPS endpoint for the REST probe's tests and the demo: Python's ssl
and http.server, requiring a client certificate from the given CA, answering
/pools/default in the way --mode names. Every request head it receives is
appended to --log (one JSON object a line)."""
import argparse
import gzip
import http.server
import json
import select
import socket
import socketserver
import ssl
import sys
import threading
import time

BODY = json.dumps({"name": "default", "nodes": [{"hostname": "127.0.0.1:8091"}]}).encode()


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"
    server_version = "rest-test"
    sys_version = ""

    def log_message(self, fmt, *args):
        pass

    def log_request_head(self):
        if self.server.opts.log:
            with open(self.server.opts.log, "a") as f:
                f.write(json.dumps({"requestline": self.requestline,
                                    "headers": list(self.headers.items())}) + "\n")

    def send(self, code, body, ctype="application/json", extra=(), length=True):
        self.send_response(code)
        self.send_header("Content-Type", ctype)
        for k, v in extra:
            self.send_header(k, v)
        if length:
            self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def do_GET(self):
        self.log_request_head()
        mode = self.server.opts.mode
        if self.path.startswith("/loop"):
            n = int(self.path[5:] or "0") + 1
            return self.send(302, b"", extra=[("Location", "/loop%d" % n)])
        if mode == "json":
            return self.send(200, BODY)
        if mode == "chunked":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Transfer-Encoding", "chunked")
            self.end_headers()
            for i in range(0, len(BODY), 16):
                part = BODY[i:i + 16]
                self.wfile.write(b"%x\r\n%s\r\n" % (len(part), part))
            self.wfile.write(b"0\r\n\r\n")
            return
        if mode == "gzip":
            if "gzip" not in self.headers.get("Accept-Encoding", ""):
                return self.send(406, b"no gzip asked for", ctype="text/plain")
            return self.send(200, gzip.compress(BODY), extra=[("Content-Encoding", "gzip")])
        if mode == "notfound-text":
            return self.send(404, b"Not Found", ctype="text/plain")
        if mode == "notfound-json":
            return self.send(404, b'{"error":"no such pool"}')
        if mode == "empty":
            return self.send(200, b"")
        if mode == "array":
            return self.send(200, b"[1,2]")
        if mode == "short":
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", "100")
            self.end_headers()
            self.wfile.write(BODY[:10])
            self.wfile.flush()
            self.close_connection = True
            return
        if mode == "loop":
            return self.send(302, b"", extra=[("Location", "/loop1")])
        if mode == "redirect":
            return self.send(302, b"", extra=[("Location", self.server.opts.redirect_to)])
        if mode == "silent":
            time.sleep(self.server.opts.silence)
            self.close_connection = True
            return
        self.send(500, b"unknown mode", ctype="text/plain")


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        # The handshake runs on the connection's own thread, so a slow or failed one
        # never holds up the next connection.
        if self.opts.idle_close:
            # A connection that stays silent this long is closed unanswered.
            if not select.select([request], [], [], self.opts.idle_close)[0]:
                request.close()
                return
        if self.opts.handshake_delay:
            time.sleep(self.opts.handshake_delay)
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass


def serve_tls(server_class, handler, opts):
    """Serves `handler` on opts.host:opts.port over TLS with opts.cert and opts.key,
    requiring a client certificate issued by opts.client_ca, until killed."""
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(opts.cert, opts.key)
    ctx.verify_mode = ssl.CERT_REQUIRED
    ctx.load_verify_locations(opts.client_ca)

    if ":" in opts.host:
        server_class.address_family = socket.AF_INET6
    srv = server_class((opts.host, opts.port), handler)
    srv.ctx = ctx
    srv.opts = opts
    print("listening on %s:%d" % (opts.host, opts.port), flush=True)
    srv.serve_forever()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--client-ca", required=True)
    p.add_argument("--mode", default="json")
    p.add_argument("--redirect-to", default="")
    p.add_argument("--silence", type=float, default=120.0)
    p.add_argument("--log", default="")
    p.add_argument("--handshake-delay", type=float, default=0.0,
                   help="seconds each connection waits before the server's handshake")
    p.add_argument("--idle-close", type=float, default=0.0,
                   help="close a connection that sends nothing for this many seconds")
    opts = p.parse_args()

    serve_tls(Server, Handler, opts)


if __name__ == "__main__":
    main()
