"""Shared support for the integration tests: a throwaway PKI, free ports, real
peers started and stopped by the test itself, and running the probe binary."""
import os
import re
import resource
import shutil
import socket
import subprocess
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(os.path.dirname(HERE))
PROBE = os.environ.get("MTLS_PROBE", os.path.join(ROOT, "build", "mtls-probe"))


def make_pki():
    """A fresh PKI in a temporary directory (see scripts/gen-pki for its files)."""
    tmp = tempfile.TemporaryDirectory(prefix="mtls-pki-")
    subprocess.run([os.path.join(ROOT, "scripts", "gen-pki"), tmp.name], check=True, timeout=120)
    return tmp


def free_port(host="127.0.0.1"):
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    with socket.socket(family, socket.SOCK_STREAM) as s:
        s.bind((host, 0))
        return s.getsockname()[1]


def socket_inodes(pid):
    """The inodes of the sockets that `pid` and its descendants hold (a peer may
    run under `timeout`, which leaves the socket to its child)."""
    inodes, todo = set(), [pid]
    while todo:
        p = todo.pop()
        try:
            for fd in os.listdir("/proc/%d/fd" % p):
                try:
                    target = os.readlink("/proc/%d/fd/%s" % (p, fd))
                except OSError:
                    continue
                if target.startswith("socket:["):
                    inodes.add(target[len("socket:["):-1])
            for tid in os.listdir("/proc/%d/task" % p):
                with open("/proc/%d/task/%s/children" % (p, tid)) as f:
                    todo.extend(int(c) for c in f.read().split())
        except OSError:
            pass  # the process ended meanwhile
    return inodes


def wait_listening(host, port, proc=None, timeout=10.0):
    """Waits until host:port accepts connections (bounded); fails if `proc` died."""
    deadline = time.monotonic() + timeout
    family = socket.AF_INET6 if ":" in host else socket.AF_INET
    while time.monotonic() < deadline:
        if proc is not None and proc.poll() is not None:
            raise RuntimeError("peer exited early with status %s" % proc.returncode)
        try:
            with socket.socket(family, socket.SOCK_STREAM) as s:
                s.settimeout(0.5)
                s.connect((host, port))
                return
        except OSError:
            time.sleep(0.05)
    raise TimeoutError("nothing listening on %s:%d" % (host, port))


