"""The management console of a point-to-point daemon, driven by a small line client.

  [ns A] console client --TCP 127.0.0.1:PORT--> kelmar (A) --(UDP over veth)-- kelmar (B) [ns B]
         vnt0 10.79.0.1                                                      vnt0 10.79.0.2

The console listens on loopback inside namespace A with a password file; the client's
socket is opened in that namespace (the thread joins it for the connect only), so the
test process talks to it directly. States, byte counts and holds are read from the
console's own notifications.
"""
import ctypes
import os
import re
import socket
import subprocess
import threading
import time

import pytest

from test_http_proxy import squid_dir  # noqa: F401  (a fixture)
from test_tls import certs, client_args, server_args  # noqa: F401  (certs is a fixture)
from test_tunnel import Pair, READY, A_TUN, B_LINK

PORT = 7505
PASSWORD = "s3cret pass"
CLONE_NEWNET = 0x40000000


def in_ns(ns, fn):
    """Runs fn with this thread in namespace ns (sockets made there stay there)."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open(f"/proc/self/task/{threading.get_native_id()}/ns/net", os.O_RDONLY)
    target = os.open(f"/var/run/netns/{ns.name}", os.O_RDONLY)
    try:
        assert libc.setns(target, CLONE_NEWNET) == 0, os.strerror(ctypes.get_errno())
        try:
            return fn()
        finally:
            assert libc.setns(own, CLONE_NEWNET) == 0
    finally:
        os.close(own)
        os.close(target)


def ns_connect(ns, port=PORT):
    """A TCP connection to 127.0.0.1:port inside namespace ns."""
    libc = ctypes.CDLL(None, use_errno=True)
    own = os.open(f"/proc/self/task/{threading.get_native_id()}/ns/net", os.O_RDONLY)
    target = os.open(f"/var/run/netns/{ns.name}", os.O_RDONLY)
    try:
        assert libc.setns(target, CLONE_NEWNET) == 0, os.strerror(ctypes.get_errno())
        try:
            deadline = time.monotonic() + 20
            while True:
                try:
                    return socket.create_connection(("127.0.0.1", port), timeout=5)
                except ConnectionRefusedError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.1)
        finally:
            assert libc.setns(own, CLONE_NEWNET) == 0
    finally:
        os.close(own)
        os.close(target)


class Console:
    """Line client: commands out, lines in; notifications (">...") are kept apart."""

    def __init__(self, ns, port=PORT, sock=None):
        self.sock = sock or ns_connect(ns, port)
        self.buf = b""
        self.notes = []

    def send(self, line):
        self.sock.sendall(line.encode() + b"\r\n")

    def read_raw(self, n, timeout=10):
        """Exactly the next n bytes (for the prompt, which has no line end)."""
        self.sock.settimeout(timeout)
        while len(self.buf) < n:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError(self.buf)
            self.buf += data
        out, self.buf = self.buf[:n], self.buf[n:]
        return out.decode()

    def line(self, timeout=10):
        self.sock.settimeout(timeout)
        while b"\r\n" not in self.buf:
            data = self.sock.recv(65536)
            if not data:
                raise EOFError(self.buf)
            self.buf += data
        line, self.buf = self.buf.split(b"\r\n", 1)
        return line.decode(errors="replace")

    def reply(self, timeout=10):
        """The next line that is not a notification."""
        while True:
            ln = self.line(timeout)
            if ln.startswith(">"):
                self.notes.append(ln)
            else:
                return ln

    def cmd(self, line, timeout=10):
        self.send(line)
        return self.reply(timeout)

    def listing(self, line):
        self.send(line)
        out = []
        while (ln := self.reply()) != "END":
            out.append(ln)
        return out

    def note(self, pattern, timeout=20):
        """Waits for a notification matching the regex (kept ones first)."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            for i, n in enumerate(self.notes):
                if rx.search(n):
                    del self.notes[: i + 1]
                    return n
            left = deadline - time.monotonic()
            if left <= 0:
                raise AssertionError(f"no notification /{pattern}/ in {self.notes}")
            try:
                ln = self.line(timeout=left)
            except socket.timeout:
                continue
            self.notes.append(ln)

    def login(self, password=PASSWORD):
        assert self.read_raw(len("ENTER PASSWORD:")) == "ENTER PASSWORD:"
        assert self.cmd(password) == "SUCCESS: password is correct"
        assert self.note(r"^>INFO:Corvane Management Interface Version 1 -- type 'help' for more info$")

    def close(self):
        self.sock.close()


