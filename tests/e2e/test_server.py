"""A multi-client server with clients that pull their configuration.

            [ns A] client (CN client)  vnt0 <pool address>
              | veth 198.18.5.2
              |
  [ns S] server --server 10.8.0.0/24  vnt0 10.8.0.1 (peer 10.8.0.2)
              |
              | veth 198.18.6.2
            [ns B] client (CN client2) vnt0 <pool address>

The server listens on 198.18.5.1 and 198.18.6.1 (UDP, or TCP for the TCP case). Each
client gets its tunnel address pushed ("ifconfig L R" in PUSH_REPLY, logged at --verb
3); the adapters are addressed by hand from those logged values, since this build
does not set adapter addresses itself. Pings cross the tunnel to the server's tunnel
address and, with --client-to-client, from one client to the other through the server.
"""
import os
import re
import signal
import subprocess
import sys
import time

import pytest

from conftest import send_file, veth
from test_tls import certs  # noqa: F401  (session fixture)

S_A, A_S = "198.18.5.1", "198.18.5.2"
S_B, B_S = "198.18.6.1", "198.18.6.2"
SERVER_TUN, SERVER_PEER = "10.8.0.1", "10.8.0.2"
PORT = 1194
FILE_SIZE = 4 * 1024 * 1024
READY = r"Initialization Sequence Completed"
PUSHED = r"PUSH: Received control message: 'PUSH_REPLY,[^']*ifconfig (\S+) (\S+)'"


class Site:
    """The server namespace and any number of client namespaces, each with a veth to S."""

    def __init__(self, netns, daemons, kelmar, kelmar_host, tmp_path, n_clients=2):
        self.netns, self.daemons, self.kelmar, self.kelmar_host, self.tmp = netns, daemons, kelmar, kelmar_host, tmp_path
        self.s = netns()
        self.clients = []
        self.env = {}
        self.runs = 0
        self._root("s", self.s)
        for i, (s_addr, c_addr) in enumerate([(S_A, A_S), (S_B, B_S)][:n_clients]):
            ns = netns()
            veth(self.s, ns, s_addr, c_addr)
            self._root(f"c{i}", ns)
            self.clients.append((ns, s_addr))

    def _root(self, side, ns):
        env = {"SystemRoot": str(self.tmp / f"root-{side}")}
        ns.exec([self.kelmar_host, "init"], env={**os.environ, **env})
        ns.exec([self.kelmar_host, "adapter", "add", "vnt0"], env={**os.environ, **env})
        self.env[side] = env

    def start_server(self, certs, proto="udp", extra=()):
        argv = [self.kelmar, "--dev", "tun", "--dev-node", "vnt0", "--proto", proto,
                "--server", "10.8.0.0", "255.255.255.0", "--keepalive", "2", "10",
                "--tls-server", "--dh", str(certs / "dh.pem"), "--ca", str(certs / "ca.crt"),
                "--cert", str(certs / "server.crt"), "--key", str(certs / "server.key"), "--verb", "3", *extra]
        self.runs += 1
        d = self.daemons(argv, self.tmp / f"server{self.runs}.log", ns=self.s, env=self.env["s"])
        d.wait_for(READY, timeout=30)
        self.s.exec(["ip", "addr", "replace", SERVER_TUN, "peer", SERVER_PEER, "dev", "vnt0"])
        self.s.exec(["ip", "link", "set", "vnt0", "up"])
        self.s.exec(["ip", "route", "replace", "10.8.0.0/24", "via", SERVER_PEER, "dev", "vnt0"])
        return d

    def start_client(self, i, certs, name, proto="udp", extra=()):
        ns, server = self.clients[i]
        argv = [self.kelmar, "--client", "--dev", "tun", "--dev-node", "vnt0", "--proto", proto,
                "--remote", server, str(PORT), "--nobind", "--ca", str(certs / "ca.crt"),
                "--cert", str(certs / f"{name}.crt"), "--key", str(certs / f"{name}.key"),
                "--ns-cert-type", "server", "--verb", os.environ.get("H15_VERB", "3"), *extra]
        self.runs += 1
        return self.daemons(argv, self.tmp / f"client{i}-{self.runs}.log", ns=ns, env=self.env[f"c{i}"])

    def address_client(self, i, d):
        """Waits for the pushed ifconfig and sets it on the client's adapter; returns the address."""
        m = d.wait_for(PUSHED, timeout=40)
        local, remote = m.group(1), m.group(2)
        d.wait_for(READY, timeout=20)
        ns = self.clients[i][0]
        ns.exec(["ip", "-4", "addr", "flush", "dev", "vnt0"])
        ns.exec(["ip", "addr", "replace", local, "peer", remote, "dev", "vnt0"])
        ns.exec(["ip", "link", "set", "vnt0", "up"])
        ns.exec(["ip", "route", "replace", "10.8.0.0/24", "via", remote, "dev", "vnt0"])
        return local

    def ping(self, i, dst, count=3):
        ns = self.clients[i][0]
        deadline = time.monotonic() + 20
        while time.monotonic() < deadline:
            r = ns.exec(["ping", "-c", "1", "-W", "1", dst], check=False, timeout=10)
            if r.returncode == 0:
                break
            time.sleep(0.3)
        r = ns.exec(["ping", "-c", str(count), "-i", "0.2", "-W", "2", dst], check=False, timeout=30)
        return r.returncode == 0


