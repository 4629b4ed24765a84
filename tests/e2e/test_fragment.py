"""Fragmentation of tunnel packets over a link with a small MTU.

  [ns A] vnt0 10.79.0.1 -- kelmar --(UDP over veth MTU 1100, 198.18.2.1 <-> 198.18.2.2)-- kelmar -- vnt0 10.79.0.2 [ns B]

Both daemons run with --fragment 1000 --mssfix: every link datagram stays at or below
1000 bytes, so the kernel never has to split one (its IP fragment counter in each
namespace stays at 0), while the adapters keep their MTU of 1500. Pings of 1400 bytes
with the don't-fragment bit cross as two fragments; TCP segments are clamped to fit.
"""
import re

import pytest

from test_tunnel import A_LINK, B_LINK, B_TUN, Pair, up

FRAG = ("--fragment", "1000", "--mssfix")
RELAY_PORT = 1195

# Forwards datagrams between a client and a server and reorders them: a datagram is
# held back with probability 1/4 and sent after the next one (or after 20 ms).
REORDER_RELAY = r"""
import random, select, socket, sys, time
listen_addr, server_addr = (sys.argv[1], int(sys.argv[2])), (sys.argv[3], int(sys.argv[4]))
front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); front.bind(listen_addr)
back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM); back.bind((sys.argv[3], 0))
client = None
held = {front: None, back: None}
random.seed(7)
print("ready", flush=True)
while True:
    r, _, _ = select.select([front, back], [], [], 0.02)
    for s in r:
        data, addr = s.recvfrom(65536)
        if s is front:
            client = addr
        out, dest = (back, server_addr) if s is front else (front, client)
        if dest is None:
            continue
        if held[s] is None and random.random() < 0.25:
            held[s] = (data, time.monotonic())
            continue
        out.sendto(data, dest)
        if held[s] is not None:
            out.sendto(held[s][0], dest)
            held[s] = None
    for s in (front, back):
        if held[s] is not None and time.monotonic() - held[s][1] > 0.02:
            out, dest = (back, server_addr) if s is front else (front, client)
            if dest is not None:
                out.sendto(held[s][0], dest)
            held[s] = None
"""


@pytest.fixture
def pair(netns, daemons, kelmar, kelmar_host, tmp_path):
    return Pair(netns, daemons, kelmar, kelmar_host, tmp_path)


def link_dev(ns, addr):
    out = ns.exec(["ip", "-o", "-4", "addr", "show", "to", addr]).stdout
    return out.split()[1]


def small_mtu(pair, mtu=1100):
    for ns, addr in ((pair.a_ns, A_LINK), (pair.b_ns, B_LINK)):
        ns.exec(["ip", "link", "set", "dev", link_dev(ns, addr), "mtu", str(mtu)])


def ip_frag_creates(ns):
    lines = [l.split() for l in ns.exec(["cat", "/proc/net/snmp"]).stdout.splitlines() if l.startswith("Ip:")]
    return int(lines[1][lines[0].index("FragCreates")])


def df_ping(pair, size=1400, count=5, extra=()):
    return pair.a_ns.exec(["ping", "-M", "do", "-s", str(size), "-c", str(count), "-i", "0.2", "-W", "2",
                           *extra, B_TUN], check=False, timeout=60)


def test_fragment_and_mssfix_carry_big_pings_and_a_file_over_a_small_mtu(pair):
    small_mtu(pair)
    a, b = up(pair, "udp", FRAG + ("--verb", "4"), FRAG + ("--verb", "4"))
    # The fragment frame is capped at 1000 bytes on the link; the data frame too (--mssfix
    # follows --fragment).
    assert re.search(r"Fragmentation MTU parms \[ L:\d+ D:1000 ", a.text())
    assert re.search(r"Data Channel MTU parms \[ L:\d+ D:1000 ", a.text())
    assert df_ping(pair).returncode == 0
    want, got = pair.send_file()
    assert got == want
    assert df_ping(pair).returncode == 0
    for ns in (pair.a_ns, pair.b_ns):
        assert ip_frag_creates(ns) == 0
    for d in (a, b):
        assert "FRAG_IN error" not in d.text() and "FRAG_OUT error" not in d.text()
        assert "is not supported by this build" not in d.text()
        assert d.proc.poll() is None


def test_fragments_survive_random_loss(pair):
    # One datagram in twenty leaving namespace A is dropped: a big ping loses its datagram
    # when either fragment is lost, never delivers a partial one, and TCP recovers.
    small_mtu(pair)
    a, b = up(pair, "udp", FRAG, FRAG)
    pair.a_ns.exec(["nft", "add", "table", "inet", "loss"])
    pair.a_ns.exec(["nft", "add", "chain", "inet", "loss", "out",
                    "{ type filter hook output priority 0 ; policy accept ; }"])
    pair.a_ns.exec(["nft", "add", "rule", "inet", "loss", "out", "meta", "l4proto", "udp",
                    "numgen", "random", "mod", "20", "<", "1", "drop"])
    r = df_ping(pair, count=40, extra=("-q",))
    received = int(re.search(r"(\d+) received", r.stdout).group(1))
    assert 20 <= received <= 40
    want, got = pair.send_file_of(4 * 1024 * 1024)
    assert got == want
    for d in (a, b):
        assert "FRAG_IN error" not in d.text()
        assert d.proc.poll() is None


def test_fragments_survive_reordering(pair):
    # A talks to a relay in B that reorders datagrams in both directions; fragments of
    # one datagram arrive out of order and are still put together.
    import subprocess
    import sys
    small_mtu(pair)
    relay = subprocess.Popen(pair.b_ns.prefix() + [sys.executable, "-c", REORDER_RELAY, B_LINK, str(RELAY_PORT),
                                                   B_LINK, "1194"], stdout=subprocess.PIPE, text=True)
    try:
        assert relay.stdout.readline().strip() == "ready"
        a, b = up(pair, "udp", FRAG + ("--rport", str(RELAY_PORT)), FRAG + ("--float",))
        r = df_ping(pair, count=40, extra=("-q",))
        assert "40 received" in r.stdout, r.stdout
        want, got = pair.send_file_of(4 * 1024 * 1024)
        assert got == want
        for d in (a, b):
            assert "FRAG_IN error" not in d.text()
            assert d.proc.poll() is None
    finally:
        relay.kill()
        relay.wait()


def test_link_datagrams_over_the_mtu_leave_as_ip_fragments(pair):
    # Without --fragment the kernel splits the datagrams that exceed the link's MTU. Runs of
    # such datagrams cannot leave as one segmented send (each segment would be too big for
    # the link): the sender falls back to single datagrams and the file still arrives whole.
    small_mtu(pair)
    a, b = up(pair, "udp", (), ())
    want, got = pair.send_file()
    assert got == want
    assert ip_frag_creates(pair.a_ns) > 0     # the file goes from A to B
    for d in (a, b):
        assert d.proc.poll() is None
