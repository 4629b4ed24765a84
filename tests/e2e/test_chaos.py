"""Faults on purpose: the TLS server and three clients while the link, the peers, the
host and the inputs misbehave. The topology is drawn in chaos_site.py.

Each row breaks one thing while checksummed transfers cross the tunnel, then checks
that every byte arrived (same SHA-256), that no daemon crashed or printed a sanitizer
report, and that the tunnel came back by itself. Each row adds a line to the run's
table (chaos-report.txt in the build directory). CHAOS_LONG=1 runs the issue's full
durations and sizes.
"""
import re
import signal
import subprocess
import sys
import time

import pytest

from chaos_site import LONG, PORT, Site, intact, pick, report, restart_context, restarts, rss_kb, sanitized
from test_tls import certs  # noqa: F401  (session fixture)

SIZE = pick(1 << 20, 16 << 20)


@pytest.fixture
def site(netns, daemons, kelmar, kelmar_host, tmp_path, certs):  # noqa: F811
    return Site(netns, daemons, kelmar, kelmar_host, tmp_path, certs)


def all_healthy(site):
    """Every daemon of the row still runs and its log is clean; then all of them stop
    cleanly (exit status 0, no sanitizer report at exit)."""
    site.healthy(site.server)
    for d in site.client_d.values():
        site.healthy(d)
    site.finish()


# --- link ---------------------------------------------------------------------------

RELAY_ROWS = {
    "delay 50 ms jitter 20 ms": dict(delay=50, jitter=20),
    "reordering 25%": dict(reorder=0.25),
    "duplication 5%": dict(dup=0.05),
}


