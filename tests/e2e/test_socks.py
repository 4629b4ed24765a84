"""Tunnels through a real SOCKS 5 server (Dante's danted) in a namespace of its own.

  [ns A] kelmar client --SOCKS (TCP 1080)--> [ns P] danted --> kelmar server [ns B]

Over TCP the proxy connects the stream to B; over UDP the client keeps a control
connection to the proxy and sends every datagram to the proxy's relay with the SOCKS
header. With authentication danted checks a system user the test creates (and
deletes afterwards).
"""
import secrets
import subprocess

import pytest

from proxies import B_LINK, P_A, P_B, ProxyPair, up_through

SOCKS_PORT = 1080
FILE_SIZE = 20 * 1024 * 1024


@pytest.fixture
def pair(netns, daemons, kelmar, kelmar_host, tmp_path):
    p = ProxyPair(netns, daemons, kelmar, kelmar_host, tmp_path)
    yield p
    p.stop_servers()


@pytest.fixture
def socks_user():
    """A system user for danted's username method, removed after the test."""
    name, password = f"kt{secrets.token_hex(4)}", secrets.token_hex(8)
    subprocess.run(["useradd", "--no-create-home", "--shell", "/usr/sbin/nologin", name], check=True)
    subprocess.run(["chpasswd"], input=f"{name}:{password}\n", text=True, check=True)
    yield name, password
    subprocess.run(["userdel", name], check=False)


def start_danted(pair, method):
    conf = pair.tmp / "danted.conf"
    conf.write_text(f"""
logoutput: {pair.tmp / 'danted.log'}
internal: {P_A} port = {SOCKS_PORT}
external: {P_B}
clientmethod: none
socksmethod: {method}
user.privileged: root
user.unprivileged: nobody
client pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 }}
socks pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 command: connect udpassociate }}
socks pass {{ from: 0.0.0.0/0 to: 0.0.0.0/0 command: udpreply }}
""")
    return pair.serve(["danted", "-f", str(conf), "-p", str(pair.tmp / "danted.pid")], "danted.out",
                      ready_port=SOCKS_PORT)


@pytest.mark.parametrize("proto", ["tcp", "udp"])
@pytest.mark.parametrize("auth", [False, True], ids=["noauth", "userpass"])
def test_tunnel_through_socks_carries_a_file(pair, proto, auth, request):
    args = ["--socks-proxy", P_A, str(SOCKS_PORT)]
    if auth:
        user, password = request.getfixturevalue("socks_user")
        authfile = pair.tmp / "socks.auth"
        authfile.write_text(f"{user}\n{password}\n")
        args.append(str(authfile))
    start_danted(pair, "username" if auth else "none")
    a, b = up_through(pair, proto, args)
    # B only ever sees the proxy's address.
    assert f"Peer Connection Initiated with [AF_INET]{P_B}:" in b.text()
    assert pair.ping()
    want, got = pair.send_file_of(FILE_SIZE)
    assert got == want
    for d in (a, b):
        assert d.proc.poll() is None


def test_refused_authentication_stops_or_restarts(pair):
    start_danted(pair, "username")
    authfile = pair.tmp / "bad.auth"
    authfile.write_text("nosuchuser\nwrong\n")
    base = ["--socks-proxy", P_A, str(SOCKS_PORT), str(authfile)]
    a = pair.start("a", "tcp", extra=base)
    a.wait_for(r"socks_username_password_auth: server refused the authentication", timeout=30)
    assert a.proc.wait(timeout=20) == 0   # SIGTERM: the program ends
    assert "Initialization Sequence Completed" not in a.text()
    a = pair.start("a", "tcp", extra=base + ["--socks-proxy-retry", "--connect-retry", "1"])
    a.wait_for(r"server refused the authentication", timeout=30)
    a.wait_for(r"SIGUSR1\[soft,socks-proxy\] received, process restarting", timeout=30)
    a.wait_for(r"server refused the authentication(.|\n)*server refused the authentication", timeout=30)
    assert a.proc.poll() is None


def test_obfuscated_udp_through_socks(pair):
    # The relay reads its header in clear while everything behind it stays scrambled.
    start_danted(pair, "none")
    obfs = ["--vpn-pass", "relay-test-pass", "--vpn-space-len", "16"]
    a, b = up_through(pair, "udp", ["--socks-proxy", P_A, str(SOCKS_PORT), *obfs], b_extra=obfs)
    assert pair.ping()
    want, got = pair.send_file_of(2 * 1024 * 1024)
    assert got == want
