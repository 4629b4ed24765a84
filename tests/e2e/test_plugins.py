"""Plugins loaded by a multi-client server, and the plugin loader's refusals.

            [ns A] client (CN client)  vnt0 <pool address>
              | veth 198.18.5.2
              |
  [ns S] server --server 10.8.0.0/24  vnt0 10.8.0.1, --plugin ...

The logging plugin (kelmar-log-hooks.so) writes one JSON line per call into a record
file; the username/password plugin (kelmar-auth-file.so) checks a users file, at once or
deferred through the control file the server names in "auth_control_file".
"""
import ctypes.util
import json
import os
import re
import signal
import subprocess
import time

import pytest

from conftest import BUILD, run
from test_server import PORT, READY, SERVER_TUN, Site
from test_tls import certs  # noqa: F401  (session fixture)

LOG_HOOKS = str(BUILD / "plugins" / "kelmar-log-hooks.so")
AUTH_FILE = str(BUILD / "plugins" / "kelmar-auth-file.so")
# The logging plugin takes charge of each client's packet filter with rules that let
# everything through.
PF_ACCEPT_ALL = "pf=[clients accept]\\n[subnets accept]\\n[end]"


class PluginSite(Site):
    def start_client_with(self, i, certs, name, proto="udp", extra=()):
        ns, server = self.clients[i]
        argv = [self.kelmar, "--client", "--dev", "tun", "--dev-node", "vnt0", "--proto", proto,
                "--remote", server, str(PORT), "--nobind", "--ca", str(certs / "ca.crt"),
                "--cert", str(certs / f"{name}.crt"), "--key", str(certs / f"{name}.key"),
                "--ns-cert-type", "server", "--verb", "3", *extra]
        self.runs += 1
        return self.daemons(argv, self.tmp / f"client{i}-{self.runs}.log", ns=ns, env=self.env[f"c{i}"])


@pytest.fixture
def site(netns, daemons, kelmar, kelmar_host, tmp_path):
    return PluginSite(netns, daemons, kelmar, kelmar_host, tmp_path, n_clients=1)


def credentials(tmp_path, user, password):
    f = tmp_path / f"cred-{user}-{password}"
    f.write_text(f"{user}\n{password}\n")
    return str(f)


def records(path):
    if not path.exists():
        return []
    return [json.loads(line) for line in path.read_text().splitlines() if line.strip()]


def wait_records(path, pred, timeout=30):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        r = records(path)
        if pred(r):
            return r
        time.sleep(0.1)
    raise AssertionError(f"record never matched: {[x['hook'] for x in records(path)]}")


def count(recs, hook):
    return sum(1 for r in recs if r["hook"] == hook)


