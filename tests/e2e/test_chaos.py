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