@pytest.fixture
def pair(netns, daemons, kelmar, kelmar_host, tmp_path):
    return Pair(netns, daemons, kelmar, kelmar_host, tmp_path)


@pytest.fixture
def consoles():
    made = []
    yield made
    for c in made:
        c.close()


def mgmt_args(pair, extra=()):
    pw = pair.tmp / "mgmt.pw"
    pw.write_text(PASSWORD + "\n")
    return ("--management", "127.0.0.1", str(PORT), str(pw), *extra)


def open_console(pair, consoles):
    c = Console(pair.a_ns)
    consoles.append(c)
    return c


def test_commands_answer_with_their_texts(pair, consoles):
    b = pair.start("b")
    a = pair.start("a", extra=mgmt_args(pair))
    c = open_console(pair, consoles)
    c.login()
    a.wait_for(READY, timeout=60)
    cases = [
        ("pid", rf"^SUCCESS: pid={a.pid}$"),
        ("version", r"^Corvane Version: KELMAR 2\.0$"),
        ("help", r"^Management Interface for KELMAR 2\.0$"),
        ("verb", r"^SUCCESS: verb=3$"),
        ("verb 16", r"^ERROR: verb level is out of range$"),
        ("verb 4", r"^SUCCESS: verb level changed$"),
        ("mute -1", r"^ERROR: mute level is out of range$"),
        ("mute", r"^SUCCESS: mute=0$"),
        ("hold", r"^SUCCESS: hold=0$"),
        ("hold maybe", r"^ERROR: bad hold command parameter$"),
        ("auth-retry", r"^SUCCESS: auth-retry=none$"),
        ("auth-retry sometimes", r"^ERROR: bad auth-retry parameter$"),
        ("env-filter 2", r"^SUCCESS: env_filter_level=2$"),
        ("log", r"^ERROR: the 'log' command requires at least 1 parameter$"),
        ("log sideways", r"^ERROR: log parameter must be 'on' or 'off' or some number n or 'all'$"),
        ("echo on", r"^SUCCESS: real-time echo notification set to ON$"),
        ("signal", r"^ERROR: the 'signal' command requires 1 parameter$"),
        ("signal SIGFOO", r"^ERROR: signal 'SIGFOO' is not a known signal type$"),
        ("username Auth joe", r"^ERROR: no username is currently needed at this time$"),
        ("password Auth", r"^ERROR: the 'password' command requires 2 parameters$"),
        ("needok token ok", r"^ERROR: no needok-confirmation is currently needed at this time$"),
        ("forget-passwords", r"^SUCCESS: Passwords were forgotten$"),
        ("load-stats", r"^SUCCESS: nclients=0,bytesin=\d+,bytesout=\d+$"),
        ("nclients", r"^ERROR: The nclients command is not supported by the current daemon mode$"),
        ("kill 10.0.0.1:70000", r"^ERROR: port number is out of range: 70000$"),
        ("kill 10.0.0.300:80", r"^ERROR: error parsing IP address: 10\.0\.0\.300$"),
        ("kill somebody", r"^ERROR: The 'kill' command is not supported by the current daemon mode$"),
        ("kill :", r"^ERROR: kill parse$"),
        ("client-kill x", r"^ERROR: cannot parse CID$"),
        ("client-kill 7", r"^ERROR: The client-kill command is not supported by the current daemon mode$"),
        ("client-deny 1", r"^ERROR: the 'client-deny' command requires at least 3 parameters$"),
        ("client-deny 1 x r", r"^ERROR: cannot parse KID$"),
        ("client-auth-nt 1 2", r"^ERROR: The client-auth-nt command is not supported by the current daemon mode$"),
        ("rsa-sig", r"^ERROR: The rsa-sig command is not currently available$"),
        ("net", r"^SYSTEM ROUTING TABLE$"),
        ("status", r"^Corvane STATISTICS$"),
        ("bytecount", r"^ERROR: the 'bytecount' command requires 1 parameter$"),
        ("frobnicate", r"^ERROR: unknown command, enter 'help' for more options$"),
        ("x" * 1500 + "\npid", rf"^SUCCESS: pid={a.pid}$"),   # the long line is discarded
        ('echo "unclosed', r"^ERROR: Options error: No closing quotation"),
    ]
    for command, want in cases:
        first = c.cmd(command)
        assert re.search(want, first), (command, first)
        # Drain listings so the next command's first line is its own.
        if command in ("version", "help", "status", "net"):
            while c.reply() != "END":
                pass
    # Multi-line commands collect up to END before they answer.
    c.send("client-auth 1 2")
    c.send("push \"route 10.0.0.0 255.0.0.0\"")
    c.send("END")
    assert c.reply() == "ERROR: The client-auth command is not supported by the current daemon mode"
    c.send("test 3")   # no END: exactly n lines
    for i in range(3):
        assert c.reply() == f"[{i}] The purpose of this command is to generate large amounts of output."
    # The log replay shows the commands (the password command hidden), oldest first.
    log = c.listing("log 2")
    assert len(log) == 2 and "MANAGEMENT: CMD 'log 2'" in log[1], log
    c.send("quit")
    with pytest.raises(EOFError):
        c.reply(timeout=5)
    assert a.proc.poll() is None and b.proc.poll() is None