def test_logging_plugin_sees_every_hook_in_order(site, certs, tmp_path):
    record = tmp_path / "record.jsonl"
    server = site.start_server(certs, proto="tcp-server", extra=(
        "--plugin", LOG_HOOKS, str(record), "cc2=push \"route 10.66.0.0 255.255.255.0\"", PF_ACCEPT_ALL,
        "--reneg-sec", "6", "--tmp-dir", str(tmp_path)))
    client = site.start_client_with(0, certs, "client", proto="tcp-client",
                                    extra=("--auth-user-pass", credentials(tmp_path, "alice", "pw1")))
    assert site.address_client(0, client) == "10.8.0.6"
    # The return-list form of client-connect supplied a pushed route.
    assert re.search(r"PUSH_REPLY,[^']*route 10\.66\.0\.0 255\.255\.255\.0", client.text())
    assert site.ping(0, SERVER_TUN)
    # A renegotiation verifies the certificates, the credentials and the key once more.
    wait_records(record, lambda r: count(r, "PLUGIN_TLS_FINAL") >= 2, timeout=40)
    client.stop()
    wait_records(record, lambda r: count(r, "PLUGIN_CLIENT_DISCONNECT") == 1)
    server.signal(signal.SIGTERM)
    assert server.wait(timeout=20) == 0

    recs = records(record)
    hooks = [r["hook"] for r in recs]
    # Start-up: open (with its arguments), the top's own context, adapter up, routes up.
    assert hooks[:4] == ["OPEN", "CLIENT_CONSTRUCTOR", "PLUGIN_UP", "PLUGIN_ROUTE_UP"]
    assert recs[0]["argv"] == [LOG_HOOKS, str(record), "cc2=push \"route 10.66.0.0 255.255.255.0\"", PF_ACCEPT_ALL]
    up = recs[2]
    assert up["argv"][0] == LOG_HOOKS and up["argv"][1] == "vnt0" and up["argv"][-1] == "init"
    assert up["env"]["dev"] == "vnt0" and "script_type" not in up["env"]

    # The client: its own context, certificates (CA at depth 1, then its own), its
    # credentials (the password reaches a plugin), the key, then the connect steps and
    # its address; at the end its disconnect and its context's end.
    first_client = hooks.index("CLIENT_CONSTRUCTOR", 4)
    conn = hooks[first_client:hooks.index("PLUGIN_LEARN_ADDRESS") + 1]
    assert conn == ["CLIENT_CONSTRUCTOR", "PLUGIN_ENABLE_PF", "PLUGIN_TLS_VERIFY", "PLUGIN_TLS_VERIFY", "PLUGIN_AUTH_USER_PASS_VERIFY",
                    "PLUGIN_TLS_FINAL", "PLUGIN_IPCHANGE", "PLUGIN_CLIENT_CONNECT", "PLUGIN_CLIENT_CONNECT_V2",
                    "PLUGIN_LEARN_ADDRESS"], conn
    by_hook = {}
    for r in recs[first_client:]:
        by_hook.setdefault(r["hook"], []).append(r)
    assert os.path.basename(by_hook["PLUGIN_ENABLE_PF"][0]["env"]["pf_file"]).startswith("kelmar_pf_")
    verify = by_hook["PLUGIN_TLS_VERIFY"]
    assert [v["cert_depth"] for v in verify[:2]] == [1, 0] and all(v["cert"] for v in verify)
    assert verify[1]["argv"][1] == "0" and "CN=client" in verify[1]["argv"][2]
    auth = by_hook["PLUGIN_AUTH_USER_PASS_VERIFY"][0]
    assert auth["env"]["username"] == "alice" and auth["env"]["password"] == "[redacted]"
    assert auth["env"]["auth_control_file"]
    cc = by_hook["PLUGIN_CLIENT_CONNECT"][0]
    assert len(cc["argv"]) == 2 and os.path.basename(cc["argv"][1]).startswith("kelmar_cc_")
    assert cc["env"]["common_name"] == "client" and cc["env"]["trusted_ip"] == "198.18.5.2"
    learn = by_hook["PLUGIN_LEARN_ADDRESS"][0]
    assert learn["argv"][1:] == ["add", "10.8.0.6", "client"]
    client_id = learn["client"]
    assert client_id > 0 and all(r["client"] == client_id for r in by_hook["PLUGIN_CLIENT_CONNECT"])
    # Renegotiation repeats the verification steps, not the connect steps.
    assert count(recs, "PLUGIN_TLS_VERIFY") >= 4 and count(recs, "PLUGIN_AUTH_USER_PASS_VERIFY") >= 2
    assert count(recs, "PLUGIN_CLIENT_CONNECT") == 1
    disc = by_hook["PLUGIN_CLIENT_DISCONNECT"][0]
    assert int(disc["env"]["bytes_received"]) > 0 and int(disc["env"]["bytes_sent"]) > 0
    assert "time_duration" in disc["env"]
    i = hooks.index("PLUGIN_CLIENT_DISCONNECT")
    assert hooks[i + 1] == "CLIENT_DESTRUCTOR"

    # Shutdown: the learned address is forgotten, then routes and adapter go, then the
    # plugin is closed.
    tail = hooks[i + 2:]
    assert tail[:1] == ["PLUGIN_LEARN_ADDRESS"] and recs[i + 2]["argv"][1:] == ["delete", "10.8.0.6"]
    assert tail[-4:] == ["PLUGIN_ROUTE_PREDOWN", "PLUGIN_DOWN", "CLIENT_DESTRUCTOR", "CLOSE"], tail
    assert "ABORT" not in hooks


def test_plugin_config_text_at_the_first_init_point(tmp_path, kelmar, daemons):
    # At the pre-config point a plugin's "config" item is read as options: here it names
    # the static key, which the command line lacks.
    key = tmp_path / "static.key"
    run([kelmar, "--genkey", "--secret", str(key)])
    record = tmp_path / "record.jsonl"
    d = daemons([kelmar, "--dev", "null", "--lport", "0", "--verb", "3",
                 "--plugin", LOG_HOOKS, str(record), f"config=secret {key}"],
                tmp_path / "p2p.log", env={"LOG_HOOKS_INIT_POINT": "1"})
    d.wait_for(r"UDPv4 link remote")
    # A soft restart keeps the plugin loaded; SIGHUP closes and loads it again.
    d.signal(signal.SIGUSR1)
    d.wait_for(r"UDPv4 link remote")
    assert [x["hook"] for x in records(record)].count("OPEN") == 1
    d.signal(signal.SIGHUP)
    d.wait_for(r"UDPv4 link remote")
    d.signal(signal.SIGTERM)
    assert d.wait() == 0
    hooks = [x["hook"] for x in records(record)]
    assert hooks.count("OPEN") == 2 and hooks.count("CLOSE") == 2
    text = d.text()
    assert f"PLUGIN_INIT: POST {LOG_HOOKS} '[{record}] [config=secret {key}]' intercepted=PLUGIN_UP|" in text
    assert "[RETLIST]" in text
    hooks = [x["hook"] for x in records(record)]
    assert hooks[0] == "OPEN" and hooks[-1] == "CLOSE" and "PLUGIN_UP" in hooks and "PLUGIN_DOWN" in hooks


