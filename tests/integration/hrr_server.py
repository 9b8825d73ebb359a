#!/usr/bin/python3
"""A scripted TLS 1.3 endpoint that no real server imitates: it answers each
ClientHello with a HelloRetryRequest carrying a cookie of --cookie bytes (RFC
8446 4.2.2 allows up to 2^16-1), then records what the client sends back until
the client closes or goes quiet. One connection per --connections, then it exits.
Every record the client sent is appended to --log as one hex line per connection."""
import argparse
import socket

# RFC 8446 4.1.3: SHA-256("HelloRetryRequest")
HRR_RANDOM = bytes.fromhex("cf21ad74e59a6111be1d8c021e65b891c2a211167abb8c5e079e09e2c8a8339c")


def read_exact(conn, n):
    data = b""
    while len(data) < n:
        chunk = conn.recv(n - len(data))
        if not chunk:
            raise EOFError
        data += chunk
    return data


def read_record(conn):
    head = read_exact(conn, 5)
    return head, read_exact(conn, int.from_bytes(head[3:5], "big"))


def client_hello(conn):
    """The first ClientHello's body (it may span records)."""
    msg = b""
    while len(msg) < 4 or len(msg) < 4 + int.from_bytes(msg[1:4], "big"):
        head, body = read_record(conn)
        if head[0] != 22:
            raise ValueError("not a handshake record")
        msg += body
    return msg[4:4 + int.from_bytes(msg[1:4], "big")]


def u16(n):
    return n.to_bytes(2, "big")


def hello_retry_request(hello, cookie_len):
    session_id = hello[35:35 + hello[34]]
    cookie = bytes(i % 251 for i in range(cookie_len))
    exts = u16(43) + u16(2) + u16(0x0304)  # supported_versions: TLS 1.3
    exts += u16(44) + u16(len(cookie) + 2) + u16(len(cookie)) + cookie
    body = u16(0x0303) + HRR_RANDOM + bytes([len(session_id)]) + session_id
    body += u16(0x1301) + b"\x00" + u16(len(exts)) + exts
    msg = b"\x02" + len(body).to_bytes(3, "big") + body
    out = b""
    for off in range(0, len(msg), 16384):  # records of at most 16384 bytes
        part = msg[off:off + 16384]
        out += b"\x16\x03\x03" + u16(len(part)) + part
    return out


def serve_one(conn, cookie_len, log):
    conn.settimeout(10)
    received = b""
    try:
        conn.sendall(hello_retry_request(client_hello(conn), cookie_len))
        conn.settimeout(3)
        while True:
            chunk = conn.recv(65536)
            if not chunk:
                break
            received += chunk
    except (OSError, EOFError, ValueError):
        pass
    if log:
        with open(log, "a") as f:
            f.write(received.hex() + "\n")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--cookie", type=int, required=True)
    ap.add_argument("--connections", type=int, default=1)
    ap.add_argument("--log")
    opts = ap.parse_args()
    srv = socket.create_server(("127.0.0.1", opts.port))
    srv.settimeout(60)
    for _ in range(opts.connections):
        conn, _ = srv.accept()
        with conn:
            serve_one(conn, opts.cookie, opts.log)


if __name__ == "__main__":
    main()
