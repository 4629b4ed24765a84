"""Tunnels over TCP through an HTTP proxy in a namespace of its own.

  [ns A] kelmar tcp-client --CONNECT (3128)--> [ns P] proxy --> kelmar tcp-server [ns B]

The proxy is a real squid with basic_ncsa_auth or digest_file_auth, or, for NTLM
(which squid serves only with a domain controller), a small scripted proxy that sends
the challenge of the NTLM specification's examples and checks the client's answer
byte for byte against the published responses before it relays the stream.
"""
import os
import pwd
import shutil
import subprocess
import sys
import tempfile

import pytest

from proxies import P_A, ProxyPair, start_server, up_through

PROXY_PORT = 3128
USER, PASSWORD = "tunnel", "Secret-42"


@pytest.fixture
def pair(netns, daemons, kelmar, kelmar_host, tmp_path):
    p = ProxyPair(netns, daemons, kelmar, kelmar_host, tmp_path)
    yield p
    p.stop_servers()


@pytest.fixture
def squid_dir():
    """squid drops to its own user: its files live in a directory that user owns."""
    d = tempfile.mkdtemp(prefix="kt-squid-")
    pw = pwd.getpwnam("proxy")
    os.chown(d, pw.pw_uid, pw.pw_gid)
    yield d, pw
    shutil.rmtree(d, ignore_errors=True)


def start_squid(pair, squid_dir, scheme):
    d, pw = squid_dir
    if scheme == "basic":
        hashed = subprocess.run(["openssl", "passwd", "-apr1", PASSWORD], capture_output=True, text=True,
                                check=True).stdout.strip()
        secret = f"{USER}:{hashed}\n"
        auth = f"auth_param basic program /usr/lib/squid/basic_ncsa_auth {d}/passwd\nauth_param basic realm kelmar\n"
    else:
        secret = f"{USER}:{PASSWORD}\n"
        auth = (f"auth_param digest program /usr/lib/squid/digest_file_auth {d}/passwd\n"
                "auth_param digest realm kelmar\n")
    with open(f"{d}/passwd", "w") as f:
        f.write(secret)
    os.chown(f"{d}/passwd", pw.pw_uid, pw.pw_gid)
    conf = f"{d}/squid.conf"
    with open(conf, "w") as f:
        f.write(f"""http_port {P_A}:{PROXY_PORT}
visible_hostname kelmar-test
pid_filename {d}/squid.pid
cache_log {d}/cache.log
access_log {d}/access.log
coredump_dir {d}
cache deny all
shutdown_lifetime 1 seconds
{auth}acl auth proxy_auth REQUIRED
acl CONNECT method CONNECT
acl tunnel_port port 1194
http_access deny CONNECT !tunnel_port
http_access allow CONNECT auth
http_access deny all
""")
    return pair.serve(["squid", "-N", "-f", conf], "squid.out", ready_port=PROXY_PORT, timeout=60)


def check_tunnel(pair, a, b, size=20 * 1024 * 1024):
    assert pair.ping()
    want, got = pair.send_file_of(size)
    assert got == want
    for d in (a, b):
        assert d.proc.poll() is None


def test_basic_auth_through_squid_carries_a_file(pair, squid_dir):
    start_squid(pair, squid_dir, "basic")
    authfile = pair.tmp / "proxy.auth"
    authfile.write_text(f"{USER}\n{PASSWORD}\n")
    a, b = up_through(pair, "tcp", ["--http-proxy", P_A, str(PROXY_PORT), str(authfile), "basic",
                                    "--http-proxy-option", "AGENT", "kelmar-test/1.0"])
    check_tunnel(pair, a, b)
    assert "Attempting Basic Proxy-Authorization" in a.text()
    assert PASSWORD not in a.text()


def test_auto_discovers_digest_from_squid(pair, squid_dir):
    # Credentials come from the console (standard input) once the method is known.
    start_squid(pair, squid_dir, "digest")
    stdin = pair.tmp / "stdin"
    stdin.write_text(f"{USER}\n{PASSWORD}\n")
    b = start_server(pair, "tcp")
    with open(stdin) as f:
        a = pair.start("a", "tcp", extra=["--http-proxy", P_A, str(PROXY_PORT), "auto"], stdin=f)
    for d in (a, b):
        d.wait_for("Initialization Sequence Completed", timeout=60)
    pair.address()
    check_tunnel(pair, a, b)
    text = a.text()
    assert "PROXY AUTH DIGEST:" in text
    assert "Proxy-Authorization: Digest [redacted]" in text
    assert PASSWORD not in text and 'response="' not in text


