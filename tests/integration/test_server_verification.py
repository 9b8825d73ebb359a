"""The TLS client configuration through the real binary: the CA input, the
client key pair, the server-name rule and the server chain checks, against
openssl s_server on loopback. Special server certificates are made here with
the openssl command line."""
import os
import socket
import subprocess
import textwrap
import unittest

import peers

OPENSSL_TIMEOUT = 60


def openssl(*args, cwd):
    subprocess.run(["openssl"] + list(args), cwd=cwd, check=True, timeout=OPENSSL_TIMEOUT,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


def make_leaf(pki, name, cn, ext_lines, start=None, end=None):
    """A P-256 server leaf from the PKI's root; `start`/`end` (YYYYMMDDHHMMSSZ)
    set a validity window in the past through `openssl ca`."""
    openssl("genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out",
            name + ".key", cwd=pki)
    openssl("req", "-new", "-key", name + ".key", "-subj", "/O=mtls-probe test/CN=" + cn,
            "-out", name + ".csr", cwd=pki)
    with open(os.path.join(pki, name + ".ext"), "w") as f:
        f.write("\n".join(["basicConstraints=CA:FALSE"] + ext_lines) + "\n")
    if start is None:
        openssl("x509", "-req", "-in", name + ".csr", "-CA", "ca.pem", "-CAkey", "ca.key",
                "-CAcreateserial", "-days", "30", "-extfile", name + ".ext", "-out",
                name + ".pem", cwd=pki)
        return
    db = os.path.join(pki, name + "-db")
    os.makedirs(db)
    open(os.path.join(db, "index.txt"), "w").close()
    with open(os.path.join(db, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(db, "ca.cnf"), "w") as f:
        f.write(textwrap.dedent("""\
            [ca]
            default_ca = d
            [d]
            dir = %s
            database = $dir/index.txt
            new_certs_dir = $dir
            serial = $dir/serial
            default_md = sha256
            policy = p
            unique_subject = no
            [p]
            organizationName = optional
            commonName = supplied
            """ % db))
    openssl("ca", "-batch", "-config", os.path.join(db, "ca.cnf"), "-cert", "ca.pem", "-keyfile",
            "ca.key", "-in", name + ".csr", "-out", name + ".pem", "-notext", "-startdate", start,
            "-enddate", end, "-extfile", name + ".ext", cwd=pki)


class ServerVerification(peers.PkiTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        sans = "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"
        make_leaf(cls.pki, "cn-only", "localhost", ["extendedKeyUsage=serverAuth"])
        make_leaf(cls.pki, "dns-only", "dns only", ["subjectAltName=DNS:localhost"])
        make_leaf(cls.pki, "client-eku", "client eku", ["extendedKeyUsage=clientAuth", sans])
        make_leaf(cls.pki, "no-digital-signature", "key usage",
                  ["keyUsage=critical,nonRepudiation", sans])
        make_leaf(cls.pki, "expired", "expired", [sans], start="20200101000000Z",
                  end="20200201000000Z")
        openssl("req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                "-keyout", "self-signed.key", "-out", "self-signed.pem", "-days", "30",
                "-subj", "/O=mtls-probe test/CN=self-signed server", "-addext", sans, cwd=cls.pki)

    def probe(self, kv, root="ca.pem", client="client.pem", key="client.key"):
        out, err, status = peers.run_probe(
            ["-rootCA", self.path(root), "-clientCert", self.path(client), "-clientKey",
             self.path(key), "-kv", kv, "-vekServer", "127.0.0.1:1"])
        self.assertEqual(status, 0, err)
        return out[: out.index(b"\nDEBUG Starting vek_server portion...\n")]

    def serve(self, cert, chain=None, host="127.0.0.1"):
        port = peers.free_port(host)
        server = peers.s_server(self.pki, port, "-naccept", "1", cert=cert, chain=chain,
                                host=host)
        self.addCleanup(server.close)
        kv = ("[%s]:%d" if ":" in host else "%s:%d") % (host, port)
        return server, kv

    def test_chains_and_addresses_that_verify(self):
        cases = [("server", None, "127.0.0.1", None), ("server", None, "::1", None),
                 ("server", None, "127.0.0.1", "localhost"), ("server-rsa", None, "127.0.0.1", None),
                 ("server-inter", "inter", "127.0.0.1", None),
                 ("no-digital-signature", None, "127.0.0.1", None)]
        for cert, chain, host, name in cases:
            with self.subTest(cert=cert, host=host, name=name):
                if host == "::1" and not ipv6_loopback():
                    self.skipTest("no IPv6 loopback")
                server, kv = self.serve(cert, chain, host)
                if name:
                    kv = "%s:%s" % (name, kv.rsplit(":", 1)[1])
                out = self.probe(kv)
                self.assertIn(b"HandshakeComplete true", out, out.decode("utf-8", "replace"))

    def test_server_chains_that_fail(self):
        cases = [
            ("cn-only", None, "127.0.0.1",
             b"is not valid for the address 127.0.0.1: it holds no subject alternative names"),
            ("dns-only", None, "127.0.0.1",
             b"is not valid for the address 127.0.0.1: it holds only DNS:localhost"),
            # A missing issuer names what the CA file holds, and a leaf sent alone.
            ("other-server", None, "127.0.0.1",
             (b"the issuer \"CN=unrelated test root,O=mtls-probe test\"",
              b"(it holds only \"CN=mtls-probe test root,O=mtls-probe test\")")),
            ("server-inter", None, "127.0.0.1",
             (b"the issuer \"CN=mtls-probe test intermediate,O=mtls-probe test\"",
              b"the server sent only its leaf")),
            # More than the leaf, but nothing that issued it: the intermediate is missing.
            ("server-inter", "server-inter", "127.0.0.1",
             (b"(the leaf again)) issued the leaf: the server does not send the intermediate "
              b"that did",)),
            ("server-inter", "other-ca", "127.0.0.1",
             (b"none of what the server sent after its leaf (\"CN=unrelated test root,O=mtls-probe "
              b"test\") issued the leaf",)),
            ("self-signed", None, "127.0.0.1",
             (b"\"CN=self-signed server,O=mtls-probe test\" is self-signed",)),
            ("client-eku", None, "127.0.0.1", b"extended key usage list without serverAuth"),
            ("expired", None, "127.0.0.1",
             b"has expired: it is valid from 2020-01-01 00:00:00 UTC until 2020-02-01 00:00:00 UTC"),
        ]
        for cert, chain, host, reason in cases:
            with self.subTest(cert=cert):
                server, kv = self.serve(cert, chain, host)
                out = self.probe(kv)
                text = out.decode("utf-8", "replace")
                self.assertIn(b"MakeTLSConn error: tls: failed to verify the server's certificate: ",
                              out, text)
                for fact in reason if isinstance(reason, tuple) else (reason,):
                    self.assertIn(fact, out, text)
                self.assertNotIn(b"HandshakeComplete true", out, text)
                seen = server.wait_output("bad certificate")
                server.stop()
                self.assertIn("bad certificate", seen + server.output())

    def test_name_rule_uses_dns_names_for_localhost(self):
        server, kv = self.serve("dns-only")
        out = self.probe("localhost:" + kv.rsplit(":", 1)[1])
        self.assertIn(b"HandshakeComplete true", out, out.decode("utf-8", "replace"))

    def test_inputs_that_build_no_configuration(self):
        with open(self.path("text.pem"), "w") as f:
            f.write("no PEM here\n")
        cases = [
            (dict(root="ca.key"), b"MakeTLSConn error: invalid certificate\n"),
            (dict(root="text.pem"), b"MakeTLSConn error: invalid certificate\n"),
            (dict(client="client.key", key="client.pem"),
             b"MakeTLSConn error: Failed to parse client certificate and client key. err=tls: the "
             b"client certificate input holds a private key and no certificate: the certificate "
             b"and key inputs look switched\n"),
            # The key of a later certificate: the chain is out of order.
            (dict(client="reversed-chain.pem", key="client-chain.key"),
             (b"\"CN=test client via intermediate,O=mtls-probe test\"",
              b"the leaf certificate must come first")),
            (dict(key="client-rsa.key"),
             b"MakeTLSConn error: Failed to parse client certificate and client key. err=tls: the "
             b"client private key is of another kind than the certificate's public key: the "
             b"certificate holds ECDSA, the key is RSA\n"),
        ]
        with open(self.path("client-chain.pem")) as f:
            leaf, inter = f.read().split("-----END CERTIFICATE-----\n")[:2]
        with open(self.path("reversed-chain.pem"), "w") as f:
            f.write(inter + "-----END CERTIFICATE-----\n" + leaf + "-----END CERTIFICATE-----\n")
        port = peers.free_port()  # nothing listens: no connection may be tried
        for inputs, line in cases:
            with self.subTest(**inputs):
                out = self.probe("127.0.0.1:%d" % port, **inputs)
                if isinstance(line, tuple):
                    self.assertTrue(out.startswith(b"DEBUG Testing TLS connection\nMakeTLSConn "
                                                   b"error: Failed to parse client certificate"), out)
                    for fact in line:
                        self.assertIn(fact, out)
                else:
                    self.assertEqual(out, b"DEBUG Testing TLS connection\n" + line)


if __name__ == "__main__":
    unittest.main()
