"""Scripts at the hook points: argument words, environment, security levels, failures.

  [ns A] vnt0 -- kelmar --(UDP over veth 198.18.2.1 <-> 198.18.2.2)-- kelmar -- vnt0 [ns B]

A recording script appends its script type, its argument count and each argument (one
per line) to a file and writes its environment to a second file per script type.
"""
import datetime
import os
import signal
import subprocess
import time

import pytest

from conftest import run
from test_tunnel import A_LINK, A_TUN, B_LINK, B_TUN, READY, Pair, up  # noqa: F401

RECORD = r"""#!/bin/sh
out="$(dirname "$0")/calls"
{ echo "== $script_type $#"; for a in "$@"; do printf '%s\n' "[$a]"; done; } >> "$out"
env | sort > "$out.env.$script_type"
exit ${EXIT_WITH:-0}
"""

@pytest.fixture
def pair(netns, daemons, kelmar, kelmar_host, tmp_path):
    return Pair(netns, daemons, kelmar, kelmar_host, tmp_path)


def recorder(tmp_path, name="rec.sh", body=RECORD):
    path = tmp_path / name
    path.write_text(body)
    path.chmod(0o755)
    return path


def calls(tmp_path):
    """[(script_type, [args])] in call order."""
    out, cur = [], None
    p = tmp_path / "calls"
    if not p.exists():
        return out
    for line in p.read_text().splitlines():
        if line.startswith("== "):
            cur = (line.split()[1], [])
            out.append(cur)
        elif cur is not None and line.startswith("[") and line.endswith("]"):
            cur[1].append(line[1:-1])
    return out


def env_of(tmp_path, script_type):
    text = (tmp_path / f"calls.env.{script_type}").read_text()
    return dict(line.split("=", 1) for line in text.splitlines() if "=" in line)


def test_hooks_get_their_words_and_environment(pair, tmp_path):
    rec = recorder(tmp_path)
    hooks = ["--script-security", "2", "--up", f"{rec} up-arg", "--down", str(rec), "--route-up", str(rec),
             "--route-pre-down", str(rec), "--ipchange", str(rec), "--setenv", "password", "hidden"]
    a, b = up(pair, extra_a=hooks)
    a.signal(signal.SIGTERM)
    assert a.wait() == 0
    seen = calls(tmp_path)
    kinds = [k for k, _ in seen]
    # Without --route-delay the routes wait for the link (the point-to-point default delay), so
    # the peer's address is known before route-up runs.
    assert kinds[:3] == ["up", "ipchange", "route-up"]
    assert kinds[-2:] == ["route-pre-down", "down"]
    args = dict(seen)
    assert args["up"] == ["up-arg", "vnt0", "1500", args["up"][3], A_TUN, B_TUN, "init"]
    assert int(args["up"][3]) > 1500
    assert args["down"] == ["vnt0", "1500", args["up"][3], A_TUN, B_TUN, "init"]
    assert args["ipchange"] == [f"[AF_INET]{B_LINK}", "[AF_INET]1194"]
    assert args["route-up"] == []

    env = env_of(tmp_path, "up")
    assert env["script_type"] == "up" and env["dev"] == "vnt0" and env["dev_type"] == "tun"
    assert env["script_context"] == "init" and env["tun_mtu"] == "1500"
    assert env["ifconfig_local"] == A_TUN and env["ifconfig_remote"] == B_TUN
    assert env["PATH"] == "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
    assert env["SystemRoot"] == pair.env["a"]["SystemRoot"]
    assert "password" not in env            # level 2 keeps password variables back
    assert env_of(tmp_path, "ipchange")["trusted_ip"] == B_LINK
    assert env_of(tmp_path, "down")["signal"] == "sigterm"
    assert "env_block: add PATH=" in a.text()


def test_password_variables_reach_scripts_only_at_level_3(pair, tmp_path, kelmar, daemons):
    rec = recorder(tmp_path)
    d = pair.start("a", extra=["--script-security", "3", "--up", str(rec), "--setenv", "password", "hidden"])
    d.wait_for(r"Initialization Sequence Completed|UDPv4 link remote", timeout=30)
    assert env_of(tmp_path, "up")["password"] == "hidden"
    assert "WARNING: the current --script-security setting may allow passwords" in d.text()


