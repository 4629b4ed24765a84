"""Running the daemon as an administrator does: the systemd unit's command lines and
its notify protocol, the configuration check, the Debian package.

  unit:  [ns O] static-office.conf started by the unit's ExecStart, NOTIFY_SOCKET set
              192.0.2.1 --veth-- 192.0.2.2
         [ns H] static-home.conf

The test plays systemd's side: it binds the notify socket (a unix datagram socket in
the test's directory), runs ExecStartPre, ExecStart and ExecReload as the unit writes
them (paths moved to the build and the test's directories) and reads the messages in
order.
"""
import os
import re
import shlex
import shutil
import signal
import socket
import subprocess
import time
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, run, veth
from test_examples import READY, keys, sites  # noqa: F401  (fixtures)

UNIT = ROOT / "share" / "systemd" / "kelmar@.service"


def unit_lines(key):
    return [line.split("=", 1)[1] for line in UNIT.read_text().splitlines() if line.startswith(key + "=")]


def unit_commands(key, etc, instance, mainpid=None, run_dir=None):
    """The unit's command lines for key, in order, with the installed paths moved to the
    test's (the runtime directory /run/kelmar/INSTANCE to run_dir)."""
    cmds = []
    for cmd in unit_lines(key):
        if run_dir is not None:
            cmd = cmd.replace("/run/kelmar/%i", str(run_dir))
        cmd = cmd.replace("/usr/sbin/", f"{BUILD}/").replace("/etc/kelmar", str(etc)).replace("%i", instance)
        if mainpid is not None:
            cmd = cmd.replace("$MAINPID", str(mainpid))
        cmds.append(shlex.split(cmd))
    return cmds


def unit_command(key, etc, instance, mainpid=None):
    """The unit's one command line for key (see unit_commands)."""
    (cmd,) = unit_commands(key, etc, instance, mainpid)
    return cmd


class NotifySocket:
    def __init__(self, path):
        self.path = str(path)
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.bind(self.path)
        self.sock.settimeout(60)
        self.seen = []

    def until(self, text):
        """Reads messages up to and including the one equal to text; returns them."""
        got = []
        while True:
            m = self.sock.recv(4096).decode()
            self.seen.append(m)
            got.append(m)
            if m == text:
                return got


def test_unit_runs_the_daemon_in_the_foreground_and_reports_to_systemd(sites, daemons, tmp_path):
    unit = UNIT.read_text()
    assert "Type=notify" in unit and "--suppress-timestamps" in unit
    office, home = sites("office"), sites("home")
    veth(office.ns, home.ns, "192.0.2.1", "192.0.2.2")
    office.install("static-office.conf")
    env = {**os.environ, **office.env}

    (workdir,) = unit_lines("WorkingDirectory")
    assert workdir == "/etc/kelmar"
    # What the unit runs before the daemon (the console password, then the check), in the
    # example's runtime directory.
    for pre in unit_commands("ExecStartPre", office.dir, "static-office", run_dir=office.state):
        check = office.ns.exec(pre, check=False, env=env, cwd=office.dir)
        assert check.returncode == 0, check.stdout + check.stderr

    notify = NotifySocket(tmp_path / "notify")
    d = daemons(unit_command("ExecStart", office.dir, "static-office"), tmp_path / "unit.log", ns=office.ns,
                env={**office.env, "NOTIFY_SOCKET": notify.path})
    home.start(daemons, str(BUILD / "kelmar"), "static-home.conf")

    first = notify.until("READY=1")
    # READY=1 comes with the line that says so, and no earlier; journald stamps the lines.
    assert READY in d.text()
    assert not re.match(r"^\w{3} \w{3} ", d.text()), d.text()[:200]
    assert all(m.startswith("STATUS=") for m in first[:-1]), first
    assert notify.until("STATUS=CONNECTED,SUCCESS,10.4.0.1,192.0.2.2")
    assert office.ping("10.4.0.2")

    # systemctl reload: the unit's ExecReload.
    run(unit_command("ExecReload", office.dir, "static-office", mainpid=d.pid))
    reload_msgs = notify.until("READY=1")
    assert "STATUS=RECONNECTING,SIGHUP" in reload_msgs
    assert reload_msgs.index("RELOADING=1") < len(reload_msgs) - 1

    # systemctl stop: SIGTERM to the daemon (KillMode=mixed).
    d.signal(signal.SIGTERM)
    stop = notify.until("STOPPING=1")
    assert stop[-2:] == ["STATUS=EXITING,SIGTERM", "STOPPING=1"], stop
    assert d.wait(timeout=20) == 0
    assert notify.seen.count("STOPPING=1") == 1


