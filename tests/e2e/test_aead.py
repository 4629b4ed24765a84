"""AEAD data-channel ciphers between two TLS-keyed daemons.

  [ns A] vnt0 10.79.0.1 -- kelmar --tls-client --(UDP or TCP over veth 198.18.2.1 <-> 198.18.2.2)--
                                   kelmar --tls-server -- vnt0 10.79.0.2 [ns B]

and, for the server, the topology of test_server.py: two clients in their own
namespaces, each given a peer ID by the server, so their data packets carry the 3-byte
peer ID inside the authenticated header.

Both sides name the same --cipher; files cross the tunnel through a plain TCP
connection and are compared by SHA-256, while A renews its key every 2 seconds. The
refusals (static key, key method 1, --no-replay) are option errors before any socket.
"""
import subprocess
from pathlib import Path

import pytest

from conftest import run, send_file
from test_server import SERVER_TUN, Site
from test_tunnel import Pair, READY

HERE = Path(__file__).resolve().parent
AEADS = ["AES-128-GCM", "AES-192-GCM", "AES-256-GCM", "CHACHA20-POLY1305"]


@pytest.fixture(scope="session")
def certs(tmp_path_factory):
    d = tmp_path_factory.mktemp("certs")
    run(["bash", str(HERE.parent / "fixtures" / "make-certs.sh"), str(d)])
    return d


@pytest.fixture
def pair(netns, daemons, kelmar, kelmar_host, tmp_path):
    return Pair(netns, daemons, kelmar, kelmar_host, tmp_path)


def server_args(certs, extra=()):
    return ["--tls-server", "--dh", str(certs / "dh.pem"), "--ca", str(certs / "ca.crt"),
            "--cert", str(certs / "server.crt"), "--key", str(certs / "server.key"), *extra]


def client_args(certs, extra=()):
    return ["--tls-client", "--ca", str(certs / "ca.crt"), "--cert", str(certs / "client.crt"),
            "--key", str(certs / "client.key"), "--ns-cert-type", "server", *extra]


def up(pair, certs, proto, a_extra=(), b_extra=()):
    b = pair.start("b", proto, crypto=server_args(certs, b_extra))
    a = pair.start("a", proto, crypto=client_args(certs, a_extra))
    for d in (a, b):
        d.wait_for(READY, timeout=60)
    pair.address()
    assert pair.wait_ping(timeout=20)
    return a, b


@pytest.mark.parametrize("cipher,proto", [(c, p) for c in AEADS for p in ("udp", "tcp")])
def test_aead_tunnel_carries_a_file_across_renegotiations(pair, certs, cipher, proto):
    both = ("--cipher", cipher, "--verb", "4")
    a, b = up(pair, certs, proto, a_extra=(*both, "--reneg-sec", "2"), b_extra=both)
    for _ in range(3):
        sent, got = pair.send_file()
        assert sent == got
    a.wait_for(r"TLS: soft reset", timeout=10)
    a.wait_for(r"TLS: soft reset", timeout=10)
    sent, got = pair.send_file_of(2 * 1024 * 1024)
    assert sent == got
    for d in (a, b):
        text = d.text()
        assert f"Data Channel Encrypt: Cipher '{cipher}' initialized" in text
        assert "for HMAC authentication" not in text.split("Data Channel Encrypt", 1)[1]
        assert "keys are out of sync" not in text
        assert "tag authentication failed" not in text
        assert "WARNING: 'cipher' is used inconsistently" not in text
    assert pair.ping(count=3)


@pytest.fixture
def site(netns, daemons, kelmar, kelmar_host, tmp_path):
    return Site(netns, daemons, kelmar, kelmar_host, tmp_path)


@pytest.mark.parametrize("proto", ["udp", "tcp"])
def test_server_with_peer_ids_carries_files_both_ways(site, certs, tmp_path, proto):
    aead = ("--cipher", "CHACHA20-POLY1305")
    server = site.start_server(certs, proto=proto, extra=(*aead, "--push", "peer-id 5"))
    client = site.start_client(0, certs, "client", proto=proto, extra=(*aead, "--verb", "4"))
    local = site.address_client(0, client)
    assert site.ping(0, SERVER_TUN)
    client_ns = site.clients[0][0]
    for src, dst, ip in ((client_ns, site.s, SERVER_TUN), (site.s, client_ns, local)):
        want, got = send_file(src, dst, ip, 4 * 1024 * 1024, tmp_path)
        assert got == want
    assert "OPTIONS IMPORT: peer-id set" in client.text()
    for d in (server, client):
        assert "tag authentication failed" not in d.text()


def test_peers_naming_different_aeads_carry_nothing(pair, certs):
    b = pair.start("b", "udp", crypto=server_args(certs, ("--cipher", "AES-256-GCM")))
    a = pair.start("a", "udp", crypto=client_args(certs, ("--cipher", "CHACHA20-POLY1305")))
    b.wait_for(r"WARNING: 'cipher' is used inconsistently", timeout=60)
    b.wait_for(READY, timeout=60)
    assert not pair.ping(count=2, both=False)
    b.wait_for(r"tag authentication failed", timeout=10)


@pytest.mark.parametrize("extra,message", [
    (("--secret", "{key}"), "Cipher 'AES-256-GCM' cannot be used with a static key: the packet ID starts again "
                            "at each restart, so a static key would reuse nonces"),
    (("--tls-client", "--key-method", "1"), "Cipher 'AES-256-GCM' needs --key-method 2"),
    (("--tls-client", "--no-replay"), "--no-replay or --no-iv cannot be used with an AEAD cipher"),
], ids=["static-key", "key-method-1", "no-replay"])
def test_aead_option_refusals(kelmar, certs, tmp_path, extra, message):
    key = tmp_path / "static.key"
    run([kelmar, "--genkey", "--secret", str(key)])
    tls = ["--ca", str(certs / "ca.crt"), "--cert", str(certs / "client.crt"), "--key", str(certs / "client.key")]
    argv = [kelmar, "--dev", "null", "--cipher", "AES-256-GCM",
            *[x.replace("{key}", str(key)) for x in extra], *(tls if "--tls-client" in extra else [])]
    r = subprocess.run(argv, capture_output=True, text=True, timeout=30)
    assert r.returncode != 0
    assert message in r.stdout + r.stderr
