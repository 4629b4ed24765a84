"""Start-up failures an administrator meets first: each fixed text is followed by one
line naming the cause on this system and its fix.

    namespace kt-XXXX-0
    +-----------------------------------------------+
    |  vnt0: persistent TAP device (when registered) |
    |  kelmar, started the way each case needs       |
    +-----------------------------------------------+

Every case runs in its own namespace (its own ports and devices) with its own host root.
"""
import os
import socket
import subprocess
import sys

import pytest

from conftest import run
from test_tls import certs  # noqa: F401  (fixture)

REGISTRY = r"Error opening registry key: SYSTEM\CurrentControlSet\Control\Class\{4D36E972-E325-11CE-BFC1-08002BE10318}"
NO_ADAPTERS = ("There are no Vanteth adapters on this system.  You should be able to create a Vanteth adapter by "
               "going to Start -> All Programs -> Vanteth -> Utilities -> Add a new Vanteth virtual ethernet adapter.")
IN_USE = "All Vanteth adapters on this system are currently in use."


def failed_start(ns, kelmar, env, args, tmp_path, wrap=()):
    """Runs the daemon to its end; returns its log lines (without time stamps)."""
    full = {k: v for k, v in os.environ.items() if k not in ("TMPDIR", "TMP", "TEMP")}
    full.update(env)
    r = subprocess.run(ns.prefix() + list(wrap) + [kelmar, "--suppress-timestamps", *args],
                       capture_output=True, text=True, env=full, timeout=60, cwd=tmp_path)
    assert r.returncode == 1, r.stdout + r.stderr
    return (r.stdout + r.stderr).splitlines()


def line_after(lines, text):
    for i, line in enumerate(lines):
        if line.endswith(text) or text in line:
            assert i + 1 < len(lines), lines
            return lines[i + 1]
    raise AssertionError(f"{text!r} not in:\n" + "\n".join(lines))


def test_missing_host_root_and_missing_adapter(netns, kelmar, kelmar_host, tmp_path):
    ns = netns()
    root = tmp_path / "root"
    lines = failed_start(ns, kelmar, {"SystemRoot": str(root)}, ["--dev", "tap"], tmp_path)
    hint = line_after(lines, REGISTRY)
    assert hint.startswith("Hint: ") and str(root) in hint and "kelmar-host init" in hint and "SystemRoot" in hint

    ns.exec([kelmar_host, "init"], env={**os.environ, "SystemRoot": str(root)})
    lines = failed_start(ns, kelmar, {"SystemRoot": str(root)}, ["--dev", "tap"], tmp_path)
    assert "kelmar-host adapter add NAME" in line_after(lines, NO_ADAPTERS)


def test_no_cap_net_admin_is_named(netns, daemons, kelmar, kelmar_host, tmp_path):
    ns = netns()
    env = {"SystemRoot": str(tmp_path / "root")}
    ns.exec([kelmar_host, "adapter", "add", "vnt0"], env={**os.environ, **env})
    # Root without CAP_NET_ADMIN: the capability leaves the bounding set before the exec.
    wrap = ["setpriv", "--bounding-set", "-net_admin", "--inh-caps", "-net_admin"]
    lines = failed_start(ns, kelmar, env, ["--dev", "tap", "--verb", "1"], tmp_path, wrap)
    hint = line_after(lines, IN_USE)
    assert hint.startswith("Hint: ") and "CAP_NET_ADMIN" in hint
    lines = failed_start(ns, kelmar, env, ["--dev", "tap", "--dev-node", "vnt0"], tmp_path, wrap)
    assert "CAP_NET_ADMIN" in line_after(lines, "CreateFile failed on TAP device")
    # Busy is the one cause the fixed text already names: no hint then.
    holder = daemons([kelmar, "--dev", "tap", "--dev-node", "vnt0", "--lport", "1195"],
                     tmp_path / "holder.log", ns=ns, env=env)
    holder.wait_for(r"VANTETH device \[vnt0\] opened")
    lines = failed_start(ns, kelmar, env, ["--dev", "tap"], tmp_path)
    assert not line_after(lines, IN_USE).startswith("Hint:")


