"""Large TCP frames from the kernel through the adapter, over IPv4 and IPv6.

  [ns A] vnt0 10.79.0.1 fd00:79::1 -- kelmar --(UDP over veth)-- kelmar -- vnt0 10.79.0.2 fd00:79::2 [ns B]

The adapter hands the daemon TCP frames of up to 64 KB with the checksum left open;
the driver cuts them into segments, and at the far end merges the segments again. So
both adapters carry far fewer frames than segments cross the tunnel, and every byte
arrives intact.
"""
import hashlib
import json
import os
import subprocess
import sys
import time

from test_tunnel import B_TUN, pair, up  # noqa: F401  (pair: the fixture)

A_TUN6, B_TUN6 = "fd00:79::1", "fd00:79::2"
SIZE = 8 * 1024 * 1024

SINK = r"""
import hashlib, socket, sys
s = socket.create_server((sys.argv[1], int(sys.argv[2])), family=socket.AF_INET6 if ":" in sys.argv[1] else socket.AF_INET)
print("ready", flush=True)
c, _ = s.accept()
h, n = hashlib.sha256(), 0
while d := c.recv(1 << 16):
    h.update(d)
    n += len(d)
print(n, h.hexdigest(), flush=True)
"""

SOURCE = r"""
import os, socket, sys
c = socket.create_connection((sys.argv[1], int(sys.argv[2])), timeout=60)
c.sendall(open(sys.argv[3], "rb").read())
c.shutdown(socket.SHUT_WR)
c.recv(1)
"""


def packets(ns, direction):
    stats = json.loads(ns.exec(["ip", "-s", "-j", "link", "show", "vnt0"]).stdout)[0]["stats64"]
    return stats[direction]["packets"]


def transfer(pair, dst, tmp_path):
    payload = tmp_path / "payload.bin"
    payload.write_bytes(os.urandom(SIZE))
    want = [str(SIZE), hashlib.sha256(payload.read_bytes()).hexdigest()]
    sink = subprocess.Popen(pair.b_ns.prefix() + [sys.executable, "-c", SINK, dst, "5002"],
                            stdout=subprocess.PIPE, text=True)
    try:
        assert sink.stdout.readline().strip() == "ready"
        subprocess.run(pair.a_ns.prefix() + [sys.executable, "-c", SOURCE, dst, "5002", str(payload)],
                       check=True, timeout=120)
        return want, sink.stdout.readline().split()
    finally:
        if sink.poll() is None:
            sink.kill()
        sink.wait()


def wait_ipv6(ns, peer):
    # Duplicate address detection on the tunnel address runs first.
    deadline = time.monotonic() + 20
    while ns.exec(["ping", "-6", "-c", "1", "-W", "1", peer], check=False).returncode != 0:
        assert time.monotonic() < deadline, f"no IPv6 ping to {peer}"


def test_segmented_tcp_arrives_intact_over_ipv4_and_ipv6(pair, tmp_path):
    a, b = up(pair, extra_a=["--tun-ipv6", "--ifconfig-ipv6", f"{A_TUN6}/64", B_TUN6],
              extra_b=["--tun-ipv6", "--ifconfig-ipv6", f"{B_TUN6}/64", A_TUN6])
    wait_ipv6(pair.a_ns, B_TUN6)
    for dst in (B_TUN, B_TUN6):
        sent_a, got_b = packets(pair.a_ns, "tx"), packets(pair.b_ns, "rx")
        want, got = transfer(pair, dst, tmp_path)
        assert got == want, dst
        sent_a, got_b = packets(pair.a_ns, "tx") - sent_a, packets(pair.b_ns, "rx") - got_b
        # A's kernel hands over large frames that cross the tunnel as segments; at B
        # the segments of the flow are merged again into large frames for the kernel.
        assert sent_a * 2 < SIZE // 1500 and got_b * 2 < SIZE // 1500, (dst, sent_a, got_b)