@pytest.fixture
def site(netns, daemons, kelmar, kelmar_host, tmp_path):
    return Site(netns, daemons, kelmar, kelmar_host, tmp_path)


@pytest.mark.parametrize("c2c", [False, True], ids=["plain", "client-to-client"])
def test_udp_server_two_clients_get_pool_addresses(site, certs, c2c):
    server = site.start_server(certs, extra=("--client-to-client",) if c2c else ())
    a = site.start_client(0, certs, "client")
    b = site.start_client(1, certs, "client2")
    addr_a = site.address_client(0, a)
    addr_b = site.address_client(1, b)
    # net30: each client gets its own /30 from 10.8.0.4 on, remote end .x+1.
    assert {addr_a, addr_b} == {"10.8.0.6", "10.8.0.10"}
    assert site.ping(0, SERVER_TUN)
    assert site.ping(1, SERVER_TUN)
    if c2c:
        assert site.ping(0, addr_b)
        assert site.ping(1, addr_a)
    server.wait_for(r"MULTI: primary virtual IP for client/", timeout=5)
    for d in (server, a, b):
        assert d.proc.poll() is None


@pytest.mark.parametrize("proto", ["udp", "tcp"])
def test_one_client_carries_a_file_both_ways(site, certs, tmp_path, proto):
    server = site.start_server(certs, proto=proto)
    a = site.start_client(0, certs, "client", proto=proto)
    assert site.address_client(0, a) == "10.8.0.6"
    assert site.ping(0, SERVER_TUN)
    client_ns = site.clients[0][0]
    for src, dst, ip in ((client_ns, site.s, SERVER_TUN), (site.s, client_ns, "10.8.0.6")):
        want, got = send_file(src, dst, ip, FILE_SIZE, tmp_path)
        assert got == want
    if proto == "tcp":
        server.wait_for(r"TCP connection established with \[AF_INET\]198\.18\.5\.2", timeout=5)
        # The listener queues clients that connect together (for a listener, ss shows the
        # backlog as its send queue).
        listen = site.s.exec(["ss", "-Hltn", "sport", "=", str(PORT)]).stdout.split()
        assert int(listen[2]) >= 64, listen
    assert server.proc.poll() is None


def test_pushed_options_reach_the_client_and_secrets_stay_out_of_the_log(site, certs):
    site.start_server(certs, extra=("--push", "echo the-secret-words", "--push", "ping-exit 300"))
    a = site.start_client(0, certs, "client")
    site.address_client(0, a)
    text = a.text()
    assert "the-secret-words" not in text
    assert re.search(r"PUSH_REPLY,[^']*echo,", text)
    assert "OPTIONS IMPORT: timers and/or timeouts modified" in text
    assert site.ping(0, SERVER_TUN)


