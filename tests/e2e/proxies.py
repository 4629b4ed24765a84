"""Two daemons with a proxy namespace between them (used by the SOCKS and HTTP proxy tests).

  [ns A] vnt0 10.79.0.1 -- kelmar 198.18.6.1 --veth-- 198.18.6.2 [ns P: proxy] 198.18.7.1 --veth-- 198.18.7.2 kelmar -- vnt0 10.79.0.2 [ns B]

A has no route to B: every link packet crosses the proxy in P. B listens without a
fixed remote (it answers whatever address the proxy uses). Proxy servers are started
with their own configuration in the test's directory and stopped by their PID.
"""
import os
import signal
import subprocess
import time

from conftest import run, veth
from test_tunnel import A_TUN, B_TUN, PORT, READY, Pair

A_LINK, P_A = "198.18.6.1", "198.18.6.2"
P_B, B_LINK = "198.18.7.1", "198.18.7.2"


class ProxyPair(Pair):
    def __init__(self, netns, daemons, kelmar, kelmar_host, tmp_path):
        self.daemons, self.kelmar, self.tmp = daemons, kelmar, tmp_path
        self.a_ns, self.p_ns, self.b_ns = netns(), netns(), netns()
        veth(self.a_ns, self.p_ns, A_LINK, P_A)
        veth(self.p_ns, self.b_ns, P_B, B_LINK)
        self.env = {}
        for side, ns in (("a", self.a_ns), ("b", self.b_ns)):
            env = {"SystemRoot": str(tmp_path / f"root-{side}")}
            ns.exec([kelmar_host, "init"], env={**os.environ, **env})
            ns.exec([kelmar_host, "adapter", "add", "vnt0"], env={**os.environ, **env})
            self.env[side] = env
        self.key = tmp_path / "static.key"
        run([kelmar, "--genkey", "--secret", str(self.key)])
        self.runs = 0
        self.servers = []

    def start(self, side, proto="udp", key=None, extra=(), crypto=None, stdin=subprocess.DEVNULL):
        """A is the client (through the proxy options in extra); B waits for it."""
        ns = self.a_ns if side == "a" else self.b_ns
        local, peer = (A_TUN, B_TUN) if side == "a" else (B_TUN, A_TUN)
        if proto == "udp":
            p = "udp"
        else:
            p = "tcp-client" if side == "a" else "tcp-server"
        argv = [self.kelmar, "--dev", "tun", "--dev-node", "vnt0", "--secret", str(key or self.key),
                "--proto", p, "--ifconfig", local, peer, "--ping", "1", "--ping-restart", "10", "--verb", "3"]
        if side == "a":
            argv += ["--remote", B_LINK, "--nobind"] if proto != "udp" else ["--remote", B_LINK]
        else:
            argv += ["--float"] if proto == "udp" else []
        argv += list(extra)
        self.runs += 1
        return self.daemons(argv, self.tmp / f"{side}{self.runs}.log", ns=ns, env=self.env[side], stdin=stdin)

    def serve(self, argv, log_name, ready_port=None, timeout=20):
        """Starts a proxy server in P; waits until it accepts on ready_port (TCP, on P_A)."""
        log = open(self.tmp / log_name, "w")
        proc = subprocess.Popen(self.p_ns.prefix() + list(argv), stdout=log, stderr=subprocess.STDOUT)
        self.servers.append(proc)
        if ready_port:
            probe = ("import socket,sys\ns=socket.socket()\ns.settimeout(1)\n"
                     "sys.exit(s.connect_ex((sys.argv[1], int(sys.argv[2]))))")
            deadline = time.monotonic() + timeout
            while time.monotonic() < deadline:
                if proc.poll() is not None:
                    raise AssertionError(f"{argv[0]} exited: {(self.tmp / log_name).read_text()}")
                r = self.p_ns.exec(["python3", "-c", probe, P_A, str(ready_port)], check=False)
                if r.returncode == 0:
                    return proc
                time.sleep(0.2)
            raise AssertionError(f"{argv[0]} did not start")
        return proc

    def stop_servers(self):
        for proc in self.servers:
            if proc.poll() is None:
                proc.send_signal(signal.SIGTERM)
                try:
                    proc.wait(timeout=10)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
        self.servers = []


def start_server(pair, proto, extra=()):
    """Starts B and waits until it can take the proxy's connection."""
    b = pair.start("b", proto, extra=extra)
    b.wait_for(r"Listening for incoming TCP connection" if proto == "tcp" else r"UDPv4 link local", timeout=30)
    return b


def up_through(pair, proto, proxy_args, b_extra=()):
    b = start_server(pair, proto, b_extra)
    a = pair.start("a", proto, extra=proxy_args)
    for d in (a, b):
        d.wait_for(READY, timeout=60)
    pair.address()
    return a, b


__all__ = ["ProxyPair", "start_server", "up_through", "A_LINK", "P_A", "P_B", "B_LINK", "PORT"]
