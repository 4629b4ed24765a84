"""kelmar-host status and kelmar-host metrics against a server with two clients.

The server (ns S) and client 0 (ns A) run with a console on their namespace's loopback,
configured in a file that holds only the console line (the rest is on the command line),
so the tool finds the console the way it finds an installed instance's. promtool checks
the metrics when it is installed.
"""
import json
import os
import pty
import re
import shutil
import subprocess
import time

import pytest

from test_server import Site, SERVER_TUN
from test_tls import certs  # noqa: F401  (session fixture)

PORT = 7505


def console_conf(tmp, name, password, port=PORT):
    pw = tmp / f"{name}.pass"
    pw.write_text(password + "\n")
    pw.chmod(0o600)
    conf = tmp / f"{name}.conf"
    conf.write_text(f"# the console for kelmar-host status\nmanagement 127.0.0.1 {port} {pw}\n")
    return conf


def tool(site, ns, *args, tty=False):
    argv = ns.prefix() + [site.kelmar_host, *args]
    if not tty:
        return subprocess.run(argv, capture_output=True, text=True, timeout=30)
    master, slave = pty.openpty()
    p = subprocess.run(argv, stdout=slave, stderr=subprocess.PIPE, text=True, timeout=30)
    os.close(slave)
    out = b""
    while True:
        try:
            chunk = os.read(master, 65536)
        except OSError:
            break
        if not chunk:
            break
        out += chunk
    os.close(master)
    p.stdout = out.decode().replace("\r\n", "\n")
    return p


def status_json(site, ns, conf):
    r = tool(site, ns, "status", "--config", str(conf), "--json")
    assert r.returncode == 0, r.stderr
    return json.loads(r.stdout)


@pytest.fixture
def running(netns, daemons, kelmar, kelmar_host, tmp_path, certs):
    site = Site(netns, daemons, kelmar, kelmar_host, tmp_path)
    srv_conf = console_conf(tmp_path, "srv", "server secret")
    cli_conf = console_conf(tmp_path, "cli", "client secret")
    site.start_server(certs, extra=("--config", str(srv_conf), "--client-to-client"))
    a = site.start_client(0, certs, "client", extra=("--config", str(cli_conf)))
    b = site.start_client(1, certs, "client2")
    addr_a = site.address_client(0, a)
    addr_b = site.address_client(1, b)
    assert site.ping(0, SERVER_TUN)
    assert site.ping(1, addr_a)   # through the server: both clients active, b last
    # The routing table's last reference is kept in seconds: let b be the newer.
    time.sleep(1.2)
    assert site.ping(1, SERVER_TUN, count=2)
    return site, srv_conf, cli_conf, addr_a, addr_b


