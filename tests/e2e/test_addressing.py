"""The daemon gives its adapter its address: each --ip-win32 method, checked with `ip`.

  [ns] vnt0 (persistent TAP, registered in the namespace's host root) -- kelmar

No peer is needed: the adapter is opened and addressed when the instance starts, and
the log line "UDPv4 link remote" follows that step. Routes (and --show-net-up) wait for
the link, so the tests of those start a --dev null peer on loopback in the namespace.
"""
import os
import signal

import pytest

OPENED = r"UDPv4 link remote"


@pytest.fixture
def box(netns, kelmar_host, tmp_path):
    ns = netns()
    env = {"SystemRoot": str(tmp_path / "root")}
    ns.exec([kelmar_host, "init"], env={**os.environ, **env})
    ns.exec([kelmar_host, "adapter", "add", "vnt0"], env={**os.environ, **env})
    return ns, env


def inet(ns):
    out = ns.exec(["ip", "-4", "-o", "addr", "show", "dev", "vnt0"]).stdout
    return sorted(line.split()[3] for line in out.splitlines())


def start(box, daemons, kelmar, tmp_path, args, name="d", peer=False):
    """peer=True first starts a --dev null peer on 127.0.0.1:1195, so that the link comes up."""
    ns, env = box
    key = tmp_path / "static.key"
    if not key.exists():
        ns.exec([kelmar, "--genkey", "--secret", str(key)])
    remote = ["--remote", "198.18.9.9"]
    if peer:
        daemons([kelmar, "--dev", "null", "--secret", str(key), "--remote", "127.0.0.1", "--lport", "1195",
                 "--rport", "1194", "--verb", "3"], tmp_path / f"{name}-peer.log", ns=ns, env=env)
        remote = ["--remote", "127.0.0.1", "--rport", "1195"]
    argv = [kelmar, "--dev-node", "vnt0", "--secret", str(key), *remote, "--verb", "4", *args]
    return daemons(argv, tmp_path / f"{name}.log", ns=ns, env=env)


TUN = ["--dev", "tun", "--ifconfig", "10.79.0.1", "10.79.0.2"]
TAP = ["--dev", "tap", "--ifconfig", "10.3.0.1", "255.255.255.0"]


@pytest.mark.parametrize("args,during,after,line", [
    (TUN + ["--ip-win32", "manual"], [], [],
     "NOTE:  Please manually set the IP/netmask of 'vnt0' to 10.79.0.1/255.255.255.252"),
    (TUN + ["--ip-win32", "ipapi"], ["10.79.0.1/30"], [],
     "Succeeded in adding a temporary IP/netmask of 10.79.0.1/255.255.255.252"),
    (TUN, ["10.79.0.1/30"], ["10.79.0.1/30"],
     "set a DHCP IP/netmask of 10.79.0.1/255.255.255.252 on interface"),
    (TUN + ["--ip-win32", "dynamic", "default", "60", "--dhcp-release"], ["10.79.0.1/30"], [],
     "TAP: DHCP address released"),
    (TUN + ["--ip-win32", "adaptive"], ["10.79.0.1/30"], ["10.79.0.1/30"], "[DHCP-serv: 10.79.0.2"),
    (TAP + ["--ip-win32", "dynamic", "-2"], ["10.3.0.1/24"], ["10.3.0.1/24"], "[DHCP-serv: 10.3.0.253"),
    (TAP + ["--ip-win32", "ipapi"], ["10.3.0.1/24"], [], "using the Win32 IP Helper API"),
    (TUN + ["--ip-win32", "netsh"], ["10.79.0.1/30"], ["10.79.0.1/30"],
     "NETSH: {root}\\system32\\netsh.exe interface ip set address vnt0 static 10.79.0.1 255.255.255.252"),
], ids=["manual", "ipapi", "dynamic", "dynamic-release", "adaptive", "tap-dynamic", "tap-ipapi", "netsh"])
def test_each_method_sets_exactly_its_address(box, daemons, kelmar, tmp_path, args, during, after, line):
    ns, _ = box
    ns.exec(["ip", "addr", "add", "192.0.2.9/24", "dev", "vnt0"])   # left by someone else
    d = start(box, daemons, kelmar, tmp_path, args)
    d.wait_for(OPENED)
    # ipapi and netsh clear the adapter's other addresses first.
    stale = [] if "ipapi" in args or "netsh" in args else ["192.0.2.9/24"]
    assert inet(ns) == sorted(during + stale)
    d.signal(signal.SIGTERM)
    assert d.wait() == 0
    assert line.format(root=box[1]["SystemRoot"]) in d.text()
    assert inet(ns) == sorted(after + stale)