def test_console_answers_during_the_tap_sleep(pair, consoles):
    a = pair.start("a", extra=(*mgmt_args(pair), "--tap-sleep", "8"))
    a.wait_for(r"Sleeping for 8 seconds\.\.\.", timeout=30)
    c = open_console(pair, consoles)
    c.login()
    assert c.cmd("pid", timeout=5) == f"SUCCESS: pid={a.pid}"
    # Still inside the sleep: only the console's own lines follow it in the log.
    after = a.text().split("Sleeping for 8 seconds...", 1)[1].strip().splitlines()
    assert after and all("MANAGEMENT: " in ln for ln in after), after


def test_states_from_hold_to_connected_and_after_sigusr1(pair, consoles, certs):
    b = pair.start("b", crypto=server_args(certs))
    a = pair.start("a", crypto=client_args(certs),
                   extra=mgmt_args(pair, ("--management-hold", "--route", "10.99.0.0", "255.255.0.0")))
    c = open_console(pair, consoles)
    c.login()
    a.wait_for(r"Need hold release from management interface, waiting")
    assert c.note(r"^>HOLD:Waiting for hold release$")
    assert "Initialization Sequence Completed" not in a.text()
    # While the hold waits, a restart signal is ignored and answered with the hold's text.
    c.send("signal SIGUSR1")
    assert c.line() == ">HOLD:Waiting for hold release"
    assert c.cmd("state") and c.reply() == "END"
    assert c.cmd("state on") == "SUCCESS: real-time state notification set to ON"
    assert c.cmd("hold release") == "SUCCESS: hold release succeeded"
    for name in ("WAIT", "AUTH"):
        c.note(rf"^>STATE:\d+,{name},,,$", timeout=30)
    connected = c.note(r"^>STATE:\d+,CONNECTED,", timeout=60)
    assert connected.endswith(f",CONNECTED,SUCCESS,{A_TUN},{B_LINK}"), connected
    a.wait_for(READY)
    # The history holds the same states, CONNECTING first.
    names = [ln.split(",")[1] for ln in c.listing("state all")]
    order = ["CONNECTING", "ASSIGN_IP", "WAIT", "AUTH", "CONNECTED"]
    assert [n for n in names if n in order] == order, names
    assert "ADD_ROUTES" in names, names
    assert c.cmd("signal SIGUSR1") == "SUCCESS: signal SIGUSR1 thrown"
    c.note(r"^>STATE:\d+,RECONNECTING,SIGUSR1,,$", timeout=20)
    # The hold applies to every restart.
    c.note(r"^>HOLD:Waiting for hold release$")
    assert c.cmd("hold release") == "SUCCESS: hold release succeeded"
    c.note(r"^>STATE:\d+,WAIT,", timeout=30)
    c.note(rf"^>STATE:\d+,CONNECTED,SUCCESS,{A_TUN},{B_LINK}$", timeout=60)
    pair.address()
    assert pair.wait_ping(timeout=30)
    assert c.cmd("signal SIGTERM") == "SUCCESS: signal SIGTERM thrown"
    c.note(r"^>STATE:\d+,EXITING,", timeout=20)
    assert a.wait() == 0


