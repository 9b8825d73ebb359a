#!/usr/bin/python3
"""A scripted HTTP/2 server for the REST probe's tests: Python's ssl selects "h2"
by ALPN and asks for a client certificate from the given CA; the frames are
written by hand, so a reply can break HTTP/2 in the way --mode names. Every frame
it receives is appended to --log (one JSON object a line). After its script the
server keeps the connection open until the client closes it, so a client that
waits instead of ending its request is seen to wait."""
import argparse
import json
import socket
import ssl
import struct
import threading

DATA, HEADERS, RST_STREAM, SETTINGS, PUSH_PROMISE, PING, GOAWAY, WINDOW_UPDATE, CONTINUATION = (
    0, 1, 3, 4, 5, 6, 7, 8, 9)
END_STREAM, ACK, END_HEADERS = 0x1, 0x1, 0x4
MAX_FRAME = 16384
PREFACE = b"PRI * HTTP/2.0\r\n\r\nSM\r\n\r\n"
BODY = json.dumps({"name": "default", "nodes": [{"hostname": "127.0.0.1:8091"}]}).encode()


def frame(ftype, flags, stream, payload=b""):
    return struct.pack(">I", len(payload))[1:] + bytes([ftype, flags]) + struct.pack(">I", stream) + payload


# RFC 7541 5.1 and 5.2: integers with an N-bit prefix; string literals without Huffman.
def hpack_int(value, prefix_bits, first=0):
    limit = (1 << prefix_bits) - 1
    if value < limit:
        return bytes([first | value])
    out = [first | limit]
    value -= limit
    while value >= 128:
        out.append(value % 128 + 128)
        value //= 128
    out.append(value)
    return bytes(out)


def hpack_str(s):
    return hpack_int(len(s), 7) + s


def literal_indexed(name, value):
    """RFC 7541 6.2.1: a literal with a new name, added to the dynamic table."""
    return b"\x40" + hpack_str(name) + hpack_str(value)


def literal(name, value):
    """RFC 7541 6.2.2: a literal with a new name, not indexed."""
    return b"\x00" + hpack_str(name) + hpack_str(value)


STATUS_200 = b"\x88"  # static table entry 8
FIRST_DYNAMIC = b"\xbe"  # index 62: the newest dynamic table entry


def header_block_frames(block, stream, end_stream=False):
    """One HEADERS frame and as many CONTINUATION frames as the block needs."""
    parts = [block[i:i + MAX_FRAME] for i in range(0, len(block), MAX_FRAME)] or [b""]
    out = b""
    for i, part in enumerate(parts):
        flags = END_HEADERS if i == len(parts) - 1 else 0
        if i == 0:
            out += frame(HEADERS, flags | (END_STREAM if end_stream else 0), stream, part)
        else:
            out += frame(CONTINUATION, flags, stream, part)
    return out


def amplified_block(value_len, refs_bytes):
    """One large literal in the table, then the one-byte reference to it repeated."""
    head = STATUS_200 + literal_indexed(b"x-pad", b"a" * value_len)
    return head + FIRST_DYNAMIC * (refs_bytes - len(head))


class Conn:
    def __init__(self, tls, log):
        self.tls = tls
        self.log = log
        self.buf = b""
        # RFC 9113 6.9: flow-control credit the client granted, and what was sent.
        self.initial_window = 65535
        self.granted = {}
        self.sent = {}

    def window(self, stream):
        return 65535 + self.granted.get(0, 0) - self.sent.get(0, 0) if stream == 0 else \
            self.initial_window + self.granted.get(stream, 0) - self.sent.get(stream, 0)

    def record(self, entry):
        if self.log:
            with open(self.log, "a") as f:
                f.write(json.dumps(entry) + "\n")

    def read_exact(self, n):
        while len(self.buf) < n:
            chunk = self.tls.recv(65536)
            if not chunk:
                raise EOFError
            self.buf += chunk
        out, self.buf = self.buf[:n], self.buf[n:]
        return out

    def read_frame(self):
        head = self.read_exact(9)
        length = int.from_bytes(head[:3], "big")
        ftype, flags = head[3], head[4]
        stream = int.from_bytes(head[5:9], "big") & 0x7FFFFFFF
        payload = self.read_exact(length)
        entry = {"type": ftype, "flags": flags, "stream": stream}
        if ftype == SETTINGS and not flags & ACK:
            for i in range(0, len(payload) - 5, 6):
                ident, value = struct.unpack(">HI", payload[i:i + 6])
                if ident == 4:  # SETTINGS_INITIAL_WINDOW_SIZE
                    self.initial_window = value
        if ftype == WINDOW_UPDATE:
            self.granted[stream] = self.granted.get(stream, 0) + (int.from_bytes(payload, "big") & 0x7FFFFFFF)
        if ftype in (RST_STREAM, GOAWAY):
            entry["code"] = int.from_bytes(payload[-4:] if ftype == RST_STREAM else payload[4:8], "big")
        self.record(entry)
        return ftype, flags, stream, payload

    def send(self, data):
        self.tls.sendall(data)