def test_dhcp_options_reach_the_driver_and_arp_is_flushed(box, daemons, kelmar, tmp_path):
    ns, _ = box
    ns.exec(["ip", "neigh", "add", "10.79.0.2", "lladdr", "02:00:00:00:00:09", "dev", "vnt0", "nud", "permanent"])
    d = start(box, daemons, kelmar, tmp_path,
              TUN + ["--dhcp-option", "DNS", "10.0.0.1", "--dhcp-option", "DNS", "10.0.0.1",
                     "--dhcp-option", "DISABLE-NBT", "--tap-sleep", "1"])
    d.wait_for(OPENED)
    text = d.text()
    assert "DHCP option string: 06080a00 00010a00 00012b06 01040000 0002" in text
    assert "Sleeping for 1 seconds..." in text
    assert "Successful ARP Flush on interface [" in text
    assert "10.79.0.2" not in ns.exec(["ip", "neigh", "show", "dev", "vnt0"]).stdout


@pytest.mark.parametrize("args,message", [
    (TAP + ["--ip-win32", "dynamic", "1"], "ERROR: There is a clash between the --ifconfig local address and the "
                                          "internal DHCP server address -- both are set to 10.3.0.1"),
    (["--dev", "tap", "--ifconfig", "10.3.0.1", "255.255.255.252", "--ip-win32", "dynamic", "9"],
     "ERROR: --ip-win32 dynamic [offset] : offset is outside of --ifconfig subnet"),
    (TUN + ["--dhcp-option", "DOMAIN", "d" * 200, "--dhcp-option", "NBS", "s" * 100],
     "DHCP option string not set due to error"),
], ids=["clash", "outside", "too-long"])
def test_masquerade_errors(box, daemons, kelmar, tmp_path, args, message):
    d = start(box, daemons, kelmar, tmp_path, args)
    d.wait_for(message.replace("[", r"\[").replace("]", r"\]").replace(".", r"\."))
    if "not set" in message:
        assert "write_dhcp_str: buffer overflow building DHCP options" in d.text()
        d.wait_for(OPENED)          # the masquerade itself still happens
        assert inet(box[0]) == ["10.79.0.1/30"]
    else:
        assert d.wait() == 1


UDHCPC_HOOK = """#!/bin/sh
[ "$1" = bound ] && env | grep -E '^(ip|subnet|router|dns|domain|lease|serverid)=' | sort > "$LEASE_OUT"
exit 0
"""


def test_a_real_dhcp_client_gets_the_masquerade_lease(box, daemons, kelmar, tmp_path):
    # busybox udhcpc on the kernel side of the adapter talks to the driver's DHCP server.
    ns, _ = box
    hook = tmp_path / "udhcpc.sh"
    hook.write_text(UDHCPC_HOOK)
    hook.chmod(0o755)
    out = tmp_path / "lease"
    d = start(box, daemons, kelmar, tmp_path,
              TUN + ["--ip-win32", "dynamic", "default", "3600", "--dhcp-option", "DNS", "10.0.0.53",
                     "--dhcp-option", "DNS", "10.0.0.54", "--dhcp-option", "DOMAIN", "vpn.test", "--verb", "6"])
    d.wait_for(OPENED)
    ns.exec(["udhcpc", "-i", "vnt0", "-n", "-q", "-f", "-t", "4", "-T", "1", "-s", str(hook)],
            env={**os.environ, "LEASE_OUT": str(out)}, timeout=30)
    lease = dict(line.split("=", 1) for line in out.read_text().splitlines())
    assert lease == {"ip": "10.79.0.1", "subnet": "255.255.255.252", "serverid": "10.79.0.2", "lease": "3600",
                     "dns": "10.0.0.53 10.0.0.54", "domain": "vpn.test"}
    d.wait_for(r"Vanteth: DHCP ack 10\.79\.0\.1")


