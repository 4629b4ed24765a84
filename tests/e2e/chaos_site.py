r"""The chaos suite's site: one TLS server, three pulling clients, and the tools that
break things between them (nftables rules, a misbehaving UDP relay, paced transfers).

              [ns C0] client0 (CN client)   vnt0 <pool address>   veth 198.18.40.2
              [ns C1] client1 (CN client2)  vnt0 <pool address>   veth 198.18.41.2
              [ns C2] client2 (CN client3)  vnt0 <pool address>   veth 198.18.42.2
                    \            |            /
  [ns S] server --server 10.8.0.0/24 on 198.18.4x.1:1194, vnt0 10.8.0.1 (peer 10.8.0.2)

Every daemon sets its own adapter up (pushed ifconfig through the driver's DHCP
masquerade, pushed route), so a client that restarts comes back without the test's
help. A client can instead talk to a relay in its own namespace (127.0.0.1:1194)
that forwards to the server with delay, jitter, reordering, duplication or loss.

CHAOS_LONG=1 selects the issue's full durations; the default run is short. CHAOS_VERB sets
the daemons' verbosity (default 3).
"""
import hashlib
import os
import re
import signal
import subprocess
import sys
import time
from pathlib import Path

from conftest import run, veth

HERE = Path(__file__).resolve().parent
LONG = os.environ.get("CHAOS_LONG") == "1"
VERB = os.environ.get("CHAOS_VERB", "3")     # more detail when a row needs a closer look
PORT = 1194
SERVER_TUN = "10.8.0.1"
READY = r"Initialization Sequence Completed"
PUSHED = r"PUSH: Received control message: 'PUSH_REPLY,[^']*ifconfig (\S+) (\S+)'"
NAMES = ["client", "client2", "client3"]
SANITIZER = re.compile(r"AddressSanitizer|LeakSanitizer|UndefinedBehaviorSanitizer|runtime error:|"
                       r"Assertion failed at")


def pick(short, long):
    """A duration or size: the short form by default, the issue's figure with CHAOS_LONG=1."""
    return long if LONG else short


def report(row, held):
    """Adds one line to the run's table of rows (CHAOS_REPORT, default under the build)."""
    path = Path(os.environ.get("CHAOS_REPORT", Path(os.environ.get("KELMAR_BUILD", "/tmp")) / "chaos-report.txt"))
    with open(path, "a") as f:
        f.write(f"{row}\t{held}\n")


def sign_client(certs, name):
    """A client certificate for `name` from the test CA (made once per certs directory)."""
    crt = certs / f"{name}.crt"
    if crt.exists():
        return
    ext = certs / "chaos-client.ext"
    ext.write_text("basicConstraints = CA:FALSE\nkeyUsage = digitalSignature, keyEncipherment\n"
                   "extendedKeyUsage = clientAuth\nnsCertType = client\n")
    csr = certs / f"{name}.csr"
    run(["openssl", "req", "-new", "-key", str(certs / "client.key"), "-subj", f"/O=Kelmar Test/CN={name}",
         "-out", str(csr)])
    tmp = certs / f"{name}.crt.tmp"
    run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(certs / "ca.crt"), "-CAkey", str(certs / "ca.key"),
         "-set_serial", str(int.from_bytes(os.urandom(6), "big")), "-days", "3650", "-sha256",
         "-extfile", str(ext), "-out", str(tmp)])
    (certs / f"{name}.key").write_bytes((certs / "client.key").read_bytes())
    tmp.rename(crt)
    csr.unlink()


def restarts(d):
    """How many times the daemon's keepalive restarted its instance."""
    return d.text().count("Inactivity timeout (--ping-restart)")


def restart_context(d, before=60):
    """The log lines that led to the daemon's first keepalive restart (for a failed assertion)."""
    lines = d.text().splitlines()
    for i, line in enumerate(lines):
        if "Inactivity timeout (--ping-restart)" in line:
            return "\n".join(lines[max(0, i - before):i + 3])
    return ""


def rss_kb(pid):
    for line in Path(f"/proc/{pid}/status").read_text().splitlines():
        if line.startswith("VmRSS:"):
            return int(line.split()[1])
    return 0


def sanitized(binary):
    out = run(["ldd", binary], check=False).stdout
    return "libasan" in out or "libubsan" in out


