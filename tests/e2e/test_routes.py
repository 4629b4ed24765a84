"""Routes the daemon adds when the tunnel comes up and removes when it goes down.

  [ns A] vnt0 10.79.0.1/30 -- kelmar --(veth 198.18.2.1/24; default route via 198.18.2.2)

B is A's peer (static key). A point-to-point adapter gets its routes through the route
wake-up once the link is up (5 seconds without --route-delay), before "Initialization
Sequence Completed"; none are added at adapter open. `ip -n A route` is compared before,
during and after a run.
"""
import re
import signal

import pytest

from test_tunnel import B_LINK, Pair, READY

OPENED = r"UDPv4 link remote"


@pytest.fixture
def pair(netns, daemons, kelmar, kelmar_host, tmp_path):
    p = Pair(netns, daemons, kelmar, kelmar_host, tmp_path)
    p.a_ns.exec(["ip", "route", "add", "default", "via", B_LINK])
    return p


def routes(ns):
    """The main table, one normalised line per route; the veth shows as "LINK"."""
    out = ns.exec(["ip", "-4", "route", "show", "table", "main"]).stdout
    lines = []
    for line in out.splitlines():
        w = line.split()
        if "dev" in w and w[w.index("dev") + 1] != "vnt0":
            w[w.index("dev") + 1] = "LINK"
        lines.append(" ".join(w))
    return sorted(lines)


def run_a(pair, extra, check):
    before = routes(pair.a_ns)
    b = pair.start("b")
    a = pair.start("a", extra=["--dhcp-release", *extra])
    a.wait_for(READY, timeout=30)
    during = routes(pair.a_ns)
    check(during, a.text())
    for d in (a, b):
        d.signal(signal.SIGTERM)
        assert d.wait() == 0
    # The same destinations and next hops again; a default route put back by the daemon
    # carries its own protocol and metric.
    assert sorted(r.split(" proto")[0] for r in routes(pair.a_ns)) == sorted(r.split(" proto")[0] for r in before)
    # The adapter's own subnet route comes with its address, not from the route list.
    added = {r for r in set(during) - set(before) if "proto kernel" not in r}
    return added, set(before) - set(during), a.text()


def test_routes_with_and_without_gateways_and_their_environment(pair, tmp_path):
    rec = tmp_path / "rec.sh"
    rec.write_text("#!/bin/sh\nenv | sort > \"$(dirname \"$0\")/route-up.env\"\n")
    rec.chmod(0o755)
    added, removed, text = run_a(pair, [
        "--route", "10.90.0.0", "255.255.0.0",
        "--route", "10.91.0.5",
        "--route", "10.92.0.0", "255.255.255.0", "10.79.0.2", "7",
        "--route", "10.93.0.0", "255.255.255.0", "net_gateway",
        "--route", "10.94.0.0", "255.255.0.0", "172.31.0.1",
        "--route-metric", "5", "--route-delay", "0", "2",
        "--script-security", "2", "--route-up", str(rec)], lambda d, t: None)
    assert added == {
        "10.90.0.0/16 via 10.79.0.2 dev vnt0 proto static metric 5",
        "10.91.0.5 via 10.79.0.2 dev vnt0 proto static metric 5",
        "10.92.0.0/24 via 10.79.0.2 dev vnt0 proto static metric 7",
        f"10.93.0.0/24 via {B_LINK} dev LINK proto static metric 5",
    }
    assert removed == set()
    assert "Warning: route gateway is not reachable on any active network adapters: 172.31.0.1" in text
    env = dict(line.split("=", 1) for line in (tmp_path / "route-up.env").read_text().splitlines() if "=" in line)
    assert env["route_network_1"] == "10.90.0.0" and env["route_netmask_1"] == "255.255.0.0"
    assert env["route_gateway_1"] == "10.79.0.2" and env["route_metric_1"] == "5"
    assert env["route_gateway_4"] == B_LINK
    assert env["route_vpn_gateway"] == "10.79.0.2" and env["route_net_gateway"] == B_LINK
    assert env["redirect_gateway"] == "0"


