"""Static-key tunnels between two namespaces: traffic, restarts and shutdown.

  [ns A] vnt0 10.79.0.1 -- kelmar --(UDP or TCP over veth 198.18.2.1 <-> 198.18.2.2)-- kelmar -- vnt0 10.79.0.2 [ns B]

Each namespace has its own host root (SystemRoot) with one adapter "vnt0". The
daemons keep the link alive with --ping 1, so each side sees the other within a
second and logs "Initialization Sequence Completed"; by then the daemons have given
their adapters the tunnel addresses. Files cross the tunnel through a plain TCP
connection and are compared by SHA-256.
"""
import os
import signal
import sys
import time

import pytest

from conftest import run, send_file, veth

A_LINK, B_LINK = "198.18.2.1", "198.18.2.2"
A_TUN, B_TUN = "10.79.0.1", "10.79.0.2"
PORT = 1194
FILE_SIZE = 20 * 1024 * 1024
READY = r"Initialization Sequence Completed"


GARBAGE = r"""
import os, socket, sys
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
for size in [0, 1, 2, 3, 4, 5, 16, 20, 21, 40, 64, 100, 1000, 1400, 1500, 2000, 4000] * 10:
    s.sendto(os.urandom(size), (sys.argv[1], int(sys.argv[2])))
"""


