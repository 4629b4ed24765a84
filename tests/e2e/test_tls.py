"""TLS-keyed tunnels between two namespaces.

  [ns A] vnt0 10.79.0.1 -- kelmar --tls-client --(UDP or TCP over veth 198.18.2.1 <-> 198.18.2.2)--
                                   kelmar --tls-server -- vnt0 10.79.0.2 [ns B]

The certificates come from tests/fixtures/make-certs.sh (a throw-away CA made per test
worker). The data-channel keys come from the TLS handshake; files cross the tunnel
through a plain TCP connection and are compared by SHA-256. Loss on the link comes from
an nftables rule in namespace A that drops a share of its UDP packets at random.
"""
import sys
from pathlib import Path

import pytest

from conftest import run
from test_tunnel import GARBAGE, PORT, Pair, READY
from tls_offer import require_tls10, server_offers_dhe

HERE = Path(__file__).resolve().parent
SMALL_FILE = 2 * 1024 * 1024


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    run(["bash", str(HERE.parent / "fixtures" / "make-certs.sh"), str(d)])
    return d


def server_args(certs, extra=()):
    return ["--tls-server", "--dh", str(certs / "dh.pem"), "--ca", str(certs / "ca.crt"),
            "--cert", str(certs / "server.crt"), "--key", str(certs / "server.key"), *extra]


def client_args(certs, name="client", ca="ca.crt", extra=()):
    return ["--tls-client", "--ca", str(certs / ca), "--cert", str(certs / f"{name}.crt"),
            "--key", str(certs / f"{name}.key"), "--ns-cert-type", "server", *extra]


@pytest.fixture
def pair(netns, daemons, kelmar, kelmar_host, tmp_path):
    return Pair(netns, daemons, kelmar, kelmar_host, tmp_path)


@pytest.fixture
def tls10(certs):
    """Tests of the daemon's default, TLS 1.0 only."""
    require_tls10(certs)


DH_UNUSED = "NOTE: the TLS library can negotiate no DHE cipher suite, the DH parameters will not be used"


def tls_up(pair, certs, proto="udp", a_extra=(), b_extra=(), client=None):
    b = pair.start("b", proto, crypto=server_args(certs, b_extra))
    a = pair.start("a", proto, crypto=client or client_args(certs, extra=a_extra))
    for d in (a, b):
        d.wait_for(READY, timeout=60)
    pair.address()
    assert pair.wait_ping(timeout=20)
    return a, b


@pytest.mark.parametrize("proto", ["udp", "tcp"])
@pytest.mark.parametrize("tls_auth", [False, True], ids=["plain", "tls-auth"])
def test_tls_tunnel_carries_a_file(pair, certs, kelmar, proto, tls_auth, tls10):
    extra_a, extra_b = (), ()
    if tls_auth:
        ta = pair.tmp / "ta.key"
        run([kelmar, "--genkey", "--secret", str(ta)])
        extra_a, extra_b = ("--tls-auth", str(ta), "1"), ("--tls-auth", str(ta), "0")
    a, b = tls_up(pair, certs, proto, extra_a, extra_b)
    sent, got = pair.send_file()
    assert sent == got
    for d in (a, b):
        assert "Peer Connection Initiated with" in d.text()
    assert "VERIFY OK: depth=0, O=Kelmar Test, CN=client" in b.text()
    # --dh is given; where the library offers no DHE suite the server says so once and
    # the handshake uses ECDHE.
    dhe = server_offers_dhe(kelmar)
    assert b.text().count(DH_UNUSED) == (0 if dhe else 1)
    assert DH_UNUSED not in a.text()
    if not dhe:
        assert ", cipher TLSv1.0 ECDHE-" in a.text() or ", cipher TLSv1 ECDHE-" in a.text()


def test_key_method_1(pair, certs, tls10):
    tls_up(pair, certs, a_extra=("--key-method", "1"), b_extra=("--key-method", "1"))
    sent, got = pair.send_file_of(SMALL_FILE)
    assert sent == got


def test_renegotiation_during_a_transfer_loses_nothing(pair, certs, tls10):
    # A renews its key every 2 seconds while files keep crossing the tunnel.
    a, b = tls_up(pair, certs, a_extra=("--reneg-sec", "2"))
    for _ in range(4):
        sent, got = pair.send_file()
        assert sent == got
    a.wait_for(r"TLS: soft reset", timeout=10)
    a.wait_for(r"TLS: soft reset", timeout=10)
    for d in (a, b):
        assert "keys are out of sync" not in d.text()
    assert pair.ping(count=3)


@pytest.mark.parametrize("proto,side", [("udp", "a"), ("tcp", "b")])
def test_idle_tunnel_renews_its_key_on_time(pair, certs, proto, side):
    # No pings and no traffic: only the TLS layer's own wake-up can bring the renewal.
    reneg = ("--reneg-sec", "5")
    b = pair.start("b", proto, crypto=server_args(certs, reneg if side == "b" else ()), keepalive=False)
    a = pair.start("a", proto, crypto=client_args(certs, extra=reneg if side == "a" else ()), keepalive=False)
    for d in (a, b):
        d.wait_for(READY, timeout=60)
    renewer = a if side == "a" else b
    renewer.wait_for(r"TLS: soft reset", timeout=15)


