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
"""
import os
import re
import pwd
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


class Site:
    """One machine: a namespace with its own host root, adapter vnt0 and configuration
    directory holding an example."""

    def __init__(self, ns, name, tmp, keys, kelmar_host):
        self.ns, self.dir = ns, tmp / f"etc-{name}"
        self.state = tmp / f"state-{name}"
        self.dir.mkdir()
        self.state.mkdir()
        keydir, pki = keys
        (self.dir / "pki").symlink_to(pki)
        for k in ("ta.key", "static.key"):
            shutil.copy(keydir / k, self.dir / k)
        self.env = {"SystemRoot": str(tmp / f"root-{name}")}
        ns.exec([kelmar_host, "init"], env={**os.environ, **self.env})
        ns.exec([kelmar_host, "adapter", "add", "vnt0"], env={**os.environ, **self.env})

    def install(self, example):
        """Copies the example in, with the state and run directories moved to the test's."""
        text = (EXAMPLES / example).read_text()
        text = re.sub(r"/run/kelmar/[\w-]+", str(self.state), text.replace("/var/lib/kelmar", str(self.state)))
        # What the unit writes before each start: the console's password, for root only.
        pw = self.state / "console.pass"
        if not pw.exists():
            pw.write_text("example console password\n")
            pw.chmod(0o600)
        (self.dir / example).write_text(text)
        return example

    def argv(self, kelmar, example):
        return [kelmar, "--cd", str(self.dir), "--config", self.install(example)]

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
    def make(name):
        return Site(netns(), name, tmp_path, keys, kelmar_host)
    return make


def test_every_example_passes_the_configuration_check(sites, kelmar_host):
    s = sites("check")
    names = sorted(p.name for p in EXAMPLES.glob("*.conf"))
    assert len(names) >= 6
    for n in names:
        s.install(n)
    r = s.ns.exec([kelmar_host, "check", *names], check=False, cwd=s.dir, env={**os.environ, **s.env})
    assert r.returncode == 0, r.stdout + r.stderr
    assert r.stdout.count("configuration OK") == len(names), r.stdout


def test_static_key_pair(sites, daemons, kelmar):
    office, home = sites("office"), sites("home")
    veth(office.ns, home.ns, "192.0.2.1", "192.0.2.2")
    o = office.start(daemons, kelmar, "static-office.conf")
    h = home.start(daemons, kelmar, "static-home.conf")
    for d in (o, h):
        d.wait_for(READY, timeout=60)
    assert office.ping("10.4.0.2")
    assert home.ping("10.4.0.1")


def test_tls_server_gives_its_client_an_address_and_the_pushed_route(sites, daemons, kelmar, kelmar_host):
    server, client = sites("server"), sites("client")
    veth(server.ns, client.ns, "192.0.2.1", "192.0.2.2")
    s = server.start(daemons, kelmar, "server.conf")
    s.wait_for(READY, timeout=60)
    c = client.start(daemons, kelmar, "client.conf")
    c.wait_for(READY, timeout=60)
    routes = client.ns.exec(["ip", "route"]).stdout
    assert "192.168.10.0/24" in routes and "vnt0" in routes, routes
    assert client.ping("10.8.0.1")
    # The pool file keeps the client's address; the status file names the client.
    s.signal(signal.SIGUSR2)
    s.wait_for(r"client1,192\.0\.2\.2", timeout=20)
    # Out of the box, the status command finds each side's console from its configuration.
    for site, conf, mode in ((server, "server.conf", "server"), (client, "client.conf", "p2p")):
        r = site.ns.exec([kelmar_host, "status", "--config", str(site.dir / conf), "--json"], check=False)
        assert r.returncode == 0 and f'"mode":"{mode}"' in r.stdout, r.stdout + r.stderr


@pytest.fixture
def squid_dir():
    """squid drops to its own user: its files live in a directory that user owns."""
    d = tempfile.mkdtemp(prefix="kt-squid-")
    pw = pwd.getpwnam("proxy")
    os.chown(d, pw.pw_uid, pw.pw_gid)
    yield d
    shutil.rmtree(d, ignore_errors=True)


def test_client_through_an_http_proxy_reaches_the_tcp_server(sites, daemons, kelmar, netns, squid_dir, tmp_path):
    if not shutil.which("squid"):
        pytest.skip("squid is not installed (scripts/setup installs it)")
    server, client = sites("server"), sites("client")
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
        assert client.ping("10.9.0.1")
        # C has no route to S: the link went through the proxy.
        assert "198.51.100.1:3128" in c.text()
    finally:
        squid.terminate()
        try:
            squid.wait(timeout=15)
        except subprocess.TimeoutExpired:
            squid.kill()
            squid.wait()
        log.close()