def test_pool_file_keeps_a_clients_address_across_server_restarts(site, certs, tmp_path):
    pool = tmp_path / "ipp.txt"
    extra = ("--ifconfig-pool-persist", str(pool))
    server = site.start_server(certs, extra=extra)
    b = site.start_client(1, certs, "client2")
    assert site.address_client(1, b) == "10.8.0.6"
    b.stop()
    server.stop()
    assert pool.read_text() == "client2,10.8.0.4\n"

    server = site.start_server(certs, extra=extra)
    assert "succeeded -> ifconfig_pool_set()" in server.text()
    a = site.start_client(0, certs, "client")
    assert site.address_client(0, a) == "10.8.0.10"   # the first entry is kept for client2
    b = site.start_client(1, certs, "client2")
    assert site.address_client(1, b) == "10.8.0.6"
    assert site.ping(1, SERVER_TUN)


def test_ccd_file_fixes_the_address_and_max_clients_refuses_the_second(site, certs, tmp_path):
    ccd = tmp_path / "ccd"
    ccd.mkdir()
    (ccd / "client").write_text("ifconfig-push 10.8.0.21 10.8.0.22\niroute 10.55.0.0 255.255.0.0\n")
    server = site.start_server(certs, extra=("--client-config-dir", str(ccd), "--max-clients", "1"))
    a = site.start_client(0, certs, "client")
    assert site.address_client(0, a) == "10.8.0.21"
    assert site.ping(0, SERVER_TUN)
    assert "MULTI: internal route 10.55.0.0/16 -> client/" in server.text()
    site.start_client(1, certs, "client2")
    server.wait_for(r"MULTI: new incoming connection would exceed maximum number of clients \(1\)", timeout=20)
    assert site.ping(0, SERVER_TUN)


@pytest.mark.parametrize("proto", ["udp", "tcp"])
def test_ipv6_pool_iroute_and_client_to_client(site, certs, tmp_path, proto):
    # --server-ipv6 gives the server fd00:8::1 and each client an address from fd00:8::1000 on,
    # set on the clients' adapters by their daemons. client2 owns fd00:55::/64 through a ccd
    # iroute-ipv6; the server's kernel and client A route that subnet into the tunnel.
    ccd, pool = tmp_path / "ccd", tmp_path / "ipp.txt"
    ccd.mkdir()
    (ccd / "client2").write_text("iroute-ipv6 fd00:55::/64\n")
    server = site.start_server(certs, proto=proto, extra=(
        "--server-ipv6", "fd00:8::/64", "--client-to-client", "--client-config-dir", str(ccd),
        "--route-ipv6", "fd00:55::/64", "--push", "route-ipv6 fd00:55::/64", "--ifconfig-pool-persist", str(pool)))
    assert "fd00:8::1/128" in site.s.exec(["ip", "-6", "addr", "show", "dev", "vnt0"]).stdout
    a = site.start_client(0, certs, "client", proto=proto)
    site.address_client(0, a)
    b = site.start_client(1, certs, "client2", proto=proto)
    site.address_client(1, b)
    assert re.search(r"PUSH_REPLY,[^']*tun-ipv6", a.text())
    server.wait_for(r"MULTI: primary virtual IPv6 for client2/\S+: fd00:8::1001", timeout=5)
    assert re.search(r"MULTI: internal route fd00:55::/64 -> client2/", server.text())
    assert "MULTI_sva: pool returned IPv4=10.8.0.6, IPv6=fd00:8::1000" in server.text()
    (ns_a, _), (ns_b, _) = site.clients
    assert "fd00:8::1000/128" in ns_a.exec(["ip", "-6", "addr", "show", "dev", "vnt0"]).stdout
    ns_b.exec(["ip", "-6", "addr", "add", "fd00:55::1/128", "dev", "lo"])
    assert site.ping(0, "fd00:8::1")                 # client -> server
    assert site.ping(0, "fd00:8::1001")              # client -> client through the server
    assert site.ping(0, "fd00:55::1")                # client -> the network behind client2
    r = site.s.exec(["ping", "-c", "2", "-W", "2", "fd00:55::1"], check=False, timeout=20)
    assert r.returncode == 0, r.stdout               # server -> the network behind client2
    a.stop()
    b.stop()
    server.stop()
    assert sorted(pool.read_text().splitlines()) == ["client,10.8.0.4,fd00:8::1000", "client2,10.8.0.8,fd00:8::1001"]