def test_link_relay(site):
    # Each client reaches the server through its own misbehaving relay (one row per
    # client: delay with jitter, reordering, duplication); keys are renewed every few
    # seconds while the files cross.
    rows = list(RELAY_ROWS)
    relays = [site.relay(i, seed=i, **RELAY_ROWS[rows[i]]) for i in range(3)]
    try:
        site.up(remotes=["127.0.0.1"] * 3, client_extra=("--reneg-sec", str(pick(6, 20))))
        res = site.transfers(SIZE, rate=pick(250_000, 300_000)).finish(timeout=pick(120, 600))
        intact(res)
        for d in site.client_d.values():
            d.wait_for(r"TLS: soft reset", timeout=30)
            d.wait_for(r"Control Channel: TLS", timeout=30)
        intact(site.transfers(SIZE // 4, port=5200).finish(timeout=pick(120, 600)))
        for d in site.client_d.values():
            assert restarts(d) == 0, restart_context(d)
        all_healthy(site)
    finally:
        for r in relays:
            r.terminate()
            r.wait()
    for i, row in enumerate(rows):
        report(f"link {row}", f"{SIZE} bytes intact in {res[i][2]:.1f} s, keys renewed, {SIZE // 4} more bytes "
                              f"intact on the new keys, no restart")


def test_link_loss_10pct(site):
    # One datagram in ten is dropped at random on every client's link; keys are renewed
    # once, after 3/4 of the first transfer, so the renewal handshake runs under the loss,
    # and the second transfer is small enough to stay on the new keys. With CHAOS_LONG
    # the loss is in both directions and from the first handshake on; the short form
    # drops only what the clients send, from the first transfer on.
    # (Renewals closer together than a handshake takes to finish at both ends under this
    # loss, 10-30 s, put the peers' keys out of sync by design of the two key slots: a
    # client that renews again before the server took the previous key into use drops
    # the key the server still sends on. A third of this transfer's bytes, or a time of
    # 3 s, does that on a loaded machine.)
    def lossy():
        for ns, _ in site.clients:
            site.nft(ns, ["meta", "l4proto", "udp", "numgen", "random", "mod", "10", "<", "1", "drop"],
                     chains=("out", "in") if LONG else ("out",))
    if LONG:
        lossy()
    site.start_server()
    for i in range(3):
        site.start_client(i, extra=("--reneg-bytes", str(SIZE * 3 // 4)))
    for i in range(3):
        site.connected(i, timeout=120)
    lossy()
    slowest = intact(site.transfers(SIZE, rate=pick(250_000, 300_000)).finish(timeout=pick(180, 900)))
    # The byte trigger is looked at on the control channel's next pass; the new keys
    # then carry a second transfer.
    for d in site.client_d.values():
        d.wait_for(r"TLS: soft reset", timeout=60)
        deadline = time.monotonic() + 90
        while d.text().count("Control Channel: TLS") < 2 and time.monotonic() < deadline:
            time.sleep(0.2)
        assert d.text().count("Control Channel: TLS") >= 2, "the renewal handshake did not finish"
    intact(site.transfers(SIZE // 4, port=5200).finish(timeout=pick(180, 900)))
    for d in site.client_d.values():
        assert restarts(d) == 0, restart_context(d)
    all_healthy(site)
    report("link loss 10%", f"3 x {SIZE} bytes intact in {slowest:.1f} s, renegotiated by bytes, "
                             f"3 x {SIZE // 4} bytes intact on the new keys, no restart")


@pytest.mark.parametrize("outage", ["brief", "long"])
def test_link_outage(site, outage):
    # The server's namespace drops every UDP datagram for a while in the middle of the
    # transfers. Under the clients' keepalive time-out (5 s) nothing restarts; over it
    # every client restarts, reconnects by itself, gets its address again and the
    # transfers carry on where they stopped.
    seconds = 3 if outage == "brief" else pick(8, 20)
    addrs = site.up()
    t = site.transfers(SIZE, rate=pick(100_000, 200_000))
    time.sleep(2)
    site.nft(site.s, ["meta", "l4proto", "udp", "drop"])
    time.sleep(seconds)
    site.nft_clear(site.s)
    slowest = intact(t.finish(timeout=pick(120, 600)))
    for i, d in site.client_d.items():
        if outage == "brief":
            assert restarts(d) == 0, restart_context(d)
        else:
            assert restarts(d) >= 1
            assert site.connected(i, d) == addrs[i]
    if outage == "brief":
        assert restarts(site.server) == 0
    all_healthy(site)
    what = "no restart" if outage == "brief" else "clients restarted and got their addresses back"
    report(f"link outage {seconds} s", f"3 x {SIZE} bytes intact in {slowest:.1f} s, {what}")


# --- peers --------------------------------------------------------------------------

def pool_args(site):
    return ("--ifconfig-pool-persist", str(site.tmp / "ipp.txt"), "1")


def test_peer_server_killed_and_restarted(site):
    # SIGKILL leaves no time to write anything: the pool file is whatever the last
    # periodic write left. The clients notice by their keepalive, reconnect, pull
    # again and get the same addresses; the transfers resume and arrive whole.
    addrs = site.up(server_extra=pool_args(site))
    time.sleep(1.5)      # one periodic write of the pool file
    t = site.transfers(SIZE, rate=pick(150_000, 300_000))
    time.sleep(2)
    old = site.server
    old.proc.kill()
    old.wait()
    site.restart_server()
    slowest = intact(t.finish(timeout=pick(120, 600)))
    for i, d in site.client_d.items():
        assert restarts(d) >= 1
        assert site.connected(i, d) == addrs[i]
    assert site.server.text().count("succeeded -> ifconfig_pool_set()") == 3
    all_healthy(site)
    report("peer server SIGKILL + restart", f"3 x {SIZE} bytes intact in {slowest:.1f} s, clients reconnected "
                                            f"by keepalive, same addresses from the pool file")


def test_peer_client_killed_is_reaped_and_keeps_its_address(site):
    # Client 2 dies without a word. The server drops it at its keepalive time-out (10 s)
    # and keeps its pool entry: another newcomer gets a fresh address, and client 2 on
    # its return gets its old one.
    addrs = site.up()
    t = site.transfers(SIZE, clients=[0, 1], rate=pick(150_000, 300_000))
    site.client_d[2].proc.kill()
    site.client_d[2].wait()
    site.server.wait_for(r"client3/\S+ \[client3\] Inactivity timeout \(--ping-restart\), restarting", timeout=20)
    slowest = intact(t.finish(timeout=pick(120, 600)))
    other = site.start_client(2, name="client4")
    fresh = site.connected(2, other)
    assert fresh not in addrs
    site.stop_clean(other)
    site.start_client(2)
    assert site.connected(2) == addrs[2]
    all_healthy(site)
    report("peer client SIGKILL", f"reaped at the keepalive time-out; others' 2 x {SIZE} bytes intact in "
                                  f"{slowest:.1f} s; its address kept for it ({addrs[2]}), a newcomer got {fresh}")


HARD_RESET_FLOOD = r"""
import os, socket, struct, sys, time
host, port, seconds, nports = sys.argv[1], int(sys.argv[2]), float(sys.argv[3]), int(sys.argv[4])
socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(nports)]
for s in socks:
    s.setblocking(False)
n = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    for s in socks:
        # P_CONTROL_HARD_RESET_CLIENT_V2, key 0, a fresh session ID, no acks, message ID 0
        pkt = bytes([7 << 3]) + os.urandom(8) + b"\x00" + struct.pack("!I", 0)
        try:
            s.sendto(pkt, (host, port))
            n += 1
        except OSError:
            pass
print(n, flush=True)
"""

GARBAGE_FLOOD = r"""
import os, random, socket, sys, time
host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
socks = [socket.socket(socket.AF_INET, socket.SOCK_DGRAM) for _ in range(8)]
for s in socks:
    s.setblocking(False)
pool = [os.urandom(random.randrange(1, 1500)) for _ in range(512)]
n = 0
end = time.monotonic() + seconds
while time.monotonic() < end:
    for d in pool:
        try:
            socks[n % 8].sendto(d, (host, port))
            n += 1
        except OSError:
            pass
print(n, flush=True)
"""


@pytest.mark.parametrize("flood", ["hard-reset", "random-bytes"])
def test_peer_flood(site, flood):
    # From client 2's namespace a misbehaving peer floods the server (hard resets from
    # 200 ports, or random datagrams as fast as it can) while clients 0 and 1 transfer.
    # Their files arrive whole; the server stays up and still takes a new connection.
    site.up()
    seconds = pick(5, 30)
    ns, server_addr = site.clients[2]
    t = site.transfers(SIZE, clients=[0, 1], rate=SIZE // seconds)
    code = HARD_RESET_FLOOD if flood == "hard-reset" else GARBAGE_FLOOD
    args = [server_addr, str(PORT), str(seconds)] + (["200"] if flood == "hard-reset" else [])
    sent = int(ns.exec([sys.executable, "-c", code, *args], timeout=seconds + 60).stdout.split()[0])
    slowest = intact(t.finish(timeout=pick(120, 600)))
    rss = rss_kb(site.server.pid)
    site.healthy(site.server)
    # The flood's own namespace reconnects its real client. Its traffic shares the flooded
    # veth, so it may already be in a keepalive restart; a SIGUSR1 that lands while the
    # instance starts comes back as SIGHUP[hard,init_instance].
    site.client_d[2].signal(signal.SIGUSR1)
    site.client_d[2].wait_for(r"SIG(USR1\[hard,\]|HUP\[hard,init_instance\]) received", timeout=10)
    site.connected(2, timeout=90)
    all_healthy(site)
    report(f"peer flood {flood} {seconds} s", f"{sent} datagrams; others' 2 x {SIZE} bytes intact in "
                                              f"{slowest:.1f} s (paced to {seconds} s); server RSS {rss} kB; new connection taken")


# --- host ---------------------------------------------------------------------------

def test_host_client_adapter_deleted(site):
    # Client 2's adapter vanishes under it: it says so and ends cleanly (status 0); the
    # server drops it at its keepalive time-out; the others never notice. Once the
    # adapter is back, a new client process connects with the same address.
    addrs = site.up()
    t = site.transfers(SIZE, clients=[0, 1], rate=pick(250_000, 300_000))
    ns = site.clients[2][0]
    ns.exec(["ip", "link", "del", "vnt0"])
    d = site.client_d[2]
    d.wait_for(r"TUN/TAP interface has been stopped, exiting", timeout=20)
    assert d.wait(timeout=20) == 0
    site.stop_clean(d)
    site.server.wait_for(r"client3/\S+ \[client3\] Inactivity timeout \(--ping-restart\)", timeout=20)
    slowest = intact(t.finish(timeout=pick(120, 600)))
    site.add_adapter(ns, "c2")
    site.start_client(2)
    assert site.connected(2) == addrs[2]
    all_healthy(site)
    report("host client adapter deleted", f"client exited 0 (tun-stop), reaped; others' 2 x {SIZE} bytes intact "
                                          f"in {slowest:.1f} s; same address after the adapter came back")


def status_ok(path, names=("client", "client2", "client3")):
    text = path.read_text() if path.exists() else ""
    return text.endswith("END\n") and all(f"\n{n}," in text for n in names)


def wait_until(what, timeout=20, step=0.3):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if what():
            return True
        time.sleep(step)
    return False


@pytest.mark.parametrize("fault", ["read-only", "full"])
def test_host_state_directory(site, fault):
    # The status file and the pool file live on a small tmpfs that turns read-only, or
    # fills up, while the clients transfer. The daemon keeps running and keeps the last
    # good files whole; once the directory is writable again both are rewritten.
    state = site.tmp / "state"
    state.mkdir()
    subprocess.run(["mount", "-t", "tmpfs", "-o", "size=256k", "tmpfs", str(state)], check=True)
    try:
        status, pool = state / "status.txt", state / "ipp.txt"
        site.up(server_extra=("--status", str(status), "1", "--ifconfig-pool-persist", str(pool), "1"))
        assert wait_until(lambda: status_ok(status) and pool.read_text().count("\n") == 3)
        good_pool = pool.read_text()
        t = site.transfers(SIZE, rate=pick(250_000, 300_000))
        if fault == "read-only":
            subprocess.run(["mount", "-o", "remount,ro", str(state)], check=True)
        else:
            filler = state / "filler"
            subprocess.run(["dd", "if=/dev/zero", f"of={filler}", "bs=4k"], capture_output=True)
        time.sleep(3)
        slowest = intact(t.finish(timeout=pick(120, 600)))
        site.healthy(site.server)
        assert pool.read_text() == good_pool
        assert status_ok(status)
        # Writable again: the next reports go out.
        before = status.stat().st_mtime
        if fault == "read-only":
            subprocess.run(["mount", "-o", "remount,rw", str(state)], check=True)
        else:
            filler.unlink()
        assert wait_until(lambda: status.stat().st_mtime > before and status_ok(status))
        all_healthy(site)
        site.stop_clean(site.server)
        assert pool.read_text() == good_pool
    finally:
        subprocess.run(["umount", "-l", str(state)], check=False)
    report(f"host state directory {fault}", f"3 x {SIZE} bytes intact in {slowest:.1f} s; pool file kept whole; "
                                            f"status rewritten once writable")


def tls_auth_args(site, direction):
    key = site.tmp / "ta.key"
    if not key.exists():
        subprocess.run([site.kelmar, "--genkey", "--secret", str(key)], check=True, capture_output=True)
    return ("--tls-auth", str(key), str(direction))


REPLAY_FILES = {
    "truncated": lambda good: good[:5],
    "long-garbage": lambda good: bytes((i * 73 + 11) & 0xFF for i in range(4096)),
    "empty": lambda good: b"",
    "garbage-future": lambda good: b"\xf0\xff\xff\x7f" + bytes(range(4)),    # a time stamp far ahead
}


# A time stamp ahead of the clock used to become the stream's window, so that every later
# tls-auth packet from the server was refused as a replay; such a record is now ignored.
@pytest.mark.parametrize("damage", [["truncated", "long-garbage", "empty"], ["garbage-future"]],
                         ids=["truncated-long-empty", "time-ahead"])
def test_host_replay_persist_file_damaged(site, damage):
    # Each client keeps its tls-auth stream's newest packet ID in --replay-persist (the
    # server side keeps none in server mode). The files are damaged between two runs;
    # the clients of the second run connect and carry their files.
    n = len(damage)
    persist = [site.tmp / f"replay{i}.bin" for i in range(n)]
    site.start_server(extra=tls_auth_args(site, 0))
    for i in range(n):
        site.start_client(i, extra=(*tls_auth_args(site, 1), "--replay-persist", str(persist[i])))
    addrs = [site.connected(i) for i in range(n)]
    for i in range(n):
        site.stop_clean(site.client_d[i])
        good = persist[i].read_bytes()
        assert len(good) == 8
        persist[i].write_bytes(REPLAY_FILES[damage[i]](good))
    for i in range(n):
        site.start_client(i, extra=(*tls_auth_args(site, 1), "--replay-persist", str(persist[i])))
    assert [site.connected(i, timeout=pick(15, 60)) for i in range(n)] == addrs
    slowest = intact(site.transfers(SIZE, clients=range(n)).finish(timeout=pick(120, 600)))
    all_healthy(site)
    report(f"host replay-persist {', '.join(damage)}", f"clients connected again, {n} x {SIZE} bytes intact "
                                                       f"in {slowest:.1f} s")


def sighup_storm(d, count=100, seconds=1.0):
    for _ in range(count):
        if d.proc.poll() is not None:
            break
        d.signal(signal.SIGHUP)
        time.sleep(seconds / count)


@pytest.mark.parametrize("target", ["server", "client"] if LONG else ["server"])
def test_host_sighup_storm(site, target):
    # 100 SIGHUPs in one second, in the middle of the transfers. The daemon re-reads its
    # configuration as often as it gets to see the signal, never crashes, and ends up
    # serving again; the clients come back with the same addresses and the files arrive.
    addrs = site.up(server_extra=pool_args(site))
    time.sleep(1.5)
    t = site.transfers(SIZE, rate=pick(150_000, 300_000))
    time.sleep(1)
    d = site.server if target == "server" else site.client_d[0]
    mark = len(d.text())
    sighup_storm(d)
    time.sleep(1)
    site.healthy(d)
    passes = len(re.findall(r"SIGHUP\[hard,[^\]]*\] received, process restarting", d.text()[mark:]))
    assert passes >= 1
    slowest = intact(t.finish(timeout=pick(120, 600)))
    for i, c in site.client_d.items():
        assert site.connected(i, c) == addrs[i] if (target == "server" or i == 0) else True
    all_healthy(site)
    report(f"host SIGHUP storm on the {target}", f"100 signals -> {passes} restarts; 3 x {SIZE} bytes intact in "
                                                 f"{slowest:.1f} s; same addresses")


def test_host_management_client_never_reads(site):
    # A management client asks for the log, the state and byte counts in real time at
    # the highest verbosity, then never reads. The server keeps serving the tunnel, its
    # output queue stays bounded, and a second management client is answered.
    port = 7505
    site.up(server_extra=("--management", "127.0.0.1", str(port)))
    rss0 = rss_kb(site.server.pid)
    code = f"""
import socket, sys, time
s = socket.create_connection(("127.0.0.1", {port}))
s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
s.sendall(b"log on all\\nstate on\\nbytecount 1\\necho on all\\nverb 11\\n")
print("sent", flush=True)
time.sleep(float(sys.argv[1]))
"""
    hold = pick(8, 30)
    stuck = subprocess.Popen(site.s.prefix() + [sys.executable, "-c", code, str(hold)], stdout=subprocess.PIPE,
                             text=True)
    try:
        assert stuck.stdout.readline().strip() == "sent"
        # Enough traffic for more log than the console's output queue holds (8 MiB).
        slowest = intact(site.transfers(8 * SIZE).finish(timeout=pick(120, 600)))
        rss1 = rss_kb(site.server.pid)
        logged = site.server.log_path.stat().st_size
        site.healthy(site.server)
        ask = f"""
import socket
s = socket.create_connection(("127.0.0.1", {port}), timeout=20)
f = s.makefile("rb")
s.sendall(b"verb 3\\npid\\nquit\\n")
for line in f:
    if line.startswith(b"SUCCESS: pid="):
        print(line.decode().strip())
        break
"""
        # The console serves one client at a time: the second one is answered once the
        # first one has gone.
        stuck.kill()
        stuck.wait()
        out = site.s.exec([sys.executable, "-c", ask], timeout=60).stdout
        assert f"SUCCESS: pid={site.server.pid}" in out
    finally:
        if stuck.poll() is None:
            stuck.kill()
        stuck.wait()
    assert logged > 10 << 20
    if not sanitized(site.kelmar):      # sanitizer builds keep freed memory in quarantine
        assert rss1 - rss0 < 32 * 1024
    all_healthy(site)
    report("host management client never reads", f"3 x {8 * SIZE} bytes intact in {slowest:.1f} s at verb 11 "
                                                  f"({logged >> 20} MiB of log); RSS {rss0} -> {rss1} kB; "
                                                  f"next console client answered")


# --- inputs -------------------------------------------------------------------------

TCP_ABUSE = r"""
import os, random, socket, struct, sys, time
host, port, seconds = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
rng = random.Random(5)
idle = []
counts = dict(idle=0, garbage=0, zero_len=0, huge_len=0, half_prefix=0, churn=0)
end = time.monotonic() + seconds
while time.monotonic() < end:
    for kind in list(counts):
        try:
            s = socket.create_connection((host, port), timeout=2)
        except OSError:
            continue
        try:
            if kind == "garbage":
                s.sendall(os.urandom(rng.randrange(1, 20000)))
            elif kind == "zero_len":
                s.sendall(b"\x00\x00" + os.urandom(64))
            elif kind == "huge_len":
                s.sendall(b"\xff\xff" + os.urandom(3000))
            elif kind == "half_prefix":
                s.sendall(b"\x05")
            elif kind == "churn":
                s.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        except OSError:
            pass
        counts[kind] += 1
        if kind in ("idle", "half_prefix") and len(idle) < 40:
            idle.append(s)
        else:
            s.close()
    time.sleep(0.05)
print(" ".join(f"{k}={v}" for k, v in counts.items()), flush=True)
"""


def test_input_tcp_server_abused(site):
    # The server listens on TCP. From client 2's namespace an abuser keeps opening
    # connections that stay silent, stop in the middle of a length prefix, announce a
    # zero or oversized packet, send random bytes, or reset at once, while the three
    # real clients transfer over TCP. Each bad connection ends on its own; the real
    # clients' files arrive whole and the server stays up.
    site.up(proto="tcp")
    seconds = pick(6, 30)
    t = site.transfers(SIZE, rate=SIZE // seconds)
    ns, server_addr = site.clients[2]
    counts = ns.exec([sys.executable, "-c", TCP_ABUSE, server_addr, str(PORT), str(seconds)],
                     timeout=seconds + 60).stdout.strip()
    slowest = intact(t.finish(timeout=pick(120, 600)))
    site.server.wait_for(r"WARNING: Bad encapsulated packet length from peer \(0\)", timeout=5)
    all_healthy(site)
    report(f"input TCP server abused {seconds} s", f"{counts}; 3 x {SIZE} bytes intact in {slowest:.1f} s "
                                                   f"(paced to {seconds} s)")


# --- memory -------------------------------------------------------------------------

def test_memory_connect_disconnect_cycles(site):
    # Clients connect and go away again and again (a new process each time; the server
    # drops the previous session of the same name when the next one arrives). The
    # server's resident memory after all cycles stays within 10% of what it was after
    # the first tenth. (Sanitizer builds hold freed memory in quarantine: there the
    # cycles run and the figures are reported, but not compared.)
    import threading
    total, first = pick(100, 1000), pick(20, 100)
    site.start_server(extra=("--verb", "1"))
    done = [0]
    lock = threading.Lock()
    rss_first = []
    errors = []

    def cycles(i):
        try:
            while True:
                with lock:
                    if done[0] >= total:
                        return
                d = site.start_client(i)
                d.wait_for(r"Peer Connection Initiated", timeout=60)
                site.stop_clean(d)
                d.log_path.unlink()
                with lock:
                    done[0] += 1
                    if done[0] == first:
                        time.sleep(0.5)
                        rss_first.append(rss_kb(site.server.pid))
        except Exception as e:      # reported by the main thread
            errors.append(e)

    threads = [threading.Thread(target=cycles, args=(i,)) for i in range(3)]
    for th in threads:
        th.start()
    for th in threads:
        th.join()
    assert not errors, errors[0]
    time.sleep(1)
    rss_last = rss_kb(site.server.pid)
    site.healthy(site.server)
    site.start_client(0)
    site.connected(0)
    site.stop_clean(site.server)
    held = f"RSS after {first} cycles {rss_first[0]} kB, after {done[0]} cycles {rss_last} kB"
    if sanitized(site.kelmar):
        report("memory connect/disconnect (sanitizer build, not compared)", held)
        return
    assert rss_last <= rss_first[0] * 1.10, held
    report("memory connect/disconnect", held)
