"""The command line and the start of the probe sequence, byte for byte: what goes
to standard output and standard error and the exit status, for the option rules,
help, parse errors, missing inputs and the fatal stop on unreadable files."""
import os
import subprocess
import tempfile
import unittest

import peers

MISSING = b'Required input are missing. Try "-h" to see flags\n'
TESTING = b"DEBUG Testing TLS connection\n"


def usage():
    return (("Usage of %s:\n" % peers.PROBE).encode() +
            b"  -clientCert string\n    \tclient certificate file path\n"
            b"  -clientKey string\n    \tclient private key file path\n"
            b'  -kv string\n    \tURL to vek server secure port (i.e. "127.0.0.1:11994")\n'
            b"  -rootCA string\n    \troot CA certificate file path\n"
            b'  -vekServer string\n    \tURL to vek server secure port (i.e. "127.0.0.1:19001")\n')


class CommandLineTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls._tmp = tempfile.TemporaryDirectory(prefix="mtls-cli-")
        d = cls._tmp.name
        cls.dir = d
        for name in ("ca.pem", "client.pem", "client.key"):
            with open(os.path.join(d, name), "wb") as f:
                f.write(b"not read as PEM here\n")
        os.mkdir(os.path.join(d, "adir"))

    @classmethod
    def tearDownClass(cls):
        cls._tmp.cleanup()

    def p(self, name):
        return os.path.join(self.dir, name)

    def five(self, root=None, cert=None, key=None, vek="127.0.0.1:1", kv="127.0.0.1:1"):
        return ["-rootCA", root or self.p("ca.pem"), "-clientCert", cert or self.p("client.pem"),
                "-clientKey", key or self.p("client.key"), "-vekServer", vek, "-kv", kv]

    def check(self, args, stdout, stderr, status):
        out, err, rc = peers.run_probe(args, timeout=30)
        self.assertEqual(out, stdout)
        self.assertEqual(err, stderr)
        self.assertEqual(rc, status)

    def test_option_rules(self):
        five = self.five()
        cases = [
            ("no arguments", [], MISSING, b"", 1),
            ("empty value with =", five[:-2] + ["-kv="], MISSING, b"", 1),
            ("help first", ["-h"] + five, b"", usage(), 0),
            ("help after valid options", five + ["-h"], b"", usage(), 0),
            ("help long forms", ["--help=yes"], b"", usage(), 0),
            ("help -help", ["-help"], b"", usage(), 0),
            ("help --h", ["--h", "-x"], b"", usage(), 0),
            ("undefined before help", ["-x", "-h"], b"",
             b"flag provided but not defined: -x\n" + usage(), 2),
            ("undefined with value", ["--nope=1"] + five, b"",
             b"flag provided but not defined: -nope\n" + usage(), 2),
            ("value missing at the end", ["-kv", "h:1", "-rootCA"], b"",
             b"flag needs an argument: -rootCA\n" + usage(), 2),
            ("three dashes", ["---x"], b"", b"bad flag syntax: ---x\n" + usage(), 2),
            ("dash equals", ["-=x"], b"", b"bad flag syntax: -=x\n" + usage(), 2),
            ("dash dash equals", ["--=x"], b"", b"bad flag syntax: --=x\n" + usage(), 2),
            ("positional before the last options",
             five[:4] + ["extra"] + five[4:], MISSING, b"", 1),
            ("double dash before options", ["--"] + five, MISSING, b"", 1),
            ("lone dash ends the options", five[:2] + ["-"] + five[2:], MISSING, b"", 1),
        ]
        for name, args, out, err, rc in cases:
            with self.subTest(name):
                self.check(args, out, err, rc)

    def test_values_reach_the_file_reader(self):
        # The fatal stop names the path it tried: a way to see which value an
        # option ended up with.
        ca = self.p("ca.pem")
        cases = [
            ("value after the first =", ["-rootCA=%s=old" % ca] + self.five()[2:], ca + "=old"),
            ("last of repeated options wins", self.five() + ["--rootCA", ca + ".2"], ca + ".2"),
            ("next argument taken whatever it is", ["-rootCA", "-kv"] + self.five()[2:], "-kv"),
            ("positional after all five is ignored", self.five(root=ca + ".x") + ["extra", "-h"],
             ca + ".x"),
        ]
        for name, args, path in cases:
            with self.subTest(name):
                self.check(args, TESTING,
                           b"panic: open " + path.encode() + b": no such file or directory\n", 2)

    def test_fatal_stop_on_unreadable_files(self):
        missing = self.p("missing.pem")
        adir = self.p("adir")
        cases = [
            ("root CA missing, others missing too: only it named",
             self.five(root=missing, cert=missing + ".c", key=missing + ".k"),
             "open %s: no such file or directory" % missing),
            ("client key missing", self.five(key=missing), "open %s: no such file or directory" % missing),
            ("client certificate missing", self.five(cert=missing),
             "open %s: no such file or directory" % missing),
            ("a directory as the root CA", self.five(root=adir), "read %s: is a directory" % adir),
            ("relative path shown as given", self.five(root="no/such/ca.pem"),
             "open no/such/ca.pem: no such file or directory"),
        ]
        for name, args, text in cases:
            with self.subTest(name):
                self.check(args, TESTING, b"panic: " + text.encode() + b"\n", 2)

    def test_address_with_a_scheme_sends_no_request(self):
        # "https://" in front of the address would make the request URL's host
        # "https"; the send error says to drop the scheme instead.
        for vek in ("https://127.0.0.1:1", "http://localhost"):
            with self.subTest(vek):
                out, err, rc = peers.run_probe(self.five(vek=vek), timeout=30)
                self.assertEqual((err, rc), (b"", 0))
                sent = [l for l in out.split(b"\n") if l.startswith(b"Client.Do returned err ")]
                self.assertEqual(len(sent), 1, out)
                self.assertIn(b"host:port without", sent[0])

    def test_closed_stdout_is_no_death(self):
        # SIGPIPE is ignored: a reader that went away makes writes fail quietly
        # instead of killing the process, so the exit status stays the program's.
        r, w = os.pipe()
        os.close(r)
        try:
            proc = subprocess.run([peers.PROBE], stdin=subprocess.DEVNULL, stdout=w,
                                  stderr=subprocess.PIPE, timeout=30)
        finally:
            os.close(w)
        self.assertEqual(proc.returncode, 1)
        self.assertEqual(proc.stderr, b"")

    @unittest.skipIf(os.geteuid() == 0, "root reads files whatever their mode")
    def test_fatal_stop_permission_denied(self):
        locked = self.p("locked.key")
        with open(locked, "wb"):
            pass
        os.chmod(locked, 0)
        self.check(self.five(key=locked), TESTING,
                   b"panic: open " + locked.encode() + b": permission denied\n", 2)


if __name__ == "__main__":
    unittest.main()