def test_remap_usr1_turns_the_console_signal_into_sigterm(pair, consoles):
    a = pair.start("a", extra=mgmt_args(pair, ("--remap-usr1", "SIGTERM")))
    c = open_console(pair, consoles)
    c.login()
    assert c.cmd("signal SIGUSR1") == "SUCCESS: signal SIGTERM thrown"
    assert a.wait() == 0


def test_bytecount_every_second_follows_traffic(pair, consoles):
    b = pair.start("b")
    a = pair.start("a", extra=mgmt_args(pair))
    c = open_console(pair, consoles)
    c.login()
    a.wait_for(READY, timeout=60)
    b.wait_for(READY, timeout=60)
    pair.address()
    assert c.cmd("bytecount 1") == "SUCCESS: bytecount interval changed"
    counts, stamps = [], []
    for _ in range(4):
        n = c.note(r"^>BYTECOUNT:\d+,\d+$", timeout=5)
        stamps.append(time.monotonic())
        counts.append(tuple(int(x) for x in n.split(":")[1].split(",")))
        assert pair.ping(count=1, both=False)
    gaps = [b2 - b1 for b1, b2 in zip(stamps, stamps[1:])]
    assert all(0.5 < g < 2.5 for g in gaps), gaps
    assert counts[-1][0] > counts[0][0] and counts[-1][1] > counts[0][1], counts
    assert c.cmd("bytecount 0") == "SUCCESS: bytecount interval changed"


def test_silent_client_under_heavy_logging_keeps_the_tunnel_going(pair, consoles):
    b = pair.start("b")
    # A sanitizer build keeps freed memory in quarantine (256 MB by default), which
    # would hide what the console queue holds: keep it small for this daemon.
    pair.env["a"] = {**pair.env["a"], "ASAN_OPTIONS": "quarantine_size_mb=8"}
    a = pair.start("a", extra=mgmt_args(pair))
    c = open_console(pair, consoles)
    c.login()
    a.wait_for(READY, timeout=60)
    b.wait_for(READY, timeout=60)
    pair.address()
    # Every packet is logged at this level, and each line goes to the console too.
    assert c.cmd("log on") == "SUCCESS: real-time log notification set to ON"
    c.send("verb 9")
    c.send("test 200000")
    # From now on the client reads nothing.
    want, got = pair.send_file_of(8 * 1024 * 1024)
    assert got == want
    assert pair.ping()
    rss_kb = int(re.search(r"VmRSS:\s+(\d+)", open(f"/proc/{a.pid}/status").read()).group(1))
    assert rss_kb < 200 * 1024, rss_kb
    # A second client waits in the backlog while the first is connected.
    second = Console(pair.a_ns)
    consoles.append(second)
    with pytest.raises(socket.timeout):
        second.read_raw(1, timeout=2)
    c.close()
    assert second.read_raw(len("ENTER PASSWORD:"), timeout=15) == "ENTER PASSWORD:"
    second.send(PASSWORD)
    assert second.reply() == "SUCCESS: password is correct"
    assert second.cmd("verb 3") == "SUCCESS: verb level changed"
    assert a.proc.poll() is None


