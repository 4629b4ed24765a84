"""TLS 1.3 on the control channel between two namespaces.

  [ns A] vnt0 10.79.0.1 -- kelmar --tls-client --(UDP or TCP over veth 198.18.2.1 <-> 198.18.2.2)--
                                   kelmar --tls-server -- vnt0 10.79.0.2 [ns B]

TLS 1.3 is spoken only when a version option names it. The data-channel key exchange
runs inside it unchanged and each new key is a new TLS session. Skipped where the TLS
library has no TLS 1.3; suites are taken from what the library offers.
"""
import ssl
import subprocess
import time

import pytest

from conftest import run
from test_aead import certs, client_args, pair, server_args, up  # noqa: F401 (fixtures)

pytestmark = pytest.mark.skipif(not ssl.HAS_TLSv1_3, reason="the TLS library has no TLS 1.3")

V13 = ("--tls-version-min", "1.3")


def tls13_suites():
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
    return [c["name"] for c in ctx.get_ciphers() if c["protocol"] == "TLSv1.3"]


@pytest.mark.parametrize("proto", ["udp", "tcp"])
@pytest.mark.parametrize("tls_auth", [False, True], ids=["plain", "tls-auth"])
@pytest.mark.parametrize("versions", [
    (V13, V13),
    (("--tls-version-min", "1.2", "--tls-version-max", "1.3"), ("--tls-version-min", "1.3", "or-highest")),
], ids=["min-1.3", "range-and-or-highest"])
def test_tls13_tunnel_carries_a_file(pair, certs, kelmar, proto, tls_auth, versions):
    a_extra, b_extra = versions
    if tls_auth:
        ta = pair.tmp / "ta.key"
        run([kelmar, "--genkey", "--secret", str(ta)])
        a_extra, b_extra = (*a_extra, "--tls-auth", str(ta), "1"), (*b_extra, "--tls-auth", str(ta), "0")
    a, b = up(pair, certs, proto, a_extra, b_extra)
    sent, got = pair.send_file()
    assert sent == got
    for d in (a, b):
        assert "Control Channel: TLSv1.3, cipher TLSv1.3 " in d.text()
        assert "Peer Connection Initiated with" in d.text()
    assert "VERIFY OK: depth=0, O=Kelmar Test, CN=client" in b.text()


def test_unset_maximum_stays_at_1_2(pair, certs):
    a, b = up(pair, certs, "udp", ("--tls-version-min", "1.2"), ("--tls-version-min", "1.2"))
    assert "Control Channel: TLSv1.2" in a.text()


@pytest.mark.parametrize("proto", ["udp", "tcp"])
def test_tls13_renegotiation_under_traffic(pair, certs, proto):
    a, b = up(pair, certs, proto, (*V13, "--reneg-sec", "2", "--cipher", "AES-256-GCM"),
              (*V13, "--cipher", "AES-256-GCM"))
    for _ in range(3):
        sent, got = pair.send_file()
        assert sent == got
    for d in (a, b):   # the first session and at least two renewals, each TLS 1.3
        d.pos = 0
        for _ in range(3):
            d.wait_for(r"Control Channel: TLSv1.3", timeout=10)
        assert "keys are out of sync" not in d.text()
        assert "Control Channel: TLSv1.2" not in d.text()
    assert pair.ping(count=3)


def test_tls_ciphersuites_picks_the_suite(pair, certs):
    suites = tls13_suites()
    if len(suites) < 2:
        pytest.skip(f"the TLS library offers fewer than two TLS 1.3 suites: {suites}")
    want = suites[-1]   # not the library's first choice
    a, b = up(pair, certs, "udp", (*V13, "--tls-ciphersuites", want), V13)
    for d in (a, b):
        assert f"Control Channel: TLSv1.3, cipher TLSv1.3 {want}" in d.text()


def test_1_2_only_client_is_refused_by_a_1_3_only_server(pair, certs):
    b = pair.start("b", "udp", crypto=server_args(certs, V13))
    a = pair.start("a", "udp", crypto=client_args(certs, ("--tls-version-min", "1.2", "--tls-version-max", "1.2")))
    b.wait_for(r"unsupported protocol|wrong version number|protocol version", timeout=30)
    b.wait_for(r"TLS Error: TLS handshake failed|TLS Error: TLS object", timeout=70)
    assert "Initialization Sequence Completed" not in a.text()
    assert "Peer Connection Initiated" not in b.text()
    assert b.proc.poll() is None


def test_client_certificate_of_another_ca_is_refused_after_the_client_finished(pair, certs):
    # In TLS 1.3 the client is done before the server has checked its certificate: the
    # key-method-2 record it sends at once must not get it a data channel.
    b = pair.start("b", "udp", crypto=server_args(certs, V13))
    client = ["--tls-client", "--ca", str(certs / "ca.crt"), "--cert", str(certs / "other.crt"),
              "--key", str(certs / "other.key"), "--ns-cert-type", "server", *V13]
    a = pair.start("a", "udp", crypto=client)
    b.wait_for(r"VERIFY ERROR", timeout=30)
    b.wait_for(r"TLS Error: TLS handshake failed|TLS Error: TLS object", timeout=70)
    time.sleep(3)   # room for anything the client would wrongly accept
    assert "Initialization Sequence Completed" not in a.text()
    assert "Peer Connection Initiated" not in b.text()
    assert "Peer Connection Initiated" not in a.text()


def test_bad_ciphersuites_is_refused_at_start(kelmar, certs):
    argv = [kelmar, "--dev", "null", *client_args(certs, ("--tls-ciphersuites", "NO_SUCH_SUITE"))]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    assert r.returncode != 0
    assert "Failed to set restricted TLS 1.3 cipher suites (NO_SUCH_SUITE)" in r.stdout + r.stderr