def test_systemd_accepts_the_unit(tmp_path):
    if not shutil.which("systemd-analyze"):
        pytest.skip("systemd-analyze is not installed")
    unit = tmp_path / "kelmar@test.service"
    unit.write_text(UNIT.read_text().replace("/usr/sbin/", f"{BUILD}/"))
    r = run(["systemd-analyze", "verify", "--man=no", str(unit)], check=False)
    assert r.returncode == 0, r.stdout + r.stderr


def check(files, cwd):
    return run([str(BUILD / "kelmar-host"), "check", *map(str, files)], check=False, cwd=cwd)


def test_config_check_reports_every_mistake_with_its_line(tmp_path):
    key = tmp_path / "static.key"
    run([str(BUILD / "kelmar"), "--genkey", "--secret", str(key)])
    log = tmp_path / "kept.log"
    log.write_text("the administrator's log\n")
    good = tmp_path / "good.conf"
    good.write_text(f"dev null\nremote 192.0.2.2\nifconfig 10.4.0.1 10.4.0.2\nsecret {key}\nlog {log}\n")
    bad = tmp_path / "bad.conf"
    # Each line a different kind of mistake; (line, message) in the order given.
    lines = [
        ("dev tun", None),
        ("no-such-option 1", f"Unrecognized option or missing parameter(s) in {bad}:2: no-such-option (2.0)"),
        ("port 70000", "Bad port number: 70000"),
        ("proto sctp", "Bad protocol: 'sctp'"),
        ("topology ring", "--topology must be net30, p2p, or subnet"),
        ('remote "unclosed', f'No closing quotation (") in {bad}:6'),
        ("verb 3 4", None),
        ("push \"route 10.0.0.0 255.0.0.0\"", None),
        ("mode bridge", "Bad --mode parameter: bridge"),
        ("ifconfig 10.1.0.1 not-an-address", "ifconfig parms '10.1.0.1' and 'not-an-address' must be valid addresses"),
        ("x" * 300, f"In {bad}:11: line too long"),
    ]
    bad.write_text("\n".join(text for text, _ in lines) + "\n")
    missing = tmp_path / "missing.conf"
    missing.write_text("dev null\nremote 192.0.2.2\nifconfig 10.4.0.1 10.4.0.2\nsecret absent.key\n"
                       f"status {tmp_path}/no-such-dir/status.log\n")

    # An inline key passes the file checks without a file.
    inline = tmp_path / "inline.conf"
    inline.write_text("dev null\nremote 192.0.2.2\nifconfig 10.4.0.1 10.4.0.2\n<secret>\n" + key.read_text() +
                      "</secret>\n")

    r = check([good, inline], tmp_path)
    assert r.returncode == 0, r.stdout
    assert r.stdout.splitlines()[-2:] == [f"{good}: configuration OK", f"{inline}: configuration OK"], r.stdout
    assert log.read_text() == "the administrator's log\n"

    r = check([bad, good, missing], tmp_path)
    assert r.returncode == 1
    out = r.stdout.splitlines()
    pos = -1
    for number, (_, message) in enumerate(lines, start=1):
        if message is None:
            continue
        found = [i for i, line in enumerate(out) if line.startswith(f"{bad}:{number}: ") and message in line]
        assert found, (number, message, r.stdout)
        assert found[0] > pos, ("out of order", number, r.stdout)
        pos = found[0]
    assert f"{bad}: 8 errors" in out, r.stdout
    assert f"{good}: configuration OK" in out
    assert f"{missing}:4: Options error: --secret fails with 'absent.key': The system cannot find the file " \
        "specified." in out, r.stdout
    assert any("--status fails with" in line and "no-such-dir/status.log" in line for line in out), r.stdout
    # The missing directory: one error, at the option's line, named as a directory.
    assert f"{missing}:5: the directory {tmp_path}/no-such-dir does not exist" in out, r.stdout
    assert f"{missing}: 2 errors" in out, r.stdout
    assert "Assertion" not in r.stdout and r.stderr == "", r.stderr

    r = check([tmp_path / "nowhere.conf"], tmp_path)
    assert r.returncode == 1 and "Error opening configuration file" in r.stdout


