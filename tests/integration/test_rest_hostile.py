"""The REST probe against scripted replies that try to exhaust, crash or mislead
it: the real binary, some rows under a 1 GiB address-space limit, against a
Python ssl server that requires the client certificate and sends exact bytes."""
import os
import unittest

import peers
import scripted_rest_server
import test_rest_probe as rest

SERVER = os.path.join(peers.HERE, "scripted_rest_server.py")
GIB = 1 << 30
LIMIT = "the client's limit of 64 MiB (67108864 bytes)"
JSON = "Content-Type:[application/json]"


class ScriptedServer(peers.Peer):
    def __init__(self, pki, reply):
        port = peers.free_port()
        super().__init__(["timeout", "300", "/usr/bin/python3", SERVER, "--port", str(port),
                          "--cert", os.path.join(pki, "server.pem"), "--key", os.path.join(pki, "server.key"),
                          "--client-ca", os.path.join(pki, "ca.pem"), "--reply", reply], port=port)
        self.wait_ready()
        self.addr = "127.0.0.1:%d" % port


def dump(header, length, te="[]", close=False, uncompressed=False, code=200, reason="OK"):
    return (" res=&{%d %s %d HTTP/1.1 1 1 map[%s] 0x? %d %s %s %s map[] 0x? 0x?}"
            % (code, reason, code, header, length, te, str(close).lower(), str(uncompressed).lower()))


def read_failure(err, res):
    return ["Failed to read response body, err=" + err, res, "parseErr returned err " + err]


def decode_failure(err, bod, res):
    return ["REST request statuscode 200", "Failed to unmarshal the response as json, err=%s, bod=%s" % (err, bod),
            res, "parseErr returned err " + err]


NUL_ERR = "invalid JSON at byte 8: a NUL byte after the JSON value; expected the end of the input"
BOM_ERR = "invalid JSON at byte 1: a UTF-8 byte-order mark is not allowed in JSON text"
WIDE = scripted_rest_server.wide_json()
BAD_LOCATION = ('Client.Do returned err Get "https://{addr}/pools/default": the redirect\'s Location header '
                '"https://h:8\\xff/" does not parse: invalid URL "https://h:8\\xff/": the port "8\\xff" is not '
                'a number')

GZIP_STRAY = ("gzip: the compressed body goes on after its last member with bytes that start no other member, "
              "from byte offset %d" % (len(scripted_rest_server.GZIP_GARBAGE) - len(b"GARBAGE")))
SENT = 'Client.Do returned err Get "https://{addr}/pools/default": '


def te_refused(value, coding):
    return (SENT + "the reply's Transfer-Encoding \"%s\" is not one this client reads (the coding \"%s\" is one it "
            "does not decode); it reads chunked, alone or after gzip" % (value, coding))


def bad_status(text):
    return SENT + 'malformed HTTP reply from the server: the status code "%s" is not three digits from 100 to 999' % text


# (reply, address-space limit, the lines between the HTTP client's handshake and
# the closing line; "{addr}" is the server's address)
ROWS = [
    ("trailer-flood", GIB, read_failure(
        "the reply's trailer section is larger than the client's limit of 65536 bytes",
        dump(JSON, -1, "[chunked]"))),
    ("chunk-extension-flood", GIB, read_failure(
        "a chunk-size line of the reply body is longer than the client's limit of 4096 bytes",
        dump(JSON, -1, "[chunked]"))),
    ("gzip-bomb", GIB, read_failure(
        "the reply body, once gzip-decoded, is larger than " + LIMIT,
        dump(JSON, -1, "[chunked]", uncompressed=True))),
    ("endless-until-close", GIB, read_failure(
        "the reply body is larger than " + LIMIT,
        dump("Connection:[close] " + JSON, -1, close=True))),
    ("over-limit-length", GIB, read_failure(
        "the reply declares a body of 100000000 bytes, more than " + LIMIT,
        dump("Content-Length:[100000000] " + JSON, 100000000))),
    ("304-with-length", None, ["parseErr returned err DNE"]),
    ("204-chunked", None, ["parseErr returned err DNE"]),
    ("304-gzip", None, ["parseErr returned err DNE"]),
    ("lone-surrogate", None, ["REST request statuscode 200"]),
    ("nul-then-garbage", GIB, decode_failure(NUL_ERR, '{"a":1}\\x00garbage', dump("Content-Length:[15] " + JSON, 15))),
    ("bom", None, decode_failure(BOM_ERR, '\ufeff{"a":1}', dump("Content-Length:[10] " + JSON, 10))),
    ("bad-location", None, [BAD_LOCATION]),
    ("gzip-members", None, ["REST request statuscode 200"]),
    ("gzip-garbage", None, read_failure(GZIP_STRAY, dump(JSON, -1, uncompressed=True))),
    ("te-gzip-chunked", None, ["REST request statuscode 200"]),
    ("te-compress", None, [te_refused("compress, chunked", "compress")]),
    ("te-identity", None, [te_refused("identity", "identity")]),
    ("status-99", None, [bad_status("99")]),
    ("status-000", None, [bad_status("000")]),
    ("status-1000", None, [bad_status("1000")]),
    ("wide-json", GIB, decode_failure(
        "the JSON text holds more than 1048576 values, the decoder's limit",
        WIDE.decode(), dump("Content-Length:[%d] %s" % (len(WIDE), JSON), len(WIDE)))),
]


class HostileRepliesTest(peers.PkiTestCase):
    def probe(self, srv, root_ca=None, address_space=None):
        return peers.run_probe(
            ["-rootCA", root_ca or self.path("ca.pem"), "-clientCert", self.path("client.pem"),
             "-clientKey", self.path("client.key"), "-kv", srv.addr, "-vekServer", srv.addr],
            address_space=address_space)

    def test_each_scripted_reply_ends_in_its_lines(self):
        for reply, limit, lines in ROWS:
            with self.subTest(reply=reply):
                srv = ScriptedServer(self.pki, reply)
                self.addCleanup(srv.close)
                out, err, rc = self.probe(srv, address_space=limit)
                self.assertEqual((rc, err), (0, b""), out.decode("utf-8", "replace"))
                want = (rest.kv_part() + rest.probe_ok() + [l.replace("{addr}", srv.addr) for l in lines]
                        + ["DEBUG Vek_server successfull", ""])
                self.assertEqual(rest.normalize(out).split("\n"), want, out.decode("utf-8", "replace"))
                srv.close()

    def test_an_endless_pem_file_is_the_fatal_stop(self):
        srv = ScriptedServer(self.pki, "lone-surrogate")
        self.addCleanup(srv.close)
        out, err, rc = self.probe(srv, root_ca="/dev/zero", address_space=GIB)
        self.assertEqual((rc, out, err),
                         (2, b"DEBUG Testing TLS connection\n", b"panic: read /dev/zero: file too large\n"))


if __name__ == "__main__":
    unittest.main()
