"""What this machine's TLS library offers, asked at run time: the suites the daemon lists
with --show-tls (its own library and system configuration), and whether the library can
still negotiate an old protocol version. Tests take their suites from here or skip with
the reason."""
import ssl
import subprocess
import warnings
from functools import lru_cache

import pytest


@lru_cache(maxsize=None)
def daemon_suites(kelmar, cipher=None):
    """The suites --show-tls lists (IANA names where known), in preference order; empty
    when the library accepts none of `cipher`."""
    argv = [kelmar, "--show-tls"] + (["--tls-cipher", cipher] if cipher else [])
    r = subprocess.run(argv, capture_output=True, text=True, timeout=20)
    if r.returncode != 0:
        return ()
    text = r.stdout.split("listed in order of preference:\n", 1)[-1]
    return tuple(line.split(" ", 1)[0] for line in text.splitlines() if line.strip())


def is_dhe(suite):
    return suite.startswith(("TLS-DHE-", "DHE-"))


def server_offers_dhe(kelmar):
    """Whether a server without --tls-cipher offers a finite-field DHE suite here."""
    return any(is_dhe(s) for s in daemon_suites(kelmar))


@lru_cache(maxsize=None)
def library_speaks(version, cert, key):
    """One in-memory handshake of the library at `version` (an ssl.TLSVersion) at security
    level 0, as the daemon runs TLS 1.0 and 1.1; Python's own defaults set nothing here."""
    contexts = []
    for side in (ssl.PROTOCOL_TLS_SERVER, ssl.PROTOCOL_TLS_CLIENT):
        c = ssl.SSLContext(side)
        try:
            with warnings.catch_warnings():   # TLS 1.0 and 1.1 are deprecated, and asked for here
                warnings.simplefilter("ignore", DeprecationWarning)
                c.minimum_version = c.maximum_version = version
            c.set_ciphers("DEFAULT:@SECLEVEL=0")
        except (ValueError, ssl.SSLError):
            return False
        contexts.append(c)
    server, client = contexts
    server.load_cert_chain(cert, key)
    client.check_hostname = False
    client.verify_mode = ssl.CERT_NONE
    s_in, s_out, c_in, c_out = ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO(), ssl.MemoryBIO()
    s = server.wrap_bio(s_in, s_out, server_side=True)
    c = client.wrap_bio(c_in, c_out)
    done = set()
    for _ in range(10):
        for name, end, out, peer_in in (("c", c, c_out, s_in), ("s", s, s_out, c_in)):
            try:
                end.do_handshake()
                done.add(name)
            except ssl.SSLWantReadError:
                pass
            except ssl.SSLError:
                return False
            peer_in.write(out.read())
        if done == {"c", "s"}:
            return c.version() == {ssl.TLSVersion.TLSv1: "TLSv1", ssl.TLSVersion.TLSv1_1: "TLSv1.1",
                                   ssl.TLSVersion.TLSv1_2: "TLSv1.2"}.get(version)
    return False


def require_tls10(certs):
    """Skips unless the library can still negotiate TLS 1.0 (what the daemon speaks
    without --tls-version-min)."""
    if not library_speaks(ssl.TLSVersion.TLSv1, str(certs / "server.crt"), str(certs / "server.key")):
        pytest.skip("the TLS library cannot negotiate TLS 1.0, which the daemon speaks without --tls-version-min")