def test_server_table_json_metrics_and_client_view(running, tmp_path):
    site, srv_conf, cli_conf, addr_a, addr_b = running
    now = time.time()

    doc = status_json(site, site.s, srv_conf)
    assert doc["mode"] == "server" and doc["state"] == "CONNECTED" and doc["connected"] is True
    assert doc["cipher"] and doc["digest"] and doc["device"]
    assert doc["certificate_expires"] > now and doc["ca_certificates"]
    assert all(c["expires"] > now for c in doc["ca_certificates"])
    assert doc["bytes_received"] > 0 and doc["bytes_sent"] > 0
    clients = doc["clients"]
    # Most recently active first (keepalives count as activity, so either may be the newer).
    assert sorted(c["common_name"] for c in clients) == ["client", "client2"]
    assert clients[0]["last_activity"] >= clients[1]["last_activity"], "most recently active first"
    by_cn = {c["common_name"]: c for c in clients}
    assert addr_a in by_cn["client"]["virtual_addresses"] and addr_b in by_cn["client2"]["virtual_addresses"]
    for c in clients:
        assert c["bytes_received"] > 0 and c["bytes_sent"] > 0
        assert now - 120 < c["connected_since"] <= c["last_activity"] <= now + 2
        assert c["certificate_expires"] > now and c["last_renegotiation"] and c["next_renegotiation"]
        assert c["real_address"].startswith("198.18.")
    assert set(doc["counters"]) == {"renegotiations", "auth_failures", "tls_errors", "drop_replay",
                                    "drop_bad_hmac", "drop_no_route"}

    # The table: the same facts, exact values when not on a terminal.
    r = tool(site, site.s, "status", "--config", str(srv_conf))
    assert r.returncode == 0, r.stderr
    t = r.stdout
    assert "state: CONNECTED" in t and "clients: 2" in t
    rows = re.findall(r"client: (\S+)\n(?:    .*\n)*?    last activity: (\d+)", t)
    assert sorted(cn for cn, _ in rows) == ["client", "client2"], t
    assert int(rows[0][1]) >= int(rows[1][1]), "the table too lists the most recently active first"
    assert addr_a in t and addr_b in t and str(by_cn["client"]["bytes_received"]) in t
    # On a terminal: human units and relative times.
    r = tool(site, site.s, "status", "--config", str(srv_conf), tty=True)
    assert r.returncode == 0, r.stderr
    (tmp_path / "status.txt").write_text(r.stdout)   # kept for the README's sample
    assert " ago)" in r.stdout and ("KiB" in r.stdout or " B " in r.stdout or " B\n" in r.stdout)

    # The metrics: promtool accepts them, and they carry the per-client series.
    r = tool(site, site.s, "metrics", "--config", str(srv_conf))
    assert r.returncode == 0, r.stderr
    m = r.stdout
    (tmp_path / "metrics.txt").write_text(m)
    (tmp_path / "status.json").write_text(json.dumps(doc, indent=1))
    assert m.endswith("# EOF\n")
    assert 'kelmar_clients{instance_name="srv"} 2' in m
    for c in clients:
        assert (f'kelmar_client_received_bytes_total{{instance_name="srv",cn="{c["common_name"]}",'
                f'virtual_address="{c["virtual_addresses"][0]}"') in m
        assert f'role="client",cn="{c["common_name"]}"' in m
    assert 'kelmar_dropped_packets_total{instance_name="srv",reason="no_route"}' in m
    assert 'role="own",cn=' in m and 'role="ca",cn=' in m
    promtool = shutil.which("promtool")
    if promtool:
        p = subprocess.run([promtool, "check", "metrics"], input=m, capture_output=True, text=True, timeout=30)
        assert p.returncode == 0, p.stdout + p.stderr

    # Strict OpenMetrics on request: its reference parser reads every family and sample.
    r = tool(site, site.s, "metrics", "--config", str(srv_conf), "--openmetrics")
    assert r.returncode == 0, r.stderr
    om = r.stdout
    assert om.endswith("# EOF\n") and "# TYPE kelmar_link_received_bytes counter\n" in om
    assert "# UNIT kelmar_certificate_expiry_seconds seconds\n" in om
    try:
        from prometheus_client.openmetrics.parser import text_string_to_metric_families
    except ImportError:
        text_string_to_metric_families = None
    if text_string_to_metric_families:
        fams = {f.name: f for f in text_string_to_metric_families(om)}
        assert fams["kelmar_link_received_bytes"].type == "counter" and fams["kelmar_link_received_bytes"].unit == "bytes"
        got = {(s.name, s.labels.get("cn")): s.value for s in fams["kelmar_client_received_bytes"].samples}
        for c in clients:
            assert got[("kelmar_client_received_bytes_total", c["common_name"])] >= c["bytes_received"]
        assert len(fams["kelmar_dropped_packets"].samples) == 3
        # The default form names counters as their samples: not OpenMetrics, as documented.
        with pytest.raises(ValueError):
            list(text_string_to_metric_families(m))

    # A client's own view: its server, its key and the server's certificate.
    doc = status_json(site, site.clients[0][0], cli_conf)
    assert doc["mode"] == "p2p" and doc["connected"] is True
    assert doc["peer_common_name"] == "server" and doc["peer_certificate_expires"] > now
    assert doc["tunnel_local"] == addr_a and doc["link_remote"].startswith("198.18.5.1:")
    assert doc["last_renegotiation"] <= now + 2 < doc["next_renegotiation"]
    if not promtool:
        pytest.skip("promtool is not installed (Debian package prometheus): metrics not linted")
    if not text_string_to_metric_families:
        pytest.skip("python3-prometheus-client is not installed: OpenMetrics not checked")


