"""The daemon's start, log and exit paths, without any network."""
import signal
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