def test_netsh_sets_dns_and_wins_and_its_failure_ends_the_program(box, daemons, kelmar, tmp_path):
    ns, env = box
    root = env["SystemRoot"]
    d = start(box, daemons, kelmar, tmp_path, TUN + ["--ip-win32", "netsh", "--dhcp-option", "DNS", "10.0.0.53",
                                                     "--dhcp-option", "DNS", "10.0.0.54",
                                                     "--dhcp-option", "WINS", "10.0.0.60"])
    d.wait_for(OPENED, timeout=60)
    runs = [line.split(" ", 2)[2] for line in open(f"{root}/system32/sysprog.log").read().splitlines()]
    assert runs == [
        "netsh interface ip set address vnt0 static 10.79.0.1 255.255.255.252 -> 0",
        "netsh interface ip delete dns vnt0 all -> 0",
        "netsh interface ip set dns vnt0 static 10.0.0.53 -> 0",
        "netsh interface ip add dns vnt0 10.0.0.54 -> 0",
        "netsh interface ip delete wins vnt0 all -> 0",
        "netsh interface ip set wins vnt0 static 10.0.0.60 -> 0",
    ]
    state = open(f"{root}/system32/config/tcpip/if-vnt0.ini").read()
    assert "dns=10.0.0.53 10.0.0.54" in state and "wins=10.0.0.60" in state and "dhcp=0" in state
    d.signal(signal.SIGTERM)
    assert d.wait() == 0

    # Four failed attempts of the address command end the program.
    open(f"{root}/system32/config/sysprog-faults", "w").write("1 netsh interface ip set address\n")
    d = start(box, daemons, kelmar, tmp_path, TUN + ["--ip-win32", "netsh"], name="fail")
    d.wait_for(r"NETSH: command failed", timeout=60)
    assert d.wait() == 1
    assert d.text().count("ERROR: netsh command failed: returned error code 1") == 4


def test_show_net_lists_the_routing_table_and_the_adapters(box, daemons, kelmar, tmp_path):
    ns, env = box
    d = start(box, daemons, kelmar, tmp_path, TUN + ["--ip-win32", "netsh", "--show-net-up",
                                                     "--dhcp-option", "WINS", "10.0.0.60",
                                                     "--dhcp-option", "WINS", "10.0.0.61"], peer=True)
    d.wait_for(r"Initialization Sequence Completed", timeout=60)
    assert "SYSTEM ADAPTER LIST" in d.text()     # --show-net-up: after the routes
    out = ns.exec([kelmar, "--show-net"], env={**os.environ, **env}).stdout.splitlines()
    index = ns.exec(["cat", "/sys/class/net/vnt0/ifindex"]).stdout.strip()
    mac = ns.exec(["cat", "/sys/class/net/vnt0/address"]).stdout.strip()
    assert out[0] == "SYSTEM ROUTING TABLE"
    assert any(l.startswith(f"10.79.0.0 255.255.255.252 0.0.0.0 p=0 i={index} ") for l in out)
    lists = out.index("SYSTEM ADAPTER LIST")
    names = [l for l in out[lists + 1:] if not l.startswith("  ")]
    assert len(names) == 1 and names[0].endswith("(vnt0)")   # loopback is not an adapter
    block = out[out.index(names[0]) + 1:]
    assert block[0] == f"  Index = {index}"
    assert block[1].startswith("  GUID = {") and block[1].endswith("}")
    assert block[2:7] == ["  IP = 10.79.0.1/255.255.255.252 ", f"  MAC = {mac}", "  GATEWAY = ",
                          "  PRI WINS = 10.0.0.60 ", "  SEC WINS = 10.0.0.61 "]
    assert block[7] == "  DNS SERV = "
    d.signal(signal.SIGTERM)
    assert d.wait() == 0


