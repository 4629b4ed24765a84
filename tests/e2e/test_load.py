"""The load tool against a real server: many client sessions from one process.

  [ns S] server --server 10.8.0.0/16, vnt0 10.8.0.1 (peer 10.8.0.2)
              | veth 198.18.9.1
              |
              | veth 198.18.9.2
  [ns C] kelmar-load: N sessions, each its own UDP socket, TLS handshake, PUSH_REQUEST,
         then ICMP echo requests from its pushed address to 10.8.0.1 through the tunnel

The server's kernel answers the echo requests on vnt0; the answers come back through the
server's routing by virtual address to the session that sent them.
"""
import os
import re

from conftest import binary, veth
from test_tls import certs  # noqa: F401  (session fixture)

SERVER, CLIENT = "198.18.9.1", "198.18.9.2"
PORT = 1194
READY = r"Initialization Sequence Completed"


def start_server(netns, daemons, kelmar, kelmar_host, tmp_path, certs, n, extra=()):
    s, c = netns(), netns()
    veth(s, c, SERVER, CLIENT)
    env = {"SystemRoot": str(tmp_path / "root-s")}
    s.exec([kelmar_host, "init"], env={**os.environ, **env})
    s.exec([kelmar_host, "adapter", "add", "vnt0"], env={**os.environ, **env})
    argv = [kelmar, "--dev", "tun", "--dev-node", "vnt0", "--proto", "udp", "--local", SERVER,
            "--server", "10.8.0.0", "255.255.0.0", "--max-clients", str(n + 10), "--duplicate-cn", "--keepalive", "10", "60",
            "--tls-server", "--dh", str(certs / "dh.pem"), "--ca", str(certs / "ca.crt"),
            "--cert", str(certs / "server.crt"), "--key", str(certs / "server.key"), "--verb", "1", *extra]
    d = daemons(argv, tmp_path / "server.log", ns=s, env=env)
    d.wait_for(READY, timeout=30)
    s.exec(["ip", "addr", "replace", "10.8.0.1", "peer", "10.8.0.2", "dev", "vnt0"])
    s.exec(["ip", "link", "set", "vnt0", "up"])
    s.exec(["ip", "route", "replace", "10.8.0.0/16", "via", "10.8.0.2", "dev", "vnt0"])
    return d, c


def run_load(c, certs, n, extra=(), timeout=60):
    argv = [binary("kelmar-load"), "--remote", SERVER, str(PORT), "--clients", str(n),
            "--ca", str(certs / "ca.crt"), "--cert", str(certs / "client.crt"), "--key", str(certs / "client.key"),
            "--pps", "20", "--seconds", "2", "--connect-timeout", "40", *extra]
    return c.exec(argv, check=False, timeout=timeout)


def test_twenty_sessions_connect_and_pass_traffic(netns, daemons, kelmar, kelmar_host, tmp_path, certs):
    server, c = start_server(netns, daemons, kelmar, kelmar_host, tmp_path, certs, 20)
    # All twenty handshakes at once.
    r = run_load(c, certs, 20, extra=("--max-pending", "0", "--watch-pid", str(server.pid),
                                      "--", "--ns-cert-type", "server"))
    out = r.stdout
    assert r.returncode == 0, out + r.stderr
    assert re.search(r"^summary: connected 20/20,", out, re.M), out
    assert re.search(r"^traffic: [\d.]+ s, 20/20 sessions passed traffic", out, re.M), out
    sent, received = map(int, re.search(r"packets sent (\d+) received (\d+)", out).groups())
    # 20 sessions at 20 packets/s for 2 s and more: nearly every echo request is answered.
    assert sent >= 20 * 20 * 2 and received >= 0.9 * sent, out
    assert re.search(r"^traffic: watched pid \d+ cpu [\d.]+ ms, rss \d+ kB", out, re.M), out
    # The server saw 20 distinct clients (one source port each) with their own addresses.
    log = server.text()
    assert len(set(re.findall(r"Peer Connection Initiated with \[AF_INET\](\S+)", log))) == 20, log[-3000:]
    assert len(set(re.findall(r"pool returned IPv4=(\S+),", log))) == 20, log[-3000:]
    assert server.proc.poll() is None


def test_sessions_the_server_refuses_are_not_counted(netns, daemons, kelmar, kelmar_host, tmp_path, certs):
    # A certificate from another CA: every handshake fails on the server, and the tool
    # reports no session connected and exits with 1 instead of counting the attempts.
    server, c = start_server(netns, daemons, kelmar, kelmar_host, tmp_path, certs, 3)
    argv = [binary("kelmar-load"), "--remote", SERVER, str(PORT), "--clients", "3",
            "--ca", str(certs / "ca.crt"), "--cert", str(certs / "other.crt"), "--key", str(certs / "other.key"),
            "--seconds", "0", "--connect-timeout", "8"]
    r = c.exec(argv, check=False, timeout=60)
    assert r.returncode == 1, r.stdout + r.stderr
    assert re.search(r"^connect: 0/3 connected", r.stdout, re.M), r.stdout
    assert re.search(r"^summary: connected 0/3,", r.stdout, re.M), r.stdout
    assert server.proc.poll() is None