def test_exit_statuses_and_reasons(running, tmp_path, certs):
    site, srv_conf, _, _, _ = running
    ns = site.s
    wrong = tmp_path / "wrong.conf"
    wrong_pw = tmp_path / "wrong.pass"
    wrong_pw.write_text("not it\n")
    wrong.write_text(f"management 127.0.0.1 {PORT} {wrong_pw}\n")
    no_console = tmp_path / "none.conf"
    no_console.write_text("dev tun\n")
    refused = tmp_path / "refused.conf"
    refused.write_text(f"management 127.0.0.1 {PORT + 1} {wrong_pw}\n")
    for conf, reason in [(wrong, "wrong password"), (no_console, "no console configured"),
                         (refused, "Connection refused"), (tmp_path / "missing.conf", "cannot read")]:
        for cmd in (("status",), ("status", "--json"), ("metrics",)):
            r = tool(site, ns, *cmd, "--config", str(conf))
            assert r.returncode == 1 and reason in r.stderr and r.stdout == "", (conf, cmd, r.stderr)

    # Running but not connected: a client whose server does not answer.
    idle_conf = console_conf(tmp_path, "idle", "idle secret", port=PORT + 2)
    d = site.daemons([site.kelmar, "--client", "--dev", "null", "--proto", "udp", "--remote", "127.0.0.1", "1999",
                      "--nobind", "--ca", str(certs / "ca.crt"), "--cert", str(certs / "client.crt"),
                      "--key", str(certs / "client.key"), "--config", str(idle_conf), "--verb", "3"], tmp_path / "idle.log", ns=ns)
    d.wait_for(r"MANAGEMENT: TCP Socket listening", timeout=20)
    for cmd in (("status",), ("status", "--json"), ("metrics",)):
        r = tool(site, ns, *cmd, "--config", str(idle_conf))
        assert r.returncode == 3, (cmd, r.stdout, r.stderr)
    assert 'kelmar_up{instance_name="idle",state=' in tool(site, ns, "metrics", "--config", str(idle_conf)).stdout


def signed_cert(certs, tmp, name, days):
    """A client certificate of the test CA valid for the given days; its notAfter as the log writes it."""
    from cryptography import x509
    key, csr, crt = (tmp / f"{name}.{ext}" for ext in ("key", "csr", "crt"))
    subprocess.run(["openssl", "req", "-new", "-newkey", "rsa:2048", "-nodes", "-subj", f"/CN={name}",
                    "-keyout", str(key), "-out", str(csr)], check=True, capture_output=True, timeout=60)
    subprocess.run(["openssl", "x509", "-req", "-in", str(csr), "-CA", str(certs / "ca.crt"),
                    "-CAkey", str(certs / "ca.key"), "-set_serial", str(int.from_bytes(os.urandom(8), "big")),
                    "-days", str(days), "-out", str(crt)], check=True, capture_output=True, timeout=60)
    end = x509.load_pem_x509_certificate(crt.read_bytes()).not_valid_after
    return crt, key, end.strftime("%Y-%m-%d %H:%M:%S UTC")


def test_certificate_expiry_logged_at_startup(netns, daemons, kelmar, tmp_path, certs):
    from cryptography import x509
    ns = netns()
    ca_end = x509.load_pem_x509_certificate((certs / "ca.crt").read_bytes()).not_valid_after
    ca_line = f"The CA certificate '[^']+' expires on {ca_end:%Y-%m-%d %H:%M:%S} UTC"
    for name, days, want in [("soon", 10, r"WARNING: the local certificate 'soon' expires on {end} \(in (9|10) days\)"),
                             ("later", 365, r"The local certificate 'later' expires on {end}\n")]:
        crt, key, end = signed_cert(certs, tmp_path, name, days)
        d = daemons([kelmar, "--client", "--dev", "null", "--proto", "udp", "--remote", "127.0.0.1", "1999",
                     "--nobind", "--ca", str(certs / "ca.crt"), "--cert", str(crt), "--key", str(key),
                     "--verb", "3"], tmp_path / f"{name}.log", ns=ns)
        d.wait_for(want.format(end=end), timeout=20)
        d.pos = 0
        d.wait_for(ca_line, timeout=5)
        if days > 30:
            assert "WARNING: the local certificate" not in d.text()
        d.stop()