@pytest.mark.parametrize("words", [["def1"], [], ["local"]], ids=["def1", "replace-default", "local"])
def test_redirect_gateway(pair, words):
    def check(during, text):
        assert "Route addition via IPAPI failed" not in text

    added, removed, _ = run_a(pair, ["--redirect-gateway", *words], check)
    server_host_route = {r for r in added if r.startswith(f"{B_LINK} via {B_LINK} ")}
    assert len(server_host_route) == (0 if "local" in words else 1)
    if "def1" in words:
        assert {r.split(" proto")[0] for r in added - server_host_route} == {
            "0.0.0.0/1 via 10.79.0.2 dev vnt0", "128.0.0.0/1 via 10.79.0.2 dev vnt0"}
        assert removed == set()                        # the system's default route stays
    else:
        assert {r.split(" proto")[0] for r in added - server_host_route} == {"default via 10.79.0.2 dev vnt0"}
        assert removed == {f"default via {B_LINK} dev LINK"}


def test_route_exe_method_and_the_adaptive_fallback(pair):
    added, _, text = run_a(pair, ["--route", "10.90.0.0", "255.255.0.0", "--route-method", "exe"],
                           lambda d, t: None)
    assert {r.split(" proto")[0] for r in added} == {"10.90.0.0/16 via 10.79.0.2 dev vnt0"}
    log = open(f"{pair.env['a']['SystemRoot']}/system32/sysprog.log").read()
    assert "route ADD 10.90.0.0 MASK 255.255.0.0 10.79.0.2 -> 0" in log
    assert "route DELETE 10.90.0.0 MASK 255.255.0.0 10.79.0.2 -> 0" in log

    # adaptive (the default): the IP helper cannot reach the gateway, route.exe is tried.
    added, _, text = run_a(pair, ["--route", "10.94.0.0", "255.255.0.0", "172.31.0.1", "--route-delay", "0", "2"],
                           lambda d, t: None)
    assert added == set()
    assert "Route addition fallback to route.exe" in text
    assert "ERROR: Windows route add command failed [adaptive]: returned error code 1" in text


def test_routes_wait_for_the_link_by_default(pair):
    # Alone, A opens its adapter but adds no route; once B answers, the route wake-up
    # tests the adapter and adds them.
    a = pair.start("a", extra=["--route", "10.90.0.0", "255.255.0.0", "--redirect-gateway", "def1"])
    a.wait_for(OPENED)
    assert not any("vnt0" in r and "proto kernel" not in r for r in routes(pair.a_ns))
    assert "TEST ROUTES" not in a.text()
    b = pair.start("b")
    a.wait_for(READY, timeout=30)
    text = a.text()
    assert re.search(r"TEST ROUTES: (\d+)/\1 succeeded len=1 ret=1 a=0 u/d=up", text)
    assert text.index("TEST ROUTES") < text.index(READY)
    assert any(r.startswith("10.90.0.0/16 via 10.79.0.2 dev vnt0") for r in routes(pair.a_ns))
    for d in (a, b):
        d.signal(signal.SIGTERM)
        assert d.wait() == 0


def test_route_delay_waits_then_tests_and_adds(pair):
    b = pair.start("b")
    a = pair.start("a", extra=["--route-delay", "2", "--route", "10.90.0.0", "255.255.0.0"])
    a.wait_for(r"Initialization Sequence Completed", timeout=30)
    text = a.text()
    assert "TEST ROUTES: 1/1 succeeded len=1 ret=1 a=0 u/d=up" in text
    assert text.index("TEST ROUTES") < text.index("Initialization Sequence Completed")
    assert any(r.startswith("10.90.0.0/16 via 10.79.0.2 dev vnt0") for r in routes(pair.a_ns))
    for d in (a, b):
        d.signal(signal.SIGTERM)
        assert d.wait() == 0
    assert not any(r.startswith("10.90.0.0/16") for r in routes(pair.a_ns))
