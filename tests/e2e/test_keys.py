"""TLS clients whose private key never reaches the daemon.

  [ns A] kelmar --tls-client --(UDP over veth 198.18.2.1 <-> 198.18.2.2)-- kelmar --tls-server [ns B]
         key on a SoftHSM2 token   /  in the host's certificate store  /  with the console client
         console client --TCP 127.0.0.1:7505 (namespace A)

The token lives in a SoftHSM2 configuration of the test's own (SOFTHSM2_CONF), filled
with the client key and certificate by softhsm2-util and pkcs11-tool; the daemon gets
the module, the serialized id that --show-pkcs11-ids printed, and the PIN from its
console or from the management client. The store test fills the host root's store with
`kelmar-host certstore add`. The external-key test's console client signs each
">RSA_SIGN:" request with the key file through openssl.
"""
import base64
import os
import re
import subprocess

import pytest

from conftest import run
from test_management import PASSWORD, PORT, Console, mgmt_args
from test_tls import certs, server_args  # noqa: F401  (certs is a fixture)
from test_tunnel import Pair, READY
from tls_offer import require_tls10

MODULE = "/usr/lib/softhsm/libsofthsm2.so"
PIN = "4711"
LABEL = "kelmar"


@pytest.fixture
def pair(netns, daemons, kelmar, kelmar_host, tmp_path):
    return Pair(netns, daemons, kelmar, kelmar_host, tmp_path)


@pytest.fixture
def consoles():
    made = []
    yield made
    for c in made:
        c.close()


@pytest.fixture
def token(tmp_path, certs):
    """A SoftHSM2 token holding the client key and certificate under id 01."""
    d = tmp_path / "hsm"
    (d / "tokens").mkdir(parents=True)
    conf = d / "softhsm2.conf"
    conf.write_text(f"directories.tokendir = {d / 'tokens'}\n")
    env = {**os.environ, "SOFTHSM2_CONF": str(conf)}
    run(["softhsm2-util", "--init-token", "--free", "--label", LABEL, "--pin", PIN, "--so-pin", "99999"], env=env)
    run(["openssl", "pkcs8", "-topk8", "-nocrypt", "-in", str(certs / "client.key"), "-out", str(d / "key.p8")])
    run(["softhsm2-util", "--import", str(d / "key.p8"), "--token", LABEL, "--label", "client", "--id", "01",
         "--pin", PIN], env=env)
    (d / "key.p8").unlink()
    run(["openssl", "x509", "-in", str(certs / "client.crt"), "-outform", "DER", "-out", str(d / "client.der")])
    run(["pkcs11-tool", "--module", MODULE, "--token-label", LABEL, "--login", "--pin", PIN, "--write-object",
         str(d / "client.der"), "--type", "cert", "--id", "01", "--label", "client"], env=env)
    return {"SOFTHSM2_CONF": str(conf)}


def show_ids(kelmar, token):
    r = run([kelmar, "--show-pkcs11-ids", MODULE], env={**os.environ, **token}, timeout=30)
    assert "The following objects are available for use." in r.stdout, r.stdout + r.stderr
    assert "DN:             O=Kelmar Test, CN=client" in r.stdout
    return re.search(r"Serialized id:  (\S+)", r.stdout).group(1)


def token_client(certs, module, ident, extra=()):
    return ["--tls-client", "--ca", str(certs / "ca.crt"), "--pkcs11-providers", module, "--pkcs11-id", ident,
            "--ns-cert-type", "server", *extra]


def start_a(pair, crypto, extra=(), stdin=subprocess.DEVNULL):
    """Side A as Pair.start makes it, with a chosen standard input (the PIN console)."""
    argv = [pair.kelmar, "--dev", "tun", "--dev-node", "vnt0", *crypto, "--proto", "udp", "--remote", "198.18.2.2",
            "--ifconfig", "10.79.0.1", "10.79.0.2", "--ping", "1", "--ping-restart", "10", "--verb", "3", *extra]
    pair.runs += 1
    return pair.daemons(argv, pair.tmp / f"a{pair.runs}.log", ns=pair.a_ns, env=pair.env["a"], stdin=stdin)


def tunnel_up(pair, a, b):
    for d in (a, b):
        d.wait_for(READY, timeout=60)
    pair.address()
    assert pair.wait_ping(timeout=20)