def make_cert(pki, name, days_from, days_to, key=None, ca=None):
    """A client certificate for name, valid from days_from to days_to (relative to now),
    signed by ca ((cert, key) PEM paths; the easy-rsa CA by default). Returns (crt, key)."""
    import datetime
    from cryptography import x509
    from cryptography.hazmat.primitives import hashes, serialization
    from cryptography.hazmat.primitives.asymmetric import rsa
    from cryptography.x509.oid import NameOID
    ca_crt, ca_key = ca or (pki / "ca.crt", pki / "private" / "ca.key")
    issuer = x509.load_pem_x509_certificate(Path(ca_crt).read_bytes())
    signer = serialization.load_pem_private_key(Path(ca_key).read_bytes(), None)
    own = key or rsa.generate_private_key(public_exponent=65537, key_size=2048)
    now = datetime.datetime.now(datetime.timezone.utc)
    cert = (x509.CertificateBuilder().subject_name(x509.Name([x509.NameAttribute(NameOID.COMMON_NAME, name)]))
            .issuer_name(issuer.subject).public_key(own.public_key()).serial_number(x509.random_serial_number())
            .not_valid_before(now + datetime.timedelta(days=days_from))
            .not_valid_after(now + datetime.timedelta(days=days_to)).sign(signer, hashes.SHA256()))
    out = pki.parent / "made"
    out.mkdir(exist_ok=True)
    (out / f"{name}.crt").write_bytes(cert.public_bytes(serialization.Encoding.PEM))
    (out / f"{name}.key").write_bytes(own.private_bytes(serialization.Encoding.PEM, serialization.PrivateFormat.PKCS8,
                                                        serialization.NoEncryption()))
    return out / f"{name}.crt", out / f"{name}.key"


