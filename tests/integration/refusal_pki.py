"""A throwaway PKI for the refused-client-certificate tests: one client chain per
cause a server may refuse, all ECDSA P-256, generated with the openssl command.

Files in the directory (each .pem beside its .key):
  root            the CA that issues the server and most clients ("refusal root")
  twin-root       another CA with exactly the same name and a different key
  inter           an intermediate issued by root ("refusal intermediate")
  foreign-root    an unrelated CA; foreign-inter an intermediate issued by it
  server          server leaf from root, SANs 127.0.0.1 / ::1 / localhost
  good            client leaf from root, clientAuth
  expired         client leaf from root, valid 2025-01-01 .. 2026-03-01 (openssl ca)
  server-only     client leaf from root whose extendedKeyUsage is serverAuth only
  leaf-only       client leaf from inter; its .pem holds the leaf alone
  chained         client leaf from inter followed by inter
  foreign         client leaf from foreign-inter followed by foreign-inter
  foreign-direct  client leaf straight from foreign-root; its .pem holds the leaf alone
  revoked         client leaf from root (openssl ca), revoked in root.crl, root's CRL
  weak-rsa        client leaf from root with an RSA 1024 key
  sha1            client leaf from root, signed with SHA-1
"""
import os
import subprocess

EXPIRED_START = "20250101000000Z"
EXPIRED_END = "20260301000000Z"


def _run(cwd, *argv):
    subprocess.run(["openssl"] + list(argv), cwd=cwd, check=True, timeout=60,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def _key(d, name, rsa_bits=0):
    if rsa_bits:
        _run(d, "genpkey", "-algorithm", "RSA", "-pkeyopt", "rsa_keygen_bits:%d" % rsa_bits,
             "-out", name + ".key")
        return
    _run(d, "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", name + ".key")


def _subj(cn):
    return "/O=mtls-probe refusal test/CN=" + cn


def _root(d, name, cn):
    _key(d, name)
    _run(d, "req", "-new", "-x509", "-key", name + ".key", "-subj", _subj(cn), "-days", "30",
         "-out", name + ".pem", "-addext", "basicConstraints=critical,CA:TRUE",
         "-addext", "keyUsage=critical,keyCertSign,cRLSign")


def _signed(d, name, cn, issuer, ext, rsa_bits=0, digest="-sha256"):
    _key(d, name, rsa_bits)
    _run(d, "req", "-new", "-key", name + ".key", "-subj", _subj(cn), "-out", name + ".csr")
    with open(os.path.join(d, name + ".ext"), "w") as f:
        f.write("\n".join(ext) + "\n")
    _run(d, "x509", "-req", digest, "-in", name + ".csr", "-CA", issuer + ".pem", "-CAkey",
         issuer + ".key", "-CAcreateserial", "-days", "30", "-extfile", name + ".ext", "-out",
         name + ".pem")


CA_EXT = ["basicConstraints=critical,CA:TRUE", "keyUsage=critical,keyCertSign,cRLSign"]
CLIENT_EXT = ["basicConstraints=CA:FALSE", "keyUsage=critical,digitalSignature",
              "extendedKeyUsage=clientAuth"]


def _expired(d, name, cn, issuer):
    """A client leaf dated in the past: openssl ca takes explicit start and end dates."""
    _key(d, name)
    _run(d, "req", "-new", "-key", name + ".key", "-subj", _subj(cn), "-out", name + ".csr")
    db = os.path.join(d, "ca-db")
    os.makedirs(db, exist_ok=True)
    open(os.path.join(db, "index.txt"), "w").close()
    with open(os.path.join(db, "serial"), "w") as f:
        f.write("1000\n")
    with open(os.path.join(d, "ca.cnf"), "w") as f:
        f.write("[ca]\ndefault_ca=refusal\n[refusal]\n"
                "dir=%s\ndatabase=$dir/index.txt\nserial=$dir/serial\nnew_certs_dir=$dir\n"
                "default_md=sha256\npolicy=anything\nunique_subject=no\ncopy_extensions=none\n"
                "x509_extensions=client\n"
                "[anything]\nO=optional\nCN=supplied\n"
                "[client]\n%s\n" % (db, "\n".join(CLIENT_EXT)))
    _run(d, "ca", "-batch", "-config", "ca.cnf", "-cert", issuer + ".pem", "-keyfile", issuer + ".key",
         "-startdate", EXPIRED_START, "-enddate", EXPIRED_END, "-notext", "-in", name + ".csr",
         "-out", name + ".pem")


def _revoked(d, name, cn, issuer):
    """A client leaf from the openssl ca database of _expired, revoked, and the
    issuer's CRL that says so (issuer.crl)."""
    _key(d, name)
    _run(d, "req", "-new", "-key", name + ".key", "-subj", _subj(cn), "-out", name + ".csr")
    ca = ["-batch", "-config", "ca.cnf", "-cert", issuer + ".pem", "-keyfile", issuer + ".key"]
    _run(d, "ca", *ca, "-days", "30", "-notext", "-in", name + ".csr", "-out", name + ".pem")
    _run(d, "ca", *ca, "-revoke", name + ".pem")
    _run(d, "ca", *ca, "-gencrl", "-crldays", "30", "-out", issuer + ".crl")


def _append(d, name, extra):
    with open(os.path.join(d, extra + ".pem")) as src, open(os.path.join(d, name + ".pem"), "a") as dst:
        dst.write(src.read())


def generate(d):
    _root(d, "root", "refusal root")
    _root(d, "twin-root", "refusal root")
    _root(d, "foreign-root", "foreign root")
    _signed(d, "inter", "refusal intermediate", "root", CA_EXT)
    _signed(d, "foreign-inter", "foreign intermediate", "foreign-root", CA_EXT)
    _signed(d, "server", "localhost", "root",
            ["basicConstraints=CA:FALSE", "extendedKeyUsage=serverAuth",
             "subjectAltName=IP:127.0.0.1,IP:::1,DNS:localhost"])
    _signed(d, "good", "node-client", "root", CLIENT_EXT)
    _expired(d, "expired", "expired-client", "root")
    _signed(d, "server-only", "server-only-client", "root",
            ["basicConstraints=CA:FALSE", "extendedKeyUsage=serverAuth"])
    _signed(d, "leaf-only", "leaf-only-client", "inter", CLIENT_EXT)
    _signed(d, "chained", "chained-client", "inter", CLIENT_EXT)
    _append(d, "chained", "inter")
    _signed(d, "foreign", "foreign-client", "foreign-inter", CLIENT_EXT)
    _append(d, "foreign", "foreign-inter")
    _signed(d, "foreign-direct", "foreign-direct-client", "foreign-root", CLIENT_EXT)
    _revoked(d, "revoked", "revoked-client", "root")
    _signed(d, "weak-rsa", "weak-rsa-client", "root", CLIENT_EXT, rsa_bits=1024)
    _signed(d, "sha1", "sha1-client", "root", CLIENT_EXT, digest="-sha1")