class Pair:
    """Two daemons, one per namespace, joined by a veth pair."""

    def __init__(self, netns, daemons, kelmar, kelmar_host, tmp_path):
        self.daemons, self.kelmar, self.tmp = daemons, kelmar, tmp_path
        self.a_ns, self.b_ns = netns(), netns()
        self.veth_names = veth(self.a_ns, self.b_ns, A_LINK, B_LINK)
        self.env = {}
        for side, ns in (("a", self.a_ns), ("b", self.b_ns)):
            env = {"SystemRoot": str(tmp_path / f"root-{side}")}
            ns.exec([kelmar_host, "init"], env={**os.environ, **env})
            ns.exec([kelmar_host, "adapter", "add", "vnt0"], env={**os.environ, **env})
            self.env[side] = env
        self.key = tmp_path / "static.key"
        run([kelmar, "--genkey", "--secret", str(self.key)])
        self.runs = 0

    def start(self, side, proto="udp", key=None, extra=(), crypto=None, remote=None, keepalive=True):
        """Starts one side; proto "tcp" makes A the client and B the server. crypto
        replaces the static key options (TLS tests); keepalive=False leaves out the pings."""
        ns = self.a_ns if side == "a" else self.b_ns
        local, peer = (A_TUN, B_TUN) if side == "a" else (B_TUN, A_TUN)
        remote = remote or (B_LINK if side == "a" else A_LINK)
        if proto == "udp":
            p = "udp"
        else:
            p = "tcp-client" if side == "a" else "tcp-server"
        if crypto is None:
            crypto = ["--secret", str(key or self.key)]
        argv = [self.kelmar, "--dev", "tun", "--dev-node", "vnt0", *crypto,
                "--proto", p, "--remote", remote, "--ifconfig", local, peer,
                *(("--ping", "1", "--ping-restart", "10") if keepalive else ()), "--verb", "3", *extra]
        self.runs += 1
        return self.daemons(argv, self.tmp / f"{side}{self.runs}.log", ns=ns, env=self.env[side])

    def address(self):
        """Checks that both daemons gave their adapters the tunnel addresses (the driver's
        DHCP masquerade, the default method: the point-to-point /30)."""
        for ns, local in ((self.a_ns, A_TUN), (self.b_ns, B_TUN)):
            deadline = time.monotonic() + 10
            while f"inet {local}/30 " not in ns.exec(["ip", "-4", "addr", "show", "dev", "vnt0"]).stdout:
                assert time.monotonic() < deadline, f"{local} not set on vnt0"
                time.sleep(0.2)

    def ping(self, count=3, both=True):
        """True when every ping got through (from A, and from B when both)."""
        ok = True
        for ns, peer in ((self.a_ns, B_TUN), (self.b_ns, A_TUN))[: 2 if both else 1]:
            r = ns.exec(["ping", "-c", str(count), "-i", "0.2", "-W", "2", peer], check=False, timeout=30)
            ok = ok and r.returncode == 0
        return ok

    def wait_ping(self, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.ping(count=1, both=False):
                return True
            time.sleep(0.5)
        return False

    def carrier(self, side):
        ns = self.a_ns if side == "a" else self.b_ns
        r = ns.exec(["cat", "/sys/class/net/vnt0/carrier"], check=False)
        return r.stdout.strip()

    def send_file(self):
        """Sends FILE_SIZE random bytes from A to B; returns (what was sent, what arrived)."""
        return send_file(self.a_ns, self.b_ns, B_TUN, FILE_SIZE, self.tmp)

    def send_file_of(self, size):
        return send_file(self.a_ns, self.b_ns, B_TUN, size, self.tmp)


@pytest.fixture
def pair(netns, daemons, kelmar, kelmar_host, tmp_path):
    return Pair(netns, daemons, kelmar, kelmar_host, tmp_path)


def up(pair, proto="udp", extra_a=(), extra_b=()):
    b = pair.start("b", proto, extra=extra_b)
    a = pair.start("a", proto, extra=extra_a)
    for d in (a, b):
        d.wait_for(READY, timeout=60)
    pair.address()
    return a, b


@pytest.mark.parametrize("proto,extra", [("udp", ()), ("tcp", ()), ("udp", ("--comp-lzo",))],
                         ids=["udp", "tcp", "udp-lzo"])
def test_tunnel_carries_pings_and_a_file_intact(pair, proto, extra):
    a, b = up(pair, proto, extra, extra)
    assert pair.ping()
    want, got = pair.send_file()
    assert got == want
    assert pair.ping()
    for d in (a, b):
        assert d.proc.poll() is None


def test_garbage_datagrams_change_nothing(pair):
    # B floats, so the garbage reaches authentication instead of the source check.
    a, b = up(pair, extra_b=("--float",))
    pair.a_ns.exec([sys.executable, "-c", GARBAGE, B_LINK, str(PORT)])
    b.wait_for(r"Authenticate/Decrypt packet error", timeout=20)
    assert pair.ping()
    assert b.proc.poll() is None
    assert b.text().count("Peer Connection Initiated") == 1


def test_wrong_key_carries_nothing_and_keeps_running(pair, kelmar):
    other = pair.tmp / "other.key"
    run([kelmar, "--genkey", "--secret", str(other)])
    b = pair.start("b")
    a = pair.start("a", key=other)
    for d in (a, b):
        d.wait_for(r"Authenticate/Decrypt packet error", timeout=30)
    pair.address()
    assert not pair.ping(count=3)
    for d in (a, b):
        assert d.proc.poll() is None
        assert READY not in d.text()


@pytest.mark.parametrize("persist", [False, True], ids=["reopen", "persist-tun"])
def test_sigusr1_restarts_and_traffic_resumes(pair, persist):
    extra = ("--persist-tun",) if persist else ()
    a, b = up(pair, extra_a=extra)
    assert pair.ping()
    a.signal(signal.SIGUSR1)
    a.wait_for(r"SIGUSR1\[hard,\] received, process restarting")
    if persist:
        a.wait_for(r"Preserving previous TUN/TAP instance: vnt0")
        assert pair.carrier("a") == "1"
        assert "Closing TUN/TAP interface" not in a.text()
    else:
        assert "Closing TUN/TAP interface" in a.text()
    a.wait_for(READY, timeout=30)
    pair.address()
    assert pair.wait_ping()
    assert pair.ping()


def test_sigterm_exits_zero_and_drops_carrier(pair):
    a, b = up(pair)
    assert pair.carrier("a") == "1"
    a.signal(signal.SIGTERM)
    assert a.wait() == 0
    assert "SIGTERM[hard,] received, process exiting" in a.text()
    assert pair.carrier("a") == "0"


def test_restarted_peer_resumes_traffic(pair):
    a, b = up(pair)
    assert pair.ping()
    b.proc.kill()
    b.wait()
    b2 = pair.start("b")
    b2.wait_for(READY, timeout=60)
    pair.address()
    assert pair.wait_ping()
    assert pair.ping()
    assert a.proc.poll() is None


def test_deleted_adapter_stops_the_daemon(pair):
    a, b = up(pair)
    pair.a_ns.exec(["ip", "link", "del", "vnt0"])
    a.wait_for(r"TUN/TAP interface has been stopped, exiting", timeout=20)
    assert a.wait() == 0


@pytest.mark.parametrize("extra", [(), ("--persist-tun", "--ping-restart", "3")], ids=["plain", "persist-restart"])
def test_failed_adapter_write_does_not_stall_the_link(pair, extra):
    # Adapter A goes down while B pings it: the writes into A fail. Once A is up again
    # traffic flows both ways, also across a --ping-restart with the adapter kept.
    a, b = up(pair, extra_a=extra)
    assert pair.ping()
    assert "could not get adapter index" not in a.text()   # the TAP device has a real index
    pair.a_ns.exec(["ip", "link", "set", "vnt0", "down"])
    pair.b_ns.exec(["ping", "-c", "5", "-i", "0.2", "-W", "1", A_TUN], check=False, timeout=30)
    a.wait_for(r"write to TUN/TAP", timeout=10)
    pair.a_ns.exec(["ip", "link", "set", "vnt0", "up"])
    pair.address()
    # Well before --ping-restart could reopen the adapter and hide a stall.
    assert pair.wait_ping(timeout=6)
    assert pair.ping(count=5)
    if extra:
        # Silence the link until A restarts with the adapter kept, then check again.
        b.proc.send_signal(signal.SIGSTOP)
        try:
            a.wait_for(r"Inactivity timeout \(--ping-restart\)", timeout=20)
        finally:
            b.proc.send_signal(signal.SIGCONT)
        a.wait_for(READY, timeout=30)
        pair.address()
        assert pair.wait_ping(timeout=20)
        assert pair.ping(count=5)


def test_sighup_rereads_program_wide_settings(pair):
    # A reads the obfuscation phrase from its config file. The phrase is removed from
    # the file and A gets SIGHUP, while B starts again without one: the tunnel must
    # come back, so A no longer scrambles.
    conf = pair.tmp / "a.conf"
    conf.write_text("vpn-pass hup-phrase\nvpn-space-len 16\n")
    a, b = up(pair, extra_a=("--config", str(conf)), extra_b=("--vpn-pass", "hup-phrase", "--vpn-space-len", "16"))
    assert pair.wait_ping()
    b.stop()
    conf.write_text("# no obfuscation any more\n")
    a.signal(signal.SIGHUP)
    a.wait_for(r"SIGHUP", timeout=10)
    b = pair.start("b")
    for d in (a, b):
        d.wait_for(READY, timeout=30)
    pair.address()
    assert pair.wait_ping(timeout=20)
