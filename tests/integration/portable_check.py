#!/usr/bin/python3
"""Checks the portable file where no OpenSSL is installed: it runs in a chroot that
holds only the file, the glibc libraries it asks for and the PKI.

0. Its dynamic symbols ask for no glibc version above 2.34 (RHEL 9, Amazon Linux
   2023, Ubuntu 22.04 and Debian 12 have 2.34 or later) and for no other library's
   versions (`objdump -T`).
1. Against the demo endpoints (openssl s_server for the KV endpoint, rest_server.py
   for the REST endpoint) it must print what the normal build prints against the
   same endpoints, record identities (0x... addresses) aside.
2. The system trust store of the REST probe's fallback request: with the server's
   CA placed where one distribution keeps its store, the fallback request
   succeeds; with none, or with another store at a place tried earlier, it fails.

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
# The newest glibc symbol version the portable file may ask for.
NEWEST_GLIBC = (2, 34)


def check_symbol_versions(binary):
    """Phase 0: every versioned symbol is glibc's, none newer than NEWEST_GLIBC."""
    out = subprocess.run(["objdump", "-T", binary], capture_output=True, text=True, check=True,
                         timeout=60).stdout
    too_new, foreign = [], []
    for line in out.splitlines():
        # "0000000000000000      DF *UND*  0000000000000000 (GLIBC_2.34) pthread_create"
        m = re.search(r"\(([A-Za-z_]+)_([0-9.]+)\)\s+(\S+)$", line)
        if not m:
            continue
        name, version, symbol = m.group(1), tuple(int(v) for v in m.group(2).split(".")), m.group(3)
        if name != "GLIBC":
            foreign.append("%s (%s_%s)" % (symbol, name, m.group(2)))
        elif version > NEWEST_GLIBC:
            too_new.append("%s (GLIBC_%s)" % (symbol, m.group(2)))
    if too_new or foreign:
        sys.exit("portable_check: %s asks for symbols newer than glibc %d.%d: %s; from other "
                 "libraries than glibc: %s" % (binary, NEWEST_GLIBC[0], NEWEST_GLIBC[1],
                                               ", ".join(too_new[:10]) or "none",
                                               ", ".join(foreign[:10]) or "none"))
    print("portable_check: no symbol newer than GLIBC_%d.%d" % NEWEST_GLIBC)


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


# Where each distribution keeps its store, as the chroot's files to write: a bundle
# file, or a hashed directory (the CA as <subject hash>.0).
STORES = [
    ("Debian, Ubuntu", "/etc/ssl/certs/ca-certificates.crt"),
    ("Fedora, RHEL", "/etc/pki/tls/certs/ca-bundle.crt"),
    ("Fedora, RHEL", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"),
    ("openSUSE", "/var/lib/ca-certificates/ca-bundle.pem"),
    ("openSUSE", "/etc/ssl/ca-bundle.pem"),
    ("Alpine", "/etc/ssl/cert.pem"),
    ("Debian, Ubuntu, Alpine", "/etc/ssl/certs/HASH.0"),
    ("Fedora, RHEL", "/etc/pki/ca-trust/extracted/pem/directory-hash/HASH.0"),
    ("openSUSE", "/var/lib/ca-certificates/openssl/HASH.0"),
]


def openssl_dir():
    out = subprocess.run(["openssl", "version", "-d"], capture_output=True, text=True,
                         check=True, timeout=30).stdout
    return re.search(r'"(.*)"', out).group(1)


def check_trust_stores(root, pki):
    """Phase 2: the REST endpoint is an s_server whose certificate comes from
    other-ca, which the probe's -rootCA does not hold: the REST probe's TLS probe
    fails, and the fallback request trusts only the system store."""
    right = pki + "/other-ca.pem"
    wrong = pki + "/ca.pem"
    subject_hash = subprocess.run(["openssl", "x509", "-hash", "-noout", "-in", right],
                                  capture_output=True, text=True, check=True,
                                  timeout=30).stdout.strip()
    default = openssl_dir()
    cases = [("nowhere", [], False)]
    cases += [(who, [(path, right)], True) for who, path in STORES]
    cases += [
        ("libcrypto's default file", [(default + "/cert.pem", right)], True),
        ("libcrypto's default directory", [(default + "/certs/HASH.0", right)], True),
        ("an earlier bundle wins", [("/etc/ssl/certs/ca-certificates.crt", wrong),
                                    ("/etc/ssl/cert.pem", right)], False),
        ("a bundle before a directory", [("/etc/ssl/cert.pem", wrong),
                                         ("/etc/ssl/certs/HASH.0", right)], False),
        ("the usual places before the default", [("/etc/ssl/cert.pem", wrong),
                                                 (default + "/cert.pem", right)], False),
    ]
    port = peers.free_port()
    server = peers.s_server(pki, port, "-www", cert="other-server")
    failures = []
    try:
        for name, files, succeeds in cases:
            for top in ("etc", "var", "usr"):
                shutil.rmtree(os.path.join(root, top), ignore_errors=True)
            for path, source in files:
                target = root + path.replace("HASH", subject_hash)
                os.makedirs(os.path.dirname(target), exist_ok=True)
                shutil.copy(source, target)
            status, out, err = run(chroot_command(root) + ["/mtls-probe"] +
                                   probe_args("/pki", port, port))
            ok = b"REST request statuscode 200" in out
            refused = (b"Client.Do returned err" in out and
                       b"is not among the system's trust store" in out)
            if status != 0 or (succeeds and not ok) or (not succeeds and not refused):
                failures.append("%s (%s): want %s, got status %d:\n%s%s" % (
                    name, ", ".join(p for p, _ in files) or "no store",
                    "success" if succeeds else "a refusal", status,
                    out.decode("utf-8", "replace"), err.decode("utf-8", "replace")))
    finally:
        server.close()
    if failures:
        sys.exit("portable_check: system trust store:\n" + "\n".join(failures))
    print("portable_check: system trust store found at %d places, in order" % len(cases))


def chroot_command(root):
    if os.geteuid() == 0:
        return ["chroot", root]
    return ["unshare", "--user", "--map-root-user", "chroot", root]


def check_demo(root, pki, portable, reference):
    """Phase 1: the same output as the normal build against the demo endpoints."""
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
        got = run(chroot_command(root) + ["/mtls-probe"] + probe_args("/pki", kv_port, rest_port))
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


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    portable, reference = (os.path.abspath(p) for p in sys.argv[1:])
    check_symbol_versions(portable)
    with tempfile.TemporaryDirectory(prefix="mtls-portable-") as tmp:
        root = os.path.join(tmp, "root")
        os.makedirs(root)
        pki = os.path.join(tmp, "pki")
        subprocess.run([os.path.join(peers.ROOT, "scripts", "gen-pki"), pki], check=True,
                       stdout=subprocess.DEVNULL, timeout=120)
        make_root(root, portable, pki)
        check_demo(root, pki, portable, reference)
        check_trust_stores(root, pki)


if __name__ == "__main__":
    main()