def test_config_check_catches_what_the_start_would(keys, netns, kelmar_host, tmp_path):
    """Each case: one change to a good client configuration, checked from / so that only
    the configuration's own directory (or --cd) makes the relative names work."""
    pytest.importorskip("cryptography")
    keydir, pki = keys
    ns = netns()
    root = tmp_path / "root"
    env = {**os.environ, "SystemRoot": str(root)}
    ns.exec([kelmar_host, "adapter", "add", "vnt0"], env=env)
    bare = tmp_path / "bare-root"
    run([kelmar_host, "init"], env={**os.environ, "SystemRoot": str(bare)})
    foreign_ca = make_cert(pki, "other-ca", -1, 3650)
    made = {
        "foreign": make_cert(pki, "foreign", -1, 365, ca=foreign_ca),
        "expired": make_cert(pki, "expired", -30, -1),
        "soon": make_cert(pki, "soon", -1, 10),
        "later": make_cert(pki, "later", 5, 365),
        "other": make_cert(pki, "other", -1, 365),
    }
    base = ["client", "dev tun", "remote 192.0.2.1", "ca ca.crt", "cert client.crt", "key client.key",
            "tls-auth ta.key 1"]
    # (case, replaced lines, files {name: (source, mode)}, SystemRoot, expected text, its line, passes)
    good = {"client.crt": (pki / "issued" / "client1.crt", 0o644), "client.key": (pki / "private" / "client1.key", 0o600)}
    cases = [
        ("good", {}, {}, root, None, None, True),
        ("mismatch", {}, {"client.key": (made["other"][1], 0o600)}, root,
         "error: the private key does not match the certificate", 6, False),
        ("foreign", {}, {"client.crt": (made["foreign"][0], 0o644), "client.key": (made["foreign"][1], 0o600)}, root,
         "is not signed by the CA in ca.crt", 5, False),
        ("expired", {}, {"client.crt": (made["expired"][0], 0o644), "client.key": (made["expired"][1], 0o600)}, root,
         "error: certificate /CN=expired expired on", 5, False),
        ("not-yet", {}, {"client.crt": (made["later"][0], 0o644), "client.key": (made["later"][1], 0o600)}, root,
         "error: certificate /CN=later is not valid before", 5, False),
        ("soon", {}, {"client.crt": (made["soon"][0], 0o644), "client.key": (made["soon"][1], 0o600)}, root,
         "warning: certificate /CN=soon expires on", 5, True),
        ("key-mode", {}, {"client.key": (pki / "private" / "client1.key", 0o640)}, root,
         "WARNING: --key file 'client.key' is readable by group or others (mode 640)", 6, False),
        ("tls-auth-mode", {}, {"ta.key": (keydir / "ta.key", 0o604)}, root,
         "WARNING: --tls-auth file 'ta.key' is readable by group or others", 7, False),
        ("static-mode", {3: "secret static.key", 4: "#", 5: "#", 6: "#", 0: "#"},
         {"static.key": (keydir / "static.key", 0o644)}, root,
         "WARNING: --secret file 'static.key' is readable by group or others", 4, False),
        ("no-root", {}, {}, tmp_path / "nowhere", f"error: there is no host root in {tmp_path}/nowhere", 2, False),
        ("no-adapter", {}, {}, bare, f"error: no adapter is registered in the host root {bare}", 2, False),
        ("dev-node", {1: "dev tun\ndev-node vnt9"}, {}, root, "error: adapter 'vnt9' is not registered", 3, False),
        ("missing-dir", {1: f"dev tun\nstatus {tmp_path}/gone/status.log"}, {}, root,
         f"the directory {tmp_path}/gone does not exist", 3, False),
    ]
    for name, lines, files, system_root, text, line, passes in cases:
        d = tmp_path / name
        d.mkdir()
        for f, (src, mode) in {"ca.crt": (pki / "ca.crt", 0o644), "ta.key": (keydir / "ta.key", 0o600),
                               **good, **files}.items():
            shutil.copy(src, d / f)
            os.chmod(d / f, mode)
        conf = d / "client.conf"
        conf.write_text("\n".join(lines.get(i, text_) for i, text_ in enumerate(base)) + "\n")
        r = ns.exec([kelmar_host, "check", str(conf)], check=False, cwd="/",
                    env={**os.environ, "SystemRoot": str(system_root)})
        assert (r.returncode == 0) == passes, (name, r.stdout + r.stderr)
        assert r.stdout.splitlines()[-1] == (f"{conf}: configuration OK" if passes else f"{conf}: 1 error"), \
            (name, r.stdout)
        if text:
            assert any(out.startswith(f"{conf}:{line}: ") and text in out for out in r.stdout.splitlines()), \
                (name, r.stdout)

    # --cd: the names are read from the directory given, not the file's.
    elsewhere = tmp_path / "elsewhere.conf"
    shutil.copy(tmp_path / "good" / "client.conf", elsewhere)
    r = ns.exec([kelmar_host, "check", "--cd", str(tmp_path / "good"), str(elsewhere)], check=False, cwd="/", env=env)
    assert r.returncode == 0, r.stdout
    r = ns.exec([kelmar_host, "check", str(elsewhere)], check=False, cwd="/", env=env)
    assert r.returncode == 1 and "--ca fails with 'ca.crt'" in r.stdout, r.stdout


def test_daemon_warns_when_others_can_read_a_key(tmp_path):
    key = tmp_path / "static.key"
    run([str(BUILD / "kelmar"), "--genkey", "--secret", str(key)])
    for mode, warned in ((0o600, False), (0o640, True), (0o604, True)):
        os.chmod(key, mode)
        r = run([str(BUILD / "kelmar"), "--test-crypto", "--secret", str(key), "--verb", "1"], check=False,
                timeout=60)
        assert r.returncode == 0, r.stdout + r.stderr
        assert ("is readable by group or others" in r.stdout) == warned, (oct(mode), r.stdout[:500])


def walkthrough_blocks():
    """The shell blocks of the README's "Running a server" section, in order."""
    text = (ROOT / "README.md").read_text()
    section = text.split("## Running a server", 1)[1].split("\n## ", 1)[0]
    return re.findall(r"```sh\n(.*?)```", section, re.S)