class Peer:
    """A peer process started by a test; stopped by its pid, always."""

    def __init__(self, argv, host="127.0.0.1", port=None, probe_connect=False, cwd=None):
        self.host = host
        self.port = port
        self.log = tempfile.NamedTemporaryFile(prefix="mtls-peer-", suffix=".log", delete=False)
        # stdin stays an open pipe: openssl s_server ends its connection at end of input.
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=self.log,
                                     stderr=subprocess.STDOUT, cwd=cwd)
        if port is not None and probe_connect:
            wait_listening(host, port, self.proc)

    def wait_ready(self, timeout=10.0):
        """Waits until this peer listens on its port, without making a connection
        (for servers that accept only one). A listener of another process on the
        same port does not count: tests run in parallel, and a port picked free
        can be taken by another test's peer before this one binds it, which then
        fails here with its own bind error instead of the probe meeting a stranger."""
        deadline = time.monotonic() + timeout
        needle = ":%04X" % self.port
        while time.monotonic() < deadline:
            if self.proc.poll() is not None:
                raise RuntimeError("peer exited early: " + self.output())
            listeners = set()
            for table in ("/proc/net/tcp", "/proc/net/tcp6"):
                try:
                    with open(table) as f:
                        for line in f.readlines()[1:]:
                            parts = line.split()
                            if parts[1].endswith(needle) and parts[3] == "0A":
                                listeners.add(parts[9])
                except OSError:
                    pass
            if listeners & socket_inodes(self.proc.pid):
                return
            time.sleep(0.05)
        raise TimeoutError("peer did not listen on port %d" % self.port)

    def output(self):
        self.log.flush()
        with open(self.log.name, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def wait_output(self, text, timeout=10.0):
        """The peer's output once it holds `text`, or as it stands when `timeout`
        passes: a peer logs what it saw a little after the client has gone."""
        deadline = time.monotonic() + timeout
        out = self.output()
        while text not in out and time.monotonic() < deadline:
            time.sleep(0.02)
            out = self.output()
        return out

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(timeout=5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait(timeout=5)
        try:
            self.proc.stdin.close()
        except OSError:
            pass

    def close(self):
        self.stop()
        try:
            os.unlink(self.log.name)
        except OSError:
            pass


def s_server(pki, port, *extra, cert="server", chain=None, host="127.0.0.1"):
    """openssl s_server on host:port with the PKI's server certificate."""
    argv = ["timeout", "120", "openssl", "s_server", "-accept", "%s:%d" % (host if ":" not in host else "[%s]" % host, port),
            "-cert", os.path.join(pki, cert + ".pem"), "-key", os.path.join(pki, cert + ".key")]
    if chain:
        argv += ["-cert_chain", os.path.join(pki, chain + ".pem")]
    argv += list(extra)
    p = Peer(argv, host=host, port=port)
    p.wait_ready()
    return p


# What this machine's peers can do, asked of the peers themselves. Builds differ:
# a distribution or a hardened image may compile out suites (finite-field DHE,
# 3DES), protocol versions or key types, and a system-wide configuration narrows
# the rest. A row that needs such a feature asks first and skips with the reason.
_lacks_cache = {}


def openssl_lacks(pki, *server_args, cert="server", client_args=()):
    """Why `openssl s_server` here cannot serve with `server_args`, or None.
    The server is started with them; when `client_args` are given (a version flag
    and a cipher string, say), an `openssl s_client` handshake with them must also
    complete against it. Answers are kept for the test process, by arguments and
    certificate kind (not by PKI: every PKI here makes the same kinds)."""
    key = ("openssl", cert, server_args, tuple(client_args))
    if key in _lacks_cache:
        return _lacks_cache[key]
    port = free_port()
    argv = ["timeout", "20", "openssl", "s_server", "-accept", "127.0.0.1:%d" % port,
            "-cert", os.path.join(pki, cert + ".pem"), "-key", os.path.join(pki, cert + ".key"),
            "-www"] + list(server_args)
    srv = Peer(argv, port=port)
    reason = None
    try:
        try:
            srv.wait_ready(timeout=5)
        except (RuntimeError, TimeoutError):
            reason = "openssl s_server %s: %s" % (" ".join(server_args), _last_lines(srv.output()))
        if reason is None and client_args:
            r = subprocess.run(["timeout", "10", "openssl", "s_client", "-connect",
                                "127.0.0.1:%d" % port, "-brief"] + list(client_args),
                               stdin=subprocess.DEVNULL, capture_output=True, timeout=15)
            out = (r.stdout + r.stderr).decode("utf-8", "replace")
            if "CONNECTION ESTABLISHED" not in out:
                reason = "openssl s_client %s against s_server %s: %s" % (
                    " ".join(client_args), " ".join(server_args), _last_lines(out))
    finally:
        srv.close()
    _lacks_cache[key] = reason
    return reason


def gnutls_lacks(priority):
    """Why this machine's GnuTLS cannot use the priority string, or None: an
    unknown keyword, or nothing left of it in this build."""
    key = ("gnutls", priority)
    if key in _lacks_cache:
        return _lacks_cache[key]
    r = subprocess.run(["gnutls-cli", "--priority", priority, "--list"],
                       stdin=subprocess.DEVNULL, capture_output=True, timeout=15)
    out = (r.stdout + r.stderr).decode("utf-8", "replace")
    reason = None
    if r.returncode != 0 or "Syntax error" in out:
        reason = "gnutls priority %s: %s" % (priority, _last_lines(out))
    elif not re.search(r"^TLS_\S+\s+0x", out, re.M):
        reason = "gnutls priority %s leaves no cipher suite in this build" % priority
    _lacks_cache[key] = reason
    return reason


def _last_lines(text, n=2):
    lines = [l.strip() for l in text.strip().splitlines() if l.strip()]
    return " / ".join(lines[-n:]) if lines else "(no output)"


NGINX_BINARY = shutil.which("nginx") or ("/usr/sbin/nginx" if os.path.exists("/usr/sbin/nginx") else None)

_NGINX_CONF = """daemon off;
worker_processes 1;
pid {dir}/nginx.pid;
error_log {dir}/error.log{level};
events {{ worker_connections 64; }}
http {{
  client_body_temp_path {dir}/tmp;
  proxy_temp_path {dir}/tmp;
  fastcgi_temp_path {dir}/tmp;
  uwsgi_temp_path {dir}/tmp;
  scgi_temp_path {dir}/tmp;
{http}
}}
"""


def nginx(test, http, error_level="", files=None, **values):
    """nginx on a free loopback port, everything it writes (pid, logs, temporary
    files) under a prefix of its own; stopped, and the prefix removed, by the test's
    cleanups. `http` is the body of its http block: a format text that may use
    {dir} (the prefix), {port}, {pki} and `values`. `files` (name: text) are written
    into the prefix first. Skips the test when nginx is not installed. Returns the
    listening Peer, with the prefix as .dir."""
    if not NGINX_BINARY:
        test.skipTest("nginx is not installed")
    d = tempfile.mkdtemp(prefix="mtls-nginx-")
    test.addCleanup(shutil.rmtree, d, True)
    os.chmod(d, 0o755)  # nginx's workers drop privileges and must reach the files
    os.mkdir(os.path.join(d, "tmp"))
    for name, text in (files or {}).items():
        with open(os.path.join(d, name), "w") as f:
            f.write(text)
        os.chmod(os.path.join(d, name), 0o644)
    port = free_port()
    conf = os.path.join(d, "nginx.conf")
    with open(conf, "w") as f:
        f.write(_NGINX_CONF.format(dir=d, level=" " + error_level if error_level else "",
                                   http=http.format(dir=d, port=port, pki=test.pki, **values)))
    p = Peer(["timeout", "300", NGINX_BINARY, "-p", d, "-c", conf, "-e",
              os.path.join(d, "error.log")], port=port)
    test.addCleanup(p.close)
    p.wait_ready()
    p.dir = d
    return p


def run_probe(args, timeout=120, env=None, address_space=None):
    """Runs the probe binary; returns (stdout bytes, stderr bytes, exit status).
    `address_space` (bytes) limits the child's address space (RLIMIT_AS)."""
    def limit():
        resource.setrlimit(resource.RLIMIT_AS, (address_space, address_space))
    r = subprocess.run([PROBE] + list(args), stdin=subprocess.DEVNULL, capture_output=True,
                       timeout=timeout, env=env, preexec_fn=limit if address_space else None)
    return r.stdout, r.stderr, r.returncode


class PkiTestCase(unittest.TestCase):
    """Gives each test class one PKI (self.pki is its directory)."""

    @classmethod
    def setUpClass(cls):
        cls._pki = make_pki()
        cls.pki = cls._pki.name

    @classmethod
    def tearDownClass(cls):
        cls._pki.cleanup()

    def path(self, name):
        return os.path.join(self.pki, name)
