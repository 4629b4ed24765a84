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