def test_client_pulls_again_after_a_server_restart(site, certs):
    server = site.start_server(certs)
    a = site.start_client(0, certs, "client")
    assert site.address_client(0, a) == "10.8.0.6"
    server.stop()
    server = site.start_server(certs)
    # The pushed ping-restart (10 s) ends the client's instance; it connects and pulls again.
    a.wait_for(r"SIGUSR1\[soft,ping-restart\] received", timeout=30)
    assert site.address_client(0, a) == "10.8.0.6"
    assert site.ping(0, SERVER_TUN)
    assert a.proc.poll() is None


@pytest.mark.parametrize("dup", [False, True], ids=["unique-cn", "duplicate-cn"])
def test_second_client_with_the_same_name(site, certs, dup):
    server = site.start_server(certs, extra=("--duplicate-cn",) if dup else ())
    a = site.start_client(0, certs, "client")
    assert site.address_client(0, a) == "10.8.0.6"
    b = site.start_client(1, certs, "client")
    if dup:
        assert site.address_client(1, b) == "10.8.0.10"   # names are not used to pick entries
        assert site.ping(0, SERVER_TUN) and site.ping(1, SERVER_TUN)
    else:
        server.wait_for(r"MULTI: new connection by client 'client' will cause previous active sessions by this "
                        r"client to be dropped", timeout=30)
        assert site.address_client(1, b) == "10.8.0.6"    # the name's entry, freed by the close
        assert site.ping(1, SERVER_TUN)


@pytest.mark.parametrize("version", [1, 2, 3])
def test_status_file_lists_the_clients(site, certs, tmp_path, version):
    # The status file is rewritten every second in the chosen format; a name's
    # separator never appears inside a field; SIGUSR2 writes the same report to the log.
    status = tmp_path / "status.txt"
    server = site.start_server(certs, extra=("--status", str(status), "1", "--status-version", str(version)))
    a = site.start_client(0, certs, "client")
    b = site.start_client(1, certs, "client2")
    addr_a = site.address_client(0, a)
    site.address_client(1, b)
    assert site.ping(0, SERVER_TUN)
    deadline = time.monotonic() + 10
    text = ""
    while time.monotonic() < deadline:
        text = status.read_text() if status.exists() else ""
        if "client2" in text and text.endswith("END\n"):
            break
        time.sleep(0.3)
    lines = text.splitlines()
    assert lines[-1] == "END"
    if version == 1:
        assert lines[0] == "Corvane CLIENT LIST"
        assert lines[2] == "Common Name,Real Address,Bytes Received,Bytes Sent,Connected Since"
        rows = [l for l in lines if l.startswith(("client,", "client2,"))]
        assert len(rows) == 2 and all(len(r.split(",")) == 5 for r in rows)
        assert any(l.startswith(addr_a + ",client,") for l in lines)   # routing table
    else:
        sep = "," if version == 2 else "\t"
        assert lines[0] == f"TITLE{sep}KELMAR 2.0"
        rows = [l.split(sep) for l in lines if l.startswith("CLIENT_LIST" + sep)]
        assert sorted(r[1] for r in rows) == ["client", "client2"]
        assert all(len(r) == 9 for r in rows)
        assert addr_a in [r[3] for r in rows]        # the pushed virtual address
        assert int(rows[0][4]) > 0                    # bytes received
        if version == 3:
            assert "," not in "".join(l for l in lines if not l.startswith("TIME"))
    server.signal(signal.SIGUSR2)
    server.wait_for(r"CLIENT_LIST|Corvane CLIENT LIST", timeout=10)


def test_status_file_of_a_point_to_point_tunnel(netns, daemons, kelmar, kelmar_host, tmp_path):
    from test_tunnel import Pair, READY as P2P_READY
    pair = Pair(netns, daemons, kelmar, kelmar_host, tmp_path)
    status = tmp_path / "p2p-status.txt"
    b = pair.start("b")
    a = pair.start("a", extra=("--status", str(status), "1"))
    for d in (a, b):
        d.wait_for(P2P_READY, timeout=60)
    pair.address()
    assert pair.wait_ping()
    time.sleep(2.5)
    lines = status.read_text().splitlines()
    assert lines[0] == "Corvane STATISTICS" and lines[-1] == "END"
    assert any(l.startswith("TCP/UDP read bytes,") and int(l.split(",")[1]) > 0 for l in lines)