def script(conn, mode):
    if conn.read_exact(len(PREFACE)) != PREFACE:
        return
    ftype, flags, _, _ = conn.read_frame()
    if ftype != SETTINGS:
        return
    # The server's preface waits for the request, so that every frame a client
    # sends before it gives up is read (and logged) before anything is written.
    while True:
        ftype, flags, stream, _ = conn.read_frame()
        if ftype == HEADERS:
            break
    if mode == "settings":
        # RFC 9113 6.5: 33 entries (SETTINGS_MAX_CONCURRENT_STREAMS repeated).
        conn.send(frame(SETTINGS, 0, 0, struct.pack(">HI", 3, 100) * 33))
    else:
        conn.send(frame(SETTINGS, 0, 0))
    conn.send(frame(SETTINGS, ACK, 0))  # the client's SETTINGS (push disabled) now apply
    if mode == "json":
        conn.send(header_block_frames(STATUS_200 + literal(b"content-type", b"application/json")
                                      + literal(b"content-length", str(len(BODY)).encode()), stream))
        conn.send(frame(DATA, END_STREAM, stream, BODY))
    elif mode.startswith("status-"):
        # A :status out of range (three digits below 100) or not three digits.
        conn.send(header_block_frames(literal(b":status", mode[len("status-"):].encode())
                                      + literal(b"content-length", str(len(BODY)).encode()), stream))
        conn.send(frame(DATA, END_STREAM, stream, BODY))
    elif mode == "amplify":
        # A 4,000-byte value referenced about 147,000 times: a HEADERS frame and the
        # eight CONTINUATION frames nghttp2 accepts after it.
        conn.send(header_block_frames(amplified_block(4000, 9 * MAX_FRAME), stream, end_stream=True))
    elif mode == "many-fields":
        conn.send(header_block_frames(STATUS_200 + literal_indexed(b"x", b"") + FIRST_DYNAMIC * 1200,
                                      stream, end_stream=True))
    elif mode == "huge-length":
        conn.send(header_block_frames(STATUS_200 + literal(b"content-length", b"100000000"), stream))
        conn.send(frame(DATA, 0, stream, b"{" * 1000))
    elif mode == "flood":
        # An endless body with no declared length, sent as the client's windows allow.
        conn.send(header_block_frames(STATUS_200, stream))
        flood(conn, stream)
    elif mode == "interim-flood":
        for _ in range(33):
            conn.send(header_block_frames(literal(b":status", b"103") + literal(b"link", b"</a>"), stream))
    elif mode == "push":
        # :method GET, :scheme https, :path / (static entries 2, 7, 4).
        conn.send(frame(PUSH_PROMISE, END_HEADERS, stream, struct.pack(">I", 2) + b"\x82\x87\x84"))
    elif mode == "window":
        conn.send(frame(WINDOW_UPDATE, 0, 0, struct.pack(">I", 0x7FFFFFFF)))
    elif mode == "goaway0":
        conn.send(frame(GOAWAY, 0, 0, struct.pack(">II", 0, 0) + b"maintenance\x1b[2J"))
    elif mode == "goaway-error":
        conn.send(frame(GOAWAY, 0, 0, struct.pack(">II", stream, 1) + b"bad frame"))
    elif mode == "refused":
        conn.send(frame(RST_STREAM, 0, stream, struct.pack(">I", 7)))
    # Nothing more: the connection stays open until the client ends it.
    while True:
        conn.read_frame()


def flood(conn, stream):
    chunk = b"x" * MAX_FRAME
    for _ in range((80 << 20) // MAX_FRAME):
        while min(conn.window(0), conn.window(stream)) <= 0:
            ftype, _, sid, _ = conn.read_frame()
            if ftype == RST_STREAM and sid == stream:
                return
        n = min(MAX_FRAME, conn.window(0), conn.window(stream))
        conn.send(frame(DATA, 0, stream, chunk[:n]))
        conn.sent[0] = conn.sent.get(0, 0) + n
        conn.sent[stream] = conn.sent.get(stream, 0) + n


def serve(raw, ctx, opts):
    raw.settimeout(60)
    raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    try:
        tls = ctx.wrap_socket(raw, server_side=True)
    except (ssl.SSLError, OSError):
        raw.close()
        return
    conn = Conn(tls, opts.log)
    if tls.selected_alpn_protocol() == "h2":
        conn.record({"alpn": "h2", "version": tls.version()})
        try:
            script(conn, opts.mode)
        except (EOFError, ssl.SSLError, OSError):
            pass
    tls.close()


def main():
    p = argparse.ArgumentParser()
    p.add_argument("--port", type=int, required=True)
    p.add_argument("--cert", required=True)
    p.add_argument("--key", required=True)
    p.add_argument("--client-ca", required=True)
    p.add_argument("--mode", default="json")
    p.add_argument("--tls10", action="store_true")
    p.add_argument("--log", default="")
    opts = p.parse_args()

    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(opts.cert, opts.key)
    # Asked for, not required: the client that offers h2 (the fallback) has none.
    ctx.verify_mode = ssl.CERT_OPTIONAL
    ctx.load_verify_locations(opts.client_ca)
    ctx.set_alpn_protocols(["h2"])
    if opts.tls10:
        ctx.set_ciphers("DEFAULT:@SECLEVEL=0")
        ctx.minimum_version = ssl.TLSVersion.TLSv1
        ctx.maximum_version = ssl.TLSVersion.TLSv1

    srv = socket.socket()
    srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    srv.bind(("127.0.0.1", opts.port))
    srv.listen(16)
    print("listening on 127.0.0.1:%d" % opts.port, flush=True)
    while True:
        raw, _ = srv.accept()
        threading.Thread(target=serve, args=(raw, ctx, opts), daemon=True).start()


if __name__ == "__main__":
    main()