def test_auto_nct_refuses_basic_and_retry_restarts(pair, squid_dir):
    start_squid(pair, squid_dir, "basic")
    a = pair.start("a", "tcp", extra=["--http-proxy", P_A, str(PROXY_PORT), "auto-nct"])
    a.wait_for("HTTP proxy: support for basic auth and other cleartext proxy auth methods is disabled", timeout=30)
    assert a.proc.wait(timeout=20) == 0
    a = pair.start("a", "tcp", extra=["--http-proxy", P_A, str(PROXY_PORT), "auto-nct", "--http-proxy-retry",
                                      "--connect-retry", "1"])
    a.wait_for(r"SIGUSR1\[soft,http-proxy\] received, process restarting", timeout=30)
    assert a.proc.poll() is None


def test_wrong_basic_password_stops(pair, squid_dir):
    start_squid(pair, squid_dir, "basic")
    authfile = pair.tmp / "proxy.auth"
    authfile.write_text(f"{USER}\nwrong\n")
    a = pair.start("a", "tcp", extra=["--http-proxy", P_A, str(PROXY_PORT), str(authfile), "basic"])
    a.wait_for("Proxy requires authentication", timeout=30)
    assert a.proc.wait(timeout=20) == 0
    assert "Initialization Sequence Completed" not in a.text()


# ---- NTLM against a scripted proxy ----------------------------------------------------------

NTLM_PROXY = os.path.join(os.path.dirname(__file__), "ntlm_proxy.py")


@pytest.mark.parametrize("method", ["ntlm", "ntlm2"])
def test_ntlm_messages_match_the_published_examples(pair, method):
    # The examples' user is "User" in domain "Domain" with password "Password".
    pair.serve([sys.executable, NTLM_PROXY, P_A, str(PROXY_PORT), method, "good"], "ntlm.out",
               ready_port=PROXY_PORT)
    authfile = pair.tmp / "proxy.auth"
    authfile.write_text("Domain\\User\nPassword\n")
    a, b = up_through(pair, "tcp", ["--http-proxy", P_A, str(PROXY_PORT), str(authfile), method])
    check_tunnel(pair, a, b, size=4 * 1024 * 1024)
    out = (pair.tmp / "ntlm.out").read_text()
    assert "type3 ok" in out, out
    assert "Proxy-Authorization: NTLM [redacted]" in a.text()


@pytest.mark.parametrize("corruption", ["short", "target-info-past-end", "garbage"])
def test_corrupted_ntlm_challenge_is_refused(pair, corruption):
    pair.serve([sys.executable, NTLM_PROXY, P_A, str(PROXY_PORT), "ntlm2", corruption], "ntlm.out",
               ready_port=PROXY_PORT)
    authfile = pair.tmp / "proxy.auth"
    authfile.write_text("Domain\\User\nPassword\n")
    a = pair.start("a", "tcp", extra=["--http-proxy", P_A, str(PROXY_PORT), str(authfile), "ntlm2", "--verb", "3"])
    a.wait_for("NTLM Proxy-Authorization phase 3 failed: received corrupted data from proxy server", timeout=30)
    assert a.proc.wait(timeout=20) == 0


def test_proxy_override_sends_the_tcp_profile_through_squid(pair, squid_dir):
    # The override discovers the method itself; the credentials come from the console.
    start_squid(pair, squid_dir, "basic")
    stdin = pair.tmp / "stdin"
    stdin.write_text(f"{USER}\n{PASSWORD}\n")
    b = start_server(pair, "tcp")
    with open(stdin) as f:
        a = pair.start("a", "tcp", extra=["--http-proxy-override", P_A, str(PROXY_PORT)], stdin=f)
    for d in (a, b):
        d.wait_for("Initialization Sequence Completed", timeout=60)
    pair.address()
    check_tunnel(pair, a, b, size=2 * 1024 * 1024)
    assert "Attempting Basic Proxy-Authorization" in a.text()


SILENT_PROXY = r"""
import socket, sys, time
s = socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], int(sys.argv[2]))); s.listen(4)
held = []
while True:
    c, _ = s.accept(); held.append(c)
"""


def test_silent_proxy_ends_after_the_proxy_timeout(pair):
    import time
    pair.serve([sys.executable, "-c", SILENT_PROXY, P_A, str(PROXY_PORT)], "silent.out", ready_port=PROXY_PORT)
    started = time.monotonic()
    a = pair.start("a", "tcp", extra=["--http-proxy", P_A, str(PROXY_PORT), "--http-proxy-timeout", "2"])
    a.wait_for("recv_line: TCP port read timeout expired", timeout=30)
    assert a.proc.wait(timeout=20) == 0
    assert time.monotonic() - started < 15
