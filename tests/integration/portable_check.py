#!/usr/bin/python3
"""Checks the portable file where no OpenSSL is installed: it runs in a chroot that
holds only the file, the glibc libraries it asks for and the PKI, against the
demo endpoints (openssl s_server for the KV endpoint, rest_server.py for the REST
endpoint), and must print what the normal build prints against the same
endpoints, record identities (0x... addresses) aside.

  portable_check.py PORTABLE_FILE REFERENCE_BINARY

Needs root for chroot, or an unprivileged user namespace (unshare -r)."""
import os
import re
import shutil
import subprocess
import sys
import tempfile

import peers

# Libraries the portable file carries inside itself; none may be in the chroot.
CARRIED = ("libssl", "libcrypto", "libz.", "libnghttp2", "libfmt", "libstdc++", "libgcc_s")
ADDRESS = re.compile(rb"0x[0-9a-f]+")


def shared_libraries(binary):
    """The paths ldd names for the binary (the loader included)."""
    out = subprocess.run(["ldd", binary], capture_output=True, text=True, check=True,
                         timeout=30).stdout
    paths = []
    for line in out.splitlines():
        for word in line.split():
            if word.startswith("/"):
                paths.append(word)
    return paths


def make_root(root, binary, pki):
    for path in shared_libraries(binary):
        name = os.path.basename(path)
        if name.startswith(CARRIED):
            sys.exit("portable_check: %s still needs %s" % (binary, path))
        target = root + path
        os.makedirs(os.path.dirname(target), exist_ok=True)
        shutil.copy2(os.path.realpath(path), target)
    shutil.copy2(binary, os.path.join(root, "mtls-probe"))
    shutil.copytree(pki, os.path.join(root, "pki"))
    for dirpath, _, files in os.walk(root):
        for f in files:
            if f.startswith(CARRIED):
                sys.exit("portable_check: the chroot holds %s" % os.path.join(dirpath, f))


def probe_args(pki, kv_port, rest_port):
    return ["-rootCA", pki + "/ca.pem", "-clientCert", pki + "/client.pem",
            "-clientKey", pki + "/client.key", "-kv", "127.0.0.1:%d" % kv_port,
            "-vekServer", "127.0.0.1:%d" % rest_port]


def run(argv):
    r = subprocess.run(argv, stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return r.returncode, ADDRESS.sub(b"0xADDR", r.stdout), r.stderr


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    portable, reference = (os.path.abspath(p) for p in sys.argv[1:])
    with tempfile.TemporaryDirectory(prefix="mtls-portable-") as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(root)
        pki = os.path.join(tmp, "pki")
        subprocess.run([os.path.join(peers.ROOT, "scripts", "gen-pki"), pki], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        make_root(root, portable, pki)

        kv_port = peers.free_port()
        kv = peers.s_server(pki, kv_port, "-tls1_3", "-CAfile", pki + "/ca.pem", "-Verify", "1",
                            "-verify_return_error")
        rest_port = peers.free_port()
        rest = peers.Peer(["timeout", "300", "/usr/bin/python3",
                           os.path.join(peers.HERE, "rest_server.py"), "--port", str(rest_port),
                           "--cert", pki + "/server.pem", "--key", pki + "/server.key",
                           "--client-ca", pki + "/ca.pem", "--mode", "json"],
                          port=rest_port)
        try:
            rest.wait_ready()
            want = run([reference] + probe_args(pki, kv_port, rest_port))
            chroot = ["chroot", root] if os.geteuid() == 0 else [
                "unshare", "--user", "--map-root-user", "chroot", root]
            got = run(chroot + ["/mtls-probe"] + probe_args("/pki", kv_port, rest_port))
        finally:
            kv.close()
            rest.close()

    if want[1].count(b"HandshakeComplete true") != 2 or b"REST request statuscode 200" not in want[1]:
        sys.exit("portable_check: the normal build did not complete both probes:\n" +
                 want[1].decode("utf-8", "replace"))
    if got != want:
        sys.stdout.buffer.write(b"--- normal build (status %d)\n%s%s--- portable file in a chroot "
                                b"(status %d)\n%s%s" % (want[0], want[1], want[2], got[0], got[1],
                                                        got[2]))
        sys.exit("portable_check: the outputs differ")
    print("portable_check: same output (%d lines, status %d) from %s in a chroot without "
          "OpenSSL and from %s" % (got[1].count(b"\n"), got[0], os.path.basename(portable),
                                   reference))


if __name__ == "__main__":
    main()