class Site:
    def __init__(self, netns, daemons, kelmar, kelmar_host, tmp_path, certs, n_clients=3):
        self.netns, self.daemons, self.kelmar, self.kelmar_host = netns, daemons, kelmar, kelmar_host
        self.tmp, self.certs = tmp_path, certs
        for name in NAMES[2:] + ["client4"]:
            sign_client(certs, name)
        self.s = netns()
        self.env = {}
        self.runs = 0
        self.clients = []          # (namespace, server address on its veth)
        self.server = None
        self.server_argv = None
        self.client_d = {}
        self._root("s", self.s)
        for i in range(n_clients):
            ns = netns()
            s_addr, c_addr = f"198.18.{40 + i}.1", f"198.18.{40 + i}.2"
            veth(self.s, ns, s_addr, c_addr)
            self._root(f"c{i}", ns)
            self.clients.append((ns, s_addr))

    def _root(self, side, ns):
        env = {"SystemRoot": str(self.tmp / f"root-{side}")}
        ns.exec([self.kelmar_host, "init"], env={**os.environ, **env})
        ns.exec([self.kelmar_host, "adapter", "add", "vnt0"], env={**os.environ, **env})
        self.env[side] = env

    def add_adapter(self, ns, side):
        """Registers and creates vnt0 again after it was deleted under a daemon."""
        env = {**os.environ, **self.env[side]}
        ns.exec([self.kelmar_host, "adapter", "del", "vnt0"], env=env, check=False)
        ns.exec([self.kelmar_host, "adapter", "add", "vnt0"], env=env)

    # --- daemons -------------------------------------------------------------------

    def start_server(self, proto="udp", extra=(), keepalive=(1, 5), wait=True):
        argv = [self.kelmar, "--dev", "tun", "--dev-node", "vnt0", "--proto", proto, "--port", str(PORT),
                "--server", "10.8.0.0", "255.255.255.0", "--keepalive", *map(str, keepalive),
                "--route-delay", "1", "--tls-server", "--dh", str(self.certs / "dh.pem"),
                "--ca", str(self.certs / "ca.crt"), "--cert", str(self.certs / "server.crt"),
                "--key", str(self.certs / "server.key"), "--verb", VERB, *extra]
        self.server_argv = argv
        return self.restart_server(wait)

    def restart_server(self, wait=True):
        self.runs += 1
        self.server = self.daemons(self.server_argv, self.tmp / f"server{self.runs}.log", ns=self.s,
                                   env=self.env["s"])
        if wait:
            self.server.wait_for(READY, timeout=40)
        return self.server

    def start_client(self, i, name=None, proto="udp", remote=None, port=PORT, extra=()):
        ns, server = self.clients[i]
        name = name or NAMES[i]
        argv = [self.kelmar, "--client", "--dev", "tun", "--dev-node", "vnt0", "--proto", proto,
                "--remote", remote or server, str(port), "--nobind", "--ca", str(self.certs / "ca.crt"),
                "--cert", str(self.certs / f"{name}.crt"), "--key", str(self.certs / f"{name}.key"),
                "--ns-cert-type", "server", "--verb", VERB, *extra]
        self.runs += 1
        d = self.daemons(argv, self.tmp / f"client{i}-{self.runs}.log", ns=ns, env=self.env[f"c{i}"])
        self.client_d[i] = d
        return d

    def connected(self, i, d=None, timeout=60):
        """Waits until client i has pulled its address and reaches the server; returns the address."""
        d = d or self.client_d[i]
        m = d.wait_for(PUSHED, timeout=timeout)
        d.wait_for(READY, timeout=30)
        assert self.reach(i, timeout=30), f"client {i} cannot reach {SERVER_TUN}"
        return m.group(1)

    def reach(self, i, timeout=30):
        ns = self.clients[i][0]
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if ns.exec(["ping", "-c", "1", "-W", "1", SERVER_TUN], check=False, timeout=10).returncode == 0:
                return True
            time.sleep(0.2)
        return False

    def up(self, proto="udp", server_extra=(), client_extra=(), keepalive=(1, 5), remotes=None):
        """Server and every client up and connected; returns the clients' addresses."""
        self.start_server(proto, server_extra, keepalive)
        for i in range(len(self.clients)):
            r = remotes[i] if remotes else None
            self.start_client(i, proto=proto, remote=r, extra=client_extra)
        return [self.connected(i) for i in range(len(self.clients))]

    # --- transfers -----------------------------------------------------------------

    def transfers(self, size, clients=None, rate=0, port=5100):
        """Starts a paced transfer of `size` random bytes from each client to the server's
        tunnel address (rate bytes/s, 0 = unpaced); returns a Transfers to finish."""
        clients = range(len(self.clients)) if clients is None else clients
        return Transfers(self, list(clients), size, rate, port)

    # --- link faults ---------------------------------------------------------------

    def nft(self, ns, rules, chains=("in", "out")):
        """Installs a fresh table "chaos" in ns whose input and/or output chain holds the
        given rule."""
        ns.exec(["nft", "delete", "table", "inet", "chaos"], check=False)
        ns.exec(["nft", "add", "table", "inet", "chaos"])
        for chain, hook in (("in", "input"), ("out", "output")):
            if chain not in chains:
                continue
            ns.exec(["nft", "add", "chain", "inet", "chaos", chain,
                     f"{{ type filter hook {hook} priority 0 ; policy accept ; }}"])
            ns.exec(["nft", "add", "rule", "inet", "chaos", chain, *rules])

    def nft_clear(self, ns):
        ns.exec(["nft", "delete", "table", "inet", "chaos"], check=False)

    def relay(self, i, **kw):
        """Starts a relay in client i's namespace on 127.0.0.1:PORT towards the server."""
        ns, server = self.clients[i]
        args = [sys.executable, str(HERE / "chaos_relay.py"), "127.0.0.1", str(PORT), server, str(PORT)]
        for k, v in kw.items():
            args += [f"--{k}", str(v)]
        p = subprocess.Popen(ns.prefix() + args, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
        assert p.stdout.readline().strip() == "ready"
        return p

    # --- checks --------------------------------------------------------------------

    def healthy(self, d):
        """The daemon runs and its log shows no sanitizer report or assertion."""
        text = d.text()
        m = SANITIZER.search(text)
        assert not m, f"sanitizer or assertion output in {d.log_path}:\n{text[max(0, m.start() - 500):][:4000]}"
        assert d.proc.poll() is None, f"{d.log_path} exited with {d.proc.returncode}:\n{text[-3000:]}"

    def finish(self):
        """Stops every daemon still running with SIGTERM, clients first: each must exit
        with status 0 and without a sanitizer report (leaks included)."""
        live = [d for d in self.client_d.values() if d.proc.poll() is None]
        if self.server is not None and self.server.proc.poll() is None:
            live.append(self.server)
        for d in live:
            self.stop_clean(d)

    def stop_clean(self, d):
        """Stops the daemon with SIGTERM and checks its exit status and log."""
        if d.proc.poll() is None:
            d.signal(signal.SIGTERM)
            d.wait(timeout=20)
        text = d.text()
        m = SANITIZER.search(text)
        assert not m, f"sanitizer or assertion output in {d.log_path}:\n{text[max(0, m.start() - 500):][:4000]}"
        assert d.proc.returncode == 0, f"{d.log_path} exited with {d.proc.returncode}:\n{text[-3000:]}"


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
c.sendall(b"k")
print(n, h.hexdigest(), flush=True)
"""

# Sends a file at a given pace (bytes per second, 0 = as fast as possible); connects
# again until the tunnel lets it in.
_SOURCE = r"""
import socket, sys, time
host, port, path, rate = sys.argv[1], int(sys.argv[2]), sys.argv[3], int(sys.argv[4])
deadline = time.monotonic() + 60
while True:
    try:
        c = socket.create_connection((host, port), timeout=5)
        break
    except OSError:
        if time.monotonic() > deadline:
            raise
        time.sleep(0.5)
c.settimeout(None)
start = time.monotonic()
sent = 0
with open(path, "rb") as f:
    while True:
        d = f.read(1 << 14)
        if not d:
            break
        c.sendall(d)
        sent += len(d)
        if rate:
            ahead = sent / rate - (time.monotonic() - start)
            if ahead > 0:
                time.sleep(ahead)
c.shutdown(socket.SHUT_WR)
c.recv(1)
c.close()
print("%.3f" % (time.monotonic() - start), flush=True)
"""


class Transfers:
    """Checksummed TCP transfers from clients to the server's tunnel address, in flight."""

    def __init__(self, site, clients, size, rate, port):
        self.site, self.clients = site, clients
        self.want, self.sinks, self.sources = {}, {}, {}
        self.started = time.monotonic()
        for i in clients:
            payload = site.tmp / f"payload{i}.bin"
            data = os.urandom(size)
            payload.write_bytes(data)
            self.want[i] = [str(size), hashlib.sha256(data).hexdigest()]
            sink = subprocess.Popen(site.s.prefix() + [sys.executable, "-c", _SINK, SERVER_TUN, str(port + i)],
                                    stdout=subprocess.PIPE, text=True)
            assert sink.stdout.readline().strip() == "ready"
            self.sinks[i] = sink
        for i in clients:
            ns = site.clients[i][0]
            self.sources[i] = subprocess.Popen(
                ns.prefix() + [sys.executable, "-c", _SOURCE, SERVER_TUN, str(port + i),
                               str(site.tmp / f"payload{i}.bin"), str(rate)],
                stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)

    def finish(self, timeout=120):
        """Waits for every transfer; returns {client: (wanted, got, seconds)}."""
        deadline = time.monotonic() + timeout
        out = {}
        try:
            for i in self.clients:
                src = self.sources[i]
                try:
                    o, e = src.communicate(timeout=max(1, deadline - time.monotonic()))
                except subprocess.TimeoutExpired:
                    out[i] = (self.want[i], ["timeout"], None)
                    continue
                if src.returncode != 0:
                    out[i] = (self.want[i], ["source failed", e.strip()[-300:]], None)
                    continue
                got = self.sinks[i].stdout.readline().split()
                out[i] = (self.want[i], got, float(o.strip() or 0))
        finally:
            self.kill()
        return out

    def kill(self):
        for p in list(self.sources.values()) + list(self.sinks.values()):
            if p.poll() is None:
                p.kill()
            p.wait()
        for i in self.clients:
            (self.site.tmp / f"payload{i}.bin").unlink(missing_ok=True)


def intact(results):
    """Asserts that every transfer arrived whole; returns the slowest time."""
    for i, (want, got, _) in results.items():
        assert got == want, f"client {i}: sent {want}, got {got}"
    return max(t for _, _, t in results.values())
