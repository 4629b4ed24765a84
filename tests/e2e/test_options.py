"""Options from the command line and configuration files, the settings dump, and the
usage-error exits. No network is used: the tunnel runs on the null device."""
import re
import signal
import subprocess

OPTIONS = [
    ("dev", "null"),
    ("verb", "4"),
    ("ping", "10"),
    ("ping-restart", "60"),
    ("remote-random", None),
    ("remote", "peer.example 1195 udp"),
    ("cipher", "AES-128-CBC"),
    ("replay-window", "128 30"),
    ("comp-lzo", "no"),
    ("route", "10.9.0.0 255.255.0.0"),
    ("redirect-gateway", "def1 bypass-dhcp"),
    ("dhcp-option", "DNS 10.9.0.1"),
    ("setenv", "FOO bar"),
]

STAMP = re.compile(r"^\w{3} \w{3} +\d+ [\d:]+ \d{4}(?: us=\d+)? ")


def dump_lines(text):
    """The settings dump without time stamps and without the config file line."""
    lines = [STAMP.sub("", l) for l in text.splitlines()]
    start = lines.index("Current Parameter Settings:")
    end = next(i for i in range(start, len(lines)) if lines[i].startswith("  peer_id_value = "))
    return [l for l in lines[start:end + 1] if not l.startswith("  config = ")]


def run_dump(daemons, argv, log):
    d = daemons(argv, log)
    d.wait_for(r"  peer_id_value = ")
    d.signal(signal.SIGTERM)
    d.wait()
    return d.text()


def test_config_file_and_command_line_give_the_same_dump(kelmar, daemons, tmp_path):
    conf = tmp_path / "kelmar.conf"
    conf.write_text("# test configuration\n" + "".join(
        f"{name} {value}\n" if value else f"{name}\n" for name, value in OPTIONS))
    from_file = run_dump(daemons, [kelmar, "--config", str(conf)], tmp_path / "file.log")

    argv = [kelmar]
    for name, value in OPTIONS:
        argv.append("--" + name)
        if value:
            argv += value.split()
    from_cmdline = run_dump(daemons, argv, tmp_path / "cmd.log")

    a, b = dump_lines(from_file), dump_lines(from_cmdline)
    assert a == b
    assert f"  config = '{conf}'" in from_file
    for expected in ["  dev = 'null'", "  ping_send_timeout = 10", "  ping_rec_timeout = 60",
                     "  remote_random = ENABLED", "  ciphername = 'AES-128-CBC'",
                     "  replay_window = 128", "  replay_time = 30", "  lzo = 1",
                     "  route 10.9.0.0/255.255.0.0/nil/nil"]:
        assert expected in a, expected