def test_tls_version_min_1_2(pair, certs):
    a, b = tls_up(pair, certs, a_extra=("--tls-version-min", "1.2"), b_extra=("--tls-version-min", "1.2"))
    assert "Control Channel: TLSv1.2" in a.text()


REFUSALS = [
    # (id, client certificate, client CA file, client extra, server extra, server log line)
    ("other-ca", "other", "ca.crt", (), (), r"VERIFY ERROR"),
    ("revoked", "revoked", "ca.crt", (), ("--crl-verify", "{certs}/crl.pem"), r"CRL CHECK FAILED|VERIFY ERROR"),
    ("expired", "expired", "ca.crt", (), (), r"VERIFY ERROR"),
    ("ns-cert-type", "client", "ca.crt", (), ("--ns-cert-type", "server"), r"VERIFY nsCertType ERROR"),
    ("eku", "client", "ca.crt", (), ("--remote-cert-eku", "TLS Web Server Authentication"),
     r"VERIFY EKU ERROR|Validating certificate extended key usage"),
]


@pytest.mark.parametrize("case", REFUSALS, ids=[r[0] for r in REFUSALS])
def test_certificate_refusals(pair, certs, case, tls10):
    _, name, ca, a_extra, b_extra, line = case
    b_extra = tuple(x.replace("{certs}", str(certs)) for x in b_extra)
    b = pair.start("b", "udp", crypto=server_args(certs, b_extra))
    a = pair.start("a", "udp", crypto=client_args(certs, name, ca, a_extra))
    b.wait_for(line, timeout=30)
    b.wait_for(r"TLS Error: TLS handshake failed|TLS Error: TLS object", timeout=30)
    assert "Initialization Sequence Completed" not in a.text()
    assert "Peer Connection Initiated" not in b.text()
    assert b.proc.poll() is None   # the server keeps serving


def test_client_without_the_tls_auth_key_gets_nowhere(pair, certs, kelmar, tls10):
    ta = pair.tmp / "ta.key"
    run([kelmar, "--genkey", "--secret", str(ta)])
    b = pair.start("b", "udp", crypto=server_args(certs, ("--tls-auth", str(ta), "0")))
    a = pair.start("a", "udp", crypto=client_args(certs))
    b.wait_for(r"TLS Error: (cannot locate HMAC in incoming packet|incoming packet authentication failed)",
               timeout=30)
    assert "Peer Connection Initiated" not in b.text()
    assert "Initialization Sequence Completed" not in a.text()


def test_handshake_and_renegotiation_survive_ten_percent_loss(pair, certs, tls10):
    # One packet in ten leaving namespace A over UDP is dropped, in both handshakes.
    pair.a_ns.exec(["nft", "add", "table", "inet", "loss"])
    pair.a_ns.exec(["nft", "add", "chain", "inet", "loss", "out",
                    "{ type filter hook output priority 0 ; policy accept ; }"])
    pair.a_ns.exec(["nft", "add", "rule", "inet", "loss", "out", "meta", "l4proto", "udp",
                    "numgen", "random", "mod", "10", "<", "1", "drop"])
    a, b = tls_up(pair, certs, a_extra=("--reneg-sec", "3"))
    sent, got = pair.send_file_of(SMALL_FILE)
    assert sent == got
    a.wait_for(r"TLS: soft reset", timeout=15)
    sent, got = pair.send_file_of(SMALL_FILE)
    assert sent == got


@pytest.mark.parametrize("proto", ["udp6", "tcp6"])
def test_tls_over_an_ipv6_link(pair, certs, proto, tls10):
    va, vb = pair.veth_names
    pair.a_ns.exec(["ip", "addr", "add", "fd00:18::1/64", "dev", va, "nodad"])
    pair.b_ns.exec(["ip", "addr", "add", "fd00:18::2/64", "dev", vb, "nodad"])
    pa, pb = ("udp6", "udp6") if proto == "udp6" else ("tcp6-client", "tcp6-server")
    b = pair.start("b", crypto=server_args(certs), extra=("--proto", pb), remote="fd00:18::1")
    a = pair.start("a", crypto=client_args(certs), extra=("--proto", pa), remote="fd00:18::2")
    for d in (a, b):
        d.wait_for(READY, timeout=60)
    pair.address()
    assert pair.wait_ping(timeout=20)
    sent, got = pair.send_file_of(SMALL_FILE)
    assert sent == got
    assert "Peer Connection Initiated with [AF_INET6]fd00:18::2" in a.text()


def test_garbage_on_the_link_changes_nothing(pair, certs, tls10):
    # B floats, so random datagrams from another port reach the TLS layer's routing:
    # each is dropped and counted, and over UDP that never restarts the tunnel.
    a, b = tls_up(pair, certs, b_extra=("--float",))
    pair.a_ns.exec([sys.executable, "-c", GARBAGE, "198.18.2.2", str(PORT)])
    b.wait_for(r"TLS Error", timeout=20)
    assert pair.ping(count=3)
    sent, got = pair.send_file_of(SMALL_FILE)
    assert sent == got
    assert b.proc.poll() is None and a.proc.poll() is None
    assert b.text().count("Peer Connection Initiated") == 1
    assert "SIGUSR1" not in b.text()
