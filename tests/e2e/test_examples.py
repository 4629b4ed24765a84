"""The example configurations of share/examples, started as they are installed.

  static pair:   [ns O] static-office.conf 192.0.2.1 --veth-- 192.0.2.2 static-home.conf [ns H]
                 tunnel 10.4.0.1 <-> 10.4.0.2

  TLS over UDP:  [ns S] server.conf 192.0.2.1 --veth-- 192.0.2.2 client.conf [ns C]
                 pool 10.8.0.0/24, pushed route 192.168.10.0/24

  TCP + proxy:   [ns S] server-tcp.conf 192.0.2.1 --veth-- 192.0.2.3 [ns P: squid 198.51.100.1:3128]
                 198.51.100.1 --veth-- 198.51.100.2 client-http-proxy.conf [ns C]

Every daemon runs as the unit runs it: `kelmar --cd DIR --config NAME.conf`, with the
example copied into DIR unchanged except for the state and run directories
(/var/lib/kelmar, /run/kelmar/server), which become directories of the test. The
certificates come from easy-rsa, the static and tls-auth keys from --genkey.

Each tunnel runs twice: as root, and as the unit runs it, as a user of its own with
only CAP_NET_ADMIN and CAP_NET_BIND_SERVICE (ambient), owning its host root, state
directory and keys as the package's postinst and the README make them. Both restart
the tunnel (SIGHUP, SIGUSR1) and expect the adapter, addresses and routes back.
"""
import os
import re
import pwd
import secrets
import shutil
import signal
import subprocess
import tempfile
import time
from pathlib import Path

import pytest

from conftest import BUILD, ROOT, run, veth

EXAMPLES = ROOT / "share" / "examples"
READY = r"Initialization Sequence Completed"
EASYRSA = "/usr/share/easy-rsa"


def make_pki(dest):
    """A CA, a server and a client1 certificate with easy-rsa, and DH parameters."""
    if not os.path.exists(f"{EASYRSA}/easyrsa"):
        pytest.skip("easy-rsa is not installed (scripts/setup installs it)")
    shutil.copytree(EASYRSA, dest / "easy-rsa")
    er = dest / "easy-rsa"
    for args in (["init-pki"], ["--req-cn=KELMAR CA", "build-ca", "nopass"],
                 ["build-server-full", "server", "nopass"], ["build-client-full", "client1", "nopass"]):
        run(["./easyrsa", "--batch", *args], cwd=er)
    run(["openssl", "genpkey", "-genparam", "-algorithm", "DH", "-pkeyopt", "group:ffdhe2048",
         "-out", str(er / "pki" / "dh.pem")])
    return er / "pki"


@pytest.fixture(scope="session")
def keys(tmp_path_factory):
    """easy-rsa's pki directory, ta.key and static.key, made once."""
    d = tmp_path_factory.mktemp("example-keys")
    pki = make_pki(d)
    kelmar = str(BUILD / "kelmar")
    run([kelmar, "--genkey", "--secret", str(d / "ta.key")])
    run([kelmar, "--genkey", "--secret", str(d / "static.key")])
    return d, pki


CAPS = "+net_admin,+net_bind_service"


class Account:
    """The account a site's daemon runs as: root, or (uid set) a user with no entry in
    the password file and only the unit's two capabilities, ambient as systemd gives
    them. The machine's /dev/net/tun may be root's alone (Debian's udev makes it 0666);
    the user's daemon then sees a 0666 node of the same device in a mount namespace of
    its own."""

    def __init__(self, uid, tun=None):
        self.uid, self.tun = uid, tun

    def wrap(self, argv):
        if self.uid is None:
            return list(argv)
        drop = ["setpriv", f"--reuid={self.uid}", f"--regid={self.uid}", "--clear-groups",
                f"--inh-caps={CAPS}", f"--ambient-caps={CAPS}", f"--bounding-set=-all,{CAPS}"]
        if self.tun is None:
            return drop + list(argv)
        return ["unshare", "-m", "sh", "-c", 'mount --bind "$0" /dev/net/tun && exec "$@"', str(self.tun),
                *drop, *argv]

    def runs(self, *daemons):
        """Asserts that the daemons run as this account, with its capabilities only."""
        for d in daemons:
            status = Path(f"/proc/{d.pid}/status").read_text()
            uid = re.search(r"^Uid:\s+(\d+)\s+(\d+)", status, re.M).groups()
            assert uid == (str(self.uid or 0),) * 2, status
            if self.uid is not None:
                assert re.search(r"^CapEff:\s+0*1400$", status, re.M), status  # net_admin, net_bind_service

    def own(self, *paths):
        """Gives paths (recursively, links not followed) to the account."""
        if self.uid is None:
            return
        for p in paths:
            run(["chown", "-R", "-h", f"{self.uid}:{self.uid}", str(p)])