def test_port_in_use_names_the_port(netns, kelmar, kelmar_host, tmp_path):
    ns = netns()
    env = {"SystemRoot": str(tmp_path / "root")}
    ns.exec([kelmar_host, "adapter", "add", "vnt0"], env={**os.environ, **env})
    squatter = subprocess.Popen(ns.prefix() + [sys.executable, "-c",
                                               "import socket,sys,time\n"
                                               "s=socket.socket(socket.AF_INET,socket.SOCK_DGRAM)\n"
                                               "s.bind(('0.0.0.0',1194)); print('ready',flush=True); time.sleep(60)"],
                                stdout=subprocess.PIPE, text=True)
    try:
        assert squatter.stdout.readline().strip() == "ready"
        lines = failed_start(ns, kelmar, env, ["--dev", "tap"], tmp_path)
        hint = line_after(lines, "Socket bind failed on local address")
        assert hint.startswith("Hint: port 1194 is already in use"), hint
    finally:
        squatter.kill()
        squatter.wait()


def test_console_bind_failures_name_the_cause(netns, kelmar, tmp_path):
    # The console's own listener: the address of a namespace whose loopback is down, then
    # a port another program holds.
    ns = netns()
    ns.exec(["ip", "link", "set", "lo", "down"])
    ns.exec(["ip", "addr", "flush", "dev", "lo"])   # as a new namespace has it
    lines = failed_start(ns, kelmar, {}, ["--dev", "null", "--management", "127.0.0.1", "7599"], tmp_path)
    hint = line_after(lines, "MANAGEMENT: Socket bind failed on local address")
    assert hint.startswith("Hint: no interface of this network namespace has the address [AF_INET]127.0.0.1"), hint
    ns.exec(["ip", "link", "set", "lo", "up"])
    squatter = subprocess.Popen(ns.prefix() + [sys.executable, "-c",
                                               "import socket,time\n"
                                               "s=socket.socket(); s.bind(('127.0.0.1',7599)); s.listen()\n"
                                               "print('ready',flush=True); time.sleep(60)"],
                                stdout=subprocess.PIPE, text=True)
    try:
        assert squatter.stdout.readline().strip() == "ready"
        lines = failed_start(ns, kelmar, {}, ["--dev", "null", "--management", "127.0.0.1", "7599"], tmp_path)
        hint = line_after(lines, "MANAGEMENT: Socket bind failed on local address")
        assert hint.startswith("Hint: port 7599 is already in use") and "--management" in hint, hint
    finally:
        squatter.kill()
        squatter.wait()


def test_chroot_with_the_default_tmp_dir(netns, kelmar, tmp_path):
    ns = netns()
    jail = tmp_path / "jail"
    jail.mkdir()
    lines = failed_start(ns, kelmar, {}, ["--dev", "null", "--chroot", str(jail)], tmp_path)
    hint = line_after(lines, "Temporary directory (--tmp-dir) fails with")
    assert "--chroot" in hint and "by default /tmp/" in hint and str(jail) in hint, hint


def test_key_of_another_certificate_mentions_no_password(netns, kelmar, kelmar_host, tmp_path, certs):  # noqa: F811
    ns = netns()
    env = {"SystemRoot": str(tmp_path / "root")}
    ns.exec([kelmar_host, "adapter", "add", "vnt0"], env={**os.environ, **env})
    args = ["--dev", "tap", "--tls-client", "--ca", str(certs / "ca.crt"), "--cert", str(certs / "client.crt"),
            "--key", str(certs / "server.key"), "--remote", "127.0.0.1"]
    lines = failed_start(ns, kelmar, env, args, tmp_path)
    text = "\n".join(lines)
    assert "key values mismatch" in text
    assert "does not belong to the certificate" in line_after(lines, "Cannot load private key file")
    assert "password" not in text.lower(), text