@pytest.mark.parametrize("case", ["level1", "exit3", "not-executable"])
def test_up_script_failures_are_fatal(pair, tmp_path, case):
    rec = recorder(tmp_path)
    args = ["--script-security", "2", "--up", str(rec)]
    if case == "level1":
        args = ["--up", str(rec)]
    elif case == "exit3":
        args += ["--setenv", "EXIT_WITH", "3"]
    elif case == "not-executable":
        rec.chmod(0o644)
    ns = pair.a_ns
    log = tmp_path / f"{case}.log"
    argv = [pair.kelmar, "--dev", "tun", "--dev-node", "vnt0", "--secret", str(pair.key), "--remote", B_LINK,
            "--ifconfig", A_TUN, B_TUN, "--verb", "3", *args]
    r = ns.exec(argv, check=False, timeout=30, env={**os.environ, **pair.env["a"]})
    text = r.stdout + r.stderr
    if case == "level1":
        assert r.returncode == 1
        assert text.count("WARNING: External program may not be called unless '--script-security 2'") == 1
        assert ("WARNING: Failed running command (--up/--down): external program did not execute -- "
                "returned error code -1") in text
        assert not (tmp_path / "calls").exists()
    elif case == "exit3":
        assert r.returncode == 1
        assert "WARNING: Failed running command (--up/--down): returned error code 3" in text
        assert "Exiting due to fatal error" in text
    elif case == "not-executable":
        assert r.returncode == 1
        assert "Exiting due to fatal error" in text
        assert not (tmp_path / "calls").exists()


def make_nasty_client(certs, tmp_path, cn):
    """A client certificate of the test CA whose common name is `cn`."""
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import ExtendedKeyUsageOID, NameOID

    ca_key = serialization.load_pem_private_key((certs / "ca.key").read_bytes(), None)
    ca = x509.load_pem_x509_certificate((certs / "ca.crt").read_bytes())
    key = rsa.generate_private_key(public_exponent=65537, key_size=2048)
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder()
            .subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, cn)]))
            .issuer_name(ca.subject).public_key(key.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now - datetime.timedelta(days=1)).not_valid_after(now + datetime.timedelta(days=30))
            .add_extension(x509.BasicConstraints(ca=False, path_length=None), critical=False)
            .add_extension(x509.ExtendedKeyUsage([ExtendedKeyUsageOID.CLIENT_AUTH]), critical=False)
            .sign(ca_key, hashes.SHA256()))
    (tmp_path / "nasty.crt").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (tmp_path / "nasty.key").write_bytes(key.private_bytes(serialization.Encoding.PEM,
                                                           serialization.PrivateFormat.TraditionalOpenSSL,
                                                           serialization.NoEncryption()))


@pytest.fixture(scope="module")
def certs(tmp_path_factory):
    from pathlib import Path
    d = tmp_path_factory.mktemp("certs")
    run(["bash", str(Path(__file__).resolve().parent.parent / "fixtures" / "make-certs.sh"), str(d)])
    return d


def test_peer_text_reaches_tls_verify_as_one_argument(pair, tmp_path, certs):
    # The common name is limited to 64 characters: short marker paths outside tmp_path.
    flag = f"/tmp/{os.urandom(2).hex()[:3]}"
    cn = f"x;touch {flag}1 $(touch {flag}2)`touch {flag}3`\"q\"'r'\nz"
    make_nasty_client(certs, tmp_path, cn)
    rec = recorder(tmp_path)
    b = pair.start("b", crypto=["--tls-server", "--dh", str(certs / "dh.pem"), "--ca", str(certs / "ca.crt"),
                                "--cert", str(certs / "server.crt"), "--key", str(certs / "server.key"),
                                "--script-security", "2", "--tls-verify", str(rec),
                                "--tls-export-cert", str(tmp_path)])
    a = pair.start("a", crypto=["--tls-client", "--ca", str(certs / "ca.crt"), "--cert",
                                str(tmp_path / "nasty.crt"), "--key", str(tmp_path / "nasty.key")])
    for d in (a, b):
        d.wait_for(READY, timeout=60)
    seen = [args for kind, args in calls(tmp_path) if kind == "tls-verify"]
    assert [len(x) for x in seen] == [2, 2]          # depth 1 (the CA), then depth 0
    assert [x[0] for x in seen] == ["1", "0"]
    subject = seen[1][1]
    assert f"touch {flag}1" in subject and f"$(touch {flag}2)" in subject and f"`touch {flag}3`" in subject
    assert "'r'" in subject
    for i in (1, 2, 3):
        assert not os.path.exists(f"{flag}{i}")
    env = env_of(tmp_path, "tls-verify")
    assert env["script_type"] == "tls-verify"
    assert env["peer_cert"].startswith(str(tmp_path / "kelmar_pcf_"))
    assert not os.path.exists(env["peer_cert"])        # removed once the script ended
    assert "VERIFY SCRIPT OK: depth=0" in b.text()


