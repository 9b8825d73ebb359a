"""The README's scripts for operators ("Running it from scripts, CI jobs and
fleets"), taken from the README as written and run against the demo endpoints of
scripts/demo: openssl s_server as the KV endpoint (TLS 1.3, client certificate
required) and rest_server.py as the REST endpoint, on 127.0.0.1."""
import os
import re
import shutil
import stat
import subprocess
import tempfile
import unittest

import peers

README = os.path.join(peers.ROOT, "README.md")


def readme_block(heading):
    """The first ```sh block after the line `heading`."""
    with open(README, encoding="utf-8") as f:
        text = f.read()
    start = text.index("\n" + heading + "\n")
    block = re.compile(r"^```sh\n(.*?)^```$", re.S | re.M).search(text, start)
    if block is None:
        raise AssertionError("no sh block after %r in README.md" % heading)
    return block.group(1)


class OperatorRecipesTest(peers.PkiTestCase):
    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.work = tempfile.TemporaryDirectory(prefix="mtls-operator-")
        work = cls.work.name
        for name in ("ca.pem", "client.pem", "client.key"):
            shutil.copy(os.path.join(cls.pki, name), work)
        check = os.path.join(work, "mtls-check")
        with open(check, "w") as f:
            f.write(readme_block("### A shell check"))
        os.chmod(check, os.stat(check).st_mode | stat.S_IXUSR)
        # `mtls-probe` on PATH, as an installed one would be.
        cls.bin = os.path.join(work, "bin")
        os.makedirs(cls.bin)
        os.symlink(os.path.abspath(peers.PROBE), os.path.join(cls.bin, "mtls-probe"))

    @classmethod
    def tearDownClass(cls):
        cls.work.cleanup()
        super().tearDownClass()

    def setUp(self):
        # The demo's endpoints.
        kv_port = peers.free_port()
        kv = peers.s_server(self.pki, kv_port, "-tls1_3", "-CAfile", self.path("ca.pem"),
                            "-Verify", "1", "-verify_return_error")
        self.addCleanup(kv.close)
        rest_port = peers.free_port()
        rest = peers.Peer(["timeout", "300", "/usr/bin/python3",
                           os.path.join(peers.HERE, "rest_server.py"), "--port", str(rest_port),
                           "--cert", self.path("server.pem"), "--key", self.path("server.key"),
                           "--client-ca", self.path("ca.pem"), "--mode", "json"], port=rest_port)
        self.addCleanup(rest.close)
        rest.wait_ready()
        self.env = dict(os.environ, PATH=self.bin + os.pathsep + os.environ["PATH"],
                        KV_PORT=str(kv_port), REST_PORT=str(rest_port))
        self.kv_port = kv_port

    def sh(self, script):
        r = subprocess.run(["sh", "-c", script], cwd=self.work.name, env=self.env,
                           stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=300)
        return r.returncode, r.stdout, r.stderr

    def test_shell_check_passes_a_good_node_and_names_a_failure(self):
        self.assertEqual(self.sh("./mtls-check 127.0.0.1"), (0, "127.0.0.1: ok\n", ""))
        # Nothing listens on 127.0.0.2: the first failing line is the KV probe's.
        status, out, err = self.sh("./mtls-check 127.0.0.2")
        self.assertEqual((status, err), (1, ""))
        self.assertRegex(out, r"^127\.0\.0\.2: FAILED: Failed to connect to 127\.0\.0\.2:%d, "
                              r"err=.*connection refused.*\n$" % self.kv_port)
        # A fatal stop is status 2, with the panic line.
        status, out, err = self.sh("REST_PORT=19x ./mtls-check 127.0.0.1")
        self.assertEqual((status, err), (2, ""))
        self.assertEqual(out, "127.0.0.1: FAILED: mtls-probe ended with status 2 panic: invalid URL "
                              "\"https://127.0.0.1:19x\": the port \"19x\" is not a number\n")

    def test_node_loop_prefixes_each_line_with_its_node(self):
        with open(os.path.join(self.work.name, "nodes.txt"), "w") as f:
            f.write("127.0.0.1\nlocalhost\n127.0.0.2\n[::1]\n")
        status, out, err = self.sh(readme_block("### Many nodes"))
        self.assertEqual((status, err), (123, ""))
        by_node = {line.split(": ", 1)[0]: line for line in out.splitlines()}
        self.assertEqual(sorted(by_node), ["127.0.0.1", "127.0.0.2", "[::1]", "localhost"], out)
        self.assertEqual(by_node["127.0.0.1"], "127.0.0.1: ok")
        self.assertEqual(by_node["localhost"], "localhost: ok")
        self.assertRegex(by_node["127.0.0.2"], r"^127\.0\.0\.2: FAILED: Failed to connect to ")
        # The endpoints listen on 127.0.0.1 only.
        self.assertRegex(by_node["[::1]"],
                         r"^\[::1\]: FAILED: Failed to connect to \[::1\]:%d" % self.kv_port)
        self.assertEqual(len(out.splitlines()), 4, out)

if __name__ == "__main__":
    unittest.main()