def test_adaptive_without_dhcp_leaves_what_is_already_set(box, daemons, kelmar, tmp_path):
    ns, env = box
    root = env["SystemRoot"]
    ns.exec(["ip", "addr", "add", "10.79.0.1/30", "dev", "vnt0"])
    os.makedirs(f"{root}/system32/config/tcpip", exist_ok=True)
    open(f"{root}/system32/config/tcpip/if-vnt0.ini", "w").write("dhcp=0\nwins=10.0.0.61\n")
    d = start(box, daemons, kelmar, tmp_path, TUN + ["--ip-win32", "adaptive", "--dhcp-option", "WINS", "10.0.0.60",
                                                     "--dhcp-option", "WINS", "10.0.0.61"])
    d.wait_for(OPENED, timeout=60)
    assert 'NETSH: "vnt0" 10.79.0.1/255.255.255.252 [already set]' in d.text()
    runs = [line.split(" ", 2)[2] for line in open(f"{root}/system32/sysprog.log").read().splitlines()]
    assert runs == [                       # the WINS list differs in order: replaced whole; DNS: nothing to do
        "netsh interface ip delete wins vnt0 all -> 0",
        "netsh interface ip set wins vnt0 static 10.0.0.60 -> 0",
        "netsh interface ip add wins vnt0 10.0.0.61 -> 0",
    ]
    d.signal(signal.SIGTERM)
    assert d.wait() == 0


def test_ipv6_address_through_netsh(box, daemons, kelmar, tmp_path):
    ns, _ = box
    d = start(box, daemons, kelmar, tmp_path, TUN + ["--tun-ipv6", "--ifconfig-ipv6", "fd00:79::1/64", "fd00:79::2",
                                                     "--route-ipv6", "fd00:99::/48"], peer=True)
    d.wait_for(r"Initialization Sequence Completed", timeout=60)
    assert "fd00:99::/48 via fe80::8 dev vnt0" in " ".join(ns.exec(["ip", "-6", "route"]).stdout.split())
    assert "inet6 fd00:79::1/128" in ns.exec(["ip", "-6", "addr", "show", "dev", "vnt0"]).stdout
    assert "fd00:79::/64 via fe80::8 dev vnt0" in ns.exec(["ip", "-6", "route", "show", "dev", "vnt0"]).stdout + \
        " ".join(ns.exec(["ip", "-6", "route"]).stdout.split())
    d.signal(signal.SIGTERM)
    assert d.wait() == 0
    assert "fd00:79::1" not in ns.exec(["ip", "-6", "addr", "show", "dev", "vnt0"]).stdout
    assert "fd00:99::" not in ns.exec(["ip", "-6", "route"]).stdout


def test_dhcp_child_releases_and_renews_the_recorded_lease(box, daemons, kelmar, tmp_path):
    ns, _ = box
    d = start(box, daemons, kelmar, tmp_path, TUN)            # records a lease for vnt0
    d.wait_for(OPENED)
    d.signal(signal.SIGTERM)
    assert d.wait() == 0
    d = start(box, daemons, kelmar, tmp_path, TUN + ["--ip-win32", "ipapi", "--dhcp-pre-release", "--dhcp-renew"],
              name="child")
    d.wait_for(r"TAP: DHCP address renewal succeeded", timeout=30)   # from the child, after its --tap-sleep 1
    assert "TAP: DHCP address released" in d.text()
    d.signal(signal.SIGTERM)
    assert d.wait() == 0