def test_readme_server_walkthrough_runs_as_written(tmp_path, netns):
    """The walkthrough's commands, run by bash with only the system directories and the
    namespace and interface names moved to the test's own."""
    if not shutil.which("make-cadir"):
        pytest.skip("easy-rsa is not installed (scripts/setup installs it)")
    blocks = walkthrough_blocks()
    assert len(blocks) == 4, blocks
    tag = os.urandom(3).hex()
    made = [netns(), netns()]           # reserved names, so the fixture deletes them in any case
    for ns in made:
        run(["ip", "netns", "del", ns.name])
    moves = {
        "/usr/share/doc/kelmar/examples": str(ROOT / "share" / "examples"),
        "/etc/kelmar": str(tmp_path / "etc"),
        "/var/lib/kelmar": str(tmp_path / "lib"),
        "/run/kelmar": str(tmp_path / "run"),
        "/var/log/kelmar": str(tmp_path / "log"),
        "vpn-server": made[0].name,
        "vpn-client": made[1].name,
        "veth-s": f"vs{tag}",
        "veth-c": f"vc{tag}",
    }
    env = {**os.environ, "PATH": f"{BUILD}:{os.environ['PATH']}"}
    env.pop("SystemRoot", None)

    def sh(block):
        for old, new in moves.items():
            block = block.replace(old, new)
        return subprocess.run(["bash", "-e", "-c", block], capture_output=True, text=True, env=env,
                              cwd=tmp_path, timeout=300)

    keys_, start, check_, stop = blocks
    r = sh(keys_)
    assert r.returncode == 0, r.stdout + r.stderr
    # The copied examples name the same system directories: moved alike.
    for conf in (tmp_path / "etc").glob("*.conf"):
        text = conf.read_text()
        for old, new in moves.items():
            text = text.replace(old, new)
        conf.write_text(text)
    r = sh(start)
    assert r.returncode == 0, r.stdout + r.stderr
    logs = [tmp_path / "log" / "server.log", tmp_path / "log" / "client.log"]
    try:
        deadline = time.monotonic() + 90
        while not all(p.exists() and READY in p.read_text() for p in logs):
            assert time.monotonic() < deadline, "\n".join(p.read_text() for p in logs if p.exists())
            time.sleep(0.5)
        r = sh(check_)
        assert r.returncode == 0, r.stdout + r.stderr + logs[1].read_text()
        assert "3 received" in r.stdout and "192.168.10.0/24" in r.stdout, r.stdout
    finally:
        r = sh(stop)
    assert r.returncode == 0, r.stdout + r.stderr
    for p in logs:
        deadline = time.monotonic() + 20
        while "process exiting" not in p.read_text():
            assert time.monotonic() < deadline, p.read_text()
            time.sleep(0.2)


def installed(package):
    r = run(["dpkg-query", "-W", "-f=${Status}", package], check=False)
    return "install ok installed" in r.stdout