def test_wrong_passwords_back_off_then_close(pair, consoles):
    a = pair.start("a", extra=mgmt_args(pair))
    c = open_console(pair, consoles)
    prompt = "ENTER PASSWORD:"
    assert c.read_raw(len(prompt)) == prompt
    delays = []
    for i, guess in enumerate(("wrong", "also wrong", "still wrong")):
        t0 = time.monotonic()
        c.send(guess)
        assert c.reply() == "ERROR: bad password"
        delays.append(time.monotonic() - t0)
        if i < 2:
            assert c.read_raw(len(prompt)) == prompt
    # The first try is read at once, the second a second later, the third two seconds later.
    assert delays[0] < 0.9 and 0.9 <= delays[1] < 2.5 and 1.9 <= delays[2] < 3.5, delays
    with pytest.raises(EOFError):
        c.reply(timeout=5)
    a.wait_for(r"MAN: client connection rejected after 3 failed password attempts")
    # The console listens again, and a password with a trailing CR matches.
    d = open_console(pair, consoles)
    d.login()
    assert a.proc.poll() is None


def test_connecting_out_serves_the_console_and_exits_when_it_closes(pair, consoles):
    listener = in_ns(pair.a_ns, lambda: socket.create_server(("127.0.0.1", PORT)))
    listener.settimeout(20)
    peer_info = pair.tmp / "peer-info"
    a = pair.start("a", extra=("--management", "127.0.0.1", str(PORT), "--management-client", str(peer_info)))
    sock, (_, port) = listener.accept()
    listener.close()
    c = Console(None, sock=sock)
    consoles.append(c)
    assert c.note(r"^>INFO:Corvane Management Interface Version 1")
    assert c.cmd("pid") == f"SUCCESS: pid={a.pid}"
    a.wait_for(r"MANAGEMENT: Connected to management server at (\[AF_INET\])?127\.0\.0\.1:%d" % PORT)
    assert peer_info.read_text() == f"127.0.0.1\n{port}\n"
    c.close()
    a.wait_for(r"MANAGEMENT: Triggering management exit")
    assert a.wait() == 0


def test_disconnect_signal_restarts_and_console_listens_again(pair, consoles):
    a = pair.start("a", extra=mgmt_args(pair, ("--management-signal",)))
    c = open_console(pair, consoles)
    c.login()
    c.close()
    a.wait_for(r"MANAGEMENT: Triggering management signal")
    a.wait_for(r"SIGUSR1\[soft,management-disconnect\] received, process restarting")
    d = open_console(pair, consoles)
    d.login()
    assert d.cmd("hold") == "SUCCESS: hold=0"
    assert a.proc.poll() is None


def test_password_query_answered_on_the_console_opens_the_proxy(netns, daemons, kelmar, kelmar_host, tmp_path,
                                                                 consoles, squid_dir):
    # [ns A] kelmar --CONNECT--> [ns P] squid (basic auth) --> kelmar [ns B]; the proxy
    # credentials come from the console instead of a file.
    from proxies import P_A, ProxyPair, start_server
    from test_http_proxy import PASSWORD as PROXY_PASSWORD, PROXY_PORT, USER, start_squid

    pair = ProxyPair(netns, daemons, kelmar, kelmar_host, tmp_path)
    try:
        start_squid(pair, squid_dir, "basic")
        b = start_server(pair, "tcp")
        a = pair.start("a", "tcp", extra=["--http-proxy", P_A, str(PROXY_PORT), "stdin", "basic",
                                          *mgmt_args(pair, ("--management-query-passwords",))])
        c = open_console(pair, consoles)
        c.login()
        c.note(r"^>PASSWORD:Need 'HTTP Proxy' username/password$", timeout=30)
        assert c.cmd("password Auth x") == \
            "ERROR: password of type 'Auth' entered, but we need one of type 'HTTP Proxy'"
        assert c.cmd(f'username "HTTP Proxy" {USER}') == \
            "SUCCESS: 'HTTP Proxy' username entered, but not yet verified"
        assert c.cmd(f'password "HTTP Proxy" {PROXY_PASSWORD}') == \
            "SUCCESS: 'HTTP Proxy' password entered, but not yet verified"
        for d in (a, b):
            d.wait_for(READY, timeout=60)
        pair.address()
        assert pair.wait_ping(timeout=20)
        assert PROXY_PASSWORD not in a.text()
    finally:
        pair.stop_servers()