def test_token_key_from_the_listed_id_with_the_pin_from_the_console(pair, certs, kelmar, token):
    ident = show_ids(kelmar, token)
    pair.env["a"].update(token)
    b = pair.start("b", crypto=server_args(certs))
    pin = pair.tmp / "pin.txt"
    pin.write_text(PIN + "\n")
    with open(pin) as stdin:
        a = start_a(pair, token_client(certs, MODULE, ident), stdin=stdin)
        tunnel_up(pair, a, b)
    sent, got = pair.send_file_of(512 * 1024)
    assert sent == got
    assert "VERIFY OK: depth=0, O=Kelmar Test, CN=client" in b.text()
    assert "PKCS#11: Adding PKCS#11 provider" in a.text()


def test_token_pin_and_id_from_the_console_client_with_one_wrong_pin(pair, certs, kelmar, token, consoles):
    ident = show_ids(kelmar, token)
    pair.env["a"].update(token)
    b = pair.start("b", crypto=server_args(certs))
    crypto = ["--tls-client", "--ca", str(certs / "ca.crt"), "--pkcs11-providers", MODULE,
              "--pkcs11-id-management", "--ns-cert-type", "server"]
    a = pair.start("a", crypto=crypto, extra=mgmt_args(pair, ("--management-query-passwords",)))
    c = Console(pair.a_ns)
    consoles.append(c)
    c.login()
    c.note(r"^>NEED-STR:Need 'pkcs11-id-request' string MSG:Please specify PKCS#11 id to use$")
    # While it waits, the console lists the token's certificates to choose from.
    c.send("pkcs11-id-count")
    assert c.note(r"^>PKCS11ID-COUNT:") == ">PKCS11ID-COUNT:1"
    c.send("pkcs11-id-get 0")
    entry = c.note(r"^>PKCS11ID-ENTRY:'0'")
    m = re.match(r">PKCS11ID-ENTRY:'0', ID:'([^']+)', BLOB:'([^']+)'$", entry)
    assert m and m.group(1) == ident, entry
    der = subprocess.run(["openssl", "x509", "-in", str(certs / "client.crt"), "-outform", "DER"],
                         capture_output=True, check=True).stdout
    assert base64.b64decode(m.group(2)) == der
    c.send("pkcs11-id-get 5")
    assert c.note(r"^>PKCS11ID-ENTRY:'5'") == ">PKCS11ID-ENTRY:'5'"
    assert c.cmd(f"needstr pkcs11-id-request '{ident}'").startswith("SUCCESS:")
    # A wrong PIN is asked again; the right one opens the token.
    c.note(rf"^>PASSWORD:Need '{LABEL} token' password$", timeout=30)
    assert c.cmd(f"password '{LABEL} token' 0000").startswith("SUCCESS:")
    c.note(rf"^>PASSWORD:Need '{LABEL} token' password$", timeout=30)
    assert c.cmd(f"password '{LABEL} token' {PIN}").startswith("SUCCESS:")
    tunnel_up(pair, a, b)
    assert f"the PIN of the '{LABEL}' token was refused, asking again" in a.text()


def test_token_faults_are_clear(pair, certs, kelmar, token, tmp_path):
    # A provider that is not a PKCS#11 module: it is not added, and the token the id
    # names is asked for on the console (none here), which ends the daemon.
    pair.env["a"].update(token)
    not_module = tmp_path / "not-a-module.so"
    not_module.write_text("no\n")
    a = start_a(pair, token_client(certs, str(not_module), "a/b/c/d/01"))
    a.wait_for(r"PKCS#11: Cannot initialize provider '.*not-a-module.so'", timeout=20)
    a.wait_for(r"NEED-OK\|token-insertion-request\|Please insert d token:", timeout=20)
    assert a.wait() == 1
    # An id that names no certificate on the token.
    ident = show_ids(kelmar, token)
    wrong = ident.rsplit("/", 1)[0] + "/77"
    a = start_a(pair, token_client(certs, MODULE, wrong))
    a.wait_for(r"PKCS#11: Cannot get certificate", timeout=20)
    a.wait_for(rf'Cannot load certificate "{re.escape(wrong)}" using PKCS#11 interface', timeout=20)
    assert a.wait() == 1


def thumb(certs, name, sep=""):
    out = run(["openssl", "x509", "-in", str(certs / f"{name}.crt"), "-noout", "-fingerprint", "-sha1"]).stdout
    return out.strip().split("=", 1)[1].replace(":", sep)


