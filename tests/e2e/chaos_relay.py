"""A UDP relay that misbehaves on purpose, run in a client's namespace by the chaos suite.

    chaos_relay.py LISTEN_ADDR LISTEN_PORT SERVER_ADDR SERVER_PORT [--delay MS] [--jitter MS]
                   [--reorder P] [--dup P] [--loss P] [--seed N]

Datagrams from the client (whoever last sent to the listening socket) go to the server
and the server's answers go back. In both directions each datagram is lost with
probability P, else sent after DELAY +- JITTER ms (uniform; a later datagram may overtake
an earlier one); with --reorder one datagram in 1/P is held back until the next one has
gone (at most 20 ms); with --dup one in 1/P is sent a second time a little later.
Prints "ready" once listening and "stats ..." lines on SIGTERM.
"""
import argparse
import heapq
import random
import select
import signal
import socket
import sys
import time

ap = argparse.ArgumentParser()
ap.add_argument("listen_addr")
ap.add_argument("listen_port", type=int)
ap.add_argument("server_addr")
ap.add_argument("server_port", type=int)
ap.add_argument("--delay", type=float, default=0.0)
ap.add_argument("--jitter", type=float, default=0.0)
ap.add_argument("--reorder", type=float, default=0.0)
ap.add_argument("--dup", type=float, default=0.0)
ap.add_argument("--loss", type=float, default=0.0)
ap.add_argument("--seed", type=int, default=None)
a = ap.parse_args()
rng = random.Random(a.seed)

front = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
front.bind((a.listen_addr, a.listen_port))
back = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
back.connect((a.server_addr, a.server_port))
for s in (front, back):
    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 22)
    s.setblocking(False)
client = None
queue = []           # (due, seq, direction, data)
held = [None, None]  # per direction: (data, since)
seq = 0
stats = {"in": 0, "lost": 0, "dup": 0, "held": 0, "out": 0}


def out(direction, data):
    try:
        if direction == 0:
            back.send(data)
        elif client is not None:
            front.sendto(data, client)
        stats["out"] += 1
    except OSError:
        pass      # the server is gone for a while: the datagram is lost like on a wire


def schedule(direction, data, extra=0.0):
    global seq
    delay = a.delay + (rng.uniform(-a.jitter, a.jitter) if a.jitter else 0.0)
    due = time.monotonic() + max(0.0, delay) / 1000 + extra
    seq += 1
    heapq.heappush(queue, (due, seq, direction, data))


def pass_on(direction, data):
    stats["in"] += 1
    if a.loss and rng.random() < a.loss:
        stats["lost"] += 1
        return
    if a.reorder and held[direction] is None and rng.random() < a.reorder:
        held[direction] = (data, time.monotonic())
        stats["held"] += 1
        return
    schedule(direction, data)
    if held[direction] is not None:
        schedule(direction, held[direction][0], 0.0001)
        held[direction] = None
    if a.dup and rng.random() < a.dup:
        stats["dup"] += 1
        schedule(direction, data, 0.002)


def stop(*_):
    print("stats " + " ".join(f"{k}={v}" for k, v in stats.items()), flush=True)
    sys.exit(0)


signal.signal(signal.SIGTERM, stop)
print("ready", flush=True)
while True:
    now = time.monotonic()
    wait = 0.02
    if queue:
        wait = min(wait, max(0.0, queue[0][0] - now))
    r, _, _ = select.select([front, back], [], [], wait)
    for s in r:
        for _ in range(64):
            try:
                data, addr = s.recvfrom(65536)
            except BlockingIOError:
                break
            except OSError:
                break     # an ICMP error from the server side: nothing to pass on
            if s is front:
                client = addr
                pass_on(0, data)
            else:
                pass_on(1, data)
    now = time.monotonic()
    for d in (0, 1):
        if held[d] is not None and now - held[d][1] > 0.02:
            schedule(d, held[d][0])
            held[d] = None
    while queue and queue[0][0] <= now:
        _, _, d, data = heapq.heappop(queue)
        out(d, data)
