"""Signals from outside the program: POSIX signals, console function keys on a
terminal, and the named exit event of a service controller.

No network: every daemon runs a null adapter; the exit-notification test talks to a
UDP port on loopback that nobody reads.
"""
import os
import pty
import signal
import subprocess
import time

import pytest


def null_daemon(kelmar, daemons, tmp_path, *extra, name="log", **kw):
    d = daemons([kelmar, "--dev", "null", "--verb", "3", *extra], tmp_path / name, **kw)
    d.wait_for(r"Initialization Sequence Completed")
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
    d.wait_for(r"Initialization Sequence Completed")
    d.signal(signal.SIGINT)
    assert d.wait() == 0
    d.wait_for(r"SIGINT\[hard,\] received, process exiting")


def test_sighup_rereads_the_configuration(kelmar, daemons, tmp_path):
    conf = tmp_path / "a.conf"
    conf.write_text("dev null\nverb 3\n")
    d = daemons([kelmar, "--config", str(conf)], tmp_path / "log")
    d.wait_for(r"Initialization Sequence Completed")
    conf.write_text("dev null\nverb 3\nsetenv MARKER reread\n")
    d.signal(signal.SIGHUP)
    d.wait_for(r"SIGHUP\[hard,\] received, process restarting")
    d.wait_for(r"MARKER")   # the new option shows in the settings dump
    d.wait_for(r"Initialization Sequence Completed")


def test_function_keys_on_a_terminal(kelmar, daemons, tmp_path):
    master, slave = pty.openpty()
    try:
        d = null_daemon(kelmar, daemons, tmp_path, stdin=slave)
        os.write(master, b"\x1bOQ")          # F2
        d.wait_for(r"Corvane STATISTICS")
        d.wait_for(r"END")
        os.write(master, b"\x1b[1;3P")       # Alt+F1: still SIGUSR1
        d.wait_for(r"SIGUSR1\[hard,\] received, process restarting")
        d.wait_for(r"Initialization Sequence Completed")
        os.write(master, b"\x1bOS")          # F4
        assert d.wait() == 0
        d.wait_for(r"SIGTERM\[hard,\] received, process exiting")
    finally:
        os.close(master)
        os.close(slave)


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
    d = null_daemon(kelmar, daemons, tmp_path, "--proto", "udp", "--remote", "127.0.0.1", "--rport", "47191",
                    "--lport", "47190", "--explicit-exit-notify", "2")
    t0 = time.monotonic()
    d.signal(signal.SIGTERM)
    d.wait_for(r"SIGTERM received, sending exit notification to peer")
    assert d.proc.poll() is None
    assert d.wait() == 0
    assert time.monotonic() - t0 >= 1.5
    d.wait_for(r"SIGTERM\[soft,exit-with-notification\] received, process exiting")