def test_wrong_private_key_password_is_reported_on_the_console(pair, consoles, certs):
    # An encrypted client key whose pass phrase the console answers wrongly: the load
    # fails, the console hears of it, and (auth-retry none) the daemon ends.
    key = pair.tmp / "client-enc.key"
    subprocess.run(["openssl", "pkey", "-in", str(certs / "client.key"), "-aes256", "-passout", "pass:right one",
                    "-out", str(key)], check=True, capture_output=True)
    crypto = [str(key) if arg == str(certs / "client.key") else arg for arg in client_args(certs)]
    a = pair.start("a", crypto=crypto, extra=mgmt_args(pair, ("--management-query-passwords",)))
    c = open_console(pair, consoles)
    c.login()
    c.note(r"^>PASSWORD:Need 'Private Key' password$", timeout=30)
    assert c.cmd('password "Private Key" wrong') == "SUCCESS: 'Private Key' password entered, but not yet verified"
    c.note(r"^>PASSWORD:Verification Failed: 'Private Key'$", timeout=30)
    a.wait_for(r"Error: private key password verification failed", timeout=30)
    assert a.wait() != 0


def test_tunnel_address_console_opens_when_the_tunnel_is_up(pair, consoles):
    pw = pair.tmp / "mgmt.pw"
    pw.write_text(PASSWORD + "\n")
    b = pair.start("b")
    a = pair.start("a", extra=("--management", "tunnel", str(PORT), str(pw)))
    a.wait_for(READY, timeout=60)
    a.wait_for(r"MANAGEMENT: TCP Socket listening on (\[AF_INET\])?%s:%d" % (re.escape(A_TUN), PORT))
    sock = in_ns(pair.a_ns, lambda: socket.create_connection((A_TUN, PORT), timeout=5))
    c = Console(None, sock=sock)
    consoles.append(c)
    c.login()
    assert c.cmd("hold") == "SUCCESS: hold=0"
    assert b.proc.poll() is None


def test_up_down_reports_with_the_environment(pair, consoles):
    b = pair.start("b")
    a = pair.start("a", extra=mgmt_args(pair, ("--management-hold", "--management-up-down")))
    c = open_console(pair, consoles)
    c.login()
    c.note(r"^>HOLD:Waiting for hold release$")
    assert c.cmd("hold release") == "SUCCESS: hold release succeeded"
    c.note(r"^>UPDOWN:UP$", timeout=60)
    env = env_block(c, "UPDOWN")
    assert env["dev"] == "vnt0" and env["ifconfig_local"] == A_TUN, env
    assert c.cmd("signal SIGTERM") == "SUCCESS: signal SIGTERM thrown"
    c.note(r"^>UPDOWN:DOWN$", timeout=20)
    assert env_block(c, "UPDOWN")["dev"] == "vnt0"
    assert a.wait() == 0 and b.proc.poll() is None


