#!/usr/bin/python3
"""An HTTPS endpoint that answers every request with the exact bytes of one
scripted reply (--reply names it), for replies no polite server sends: floods,
bombs, framing that contradicts itself. Python's ssl, requiring a client
certificate from the given CA. A reply may be endless; writing stops when the
client goes away or after --max-seconds."""
import argparse
import socketserver
import ssl
import time
import zlib

from rest_server import serve_tls

OK = b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n"


def fixed(head, body=b""):
    def reply():
        yield head + b"Content-Length: %d\r\n\r\n" % len(body) + body
    return reply


def trailer_flood():
    yield OK + b"Transfer-Encoding: chunked\r\n\r\n7\r\n{\"a\":1}\r\n0\r\n"
    block = b"X-Flood: " + b"a" * 40 + b"\r\n"
    while True:
        yield block * 1000


def chunk_extension_flood():
    yield OK + b"Transfer-Encoding: chunked\r\n\r\n7;e="
    while True:
        yield b"a" * 65536


def gzip_bomb():
    # Zeros deflated as they are sent: about 1 KiB on the wire per MiB inflated.
    yield OK + b"Content-Encoding: gzip\r\nTransfer-Encoding: chunked\r\n\r\n"
    z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    zeros = bytes(1 << 20)
    for _ in range(4096):  # 4 GiB inflated
        part = z.compress(zeros)
        if part:
            yield b"%x\r\n%s\r\n" % (len(part), part)
    part = z.flush()
    yield b"%x\r\n%s\r\n0\r\n\r\n" % (len(part), part)


def endless_until_close():
    yield OK + b"Connection: close\r\n\r\n"
    while True:
        yield b"0" * 65536


def wide_json():
    """An array of 21 Mi empty arrays in 63 MiB: within the body limit, but decoded
    whole it would take well over a GiB."""
    return b"[" + b"[]," * (21 << 20) + b"[]]"

def gzip_member(data):
    z = zlib.compressobj(9, zlib.DEFLATED, 16 + zlib.MAX_WBITS)
    return z.compress(data) + z.flush()


# Two gzip members that decode to {"a":1} together; the same first member with
# bytes after it that start no other member.
GZIP_MEMBERS = gzip_member(b'{"a":') + gzip_member(b"1}")
GZIP_GARBAGE = gzip_member(b'{"a":') + b"GARBAGE"
GZIP = b"Content-Encoding: gzip\r\n"


def chunked(head, body):
    def reply():
        yield head + b"Transfer-Encoding: chunked\r\n\r\n%x\r\n%s\r\n0\r\n\r\n" % (len(body), body)
    return reply


REPLIES = {
    "trailer-flood": trailer_flood,
    "chunk-extension-flood": chunk_extension_flood,
    "gzip-bomb": gzip_bomb,
    "endless-until-close": endless_until_close,
    "over-limit-length": lambda: iter([OK + b"Content-Length: 100000000\r\n\r\n{\"a\":"]),
    "304-with-length": lambda: iter([b"HTTP/1.1 304 Not Modified\r\nContent-Length: 1234\r\n\r\n"]),
    "204-chunked": lambda: iter([b"HTTP/1.1 204 No Content\r\nTransfer-Encoding: chunked\r\n\r\n"]),
    "304-gzip": lambda: iter([b"HTTP/1.1 304 Not Modified\r\nContent-Encoding: gzip\r\n"
                              b"Content-Length: 20\r\n\r\n"]),
    "lone-surrogate": fixed(OK, b'{"a":"\\ud800"}'),
    "nul-then-garbage": fixed(OK, b'{"a":1}\x00garbage'),
    "bom": fixed(OK, b'\xef\xbb\xbf{"a":1}'),
    "wide-json": lambda: fixed(OK, wide_json())(),
    "bad-location": fixed(b"HTTP/1.1 302 Found\r\nLocation: https://h:8\xff/\r\n"),
    "gzip-members": fixed(OK + GZIP, GZIP_MEMBERS),
    "gzip-garbage": fixed(OK + GZIP, GZIP_GARBAGE),
    "te-gzip-chunked": chunked(OK + b"Transfer-Encoding: gzip\r\n", gzip_member(b'{"a":1}')),
    "te-compress": chunked(OK + b"Transfer-Encoding: compress\r\n", b'{"a":1}'),
    "te-identity": lambda: iter([OK + b"Transfer-Encoding: identity\r\n\r\n{\"a\":1}"]),
    "status-99": fixed(b"HTTP/1.1 99 Low\r\n", b'{"a":1}'),
    "status-000": fixed(b"HTTP/1.1 000 Zero\r\n", b'{"a":1}'),
    "status-1000": fixed(b"HTTP/1.1 1000 High\r\n", b'{"a":1}'),
}


class ScriptedReplyHandler(socketserver.BaseRequestHandler):
    def handle(self):
        conn = self.request
        conn.settimeout(30)
        head = b""
        while b"\r\n\r\n" not in head:
            data = conn.recv(4096)
            if not data:
                return  # a bare TLS probe: handshake, then close
            head += data
        deadline = time.monotonic() + self.server.opts.max_seconds
        for part in REPLIES[self.server.opts.reply]():
            if time.monotonic() > deadline:
                break
            conn.sendall(part)


class ScriptedReplyServer(socketserver.ThreadingMixIn, socketserver.TCPServer):
    daemon_threads = True
    allow_reuse_address = True

    def finish_request(self, request, client_address):
        try:
            tls = self.ctx.wrap_socket(request, server_side=True)
        except (ssl.SSLError, OSError):
            return
        try:
            self.RequestHandlerClass(tls, client_address, self)
        except (ssl.SSLError, OSError):
            pass
        finally:
            tls.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--host", default="127.0.0.1")
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--client-ca", required=True)
    p.add_argument("--reply", required=True, choices=sorted(REPLIES))
    p.add_argument("--max-seconds", type=float, default=60.0)
    opts = p.parse_args()

    serve_tls(ScriptedReplyServer, ScriptedReplyHandler, opts)


if __name__ == "__main__":
    main()
