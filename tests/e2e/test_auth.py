"""Usernames and passwords: a client with --auth-user-pass against a server that checks
them with an --auth-user-pass-verify script.

  [ns A] client --client --auth-user-pass FILE
              | veth 198.18.5.2
              |
  [ns S] server --server 10.8.0.0/24 --auth-user-pass-verify check.sh via-env|via-file

The verify script accepts alice with her password (or the pushed token, or a blank
username), writes what it saw into the test's directory and exits 0 or 1.
"""
import os
import subprocess
import stat

import pytest

from test_server import PORT, READY, Site
from test_tls import certs  # noqa: F401  (session fixture)

PASSWORD = "s3cret-pw"
TOKEN = "TOKEN-7f3a9c"
PUSHED = r"PUSH: Received control message: 'PUSH_REPLY"

SCRIPT = """#!/bin/sh
# Records each call; accepts alice with her password or the token, and a blank username.
rec="{rec}"
n=$(ls "$rec" | wc -l)
d="$rec/$n"
mkdir -p "$d"
env > "$d/env"
if [ -n "$1" ]; then
  echo "$1" > "$d/path"
  stat -c %a "$1" > "$d/mode"
  u=$(sed -n 1p "$1"); p=$(sed -n 2p "$1")
else
  u="$username"; p="$password"
fi
echo "$u" > "$d/user"
echo "$p" > "$d/pass"
ok=1
[ -z "$u" ] && ok=0
[ "$u" = alice ] && {{ [ "$p" = "{pw}" ] || [ "$p" = "{token}" ]; }} && ok=0
touch "$d/done"
exit $ok
"""


@pytest.fixture
def site(netns, daemons, kelmar, kelmar_host, tmp_path):
    return Site(netns, daemons, kelmar, kelmar_host, tmp_path, n_clients=1)


def verify_script(tmp_path):
    rec = tmp_path / "calls"
    rec.mkdir()
    script = tmp_path / "check.sh"
    script.write_text(SCRIPT.format(rec=rec, pw=PASSWORD, token=TOKEN))
    script.chmod(0o755)
    return script, rec


def calls(rec):
    """The script's finished calls in order (a call still writing its record is left out)."""
    out = []
    for i in range(len(os.listdir(rec))):
        d = rec / str(i)
        if not (d / "done").exists():
            break
        out.append({f: (d / f).read_text().strip() for f in os.listdir(d)})
    return out


def start_client(site, certs, tmp_path, user=None, password=None, cert=True, extra=()):
    ns, server = site.clients[0]
    argv = [site.kelmar, "--client", "--dev", "tun", "--dev-node", "vnt0", "--remote", server, str(PORT),
            "--nobind", "--ca", str(certs / "ca.crt"), "--ns-cert-type", "server", "--auth-retry", "none",
            *extra]
    if cert:
        argv += ["--cert", str(certs / "client.crt"), "--key", str(certs / "client.key")]
    if user is not None:
        f = tmp_path / "up.txt"
        f.write_text(f"{user}\r\n{password}\r\n")
        f.chmod(0o600)
        argv += ["--auth-user-pass", str(f)]
    if "--verb" not in extra:
        argv += ["--verb", "3"]
    site.runs += 1
    return site.daemons(argv, tmp_path / f"client-{site.runs}.log", ns=ns, env=site.env["c0"])


# (id, method, security, credentials, server options, outcome)
CASES = [
    ("via-env", "via-env", "3", ("alice", PASSWORD), (), "ok"),
    ("via-file", "via-file", "2", ("alice", PASSWORD), (), "ok"),
    ("wrong-password", "via-env", "3", ("alice", "guess"), (), "refused"),
    ("unknown-user", "via-file", "2", ("mallory", PASSWORD), (), "refused"),
    ("missing-password", "via-file", "2", None, (), "not-provided"),
    ("optional", "via-file", "2", None, ("--auth-user-pass-optional",), "ok"),
]