def test_console_picks_the_remote_and_the_proxy_of_each_attempt(pair, consoles):
    b = pair.start("b", "tcp")
    a = pair.start("a", "tcp", remote="198.18.2.99",
                   extra=mgmt_args(pair, ("--management-query-remote", "--management-query-proxy")))
    c = open_console(pair, consoles)
    c.login()
    # The query waits for a console: one that connects later sees it after the welcome.
    c.note(r"^>REMOTE:198\.18\.2\.99,1194,tcp-client$")
    for command, answer in (("remote MOD 198.18.2.2 70000", "ERROR: remote command failed"),
                            ("remote LATER", "ERROR: remote command failed"),
                            ("proxy NONE", "ERROR: proxy command failed"),   # not asked yet
                            (f"remote MOD {B_LINK} 1194", "SUCCESS: remote command succeeded")):
        assert c.cmd(command) == answer, command
    c.note(rf"^>PROXY:1,TCP,{re.escape(B_LINK)}$")
    for command, answer in (("proxy HTTP 198.18.2.3", "ERROR: proxy command failed"),
                            ("proxy SOCKS 198.18.2.3 0", "ERROR: proxy command failed"),
                            ("proxy NONE", "SUCCESS: proxy command succeeded")):
        assert c.cmd(command) == answer, command
    a.wait_for(r"Bad proxy port number: 0")
    for d in (a, b):
        d.wait_for(READY, timeout=60)
    assert c.cmd("remote ACCEPT") == "ERROR: remote command failed"   # nothing waits now
    pair.address()
    assert pair.wait_ping(timeout=20)


# ---- server mode -----------------------------------------------------------------------------
#
#   [ns A] client (CN client) --veth--+                  +-- console (test, 127.0.0.1:PORT in S)
#                                      [ns S] server ----+
#   [ns B] client (CN client2) --veth-+     --management-client-pf: the console admits,
#                                            refuses, filters and ends clients by their id


def next_note(c):
    return c.notes.pop(0) if c.notes else c.line()


def env_block(c, kind):
    """The ">KIND:ENV,name=value" lines up to ">KIND:ENV,END", as a dict."""
    env = {}
    while (ln := next_note(c)) != f">{kind}:ENV,END":
        assert ln.startswith(f">{kind}:ENV,"), ln
        name, _, value = ln[len(kind) + 6:].partition("=")
        env[name] = value
    return env


def client_event(c, event, cid=r"\d+", timeout=40):
    """Waits for ">CLIENT:EVENT,cid[,kid]" and returns its fields and the ENV block."""
    head = c.note(rf"^>CLIENT:{event},{cid}(,\d+)?$", timeout=timeout)
    return head.split(":", 1)[1].split(",")[1:], env_block(c, "CLIENT")


def client_events(c, *events, timeout=40):
    """Waits for each of the events (in any order; others are skipped) and returns
    {event: (fields, env)}."""
    found = {}
    deadline = time.monotonic() + timeout
    while len(found) < len(events):
        c.sock.settimeout(max(deadline - time.monotonic(), 0.1))
        ln = next_note(c)
        m = re.match(r"^>CLIENT:([A-Z]+),(.*)$", ln)
        if m and m.group(1) in events:
            found[m.group(1)] = (m.group(2).split(","), env_block(c, "CLIENT"))
    return found


@pytest.fixture
def site(netns, daemons, kelmar, kelmar_host, tmp_path):
    from test_server import Site
    return Site(netns, daemons, kelmar, kelmar_host, tmp_path)