def test_packet_filter_rules_from_a_plugin_file_and_their_rewrite(site, certs, tmp_path):
    # The logging plugin writes the same rules for each client: the tunnel subnet only,
    # no other client. 10.9.0.1 is a second address of the server, outside the rules.
    # Rewriting both rule files while the tunnels run opens everything.
    import json
    from conftest import BUILD
    record = tmp_path / "record.jsonl"
    rules = r"[clients drop]\n[subnets drop]\n+10.8.0.0/24\n[end]\n"
    server = site.start_server(certs, extra=("--client-to-client", "--plugin",
                                             str(BUILD / "plugins" / "kelmar-log-hooks.so"), str(record),
                                             f"pf={rules}", "--tmp-dir", str(tmp_path), "--verb", "4"))
    site.s.exec(["ip", "addr", "add", "10.9.0.1/32", "dev", "lo"])
    # The plugin also takes the username/password check (and lets any through).
    cred = tmp_path / "cred"
    cred.write_text("user\npass\n")
    a = site.start_client(0, certs, "client", extra=("--auth-user-pass", str(cred)))
    b = site.start_client(1, certs, "client2", extra=("--auth-user-pass", str(cred)))
    addr_a = site.address_client(0, a)
    addr_b = site.address_client(1, b)
    for i, addr in ((0, addr_a), (1, addr_b)):
        remote = addr.rsplit(".", 1)[0] + "." + str(int(addr.rsplit(".", 1)[1]) - 1)   # net30 peer
        site.clients[i][0].exec(["ip", "route", "replace", "10.9.0.0/24", "via", remote, "dev", "vnt0"])
    assert site.ping(0, SERVER_TUN) and site.ping(1, SERVER_TUN)
    assert not site.ping(0, "10.9.0.1", count=1)
    server.wait_for(r"PF: client -> addr\[10\.9\.0\.1\] packet dropped by TUN packet filter", timeout=5)
    assert not site.ping(0, addr_b, count=1)
    server.wait_for(rf"PF: client -> client\[{re.escape(addr_b)}\] packet dropped by TUN packet filter", timeout=5)

    files = {r["env"]["pf_file"] for r in map(json.loads, record.read_text().splitlines())
             if r["hook"] == "PLUGIN_ENABLE_PF"}
    assert len(files) == 2
    for f in files:
        with open(f, "w") as fh:
            fh.write("[clients accept]\n[subnets accept]\n[end]\n")
    # Loaded rule files are looked at every 15 seconds.
    deadline = time.monotonic() + 40
    while time.monotonic() < deadline and not site.ping(0, "10.9.0.1", count=1):
        time.sleep(1)
    assert site.ping(0, "10.9.0.1") and site.ping(1, "10.9.0.1")
    assert site.ping(0, addr_b) and site.ping(1, addr_a)


def test_stale_routes_go_after_the_ageing_time(site, certs):
    # The route learned at connect ages from then on, so the ageing time leaves room for the
    # client to come up and send its first packet on a loaded machine.
    # (the client's own routes wait 5 s for its link before it is up).
    server = site.start_server(certs, extra=("--stale-routes-check", "15", "1", "--verb", "3"))
    assert ("Initializing stale route check timer to run every 1 seconds and to removing routes with "
            "activity timeout older than 15 seconds") in server.text()
    a = site.start_client(0, certs, "client")
    addr = site.address_client(0, a)
    # Traffic keeps the route: eighteen seconds of pings every 0.2 s, longer than the ageing time.
    assert site.ping(0, SERVER_TUN, count=90)
    assert f"stale route {addr} " not in server.text()
    server.wait_for(rf"MULTI: stale route {re.escape(addr)} -> client/\S+ removed", timeout=25)