@pytest.mark.parametrize("method,security,creds,server_extra,outcome",
                         [c[1:] for c in CASES], ids=[c[0] for c in CASES])
def test_verify_script(site, certs, tmp_path, method, security, creds, server_extra, outcome):
    script, rec = verify_script(tmp_path)
    server = site.start_server(certs, extra=("--script-security", security, "--tmp-dir", str(tmp_path),
                                             "--auth-user-pass-verify", str(script), method, *server_extra))
    user, pw = creds if creds else (None, None)
    client = start_client(site, certs, tmp_path, user, pw)
    if outcome == "ok":
        client.wait_for(PUSHED, timeout=40)
        client.wait_for(READY, timeout=20)
        shown = "'alice'" if creds else "''"
        server.wait_for(rf"TLS: Username/Password authentication succeeded for username {shown}", timeout=5)
    elif outcome == "refused":
        server.wait_for(r"TLS Auth Error: Auth Username/Password verification failed for peer", timeout=40)
        client.wait_for(r"AUTH: Received control message: AUTH_FAILED", timeout=40)
        assert client.wait(timeout=20) == 0   # --auth-retry none ends the client
        assert PUSHED not in client.text()
    else:
        server.wait_for(r"TLS Error: Auth Username/Password was not provided by peer", timeout=40)
        assert "Initialization Sequence Completed" not in client.text()
    assert server.proc.poll() is None

    seen = calls(rec)
    if outcome == "not-provided":
        assert not seen
        return
    assert seen, "the script never ran"
    first = seen[0]
    assert first["user"] == (user or "")
    if method == "via-file":
        # The file held the two lines, was the owner's alone, and is gone now.
        assert first["pass"] == (pw or "")
        assert first["mode"] == "600"
        assert not os.path.exists(first["path"])
        assert os.path.dirname(first["path"]) == str(tmp_path)
        assert "password=" not in first["env"]
    else:
        assert f"password={pw}" in first["env"].splitlines()
    assert not [p for p in os.listdir(tmp_path) if p.startswith("kelmar_up_")]


def test_username_as_common_name_without_client_certificate(site, certs, tmp_path):
    script, rec = verify_script(tmp_path)
    server = site.start_server(certs, extra=("--script-security", "2", "--auth-user-pass-verify",
                                             str(script), "via-file", "--client-cert-not-required",
                                             "--username-as-common-name"))
    client = start_client(site, certs, tmp_path, "alice", PASSWORD, cert=False)
    client.wait_for(PUSHED, timeout=40)
    server.wait_for(r"TLS: Username/Password authentication succeeded for username 'alice' \[CN SET\]", timeout=5)
    server.wait_for(r"MULTI: primary virtual IP for alice/", timeout=10)


def test_auth_token_replaces_password_and_stays_out_of_logs(site, certs, tmp_path):
    # The server pushes a token; the client's next key exchange (renegotiation every 6 s)
    # sends it instead of the password. Neither the password nor the token reaches a log
    # at --verb 9.
    script, rec = verify_script(tmp_path)
    server = site.start_server(certs, extra=("--script-security", "2", "--auth-user-pass-verify",
                                             str(script), "via-file", "--push", f"auth-token {TOKEN}",
                                             "--verb", "9"))
    client = start_client(site, certs, tmp_path, "alice", PASSWORD, extra=("--reneg-sec", "6", "--verb", "9"))
    client.wait_for(PUSHED, timeout=40)
    client.wait_for(READY, timeout=20)
    server.wait_for(r"TLS: Username/Password authentication succeeded", timeout=5)
    server.wait_for(r"TLS: Username/Password authentication succeeded", timeout=30)
    seen = calls(rec)
    assert [c["pass"] for c in seen[:2]] == [PASSWORD, TOKEN]
    assert all(c["user"] == "alice" for c in seen)
    assert "PUSH_REPLY,auth-token," in client.text()
    assert "SENT CONTROL [client]: 'PUSH_REPLY,auth-token," in server.text()
    for d in (client, server):
        text = d.text()
        assert PASSWORD not in text
        assert TOKEN not in text
    assert client.proc.poll() is None and server.proc.poll() is None