def test_package_installs_everything_and_removes_nothing_of_the_administrators(tmp_path):
    if not (shutil.which("cpack") and shutil.which("dpkg")):
        pytest.skip("cpack and dpkg are needed")
    if installed("kelmar"):
        pytest.skip("a kelmar package is installed on this machine; left alone")
    r = run(["cpack", "-G", "DEB", "-B", str(tmp_path)], check=False, cwd=BUILD)
    assert r.returncode == 0, r.stdout + r.stderr
    (deb,) = tmp_path.glob("kelmar_*.deb")
    if shutil.which("lintian"):
        r = run(["lintian", "--tag-display-limit", "0", str(deb)], check=False, timeout=300)
        errors = [line for line in r.stdout.splitlines() if line.startswith("E: ")]
        assert not errors, r.stdout
    # Man pages and documentation: in the package (an image may keep dpkg from unpacking
    # them), rendered cleanly from the build.
    contents = run(["dpkg-deb", "-c", str(deb)]).stdout
    for path in ("/usr/share/man/man8/kelmar.8.gz", "/usr/share/man/man8/kelmar-host.8.gz",
                 "/usr/share/doc/kelmar/examples/server.conf", "/usr/share/doc/kelmar/README.md"):
        assert f".{path}\n" in contents, path
    for page in ("kelmar", "kelmar-host"):
        r = run(["man", "--warnings", "-l", str(BUILD / "man" / f"{page}.8.gz")], check=False,
                env={**os.environ, "MANWIDTH": "80"})
        assert r.returncode == 0 and r.stderr == "", r.stderr
        assert "SYNOPSIS" in r.stdout
    had = {p: Path(p).exists() for p in ("/etc/kelmar", "/var/lib/kelmar/root", "/var/lib/kelmar")}
    admin_conf = Path("/etc/kelmar") / f"admin-{os.urandom(3).hex()}.conf"
    try:
        r = run(["dpkg", "-i", str(deb)], check=False)
        assert r.returncode == 0, r.stdout + r.stderr
        for path in ("/usr/sbin/kelmar", "/usr/sbin/kelmar-host", "/usr/sbin/kelmar-sysprog",
                     "/usr/share/kelmar/special-enc.conf",
                     "/usr/lib/systemd/system/kelmar@.service",
                     "/var/lib/kelmar/root/system32/config/registry.ini",
                     "/var/lib/kelmar/root/system32/config/special-enc.conf"):
            assert Path(path).exists(), path
        assert os.readlink("/var/lib/kelmar/root/system32/netsh.exe") == "/usr/sbin/kelmar-sysprog"
        # The unit's user: a system account that owns the host root and the state
        # directory and may enter /etc/kelmar; the links still point at the program.
        import grp
        import pwd
        user = pwd.getpwnam("kelmar")
        assert user.pw_uid < 1000 and user.pw_shell.endswith("nologin"), user
        for path in ("/var/lib/kelmar", "/var/lib/kelmar/root", "/var/lib/kelmar/root/system32/config/registry.ini",
                     "/var/lib/kelmar/root/objects", "/var/lib/kelmar/root/system32/config/tcpip"):
            assert os.stat(path).st_uid == user.pw_uid, path
        assert os.lstat("/var/lib/kelmar/root/system32/netsh.exe").st_uid == user.pw_uid
        assert os.stat("/usr/sbin/kelmar-sysprog").st_uid == 0
        etc = os.stat("/etc/kelmar")
        if not had["/etc/kelmar"]:
            assert (etc.st_uid, etc.st_gid, etc.st_mode & 0o777) == (0, grp.getgrnam("kelmar").gr_gid, 0o750)
        assert "ExecStart=/usr/sbin/kelmar --suppress-timestamps" in \
            Path("/usr/lib/systemd/system/kelmar@.service").read_text()
        version = run(["/usr/sbin/kelmar", "--version"], check=False)
        assert "KELMAR 2.0" in version.stdout
        version = run(["/usr/sbin/kelmar-host", "--version"], check=False)
        assert version.returncode == 0 and version.stdout == "kelmar-host 2.0\n", version
        # Stripped: no symbol table left in the shipped programs.
        for prog in ("kelmar", "kelmar-host", "kelmar-sysprog"):
            sections = run(["readelf", "-S", f"/usr/sbin/{prog}"]).stdout
            assert ".symtab" not in sections and ".debug_info" not in sections, prog
        (tmp_path / "static-office.conf").write_text((ROOT / "share" / "examples" / "static-office.conf").read_text())
        r = run(["/usr/sbin/kelmar-host", "check", "static-office.conf"], check=False, cwd=tmp_path)
        assert "--secret fails with 'static.key'" in r.stdout, r.stdout

        admin_conf.write_text("dev tun\n")
        r = run(["dpkg", "-r", "kelmar"], check=False)
        assert r.returncode == 0, r.stdout + r.stderr
        assert not Path("/usr/sbin/kelmar").exists()
        assert admin_conf.read_text() == "dev tun\n"
        assert Path("/var/lib/kelmar/root/system32/config/registry.ini").exists()
        # Purge removes the host root the package made; the administrator's file stays.
        r = run(["dpkg", "--purge", "kelmar"], check=False)
        assert r.returncode == 0, r.stdout + r.stderr
        assert not Path("/var/lib/kelmar/root").exists()
        assert admin_conf.read_text() == "dev tun\n"
        assert run(["getent", "passwd", "kelmar"], check=False).returncode == 2
        assert run(["getent", "group", "kelmar"], check=False).returncode == 2
    finally:
        run(["dpkg", "--purge", "kelmar"], check=False)
        admin_conf.unlink(missing_ok=True)
        for path, existed in had.items():
            if not existed:
                shutil.rmtree(path, ignore_errors=True)