@pytest.mark.parametrize("selection", ["SUBJ:CN=client", "SUBJ:client", "THUMB", "THUMB-spaced"])
def test_certificate_store_client_with_tls_1_0(pair, certs, kelmar_host, selection):
    require_tls10(certs)
    ns_env = {**os.environ, **pair.env["a"]}
    pair.a_ns.exec([kelmar_host, "certstore", "add", str(certs / "client.crt"), str(certs / "client.key")], env=ns_env)
    listing = pair.a_ns.exec([kelmar_host, "certstore", "list"], env=ns_env).stdout
    assert thumb(certs, "client").lower() in listing
    if selection == "SUBJ:CN=client":
        selection = "SUBJ:client"
    elif selection == "THUMB":
        selection = "THUMB:" + thumb(certs, "client")
    elif selection == "THUMB-spaced":
        selection = "THUMB:" + thumb(certs, "client", " ").lower()
    b = pair.start("b", crypto=server_args(certs))
    a = pair.start("a", crypto=["--tls-client", "--ca", str(certs / "ca.crt"), "--cryptoapicert", selection,
                                "--ns-cert-type", "server"])
    tunnel_up(pair, a, b)
    assert "Control Channel: TLSv1," in a.text()
    assert "VERIFY OK: depth=0, O=Kelmar Test, CN=client" in b.text()


def test_certificate_store_cannot_sign_tls_1_2_and_unknown_subjects_end_the_daemon(pair, certs, kelmar_host):
    ns_env = {**os.environ, **pair.env["a"]}
    pair.a_ns.exec([kelmar_host, "certstore", "add", str(certs / "client.crt"), str(certs / "client.key")], env=ns_env)
    crypto = ["--tls-client", "--ca", str(certs / "ca.crt"), "--ns-cert-type", "server"]
    b = pair.start("b", crypto=server_args(certs, ("--tls-version-min", "1.2")))
    a = pair.start("a", crypto=crypto + ["--cryptoapicert", "SUBJ:client", "--tls-version-min", "1.2"])
    a.wait_for(r"the certificate store signs only the 36-byte MD5\+SHA-1 hashes", timeout=30)
    assert "Initialization Sequence Completed" not in a.text()
    a.stop()
    a = pair.start("a", crypto=crypto + ["--cryptoapicert", "SUBJ:nobody"])
    a.wait_for(r'Cannot load certificate "SUBJ:nobody" from Microsoft Certificate Store', timeout=20)
    assert a.wait() == 1
    assert "Cannot find object or property." in a.text()


@pytest.mark.parametrize("version", ["1.0", "1.2"])
def test_external_key_signed_by_the_console_client(pair, certs, consoles, version):
    # Without a minimum only TLS 1.0 is spoken (an MD5+SHA-1 input); 1.2 signs a DigestInfo.
    if version == "1.0":
        require_tls10(certs)
    versions = ("--tls-version-min", "1.2") if version == "1.2" else ()
    b = pair.start("b", crypto=server_args(certs, versions))
    crypto = ["--tls-client", "--ca", str(certs / "ca.crt"), "--cert", str(certs / "client.crt"),
              "--management-external-key", "--ns-cert-type", "server", *versions]
    a = pair.start("a", crypto=crypto, extra=mgmt_args(pair))
    c = Console(pair.a_ns)
    consoles.append(c)
    c.login()
    note = c.note(r"^>RSA_SIGN:", timeout=60)
    data = base64.b64decode(note.split(":", 1)[1])
    sig = subprocess.run(["openssl", "pkeyutl", "-sign", "-inkey", str(certs / "client.key"),
                          "-pkeyopt", "rsa_padding_mode:pkcs1"], input=data, capture_output=True, check=True).stdout
    c.send("rsa-sig")
    text = base64.b64encode(sig).decode()
    for i in range(0, len(text), 64):
        c.send(text[i:i + 64])
    assert c.cmd("END") == "SUCCESS: rsa-sig command succeeded"
    tunnel_up(pair, a, b)
    assert "VERIFY OK: depth=0, O=Kelmar Test, CN=client" in b.text()
    assert f"Control Channel: TLSv1{'.2' if version == '1.2' else ','}" in a.text()


def test_external_key_wrong_length_answer_fails_the_handshake(pair, certs, consoles):
    b = pair.start("b", crypto=server_args(certs))
    crypto = ["--tls-client", "--ca", str(certs / "ca.crt"), "--cert", str(certs / "client.crt"),
              "--management-external-key", "--ns-cert-type", "server"]
    a = pair.start("a", crypto=crypto, extra=mgmt_args(pair))
    c = Console(pair.a_ns)
    consoles.append(c)
    c.login()
    c.note(r"^>RSA_SIGN:", timeout=60)
    c.send("rsa-sig")
    c.send(base64.b64encode(b"short").decode())
    assert c.cmd("END") == "SUCCESS: rsa-sig command succeeded"
    a.wait_for(r"TLS_ERROR|TLS Error|TLS error", timeout=30)
    assert "Initialization Sequence Completed" not in a.text()
    assert a.proc.poll() is None