def test_auth_nocache_asks_again_at_renegotiation(site, certs, tmp_path):
    # The credentials file is read for each key exchange; changing it in between shows
    # the second read (the server still accepts: the new line is the same password).
    script, rec = verify_script(tmp_path)
    site.start_server(certs, extra=("--script-security", "2", "--auth-user-pass-verify", str(script), "via-file"))
    client = start_client(site, certs, tmp_path, "alice", PASSWORD, extra=("--reneg-sec", "6", "--auth-nocache"))
    client.wait_for(PUSHED, timeout=40)
    (tmp_path / "up.txt").write_text(f"alice\n{TOKEN}\n")
    deadline_calls = None
    import time
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        deadline_calls = calls(rec)
        if len(deadline_calls) >= 2:
            break
        time.sleep(0.2)
    assert [c["pass"] for c in deadline_calls[:2]] == [PASSWORD, TOKEN]
    assert "WARNING: this configuration may cache passwords in memory" not in client.text()


def test_without_nocache_the_cache_warning_shows_once(site, certs, tmp_path):
    script, _ = verify_script(tmp_path)
    site.start_server(certs, extra=("--script-security", "2", "--auth-user-pass-verify", str(script), "via-file"))
    client = start_client(site, certs, tmp_path, "alice", PASSWORD)
    client.wait_for(PUSHED, timeout=40)
    assert client.text().count("WARNING: this configuration may cache passwords in memory") == 1
    st = os.stat(tmp_path / "up.txt")
    assert stat.S_IMODE(st.st_mode) == 0o600


def test_askpass_reads_the_private_key_pass_phrase(site, certs, tmp_path):
    # The client's key is encrypted; --askpass FILE gives its pass phrase, which the log
    # never shows.
    phrase = "kp-91e0c2"
    key = tmp_path / "client-enc.key"
    subprocess.run(["openssl", "pkey", "-in", str(certs / "client.key"), "-aes-128-cbc", "-out", str(key),
                    "-passout", f"pass:{phrase}"], check=True, timeout=30)
    assert "ENCRYPTED PRIVATE KEY" in key.read_text()
    pass_file = tmp_path / "phrase.txt"
    pass_file.write_text(phrase + "\n")
    script, _ = verify_script(tmp_path)
    site.start_server(certs, extra=("--script-security", "2", "--auth-user-pass-verify", str(script), "via-file"))
    client = start_client(site, certs, tmp_path, "alice", PASSWORD, cert=False,
                          extra=("--cert", str(certs / "client.crt"), "--key", str(key), "--askpass", str(pass_file),
                                 "--verb", "9"))
    client.wait_for(PUSHED, timeout=40)
    assert phrase not in client.text()


def test_special_check_binds_the_password_to_the_gateway_interface(site, certs, tmp_path):
    # The client's default route leaves through its veth: the password read from the file
    # gains "|" and that interface's MAC address; the plain password alone is refused.
    ns = site.clients[0][0]
    ns.exec(["ip", "route", "replace", "default", "via", site.clients[0][1]])
    dev = ns.exec(["ip", "-o", "route", "show", "default"]).stdout.split("dev ")[1].split()[0]
    mac = ns.exec(["cat", f"/sys/class/net/{dev}/address"]).stdout.strip()
    script, rec = verify_script(tmp_path)
    site.start_server(certs, extra=("--script-security", "2", "--auth-user-pass-verify", str(script), "via-file"))
    client = start_client(site, certs, tmp_path, "alice", PASSWORD, extra=("--special-check",))
    client.wait_for(r"AUTH: Received control message: AUTH_FAILED", timeout=40)
    bound = f"{PASSWORD}|{mac.replace(':', '-')}"
    assert calls(rec)[0]["pass"] == bound
    assert client.text().count(f"MAC: {mac.replace(':', '-')}") == 1