@pytest.mark.parametrize("case", ["missing", "no-entry-points", "open-fails"])
def test_plugin_load_refusals(tmp_path, kelmar, case):
    if case == "missing":
        argv, line = ["--plugin", str(tmp_path / "nothere.so")], \
            f"PLUGIN_INIT: could not load plugin DLL: {tmp_path / 'nothere.so'}"
    elif case == "no-entry-points":
        lib = ctypes.util.find_library("z")
        path = next((p for p in (f"/lib/x86_64-linux-gnu/{lib}", f"/usr/lib/x86_64-linux-gnu/{lib}")
                     if lib and os.path.exists(p)), None)
        if not path:
            pytest.skip("no shared library without plugin entry points found")
        argv, line = ["--plugin", path], f"PLUGIN: symbol corvane_plugin_open_vX is undefined in plugin: {path}"
    else:
        # The logging plugin refuses to open without its record file argument.
        argv, line = ["--plugin", LOG_HOOKS], f"PLUGIN_INIT: plugin initialization function failed: {LOG_HOOKS}"
    r = subprocess.run([kelmar, "--dev", "null", *argv], capture_output=True, text=True, timeout=20)
    assert r.returncode == 1
    assert line in r.stdout, r.stdout
    assert "Exiting due to fatal error" in r.stdout


def test_relative_plugin_path_loads_from_the_current_directory(tmp_path, kelmar):
    # A bare file name is taken from the current directory, never from a library path.
    record = tmp_path / "record.jsonl"
    r = subprocess.run([kelmar, "--dev", "null", "--plugin", os.path.basename(LOG_HOOKS), str(record),
                        "--secret", str(tmp_path / "missing.key")], capture_output=True, text=True,
                       timeout=20, cwd=os.path.dirname(LOG_HOOKS))
    assert "WARNING: plugin 'kelmar-log-hooks.so' specified by a relative pathname" in r.stdout
    r2 = subprocess.run([kelmar, "--dev", "null", "--plugin", os.path.basename(LOG_HOOKS), str(record)],
                        capture_output=True, text=True, timeout=20, cwd=str(tmp_path))
    assert r2.returncode == 1
    assert "PLUGIN_INIT: could not load plugin DLL: kelmar-log-hooks.so" in r2.stdout


@pytest.mark.parametrize("mode,password,accepted", [
    ("sync", "pw-alice", True),
    ("sync", "wrong", False),
    ("deferred", "pw-alice", True),
    ("deferred", "wrong", False),
])
def test_auth_file_plugin(site, certs, tmp_path, mode, password, accepted):
    users = tmp_path / "users"
    users.write_text("# name:password\nbob:pw-bob\nalice:pw-alice\n")
    plugin = ["--plugin", AUTH_FILE, str(users)] + (["defer=300"] if mode == "deferred" else [])
    # At --verb 7 every plugin call's arguments and environment are logged: never the password.
    server = site.start_server(certs, extra=(*plugin, "--tmp-dir", str(tmp_path), "--verb", "7"))
    client = site.start_client_with(0, certs, "client",
                                    extra=("--auth-user-pass", credentials(tmp_path, "alice", password)))
    if accepted:
        server.wait_for(r"TLS: Username/Password authentication %s for username 'alice'"
                        % ("deferred" if mode == "deferred" else "succeeded"), timeout=30)
        assert site.address_client(0, client) == "10.8.0.6"
        assert site.ping(0, SERVER_TUN)
    else:
        client.wait_for(r"AUTH_FAILED", timeout=40)
        if mode == "sync":
            server.wait_for(r"TLS Auth Error: Auth Username/Password verification failed for peer")
        assert "Initialization Sequence Completed" not in client.text()
    assert password not in server.text()
    assert server.proc.poll() is None


def test_compat_names_hands_plugins_the_username_as_sent(site, certs, tmp_path):
    # Under --compat-names the plugin gets the username as the client sent it; the
    # server's own checks and log use the cleaned form.
    record = tmp_path / "record.jsonl"
    server = site.start_server(certs, extra=("--plugin", LOG_HOOKS, str(record), PF_ACCEPT_ALL, "--compat-names",
                                             "--tmp-dir", str(tmp_path)))
    client = site.start_client_with(0, certs, "client",
                                    extra=("--auth-user-pass", credentials(tmp_path, "al#ice", "pw1")))
    server.wait_for(r"TLS: Username/Password authentication succeeded for username 'al_ice'", timeout=30)
    assert site.address_client(0, client) == "10.8.0.6"
    auth = [r for r in wait_records(record, lambda r: count(r, "PLUGIN_AUTH_USER_PASS_VERIFY") >= 1)
            if r["hook"] == "PLUGIN_AUTH_USER_PASS_VERIFY"][0]
    assert auth["env"]["username"] == "al#ice"