def test_adapter_add_brings_back_a_registered_adapter_after_a_reboot(netns, kelmar_host, tmp_path):
    # A reboot loses the persistent TAP device but keeps the registration; adding the
    # adapter again re-creates the device (as a unit's ExecStartPre= can do at boot).
    ns = netns()
    env = {**os.environ, "SystemRoot": str(tmp_path / "root")}
    ns.exec([kelmar_host, "adapter", "add", "vnt0"], env=env)
    again = ns.exec([kelmar_host, "adapter", "add", "vnt0"], check=False, env=env)
    assert again.returncode == 0 and "already registered" in again.stderr
    ns.exec(["ip", "link", "del", "vnt0"])
    assert "missing" in ns.exec([kelmar_host, "adapter", "list"], env=env).stdout
    ns.exec([kelmar_host, "adapter", "add", "vnt0"], env=env)
    listed = ns.exec([kelmar_host, "adapter", "list"], env=env).stdout.split()
    assert listed[0] == "vnt0" and listed[-1] == "present" and len(listed) == 4, listed


def test_registry_update_follows_no_planted_link(netns, kelmar_host, tmp_path):
    # The unit's user owns the host root, so it could leave a link where the registry's
    # temporary file goes; root's next update must neither follow it nor fail.
    ns = netns()
    root = tmp_path / "root"
    env = {**os.environ, "SystemRoot": str(root)}
    ns.exec([kelmar_host, "init"], env=env)
    target = tmp_path / "not-the-registry"
    target.write_text("keep\n")
    registry = root / "system32" / "config" / "registry.ini"
    (registry.parent / "registry.ini.tmp").symlink_to(target)
    ns.exec([kelmar_host, "adapter", "add", "vnt0"], env=env)
    assert target.read_text() == "keep\n"
    assert not registry.is_symlink() and "vnt0" in registry.read_text()


def test_server_reports_its_own_state_not_its_clients(sites, daemons, tmp_path):
    server, client = sites("server"), sites("client")
    veth(server.ns, client.ns, "192.0.2.1", "192.0.2.2")
    notify = NotifySocket(tmp_path / "notify")
    s = server.start(daemons, str(BUILD / "kelmar"), "server.conf", env={"NOTIFY_SOCKET": notify.path})
    notify.until("READY=1")
    c = client.start(daemons, str(BUILD / "kelmar"), "client.conf")
    c.wait_for(READY, timeout=60)
    assert client.ping("10.8.0.1")
    s.signal(signal.SIGTERM)
    notify.until("STOPPING=1")
    assert s.wait(timeout=20) == 0
    # The clients' handshakes (WAIT, AUTH) are theirs, not the server's.
    states = [m for m in notify.seen if m.startswith("STATUS=")]
    assert states[-1] == "STATUS=EXITING,SIGTERM", notify.seen
    assert not any(m.split(",")[0] in ("STATUS=WAIT", "STATUS=AUTH") for m in states), notify.seen


def test_notify_socket_in_the_abstract_namespace(daemons, tmp_path):
    # systemd may name an abstract socket ("@name"); two peers on loopback without adapters.
    key = tmp_path / "static.key"
    run([str(BUILD / "kelmar"), "--genkey", "--secret", str(key)])
    name = f"kelmar-test-{os.urandom(4).hex()}"
    sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
    sock.bind("\0" + name)
    sock.settimeout(60)
    probe = socket.socket()
    probe.bind(("127.0.0.1", 0))
    ports = [probe.getsockname()[1]]
    probe2 = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    probe2.bind(("127.0.0.1", 0))
    ports.append(probe2.getsockname()[1])
    probe.close()
    probe2.close()
    argv = [str(BUILD / "kelmar"), "--dev", "null", "--secret", str(key), "--remote", "127.0.0.1"]
    d = daemons(argv + ["--lport", str(ports[0]), "--rport", str(ports[1])], tmp_path / "a.log",
                env={"NOTIFY_SOCKET": "@" + name})
    daemons(argv + ["--lport", str(ports[1]), "--rport", str(ports[0])], tmp_path / "b.log")
    seen = []
    while "READY=1" not in seen:
        seen.append(sock.recv(4096).decode())
    d.signal(signal.SIGTERM)
    while "STOPPING=1" not in seen:
        seen.append(sock.recv(4096).decode())
    assert d.wait(timeout=20) == 0