def test_ccd_exclusive_refuses_a_client_without_its_file(site, certs, tmp_path):
    ccd = tmp_path / "ccd"
    ccd.mkdir()
    (ccd / "client").write_text("")
    (ccd / "DEFAULT").write_text("")   # does not stand in for a missing name
    server = site.start_server(certs, extra=("--client-config-dir", str(ccd), "--ccd-exclusive"))
    a = site.start_client(0, certs, "client")
    assert site.address_client(0, a) == "10.8.0.6"
    site.start_client(1, certs, "client2")
    server.wait_for(r"TLS Auth Error: --client-config-dir authentication failed for common name 'client2' "
                    rf"file='{re.escape(str(ccd))}/client2'", timeout=30)
    assert "primary virtual IP for client2" not in server.text()
    assert site.ping(0, SERVER_TUN)


def test_bridged_server_carries_broadcasts_to_every_client(site, certs, tmp_path):
    # --dev tap on every side, the server bridging 10.8.0.0/24 with a pool of .50-.60:
    # ARP between the clients crosses the server (client-to-client), and a broadcast
    # ping from the server's side reaches both clients.
    argv = [site.kelmar, "--dev", "tap", "--dev-node", "vnt0", "--proto", "udp",
            "--server-bridge", "10.8.0.1", "255.255.255.0", "10.8.0.50", "10.8.0.60", "--client-to-client",
            "--keepalive", "2", "10", "--tls-server", "--dh", str(certs / "dh.pem"), "--ca", str(certs / "ca.crt"),
            "--cert", str(certs / "server.crt"), "--key", str(certs / "server.key"), "--verb", "3"]
    server = site.daemons(argv, tmp_path / "tap-server.log", ns=site.s, env=site.env["s"])
    server.wait_for(READY, timeout=30)
    site.s.exec(["ip", "addr", "replace", "10.8.0.1/24", "dev", "vnt0"])
    site.s.exec(["ip", "link", "set", "vnt0", "up"])
    addrs = []
    for i, name in ((0, "client"), (1, "client2")):
        ns, remote = site.clients[i]
        d = site.daemons([site.kelmar, "--client", "--dev", "tap", "--dev-node", "vnt0", "--proto", "udp",
                          "--remote", remote, str(PORT), "--nobind", "--ca", str(certs / "ca.crt"),
                          "--cert", str(certs / f"{name}.crt"), "--key", str(certs / f"{name}.key"),
                          "--ns-cert-type", "server", "--verb", "3"],
                         tmp_path / f"tap-client{i}.log", ns=ns, env=site.env[f"c{i}"])
        m = d.wait_for(PUSHED, timeout=40)
        assert m.group(2) == "255.255.255.0"
        d.wait_for(READY, timeout=20)
        ns.exec(["ip", "-4", "addr", "flush", "dev", "vnt0"])
        ns.exec(["ip", "addr", "replace", m.group(1) + "/24", "dev", "vnt0"])
        ns.exec(["ip", "link", "set", "vnt0", "up"])
        ns.exec(["sysctl", "-qw", "net.ipv4.icmp_echo_ignore_broadcasts=0"])
        addrs.append(m.group(1))
    assert sorted(addrs) == ["10.8.0.50", "10.8.0.51"]
    assert site.ping(0, "10.8.0.1") and site.ping(1, "10.8.0.1")
    assert site.ping(0, addrs[1]) and site.ping(1, addrs[0])
    r = site.s.exec(["ping", "-b", "-c", "3", "-i", "0.3", "-W", "2", "10.8.0.255"], check=False, timeout=20)
    assert all(f"from {a}" in r.stdout for a in addrs), r.stdout
    assert server.proc.poll() is None


FLOOD = """
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setblocking(False)
data = bytes(1200)
end = time.monotonic() + float(sys.argv[2])
while time.monotonic() < end:
    for _ in range(200):
        try:
            s.sendto(data, (sys.argv[1], 9))
        except OSError:
            pass
    time.sleep(0.002)
"""


