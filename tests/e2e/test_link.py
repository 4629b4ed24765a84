"""The link layer on real sockets, driven by the link-probe tool.

Everything runs on the loopback interface of a fresh namespace:

    +------------------------- namespace kt-XXXX-0 --------------------------+
    |  link-probe (server side)  <--- lo 127.0.0.1 / ::1 --->  link-probe or  |
    |                                                          a raw peer     |
    +-------------------------------------------------------------------------+
"""
import subprocess
import sys
import textwrap

import pytest

from conftest import binary

PORT = 21194


@pytest.fixture
def probe():
    return binary("link-probe")


@pytest.fixture
def ns(netns):
    return netns()


def raw_peer(ns, code):
    """Runs a small Python program inside the namespace; returns its completed process."""
    return subprocess.run(
        ns.prefix() + [sys.executable, "-c", textwrap.dedent(code)],
        capture_output=True, text=True, timeout=30,
    )


@pytest.mark.parametrize(
    "server,client,host",
    [("udp", "udp", "127.0.0.1"), ("udp6", "udp6", "::1"),
     ("tcp-server", "tcp-client", "127.0.0.1"), ("tcp6-server", "tcp6-client", "::1")],
)
def test_packets_cross_the_link_both_ways(ns, probe, daemons, tmp_path, server, client, host):
    srv = daemons([probe, "--proto", server, "--local", host, "--lport", str(PORT), "--echo",
                   "--count", "2", "--hold", "15"], tmp_path / "server.log", ns=ns)
    if server.startswith("tcp"):
        srv.wait_for("Listening for incoming TCP connection on")
    else:
        srv.wait_for("link local \\(bound\\)")
    cli = daemons([probe, "--proto", client, "--remote", host, "--rport", str(PORT), "--nobind",
                   "--send", "first", "--send", "second", "--count", "2", "--hold", "15"],
                  tmp_path / "client.log", ns=ns)
    cli.wait_for("RECV 5 first")
    cli.wait_for("RECV 6 second")
    cli.wait_for("DONE")
    srv.wait_for("Peer Connection Initiated with ")
    srv.wait_for("RECV 5 first")
    srv.wait_for("RECV 6 second")
    assert cli.wait() == 0
    assert srv.wait() == 0


def test_stream_framing_from_a_raw_peer(ns, probe, daemons, tmp_path):
    srv = daemons([probe, "--proto", "tcp-server", "--local", "127.0.0.1", "--lport", str(PORT),
                   "--count", "10", "--hold", "20"], tmp_path / "server.log", ns=ns)
    srv.wait_for("Listening for incoming TCP connection on")
    peer = raw_peer(ns, f"""
        import socket, struct, time
        s = socket.create_connection(("127.0.0.1", {PORT}))
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        frame = lambda p: struct.pack("!H", len(p)) + p
        s.sendall(frame(b"one") + frame(b"two"))     # two packets in one segment
        time.sleep(0.3)
        s.sendall(b"\\x00")                            # a length prefix split in two
        time.sleep(0.3)
        s.sendall(b"\\x05three")
        time.sleep(0.3)
        s.sendall(b"\\x00\\x00")                        # a zero length
        time.sleep(1)
        s.close()
    """)
    assert peer.returncode == 0, peer.stderr
    srv.wait_for("RECV 3 one")
    srv.wait_for("RECV 3 two")
    srv.wait_for("RECV 5 three")
    srv.wait_for("WARNING: Bad encapsulated packet length from peer \\(0\\), which must be > 0 and <= \\d+")
    srv.wait_for("RESET")
    assert srv.wait() == 3


def test_closed_stream_is_a_reset(ns, probe, daemons, tmp_path):
    srv = daemons([probe, "--proto", "tcp-server", "--local", "127.0.0.1", "--lport", str(PORT),
                   "--count", "5", "--hold", "20"], tmp_path / "server.log", ns=ns)
    srv.wait_for("Listening for incoming TCP connection on")
    peer = raw_peer(ns, f"""
        import socket
        s = socket.create_connection(("127.0.0.1", {PORT}))
        s.sendall(b"\\x00\\x02hi")
        s.close()
    """)
    assert peer.returncode == 0, peer.stderr
    srv.wait_for("RECV 2 hi")
    srv.wait_for("RESET")
    assert srv.wait() == 3


@pytest.mark.parametrize("floating", [False, True])
def test_udp_source_check_and_float(ns, probe, daemons, tmp_path, floating):
    argv = [probe, "--proto", "udp", "--local", "127.0.0.1", "--lport", str(PORT),
            "--remote", "127.0.0.1", "--rport", str(PORT + 1), "--count", "1", "--hold", "6"]
    if floating:
        argv.append("--float")
    srv = daemons(argv, tmp_path / "server.log", ns=ns)
    srv.wait_for("link remote: \\[AF_INET\\]127.0.0.1:%d" % (PORT + 1))
    peer = raw_peer(ns, f"""
        import socket
        s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        s.bind(("127.0.0.1", {PORT + 2}))
        s.sendto(b"stray", ("127.0.0.1", {PORT}))
    """)
    assert peer.returncode == 0, peer.stderr
    if floating:
        srv.wait_for("Peer Connection Initiated with \\[AF_INET\\]127.0.0.1:%d" % (PORT + 2))
        srv.wait_for("RECV 5 stray")
        assert srv.wait() == 0
    else:
        srv.wait_for("TCP/UDP: Incoming packet rejected from \\[AF_INET\\]127.0.0.1:%d\\[2\\], expected peer "
                     "address: \\[AF_INET\\]127.0.0.1:%d \\(allow this incoming source address/port by "
                     "removing --remote or adding --float\\)" % (PORT + 2, PORT + 1))
        srv.wait_for("REJECT")
        assert "Peer Connection Initiated" not in srv.text()


def test_tcp_server_with_remote_rejects_other_addresses(ns, probe, daemons, tmp_path):
    srv = daemons([probe, "--proto", "tcp-server", "--local", "127.0.0.1", "--lport", str(PORT),
                   "--remote", "127.0.0.1", "--count", "1", "--hold", "20"], tmp_path / "server.log", ns=ns)
    srv.wait_for("Listening for incoming TCP connection on")
    peer = raw_peer(ns, f"""
        import socket, time
        bad = socket.socket()
        bad.bind(("127.0.0.2", 0))
        bad.connect(("127.0.0.1", {PORT}))
        time.sleep(2.5)
        good = socket.create_connection(("127.0.0.1", {PORT}))
        good.sendall(b"\\x00\\x02ok")
        time.sleep(1)
    """)
    assert peer.returncode == 0, peer.stderr
    srv.wait_for("TCP NOTE: Rejected connection attempt from \\[AF_INET\\]127.0.0.2:\\d+ due to --remote setting")
    srv.wait_for("TCP connection established with \\[AF_INET\\]127.0.0.1:\\d+")
    srv.wait_for("RECV 2 ok")
    assert srv.wait() == 0


def test_connect_retry_max_restarts(ns, probe, daemons, tmp_path):
    cli = daemons([probe, "--proto", "tcp-client", "--remote", "127.0.0.1", "--rport", str(PORT), "--nobind",
                   "--connect-retry", "1", "--connect-retry-max", "2"], tmp_path / "client.log", ns=ns)
    cli.wait_for("SIGNAL 10")
    assert cli.wait() == 4
    refused = [l for l in cli.text().splitlines()
               if "TCP: connect to [AF_INET]127.0.0.1:%d failed, will try again in 1 seconds: " % PORT in l]
    assert len(refused) == 2
    assert all("WSAECONNREFUSED" in l for l in refused)
