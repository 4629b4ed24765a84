"""Signals from outside the program: POSIX signals, console function keys on a
terminal, and the named exit event of a service controller.

No network: every daemon runs a null adapter; the exit-notification test talks to a
UDP port on loopback that nobody reads.
"""
import os
import re
import signal
import socket
import subprocess
import time

import pytest


class Peer:
    """A UDP socket on loopback standing in for the remote end of a null tunnel: its
    datagrams confirm the peer address, which brings the instance up."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 0))
        self.port = self.sock.getsockname()[1]
        probe = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        probe.bind(("127.0.0.1", 0))
        self.daemon_port = probe.getsockname()[1]
        probe.close()

    def args(self):
        return ["--proto", "udp", "--lport", str(self.daemon_port), "--remote", "127.0.0.1",
                "--rport", str(self.port)]

    def bring_up(self, d, timeout=20):
        """Pokes the daemon until it logs the completed initialisation."""
        deadline = time.monotonic() + timeout
        while True:
            self.sock.sendto(b"\x00" * 20, ("127.0.0.1", self.daemon_port))
            try:
                return d.wait_for(r"Initialization Sequence Completed", timeout=0.3)
            except AssertionError:
                if time.monotonic() > deadline or d.proc.poll() is not None:
                    raise


def null_daemon(kelmar, daemons, tmp_path, *extra, name="log", **kw):
    peer = Peer()
    d = daemons([kelmar, "--dev", "null", "--verb", "3", *peer.args(), *extra], tmp_path / name, **kw)
    d.peer = peer
    peer.bring_up(d)
    return d


def test_sigusr2_prints_statistics_and_keeps_running(kelmar, daemons, tmp_path):
    d = null_daemon(kelmar, daemons, tmp_path)
    d.signal(signal.SIGUSR2)
    d.wait_for(r"Corvane STATISTICS")
    d.wait_for(r"TUN/TAP read bytes,\d+")
    d.wait_for(r"Auth read bytes,\d+")
    d.wait_for(r"END")
    assert d.proc.poll() is None
    d.signal(signal.SIGTERM)
    assert d.wait() == 0
    d.wait_for(r"SIGTERM\[hard,\] received, process exiting")


@pytest.mark.parametrize(
    "sig, extra, expect",
    [
        (signal.SIGUSR1, [], r"SIGUSR1\[hard,\] received, process restarting"),
        (signal.SIGHUP, [], r"SIGHUP\[hard,\] received, process restarting"),
        (signal.SIGUSR1, ["--remap-usr1", "SIGHUP"], r"SIGHUP\[hard,\] received, process restarting"),
    ],
    ids=["usr1", "hup", "usr1-remapped"],
)
def test_restart_signals(kelmar, daemons, tmp_path, sig, extra, expect):
    d = null_daemon(kelmar, daemons, tmp_path, *extra)
    d.signal(sig)
    d.wait_for(expect)
    d.wait_for(r"Restart pause, 2 second\(s\)")   # UDP link: two seconds
    d.peer.bring_up(d)
    d.signal(signal.SIGINT)
    assert d.wait() == 0
    d.wait_for(r"SIGINT\[hard,\] received, process exiting")


def test_sighup_rereads_the_configuration(kelmar, daemons, tmp_path):
    peer = Peer()
    base = "dev null\nverb 4\n" + "".join(f"{a[2:]} {b}\n" for a, b in zip(peer.args()[::2], peer.args()[1::2]))
    conf = tmp_path / "a.conf"
    conf.write_text(base)
    d = daemons([kelmar, "--config", str(conf)], tmp_path / "log")
    peer.bring_up(d)
    assert "mute = 7" not in d.text()
    conf.write_text(base + "mute 7\n")
    d.signal(signal.SIGHUP)
    d.wait_for(r"SIGHUP\[hard,\] received, process restarting")
    d.wait_for(r"mute = 7")   # the new option shows in the settings dump
    peer.bring_up(d)


class LogFile:
    """Follows a log file written by a process this test does not hold directly."""

    def __init__(self, path):
        self.path = path
        self.pos = 0

    def wait_for(self, pattern, timeout=20):
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while True:
            text = self.path.read_text(errors="replace") if self.path.exists() else ""
            m = rx.search(text, self.pos)
            if m:
                self.pos = m.end()
                return m
            if time.monotonic() > deadline:
                raise AssertionError(f"timed out waiting for /{pattern}/:\n{text[-3000:]}")
            time.sleep(0.05)


def test_function_keys_on_a_terminal(kelmar, tmp_path):
    """F2 prints statistics, Alt+F1 restarts (the scan code counts before Alt), F4 exits;
    the keys are typed into a real terminal (tmux)."""
    peer = Peer()
    log = tmp_path / "log"
    session = f"kt{os.getpid()}{int(time.monotonic() * 1000) % 100000}"
    cmd = " ".join([kelmar, "--dev", "null", "--verb", "3", *peer.args()]) + f" >{log} 2>&1; echo EXIT=$? >>{log}"
    subprocess.run(["tmux", "new-session", "-d", "-s", session, "-x", "160", "-y", "40", "sh", "-c", cmd],
                   check=True)
    try:
        lf = LogFile(log)

        class _Up:  # what Peer.bring_up needs of a daemon
            proc = type("p", (), {"poll": staticmethod(lambda: None)})
            wait_for = staticmethod(lf.wait_for)

        peer.bring_up(_Up)
        subprocess.run(["tmux", "send-keys", "-t", session, "F2"], check=True)
        lf.wait_for(r"Corvane STATISTICS")
        lf.wait_for(r"END")
        subprocess.run(["tmux", "send-keys", "-t", session, "M-F1"], check=True)
        lf.wait_for(r"SIGUSR1\[hard,\] received, process restarting")
        peer.bring_up(_Up)
        subprocess.run(["tmux", "send-keys", "-t", session, "F4"], check=True)
        lf.wait_for(r"SIGTERM\[hard,\] received, process exiting")
        lf.wait_for(r"EXIT=0")
    finally:
        subprocess.run(["tmux", "kill-session", "-t", session], check=False, capture_output=True)


def test_service_exit_event_ends_the_program(kelmar, daemons, tmp_path, host_root):
    root, env = host_root
    d = null_daemon(kelmar, daemons, tmp_path, "--service", "kelmar_exit", env=env)
    fifo = root / "objects" / "event.kelmar_exit"
    assert fifo.exists()
    assert (fifo.stat().st_mode & 0o777) == 0o600
    fd = os.open(fifo, os.O_RDWR | os.O_NONBLOCK)   # as a service controller sets it
    try:
        os.write(fd, b"x")
        assert d.wait() == 0
    finally:
        os.close(fd)
    d.wait_for(r"SIGTERM\[hard,\] received, process exiting")


def test_service_exit_event_signalled_at_start_is_fatal(kelmar, tmp_path, host_root):
    root, env = host_root
    r = subprocess.run([kelmar, "--dev", "null", "--service", "kelmar_exit", "1"], capture_output=True,
                       text=True, timeout=20, stdin=subprocess.DEVNULL, env={**os.environ, **env})
    assert r.returncode == 1
    assert "ERROR: Exit Event ('kelmar_exit') is signaled" in r.stdout + r.stderr


def test_explicit_exit_notify_delays_the_exit(kelmar, daemons, tmp_path):
    d = null_daemon(kelmar, daemons, tmp_path, "--explicit-exit-notify", "2")
    t0 = time.monotonic()
    d.signal(signal.SIGTERM)
    d.wait_for(r"SIGTERM received, sending exit notification to peer")
    assert d.proc.poll() is None
    assert d.wait() == 0
    assert time.monotonic() - t0 >= 1.5
    d.wait_for(r"SIGTERM\[soft,exit-with-notification\] received, process exiting")


@pytest.mark.parametrize("second", [signal.SIGUSR1, signal.SIGTERM], ids=["usr1", "term"])
def test_exit_notification_ignores_further_signals(kelmar, daemons, tmp_path, second):
    # The signal source is closed while the peer is told: a restart or a second
    # TERM neither restarts the daemon nor cuts the notification short.
    d = null_daemon(kelmar, daemons, tmp_path, "--explicit-exit-notify", "3")
    t0 = time.monotonic()
    d.signal(signal.SIGTERM)
    d.wait_for(r"SIGTERM received, sending exit notification to peer")
    time.sleep(0.5)
    d.signal(second)
    assert d.wait() == 0
    assert time.monotonic() - t0 >= 2.5
    assert "SIGUSR1" not in d.text()
    assert "Restart pause" not in d.text()


def cpu_ticks(pid):
    """User plus system clock ticks of a process (fields 14 and 15 of /proc/PID/stat)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


def test_idle_daemon_does_not_spin(kelmar, daemons, tmp_path):
    """With nothing to do the wait sleeps until the next timer: no measurable CPU."""
    d = null_daemon(kelmar, daemons, tmp_path)
    before = cpu_ticks(d.pid)
    time.sleep(4)
    used = cpu_ticks(d.pid) - before
    assert used <= 2, f"{used} clock ticks in 4 s while idle"