@pytest.fixture(params=["root", "user"])
def account(request):
    """Each tunnel test runs as root and as an unprivileged user."""
    if request.param == "root":
        yield Account(None)
        return
    if not shutil.which("setpriv"):
        pytest.skip("setpriv (util-linux) is needed to drop to a user with capabilities")
    uid = 61000 + secrets.randbelow(3000)
    while True:
        try:
            pwd.getpwuid(uid)
            uid += 1
        except KeyError:
            break
    # A directory the user can reach: pytest's own are for root only.
    top = Path(tempfile.mkdtemp(prefix="kt-user-"))
    os.chmod(top, 0o711)
    tun = None
    if os.stat("/dev/net/tun").st_mode & 0o006 != 0o006:
        tun = top / "tun"
        r = run(["mknod", "-m", "666", str(tun), "c", "10", "200"], check=False)
        if r.returncode != 0:
            shutil.rmtree(top, ignore_errors=True)
            pytest.skip(f"/dev/net/tun is root's and no user-usable node can be made: {r.stderr.strip()}")
    a = Account(uid, tun)
    a.top = top
    yield a
    shutil.rmtree(top, ignore_errors=True)


class Site:
    """One machine: a namespace with its own host root, adapter vnt0 and configuration
    directory holding an example, its daemon run by account."""

    def __init__(self, ns, name, tmp, keys, kelmar_host, account=None):
        self.account = account or Account(None)
        if self.account.uid is not None:
            tmp = self.account.top
        self.ns, self.dir = ns, tmp / f"etc-{name}"
        self.state = tmp / f"state-{name}"
        self.dir.mkdir()
        self.state.mkdir()
        keydir, pki = keys
        if self.account.uid is None:
            (self.dir / "pki").symlink_to(pki)
        else:
            # What the daemon reads out of the CA's directory: its own copies, the key its
            # user's alone (the CA's directory is root's, mode 0700).
            for sub in ("issued", "private"):
                (self.dir / "pki" / sub).mkdir(parents=True)
            for f in ("ca.crt", "dh.pem", "issued/server.crt", "issued/client1.crt", "private/server.key",
                      "private/client1.key"):
                shutil.copy(pki / f, self.dir / "pki" / f)
        for k in ("ta.key", "static.key"):
            shutil.copy(keydir / k, self.dir / k)
        self.env = {"SystemRoot": str(tmp / f"root-{name}")}
        ns.exec([kelmar_host, "init"], env={**os.environ, **self.env})
        ns.exec([kelmar_host, "adapter", "add", "vnt0"], env={**os.environ, **self.env})
        # As the package's postinst leaves the default host root: the daemon's user's.
        self.account.own(self.env["SystemRoot"], self.state, self.dir / "pki", self.dir / "ta.key",
                         self.dir / "static.key")

    def install(self, example):
        """Copies the example in, with the state and run directories moved to the test's."""
        text = (EXAMPLES / example).read_text()
        text = re.sub(r"/run/kelmar/[\w-]+", str(self.state), text.replace("/var/lib/kelmar", str(self.state)))
        # What the unit writes before each start: the console's password, for root only.
        pw = self.state / "console.pass"
        if not pw.exists():
            pw.write_text("example console password\n")
            pw.chmod(0o600)
            self.account.own(pw)
        (self.dir / example).write_text(text)
        return example

    def argv(self, kelmar, example):
        return self.account.wrap([kelmar, "--cd", str(self.dir), "--config", self.install(example)])

    def start(self, daemons, kelmar, example, env=None):
        return daemons(self.argv(kelmar, example), self.state / f"{example}.log", ns=self.ns,
                       env={**self.env, **(env or {})})

    def ping(self, address, timeout=30):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.ns.exec(["ping", "-c", "1", "-W", "1", address], check=False).returncode == 0:
                return True
            time.sleep(0.5)
        return False


@pytest.fixture
def sites(netns, keys, kelmar_host, tmp_path):
    def make(name, account=None):
        return Site(netns(), name, tmp_path, keys, kelmar_host, account)
    return make


def restart(daemon, sig, timeout=60):
    daemon.signal(sig)
    daemon.wait_for(r"SIG(HUP|USR1)\[[a-z]+,[^\]]*\] received, process restarting", timeout=20)
    daemon.wait_for(READY, timeout=timeout)


def test_every_example_passes_the_configuration_check(sites, kelmar_host):
    s = sites("check")
    names = sorted(p.name for p in EXAMPLES.glob("*.conf"))
    assert len(names) >= 6
    for n in names:
        s.install(n)
    r = s.ns.exec([kelmar_host, "check", *names], check=False, cwd=s.dir, env={**os.environ, **s.env})
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.count("configuration OK") == len(names), r.stdout


