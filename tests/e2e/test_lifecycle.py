"""The daemon's start, log and exit paths, without any network."""
import signal
import socket
import subprocess


def test_null_tunnel_starts_and_exits_cleanly_on_sigterm(kelmar, daemons, tmp_path):
    d = daemons([kelmar, "--dev", "null", "--verb", "3"], tmp_path / "log")
    d.wait_for(r"KELMAR 2\.0")
    d.wait_for(r"UDPv4 link remote")
    d.signal(signal.SIGTERM)
    assert d.wait() == 0
    d.wait_for(r"SIGTERM\[hard,\] received, process exiting")


def test_fatal_error_exits_with_status_one(kelmar, tmp_path):
    r = subprocess.run([kelmar, "--no-such-option"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 1
    assert "Options error" in r.stdout + r.stderr


def test_inetd_uses_the_inherited_socket_and_cannot_restart(kelmar, daemons, tmp_path):
    """A service launcher ("wait" mode) hands over its listening socket as standard input;
    the daemon accepts the connection on it and, started that way, cannot restart."""
    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(1)
    try:
        d = daemons([kelmar, "--dev", "null", "--verb", "3", "--proto", "tcp-server", "--inetd", "wait"],
                    tmp_path / "log", stdin=listener.fileno())
        client = socket.create_connection(listener.getsockname())
        d.wait_for(r"TCP connection established with \[AF_INET\]127\.0\.0\.1")
        d.wait_for(r"link local: \[inetd\]")
        client.sendall(b"\x00\x14" + bytes(20))   # one framed packet confirms the peer
        d.wait_for(r"Initialization Sequence Completed")
        d.signal(signal.SIGUSR1)
        d.wait_for(r"KELMAR started by inetd/xinetd cannot restart\.\.\. Exiting\.")
        assert d.wait() == 0
        client.close()
    finally:
        listener.close()


def test_log_file_takes_all_output_and_log_append_keeps_it(kelmar, tmp_path):
    log = tmp_path / "kelmar.log"
    r = subprocess.run([kelmar, "--log", str(log), "--version"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 1
    assert r.stdout == "" and r.stderr == ""          # standard output and error went to the file
    assert log.read_text().count("KELMAR 2.0") == 1
    subprocess.run([kelmar, "--log-append", str(log), "--version"], capture_output=True, timeout=20)
    assert log.read_text().count("KELMAR 2.0") == 2    # appended
    subprocess.run([kelmar, "--log", str(log), "--version"], capture_output=True, timeout=20)
    assert log.read_text().count("KELMAR 2.0") == 1    # truncated
    r = subprocess.run([kelmar, "--log", str(tmp_path / "no" / "dir" / "x.log"), "--version"],
                       capture_output=True, text=True, timeout=20)
    assert "Warning: cannot open --log file" in r.stdout