def test_tls_verify_refusal_ends_the_handshake(pair, tmp_path, certs):
    rec = recorder(tmp_path, body="#!/bin/sh\nexit 1\n")
    b = pair.start("b", crypto=["--tls-server", "--dh", str(certs / "dh.pem"), "--ca", str(certs / "ca.crt"),
                                "--cert", str(certs / "server.crt"), "--key", str(certs / "server.key"),
                                "--script-security", "2", "--tls-verify", str(rec)])
    pair.start("a", crypto=["--tls-client", "--ca", str(certs / "ca.crt"), "--cert", str(certs / "client.crt"),
                            "--key", str(certs / "client.key")])
    b.wait_for(r"VERIFY SCRIPT ERROR: depth=1", timeout=30)
    assert "WARNING: Failed running command (--tls-verify script): returned error code 1" in b.text()
    assert READY not in b.text()


def test_register_dns_child_runs_the_dns_commands(pair):
    up(pair, extra_a=["--register-dns"])
    log = f"{pair.env['a']['SystemRoot']}/system32/sysprog.log"
    deadline = time.monotonic() + 20
    want = ["net stop dnscache -> 0", "net start dnscache -> 0", "ipconfig /flushdns -> 0",
            "ipconfig /registerdns -> 0"]
    while time.monotonic() < deadline:
        runs = [line.split(" ", 2)[2] for line in open(log).read().splitlines()] if os.path.exists(log) else []
        if len(runs) >= 4:
            break
        time.sleep(0.2)
    assert runs == want


# ---- the server's client hooks ----------------------------------------------------------------
#
#            [ns A] client (CN client) vnt0 <pool address>
#              | veth 198.18.5.2
#  [ns S] server --server 10.8.0.0/24 --client-connect, --client-disconnect, --learn-address

SERVER_RECORD = RECORD.replace('exit ${EXIT_WITH:-0}', r"""if [ "$script_type" = client-connect ]; then
  printf 'push "route 10.77.0.0 255.255.255.0"\n' > "$1"
  [ -e "$(dirname "$0")/fail-connect" ] && exit 1
fi
exit 0""")


@pytest.mark.parametrize("fail", [False, True], ids=["accepted", "connect-script-fails"])
def test_server_client_hooks(netns, daemons, kelmar, kelmar_host, tmp_path, certs, fail):
    from test_server import SERVER_TUN, Site
    site = Site(netns, daemons, kelmar, kelmar_host, tmp_path, n_clients=1)
    rec = recorder(tmp_path, body=SERVER_RECORD)
    if fail:
        (tmp_path / "fail-connect").write_text("")
    server = site.start_server(certs, extra=(
        "--script-security", "2", "--tmp-dir", str(tmp_path), "--client-connect", str(rec),
        "--client-disconnect", str(rec), "--learn-address", f"{rec} learn"))
    client = site.start_client(0, certs, "client")
    if fail:
        # A failed connect script leaves the client without service; no address is learned.
        server.wait_for(r"WARNING: Failed running command \(--client-connect\)", timeout=40)
        time.sleep(1)
        assert [c[0] for c in calls(tmp_path)] == ["client-connect"]
        client.stop()
        server.signal(signal.SIGTERM)
        assert server.wait() == 0
        # Without a successful connect step the disconnect script does not run.
        assert [c[0] for c in calls(tmp_path)] == ["client-connect"]
        return
    # The options the connect script wrote into its file are the client's: the route is pushed.
    assert site.address_client(0, client) == "10.8.0.6"
    assert "route 10.77.0.0 255.255.255.0" in client.text()
    assert site.ping(0, SERVER_TUN)
    (_, cc_args), (_, learn_args) = calls(tmp_path)[:2]
    assert len(cc_args) == 1 and os.path.basename(cc_args[0]).startswith("kelmar_cc_")
    assert not os.path.exists(cc_args[0])   # removed after it was read
    assert learn_args == ["learn", "add", "10.8.0.6", "client"]
    env = env_of(tmp_path, "client-connect")
    assert env["common_name"] == "client" and env["trusted_ip"] == "198.18.5.2"
    assert env["ifconfig_pool_remote_ip"] == "10.8.0.6"
    # The client leaves and the server stops: the client's instance closes (the disconnect
    # script gets the session's figures), then its learned address is deleted.
    client.stop()
    server.signal(signal.SIGTERM)
    assert server.wait() == 0
    types = [c[0] for c in calls(tmp_path)]
    assert types == ["client-connect", "learn-address", "client-disconnect", "learn-address"], types
    assert calls(tmp_path)[3][1] == ["learn", "delete", "10.8.0.6"]
    env = env_of(tmp_path, "client-disconnect")
    assert int(env["bytes_received"]) > 0 and int(env["bytes_sent"]) > 0 and "time_duration" in env