def test_static_key_pair(sites, daemons, kelmar, account):
    office, home = sites("office", account), sites("home", account)
    veth(office.ns, home.ns, "192.0.2.1", "192.0.2.2")
    o = office.start(daemons, kelmar, "static-office.conf")
    h = home.start(daemons, kelmar, "static-home.conf")
    for d in (o, h):
        d.wait_for(READY, timeout=60)
    account.runs(o, h)
    assert office.ping("10.4.0.2")
    assert home.ping("10.4.0.1")
    # systemctl reload on one side, a soft restart on the other: the tunnel comes back.
    restart(o, signal.SIGHUP)
    restart(h, signal.SIGUSR1)
    assert office.ping("10.4.0.2")
    assert "10.4.0.1/" in office.ns.exec(["ip", "-4", "addr", "show", "vnt0"]).stdout


def test_tls_server_gives_its_client_an_address_and_the_pushed_route(sites, daemons, kelmar, kelmar_host, account):
    server, client = sites("server", account), sites("client", account)
    veth(server.ns, client.ns, "192.0.2.1", "192.0.2.2")
    s = server.start(daemons, kelmar, "server.conf")
    s.wait_for(READY, timeout=60)
    c = client.start(daemons, kelmar, "client.conf")
    c.wait_for(READY, timeout=60)
    routes = client.ns.exec(["ip", "route"]).stdout
    assert "192.168.10.0/24" in routes and "vnt0" in routes, routes
    account.runs(s, c)
    assert client.ping("10.8.0.1")
    # The pool file keeps the client's address; the status file names the client.
    s.signal(signal.SIGUSR2)
    s.wait_for(r"client1,192\.0\.2\.2", timeout=20)
    # Out of the box, the status command finds each side's console from its configuration.
    for site, conf, mode in ((server, "server.conf", "server"), (client, "client.conf", "p2p")):
        r = site.ns.exec([kelmar_host, "status", "--config", str(site.dir / conf), "--json"], check=False)
        assert r.returncode == 0 and f'"mode":"{mode}"' in r.stdout, r.stdout + r.stderr
    # The server re-reads its configuration (its UDP clients would notice within a
    # minute; this one is told to start over), then the client does.
    restart(s, signal.SIGHUP)
    restart(c, signal.SIGUSR1)
    restart(c, signal.SIGHUP)
    assert client.ping("10.8.0.1")
    assert "192.168.10.0/24" in client.ns.exec(["ip", "route"]).stdout


@pytest.fixture
def squid_dir():
    """squid drops to its own user: its files live in a directory that user owns."""
    d = tempfile.mkdtemp(prefix="kt-squid-")
    pw = pwd.getpwnam("proxy")
    os.chown(d, pw.pw_uid, pw.pw_gid)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def test_client_through_an_http_proxy_reaches_the_tcp_server(sites, daemons, kelmar, netns, squid_dir, tmp_path,
                                                             account):
    if not shutil.which("squid"):
        pytest.skip("squid is not installed (scripts/setup installs it)")
    server, client = sites("server", account), sites("client", account)
    proxy = netns()
    veth(server.ns, proxy, "192.0.2.1", "192.0.2.3")
    veth(proxy, client.ns, "198.51.100.1", "198.51.100.2")
    conf = Path(squid_dir) / "squid.conf"
    conf.write_text(f"""http_port 198.51.100.1:3128
visible_hostname kelmar-test
pid_filename {squid_dir}/squid.pid
cache_log {squid_dir}/cache.log
access_log {squid_dir}/access.log
coredump_dir {squid_dir}
cache deny all
shutdown_lifetime 1 seconds
acl CONNECT method CONNECT
acl vpn_port port 443
http_access allow CONNECT vpn_port
http_access deny all
""")
    log = open(tmp_path / "squid.out", "w")
    squid = subprocess.Popen(proxy.prefix() + ["squid", "-N", "-f", str(conf)], stdout=log, stderr=subprocess.STDOUT)
    try:
        s = server.start(daemons, kelmar, "server-tcp.conf")
        s.wait_for(READY, timeout=60)
        c = client.start(daemons, kelmar, "client-http-proxy.conf")
        c.wait_for(READY, timeout=90)
        account.runs(s, c)
        assert client.ping("10.9.0.1")
        # C has no route to S: the link went through the proxy.
        assert "198.51.100.1:3128" in c.text()
        # The server binds port 443 again after a reload; its client reconnects by itself.
        restart(s, signal.SIGHUP)
        c.wait_for(READY, timeout=90)
        assert client.ping("10.9.0.1")
    finally:
        squid.terminate()
        try:
            squid.wait(timeout=15)
        except subprocess.TimeoutExpired:
            squid.kill()
            squid.wait()
        log.close()