def test_help_prints_usage_and_exits_one(kelmar):
    r = subprocess.run([kelmar, "--help"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 1
    out = r.stdout + r.stderr
    assert "KELMAR 2.0" in out
    assert "--config file" in out
    assert "--remote host" in out


def test_version_exits_one(kelmar):
    r = subprocess.run([kelmar, "--version"], capture_output=True, text=True, timeout=20)
    assert r.returncode == 1
    assert "KELMAR 2.0" in r.stdout + r.stderr


def test_option_errors_end_through_the_usage_path(kelmar, tmp_path):
    bad = tmp_path / "bad.conf"
    bad.write_text("dev null\nport 70000\n")
    cases = [
        ([kelmar, "--dev", "null", "--bogus"],
         "Options error: Unrecognized option or missing parameter(s) in [CMD-LINE]:1: bogus (2.0)"),
        ([kelmar, "--config", str(tmp_path / "missing.conf")],
         f"Options error: In [CMD-LINE]:1: Error opening configuration file: {tmp_path / 'missing.conf'}"),
        ([kelmar, "--config", str(bad)], "Options error: Bad port number: 70000"),
        ([kelmar, "--dev", "null", "--iroute", "10.0.0.0"],
         "Options error: option 'iroute' cannot be used in this context ([CMD-LINE])"),
    ]
    for argv, message in cases:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=20)
        out = r.stdout + r.stderr
        assert r.returncode == 1, argv
        assert message in out, out
        assert "Use --help for more information." in out
        assert "Current Parameter Settings:" not in out


def test_start_refusals_name_the_option_and_open_nothing(kelmar, tmp_path):
    # Option mistakes the instance set-up must never see: each ends with status 1 before
    # any link or adapter is opened.
    key = tmp_path / "static.key"
    subprocess.run([kelmar, "--genkey", "--secret", str(key)], check=True, timeout=20)
    base = [kelmar, "--dev", "null", "--lport", "0"]
    empty_pw = tmp_path / "empty.pw"
    empty_pw.write_text("\n")
    cases = [
        (base + ["--management", "0.0.0.0", "7505"],
         "Options error: --management on 0.0.0.0 needs a password file"),
        (base + ["--management", "0.0.0.0", "7505", str(empty_pw)],
         f"Options error: --management on 0.0.0.0 needs a password, but the password file {empty_pw} is empty"),
        (base + ["--management", "tunnel", "7505", str(empty_pw)],
         f"Options error: --management on tunnel needs a password, but the password file {empty_pw} is empty"),
        (base + ["--management-hold"],
         "Options error: --management is not specified, however one or more options which modify"),
        (base + ["--fragment", "1300", "--proto", "tcp-client", "--remote", "127.0.0.1"],
         "Options error: --fragment can only be used with --proto udp"),
        (base + ["--tls-client", "--ca", "ca.crt", "--cryptoapicert", "SUBJ:kelmar", "--cert", "c.crt"],
         "Options error: Parameter --cert cannot be used when --cryptoapicert is also specified."),
        (base + ["--tls-client", "--ca", "ca.crt", "--pkcs11-providers", "/nonexistent/p11.so"],
         "Options error: Parameter --pkcs11-id or --pkcs11-id-management should be specified."),
        ([kelmar, "--dev", "tun", "--mode", "server", "--tls-server", "--dh", str(key), "--ca", str(key),
          "--cert", str(key), "--key", str(key), "--ifconfig", "10.8.0.1", "10.8.0.2", "--tun-ipv6",
          "--ifconfig-pool", "10.8.0.4", "10.8.0.250", "--ifconfig-ipv6-pool", "fd00::1000/64"],
         "Options error: --ifconfig-ipv6-pool needs --ifconfig-ipv6"),
        (base + ["--server-ipv6", "fd00::/64"], "Options error: --server-ipv6 must be used together with --server"),
        ([kelmar, "--dev", "tun", "--server", "10.8.0.0", "255.255.255.0", "--tls-server", "--client-to-client"],
         "Options error: You must define DH file (--dh)"),
        (base + ["--client-to-client"], "Options error: --client-to-client requires --mode server"),
        ([kelmar, "--test-crypto"], "Options error: You must define key file (--secret)"),
        ([kelmar, "--lport", "0", "--secret", str(key)], "Options error: You must define TUN/TAP device (--dev)"),
        (base + ["--tls-server", "--tls-client"],
         "Options error: specify only one of --tls-server, --tls-client, or --secret"),
        (base + ["--secret", str(key), "--tls-client"],
         "Options error: specify only one of --tls-server, --tls-client, or --secret"),
        (base + ["--tls-server", "--ca", "ca.crt", "--cert", "s.crt", "--key", "s.key"],
         "Options error: You must define DH file (--dh)"),
        (base + ["--tls-client", "--cert", "c.crt", "--key", "c.key"],
         "Options error: You must define CA file (--ca) or CA path (--capath)"),
        (base + ["--tls-client", "--ca", "ca.crt", "--key", "c.key"],
         "Options error: You must define certificate file (--cert) or PKCS#12 file (--pkcs12)"),
        (base + ["--secret", str(key), "--ca", "ca.crt"],
         "Options error: Parameter ca_file can only be specified in TLS-mode, i.e. where --tls-server or "
         "--tls-client is also specified."),
        (base + ["--secret", str(key), "--reneg-sec", "60"],
         "Options error: Parameter renegotiate_seconds can only be specified in TLS-mode, i.e. where "
         "--tls-server or --tls-client is also specified."),
    ]
    for argv, message in cases:
        r = subprocess.run(argv, capture_output=True, text=True, timeout=20)
        out = r.stdout + r.stderr
        assert r.returncode == 1, (argv, out)
        assert message in out, (argv, out)
        assert "Assertion failed" not in out
        assert "link local" not in out and "UDPv4 link" not in out, out
        assert "TUN/TAP device" not in out.replace("TUN/TAP device (--dev)", ""), out


def test_daemon_logging_options_warn(kelmar, daemons, tmp_path):
    for opt in (["--syslog"], ["--inetd"]):
        r = subprocess.run([kelmar, *opt, "--test-crypto"], capture_output=True, text=True, timeout=20)
        assert "Warning on use of --daemon/--inetd: this operating system lacks daemon logging features, " \
               "therefore when I become a daemon, I won't be able to log status or error messages" \
               in r.stdout + r.stderr, opt


def test_script_command_lines_are_checked_quietly(kelmar):
    # A bad backslash inside a script's command line fails the existence check; the
    # tokenizer's own complaint is a trace message, not shown at the usual levels.
    for verb in ("1", "4"):
        r = subprocess.run([kelmar, "--verb", verb, "--dev", "null", "--up", "/bin/true \\q"],
                           capture_output=True, text=True, timeout=20)
        out = r.stdout + r.stderr
        assert r.returncode == 1
        assert "--up script fails with '/bin/true \\q': No path to executable." in out
        assert "Bad backslash" not in out, out


def test_show_tls_lists_the_suites_and_exits(kelmar):
    r = subprocess.run([kelmar, "--show-tls"], capture_output=True, text=True, timeout=20)
    out = r.stdout + r.stderr
    assert r.returncode == 0, out
    assert "Available TLS Ciphers,\nlisted in order of preference:\n" in out
    # Whatever the library offers here: each line an IANA-style name, or the library's
    # name with the note, and at least one of them.
    suites = out.split("listed in order of preference:\n\n", 1)[1].split("\n\n", 1)[0].splitlines()
    assert suites, out
    for line in suites:
        assert line.startswith("TLS-") or line.endswith(" (No IANA name known to Corvane, use OpenSSL name.)"), line
    assert "link" not in out
