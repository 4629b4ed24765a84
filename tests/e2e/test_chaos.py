"""Faults on purpose: the TLS server and three clients while the link, the peers, the
host and the inputs misbehave. The topology is drawn in chaos_site.py.

Each row breaks one thing while checksummed transfers cross the tunnel, then checks
that every byte arrived (same SHA-256), that no daemon crashed or printed a sanitizer
report, and that the tunnel came back by itself. Each row adds a line to the run's
table (chaos-report.txt in the build directory). CHAOS_LONG=1 runs the issue's full
durations and sizes.
"""
import signal
import socket
import subprocess
import sys
import time

import pytest

from chaos_site import (LONG, PORT, SERVER_TUN, Site, intact, pick, report, restarts, rss_kb, sanitized)
from test_tls import certs  # noqa: F401  (session fixture)

SIZE = pick(1 << 20, 16 << 20)


@pytest.fixture
def site(netns, daemons, kelmar, kelmar_host, tmp_path, certs):  # noqa: F811
    return Site(netns, daemons, kelmar, kelmar_host, tmp_path, certs)


def all_healthy(site):
    site.healthy(site.server)
    for d in site.client_d.values():
        site.healthy(d)


# --- link ---------------------------------------------------------------------------

RELAY_ROWS = {
    "delay-50ms-jitter-20ms": dict(delay=50, jitter=20),
    "reorder-25pct": dict(reorder=0.25),
    "duplicate-5pct": dict(dup=0.05),
}


@pytest.mark.parametrize("row", list(RELAY_ROWS))
def test_link_relay(site, row):
    # Every client reaches the server through its own misbehaving relay; the clients
    # renegotiate their keys every few seconds while the files cross.
    relays = [site.relay(i, seed=i, **RELAY_ROWS[row]) for i in range(3)]
    try:
        site.up(remotes=["127.0.0.1"] * 3, client_extra=("--reneg-sec", str(pick(3, 20))))
        t = site.transfers(SIZE, rate=pick(250_000, 300_000))
        res = t.finish(timeout=pick(120, 600))
        slowest = intact(res)
        for d in site.client_d.values():
            assert "TLS: soft reset" in d.text() or "renegotiat" in d.text().lower()
            assert restarts(d) == 0
        all_healthy(site)
    finally:
        for r in relays:
            r.terminate()
            r.wait()
    report(f"link {row}", f"3 x {SIZE} bytes intact in {slowest:.1f} s, renegotiated, no restart")


def test_link_loss_10pct(site):
    # One datagram in ten is dropped at random in each direction on every client's link,
    # from the first handshake on; keys are renewed every SIZE/3 bytes. (A renewal by time
    # shorter than a handshake under this loss, 10-30 s, makes the next renewal start
    # before the previous one ended and the peers' keys go out of sync: a time of 3 s
    # does that, by design of the two key slots.)
    for ns, _ in site.clients:
        site.nft(ns, ["meta", "l4proto", "udp", "numgen", "random", "mod", "10", "<", "1", "drop"])
    site.start_server()
    for i in range(3):
        site.start_client(i, extra=("--reneg-bytes", str(SIZE // 3)))
    for i in range(3):
        site.connected(i, timeout=120)
    slowest = intact(site.transfers(SIZE, rate=pick(250_000, 300_000)).finish(timeout=pick(180, 900)))
    # The byte trigger is looked at on the control channel's next pass; the new keys
    # then carry a second transfer.
    for d in site.client_d.values():
        d.wait_for(r"TLS: soft reset", timeout=60)
        d.wait_for(r"Control Channel: TLS", timeout=90)
    intact(site.transfers(SIZE // 2, port=5200).finish(timeout=pick(180, 900)))
    for d in site.client_d.values():
        assert restarts(d) == 0
    all_healthy(site)
    report("link loss 10%", f"3 x {SIZE} bytes intact in {slowest:.1f} s, renegotiated by bytes, "
                             f"3 x {SIZE // 2} bytes intact on the new keys, no restart")


@pytest.mark.parametrize("outage", ["brief", "long"])
def test_link_outage(site, outage):
    # The server's namespace drops every UDP datagram for a while in the middle of the
    # transfers. Under the clients' keepalive time-out (5 s) nothing restarts; over it
    # every client restarts, reconnects by itself, gets its address again and the
    # transfers carry on where they stopped.
    seconds = 3 if outage == "brief" else pick(12, 20)
    addrs = site.up()
    t = site.transfers(SIZE, rate=pick(100_000, 200_000))
    time.sleep(2)
    site.nft(site.s, ["meta", "l4proto", "udp", "drop"])
    time.sleep(seconds)
    site.nft_clear(site.s)
    slowest = intact(t.finish(timeout=pick(120, 600)))
    for i, d in site.client_d.items():
        if outage == "brief":
            assert restarts(d) == 0
        else:
            assert restarts(d) >= 1
            assert site.connected(i, d) == addrs[i]
    if outage == "brief":
        assert restarts(site.server) == 0
    all_healthy(site)
    what = "no restart" if outage == "brief" else "clients restarted and got their addresses back"
    report(f"link outage {seconds} s", f"3 x {SIZE} bytes intact in {slowest:.1f} s, {what}")
