"""Shared fixtures for the end-to-end tests.

Every test that needs a network gets its own uniquely named namespaces (deleted
afterwards, with every process started in them), its own host root, and daemons
whose log is read line by line instead of sleeping.
"""
import os
import re
import secrets
import signal
import subprocess
import sys
import hashlib
import time
from pathlib import Path

import pytest

# A test run started by the service manager must not make the daemons believe they
# write to the journal: their lines would gain a priority prefix the tests do not expect.
os.environ.pop("JOURNAL_STREAM", None)

ROOT = Path(__file__).resolve().parents[2]
BUILD = Path(os.environ.get("KELMAR_BUILD", ROOT / "build" / "test"))


def binary(name):
    path = BUILD / name
    if not path.exists():
        pytest.fail(f"{path} is not built")
    return str(path)


@pytest.fixture
def kelmar():
    return binary("kelmar")


@pytest.fixture
def kelmar_host():
    return binary("kelmar-host")


def run(cmd, check=True, **kw):
    return subprocess.run(cmd, check=check, capture_output=True, text=True, **kw)


class Namespace:
    def __init__(self, name):
        self.name = name
        run(["ip", "netns", "add", name])
        self.exec(["ip", "link", "set", "lo", "up"])

    def prefix(self):
        return ["ip", "netns", "exec", self.name]

    def exec(self, cmd, check=True, **kw):
        return run(self.prefix() + list(cmd), check=check, **kw)

    def delete(self):
        out = run(["ip", "netns", "pids", self.name], check=False).stdout.split()
        for pid in out:
            try:
                os.kill(int(pid), signal.SIGKILL)
            except (ProcessLookupError, ValueError):
                pass
        run(["ip", "netns", "del", self.name], check=False)


@pytest.fixture
def netns():
    """Factory: netns() returns a fresh Namespace; all are deleted after the test."""
    made = []
    tag = secrets.token_hex(3)

    def make():
        ns = Namespace(f"kt-{tag}-{len(made)}")
        made.append(ns)
        return ns

    yield make
    for ns in reversed(made):
        ns.delete()


def veth(ns1, ns2, addr1, addr2, prefix=24):
    """Joins two namespaces with a veth pair and gives each end an address."""
    a, b = f"v{secrets.token_hex(3)}", f"v{secrets.token_hex(3)}"
    run(["ip", "link", "add", a, "netns", ns1.name, "type", "veth", "peer", "name", b, "netns", ns2.name])
    ns1.exec(["ip", "addr", "add", f"{addr1}/{prefix}", "dev", a])
    ns2.exec(["ip", "addr", "add", f"{addr2}/{prefix}", "dev", b])
    ns1.exec(["ip", "link", "set", a, "up"])
    ns2.exec(["ip", "link", "set", b, "up"])
    return a, b


class Daemon:
    """A kelmar process (optionally inside a namespace) whose log is followed."""

    def __init__(self, argv, log_path, ns=None, env=None, stdin=subprocess.DEVNULL):
        self.log_path = Path(log_path)
        self.log = open(self.log_path, "w+")
        full_env = dict(os.environ)
        full_env.update(env or {})
        cmd = (ns.prefix() if ns else []) + list(argv)
        self.proc = subprocess.Popen(cmd, stdout=self.log, stderr=subprocess.STDOUT, stdin=stdin, env=full_env)
        self.pos = 0

    @property
    def pid(self):
        return self.proc.pid

    def text(self):
        self.log.flush()
        return self.log_path.read_text(errors="replace")

    def wait_for(self, pattern, timeout=20):
        """Waits for a log line matching the regex after the previous match."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            text = self.text()
            m = rx.search(text, self.pos)
            if m:
                self.pos = m.end()
                return m
            if self.proc.poll() is not None:
                text = self.text()
                m = rx.search(text, self.pos)
                if m:
                    self.pos = m.end()
                    return m
                raise AssertionError(f"exited ({self.proc.returncode}) before /{pattern}/:\n{text[-3000:]}")
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for /{pattern}/:\n{text[-3000:]}")
            time.sleep(0.05)

    def signal(self, sig):
        self.proc.send_signal(sig)

    def wait(self, timeout=20):
        return self.proc.wait(timeout=timeout)

    def stop(self):
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGTERM)
            try:
                self.proc.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        self.log.close()


@pytest.fixture
def daemons():
    """Factory for Daemon objects; every one still running is stopped after the test."""
    started = []

    def start(*args, **kw):
        d = Daemon(*args, **kw)
        started.append(d)
        return d

    yield start
    for d in started:
        d.stop()


@pytest.fixture
def host_root(tmp_path, kelmar_host):
    """A fresh host root; returns (path, env) with SystemRoot set."""
    root = tmp_path / "root"
    env = {"SystemRoot": str(root)}
    run([kelmar_host, "init"], env={**os.environ, **env})
    return root, env


_SINK = r"""
import hashlib, socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2])))
s.listen(1)
print("ready", flush=True)
c, _ = s.accept()
h = hashlib.sha256()
n = 0
while True:
    d = c.recv(1 << 16)
    if not d:
        break
    h.update(d)
    n += len(d)
print(n, h.hexdigest(), flush=True)
"""

_SOURCE = r"""
import socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
with open(sys.argv[3], "rb") as f:
    while True:
        d = f.read(1 << 16)
        if not d:
            break
        c.sendall(d)
c.shutdown(socket.SHUT_WR)
c.recv(1)
c.close()
"""


def send_file(src_ns, dst_ns, dst_ip, size, workdir, port=5001):
    """Sends `size` random bytes over TCP from src_ns to dst_ip in dst_ns.

    Returns (what was sent, what arrived), each as [byte count, SHA-256 hex]."""
    payload = workdir / "payload.bin"
    payload.write_bytes(os.urandom(size))
    want = [str(size), hashlib.sha256(payload.read_bytes()).hexdigest()]
    sink = subprocess.Popen(dst_ns.prefix() + [sys.executable, "-c", _SINK, dst_ip, str(port)],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert sink.stdout.readline().strip() == "ready"
        subprocess.run(src_ns.prefix() + [sys.executable, "-c", _SOURCE, dst_ip, str(port), str(payload)],
                       check=True, timeout=300)
        return want, sink.stdout.readline().split()
    finally:
        if sink.poll() is None:
            sink.kill()
        sink.wait()
        payload.unlink()


def pytest_collection_modifyitems(config, items):
    # Tests without namespaces of their own share the root namespace (ports on
    # loopback, the default host root): they run one after another on one worker.
    for item in items:
        if "netns" not in getattr(item, "fixturenames", ()):
            item.add_marker(pytest.mark.xdist_group("root-namespace"))