def test_server_console_admits_refuses_and_ends_clients(site, certs, consoles, tmp_path):
    from test_server import SERVER_TUN
    pw = tmp_path / "mgmt.pw"
    pw.write_text(PASSWORD + "\n")
    server = site.start_server(certs, extra=("--management", "127.0.0.1", str(PORT), str(pw),
                                             "--management-client-pf", "--auth-user-pass-optional"))
    c = Console(site.s)
    consoles.append(c)
    c.login()
    assert c.cmd("nclients") == "SUCCESS: nclients=0"

    # The first client is admitted with an address of the console's choice.
    a = site.start_client(0, certs, "client")
    (cid_a, kid_a), env = client_event(c, "CONNECT")
    assert env["common_name"] == "client" and env["n_clients"] == "0" and env["untrusted_ip"] == "198.18.5.2", env
    c.send(f"client-auth {cid_a} {kid_a}")
    c.send("ifconfig-push 10.8.0.21 10.8.0.22")
    c.send("END")
    assert c.reply() == "SUCCESS: client-auth command succeeded"
    c.note(rf"^>CLIENT:ADDRESS,{cid_a},10\.8\.0\.21,1$")
    _, env = client_event(c, "ESTABLISHED", cid_a)
    assert env["n_clients"] == "1" and env["ifconfig_pool_remote_ip"] == "10.8.0.21", env
    # Its packet filter comes from the console (nothing passes before): a bad rule set
    # changes nothing, a good one lets the traffic through.
    for rules, answer in ((["[SUBNETS SOMETIMES]"], "ERROR: client-pf command failed"),
                          (["[CLIENTS DROP]", "[SUBNETS ACCEPT]", "[END]"], "SUCCESS: client-pf command succeeded")):
        for ln in (f"client-pf {cid_a}", *rules, "END"):
            c.send(ln)
        assert c.reply() == answer
    assert site.address_client(0, a) == "10.8.0.21"
    assert site.ping(0, SERVER_TUN)

    # The second is refused; its log shows the reason meant for it.
    b = site.start_client(1, certs, "client2")
    (cid_b, kid_b), env = client_event(c, "CONNECT")
    assert env["common_name"] == "client2" and cid_b != cid_a
    assert c.cmd(f"client-deny {cid_b} {kid_b} \"not today\" \"go away\"") == "SUCCESS: client-deny command succeeded"
    b.wait_for(r"AUTH: Received control message: AUTH_FAILED,go away", timeout=30)
    server.wait_for(r"MULTI: connection rejected: not today, CLI:go away")
    client_event(c, "DISCONNECT", cid_b, timeout=30)
    assert c.cmd(f"client-deny {cid_b} {kid_b} again") == "ERROR: client-deny command failed"

    # The client list in each format, and the counts.
    for version, title, row in ((1, "Corvane CLIENT LIST", "client,198.18.5.2:"),
                                (2, "TITLE,KELMAR 2.0", "CLIENT_LIST,client,198.18.5.2:"),
                                (3, "TITLE\tKELMAR 2.0", "CLIENT_LIST\tclient\t198.18.5.2:")):
        lines = c.listing(f"status {version}")
        assert lines[0] == title and any(l.startswith(row) for l in lines), lines
    assert c.listing("status")[0] == "Corvane CLIENT LIST"
    assert c.cmd("nclients") == "SUCCESS: nclients=1"
    assert re.match(r"^SUCCESS: nclients=1,bytesin=\d+,bytesout=\d+$", c.cmd("load-stats"))

    # Byte counts per client, every second.
    assert c.cmd("bytecount 1") == "SUCCESS: bytecount interval changed"
    counts = []
    for _ in range(3):
        n = c.note(rf"^>BYTECOUNT_CLI:{cid_a},\d+,\d+$", timeout=5)
        counts.append([int(x) for x in n.split(",")[1:]])
        assert site.ping(0, SERVER_TUN, count=1)
    assert counts[-1][0] > counts[0][0] and counts[-1][1] > counts[0][1], counts
    assert c.cmd("bytecount 0") == "SUCCESS: bytecount interval changed"

    # client-kill sends the client a restart; it comes back and is ended by address.
    assert c.cmd(f"client-kill {cid_a}") == "SUCCESS: client-kill command succeeded"
    a.wait_for(r"Connection reset command was pushed by server \(''\)", timeout=20)
    # The client may be back before its old instance has ended.
    events = client_events(c, "DISCONNECT", "CONNECT", timeout=60)
    assert events["DISCONNECT"][0] == [cid_a] and events["DISCONNECT"][1]["common_name"] == "client", events
    (cid_a2, _), env = events["CONNECT"]
    victim = f"{env['untrusted_ip']}:{env['untrusted_port']}"
    assert c.cmd(f"kill {victim}") == f"SUCCESS: 1 client(s) at address {victim} killed"
    client_event(c, "DISCONNECT", cid_a2)
    assert c.cmd(f"client-kill {cid_a2}") == "ERROR: client-kill command failed"
    assert c.cmd("kill nobody") == "ERROR: common name 'nobody' not found"
    assert server.proc.poll() is None