def test_tcp_client_that_stops_reading_holds_up_no_one(site, certs):
    # Client A's daemon is stopped while the server's side floods A's tunnel address:
    # A's TCP connection fills, the server keeps up to --tcp-queue-limit packets for it
    # and drops the rest, and client B's pings pass all the while. Once A runs again its
    # waiting packets leave and its tunnel carries traffic again.
    server = site.start_server(certs, proto="tcp", extra=("--tcp-queue-limit", "8", "--verb", "4"))
    a = site.start_client(0, certs, "client", proto="tcp")
    addr_a = site.address_client(0, a)
    b = site.start_client(1, certs, "client2", proto="tcp")
    site.address_client(1, b)
    assert site.ping(0, SERVER_TUN) and site.ping(1, SERVER_TUN)
    a.signal(signal.SIGSTOP)
    flood = subprocess.Popen(site.s.prefix() + [sys.executable, "-c", FLOOD, addr_a, "20"])
    try:
        server.wait_for(r"MULTI: packet dropped due to output saturation", timeout=30)
        flood.kill()
        flood.wait()
        assert site.ping(1, SERVER_TUN)
    finally:
        if flood.poll() is None:
            flood.kill()
            flood.wait()
        a.signal(signal.SIGCONT)
    assert site.ping(0, SERVER_TUN)
    # SIGUSR2 writes the client list to the log and the TCP loop carries on.
    server.signal(signal.SIGUSR2)
    server.wait_for(r"Corvane CLIENT LIST", timeout=10)
    assert site.ping(1, SERVER_TUN)
    for d in (server, a, b):
        assert d.proc.poll() is None


def client_cert(certs, d, cn):
    """A client certificate with common name cn in directory d (beside a copy of ca.crt)."""
    d.mkdir(exist_ok=True)
    (d / "ca.crt").write_bytes((certs / "ca.crt").read_bytes())
    (d / "ext.cnf").write_text("basicConstraints = CA:FALSE\nkeyUsage = digitalSignature, keyEncipherment\n"
                               "extendedKeyUsage = clientAuth\nnsCertType = client\n")
    subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout", str(d / "peer.key"),
                    "-subj", "/O=Kelmar Test/CN=" + cn.replace("/", "\\/"), "-out", str(d / "peer.csr")],
                   check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "x509", "-req", "-in", str(d / "peer.csr"), "-CA", str(certs / "ca.crt"),
                    "-CAkey", str(certs / "ca.key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                    "-days", "30", "-extfile", str(d / "ext.cnf"), "-out", str(d / "peer.crt")],
                   check=True, capture_output=True, timeout=60)
    return d


@pytest.mark.parametrize("cn, ccd_file, text, exclusive, want", [
    ("a:b", "a_b", "ifconfig-push 10.8.0.201 10.8.0.202\n", True, "10.8.0.201"),
    ("a/b", "a_b", "ifconfig-push 10.8.0.201 10.8.0.202\n", True, "10.8.0.201"),
    ("a:b", "a_b", "disable\n", False, "MULTI: client has been rejected due to 'disable' directive"),
    ("con", "con", "ifconfig-push 10.8.0.201 10.8.0.202\n", True,
     "TLS Auth Error: --client-config-dir authentication failed for common name 'con' file='UNDEF'"),
    ("con", "con", "ifconfig-push 10.8.0.201 10.8.0.202\n", False, "10.8.0.101"),
], ids=["colon", "slash", "disable", "reserved-exclusive", "reserved-default"])
def test_ccd_file_of_a_common_name_is_found_by_its_safe_name(netns, daemons, kelmar, kelmar_host, tmp_path, certs,
                                                            cn, ccd_file, text, exclusive, want):
    # The name the exclusive check looks for is the file the options come from: characters
    # a file name cannot hold become "_", and a reserved device name is no file at all.
    site = Site(netns, daemons, kelmar, kelmar_host, tmp_path, n_clients=1)
    ccd = tmp_path / "ccd"
    ccd.mkdir()
    (ccd / ccd_file).write_text(text)
    (ccd / "DEFAULT").write_text("ifconfig-push 10.8.0.101 10.8.0.102\n")
    mine = client_cert(certs, tmp_path / "peer", cn)
    server = site.start_server(certs, extra=("--client-config-dir", str(ccd),
                                             *(("--ccd-exclusive",) if exclusive else ())))
    c = site.start_client(0, mine, "peer")
    if want.startswith("10."):
        assert site.address_client(0, c) == want
        assert site.ping(0, SERVER_TUN)
    else:
        server.wait_for(re.escape(want), timeout=40)
        assert "primary virtual IP for" not in server.text()