def test_token_removed_mid_run_is_asked_for_without_ending_the_daemon(pair, certs, kelmar, token, consoles, tmp_path):
    ident = show_ids(kelmar, token)
    pair.env["a"].update(token)
    b = pair.start("b", crypto=server_args(certs))
    a = pair.start("a", crypto=token_client(certs, MODULE, ident, ("--reneg-sec", "6")),
                   extra=mgmt_args(pair, ("--management-query-passwords",)))
    c = Console(pair.a_ns)
    consoles.append(c)
    c.login()
    c.note(rf"^>PASSWORD:Need '{LABEL} token' password$", timeout=30)
    assert c.cmd(f"password '{LABEL} token' {PIN}").startswith("SUCCESS:")
    tunnel_up(pair, a, b)
    # The token goes away: the next renegotiation asks for it back; refused, that key
    # exchange fails and the daemon goes on.
    (tmp_path / "hsm" / "tokens").rename(tmp_path / "tokens-away")
    c.note(rf"^>NEED-OK:Need 'token-insertion-request' confirmation MSG:Please insert {LABEL} token$", timeout=40)
    assert c.cmd("needok token-insertion-request cancel").startswith("SUCCESS:")
    a.wait_for(r"TLS Error|TLS_ERROR|Cannot load certificate", timeout=30)
    assert a.proc.poll() is None


@pytest.mark.parametrize("how", ["kept", "pin-cache", "forget-passwords"])
def test_pin_asked_again_after_the_cache_period_or_a_logout(pair, certs, kelmar, token, consoles, how):
    ident = show_ids(kelmar, token)
    pair.env["a"].update(token)
    b = pair.start("b", crypto=server_args(certs))
    # The renegotiation comes well after the tunnel is up (routes wait 5 s for the link).
    extra = ("--reneg-sec", "12") + (("--pkcs11-pin-cache", "2") if how == "pin-cache" else ())
    a = pair.start("a", crypto=token_client(certs, MODULE, ident, extra),
                   extra=mgmt_args(pair, ("--management-query-passwords",)))
    c = Console(pair.a_ns)
    consoles.append(c)
    c.login()
    c.note(rf"^>PASSWORD:Need '{LABEL} token' password$", timeout=30)
    assert c.cmd(f"password '{LABEL} token' {PIN}").startswith("SUCCESS:")
    tunnel_up(pair, a, b)
    if how == "kept":
        # Without a cache period or a logout the renegotiation signs without asking.
        a.wait_for(r"TLS: soft reset", timeout=30)
        a.wait_for(r"Control Channel: TLSv1", timeout=30)
        c.cmd("pid")
        assert not [n for n in c.notes if n.startswith(">PASSWORD:")], c.notes
        return
    if how == "forget-passwords":
        assert c.cmd("forget-passwords") == "SUCCESS: Passwords were forgotten"
    # The next renegotiation signs again and needs the PIN once more.
    c.note(rf"^>PASSWORD:Need '{LABEL} token' password$", timeout=30)
    assert c.cmd(f"password '{LABEL} token' {PIN}").startswith("SUCCESS:")
    a.wait_for(r"TLS: soft reset", timeout=30)
    a.wait_for(r"Control Channel: TLSv1", timeout=30)
    assert pair.wait_ping(timeout=20)


@pytest.mark.parametrize("answer", [PIN, "cancel"])
def test_show_ids_of_a_private_certificate_asks_for_the_pin(kelmar, token, tmp_path, certs, answer):
    # A second token whose certificate is visible only after login.
    env = {**os.environ, **token}
    run(["softhsm2-util", "--init-token", "--free", "--label", "private", "--pin", PIN, "--so-pin", "99999"], env=env)
    run(["pkcs11-tool", "--module", MODULE, "--token-label", "private", "--login", "--pin", PIN, "--write-object",
         str(tmp_path / "hsm" / "client.der"), "--type", "cert", "--id", "02", "--label", "hidden", "--private"],
        env=env)
    # With the certificate-private flag every token is logged into: the same answer for both.
    r = subprocess.run([kelmar, "--show-pkcs11-ids", MODULE, "1"], input=(answer + "\n") * 2, capture_output=True,
                       text=True, env=env, timeout=30)
    assert r.returncode == 0, r.stdout + r.stderr
    assert "Please enter 'private' token PIN or 'cancel': " in r.stderr
    ids = re.findall(r"Serialized id:  (\S+)", r.stdout)
    listed = answer == PIN
    assert any(i.endswith("/private/02") for i in ids) == listed, r.stdout
    assert any(i.endswith(f"/{LABEL}/01") for i in ids) == listed, r.stdout
