"""The adapter stand-in on real TAP devices.

    namespace kt-XXXX-0
    +--------------------------------------------+
    |  kt0, kt1: persistent TAP devices          |
    |  (kelmar-host adapter add)                 |
    |        ^                                   |
    |        | /dev/net/tun, exclusive attach    |
    |  adapter-probe (opens like the daemon)     |
    +--------------------------------------------+

Carrier follows open and close; a busy adapter is skipped; in tun mode the
driver stand-in adds and strips Ethernet headers and answers ARP for the peer.
"""
import os
import socket
import struct

from conftest import binary


def probe():
    return binary("adapter-probe")


def add_adapter(ns, kelmar_host, env, name, *extra):
    ns.exec([kelmar_host, "adapter", "add", name, *extra], env={**os.environ, **env})


def link(ns, name):
    return ns.exec(["ip", "link", "show", name]).stdout


def checksum(data):
    if len(data) % 2:
        data += b"\0"
    s = sum(struct.unpack(f"!{len(data) // 2}H", data))
    while s >> 16:
        s = (s & 0xFFFF) + (s >> 16)
    return ~s & 0xFFFF


def udp_packet(src, dst, sport, dport, payload):
    udp = struct.pack("!HHHH", sport, dport, 8 + len(payload), 0) + payload
    hdr = struct.pack("!BBHHHBBH4s4s", 0x45, 0, 20 + len(udp), 1, 0, 64, 17, 0,
                      socket.inet_aton(src), socket.inet_aton(dst))
    hdr = hdr[:10] + struct.pack("!H", checksum(hdr)) + hdr[12:]
    return hdr + udp


def test_carrier_follows_open_and_close(netns, daemons, host_root, kelmar_host, tmp_path):
    ns = netns()
    _, env = host_root
    add_adapter(ns, kelmar_host, env, "kt0")
    assert "NO-CARRIER" in link(ns, "kt0")

    p = daemons([probe(), "--dev", "tap", "--hold", "3"], tmp_path / "probe.log", ns=ns, env=env)
    p.wait_for(r"OPENED kt0 \{[0-9A-F-]+\}")
    state = link(ns, "kt0")
    assert "LOWER_UP" in state and "NO-CARRIER" not in state
    p.wait_for(r"CLOSED")
    assert p.wait() == 0
    assert "NO-CARRIER" in link(ns, "kt0")

    listed = ns.exec([kelmar_host, "adapter", "list"], env={**os.environ, **env}).stdout
    assert listed.startswith("kt0 {") and "present" in listed
    ns.exec([kelmar_host, "adapter", "del", "kt0"], env={**os.environ, **env})
    assert ns.exec(["ip", "link", "show", "kt0"], check=False).returncode != 0


def test_busy_adapter_is_skipped_and_named_one_is_fatal(netns, daemons, host_root, kelmar_host, tmp_path):
    ns = netns()
    _, env = host_root
    add_adapter(ns, kelmar_host, env, "kt0")
    add_adapter(ns, kelmar_host, env, "kt1")

    holder = daemons([probe(), "--dev", "tap", "--dev-node", "kt0", "--hold", "20"],
                     tmp_path / "holder.log", ns=ns, env=env)
    holder.wait_for(r"OPENED kt0 ")

    second = daemons([probe(), "--dev", "tap", "--hold", "0"], tmp_path / "second.log", ns=ns, env=env)
    second.wait_for(r"CreateFile failed on TAP device: \\\\\.\\Global\\\{[0-9A-F-]+\}\.tap")
    second.wait_for(r"OPENED kt1 ")
    assert second.wait() == 0

    named = daemons([probe(), "--dev", "tap", "--dev-node", "kt0", "--hold", "0"],
                    tmp_path / "named.log", ns=ns, env=env)
    named.wait_for(r"CreateFile failed on TAP device: .*being used by another process")
    assert named.wait() == 1


def test_old_driver_version_is_refused(netns, daemons, host_root, kelmar_host, tmp_path):
    ns = netns()
    _, env = host_root
    add_adapter(ns, kelmar_host, env, "kt0", "--driver-version", "9.8")
    p = daemons([probe(), "--dev", "tap", "--hold", "0"], tmp_path / "probe.log", ns=ns, env=env)
    p.wait_for(r"requires a Vanteth driver that is at least version 9\.9")
    assert p.wait() == 1


def test_tun_packets_and_arp_for_the_peer(netns, daemons, host_root, kelmar_host, tmp_path):
    ns = netns()
    _, env = host_root
    add_adapter(ns, kelmar_host, env, "kt0")
    ns.exec(["ip", "addr", "add", "10.7.0.5/30", "dev", "kt0"])

    listener = daemons(["python3", "-u", "-c",
                        "import socket\n"
                        "s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)\n"
                        "s.bind(('10.7.0.5', 9999)); s.settimeout(10)\n"
                        "print('READY', flush=True)\n"
                        "d, a = s.recvfrom(100)\n"
                        "print('GOT', d.decode(), a[0], flush=True)\n"],
                       tmp_path / "listener.log", ns=ns)
    listener.wait_for("READY")

    pkt = udp_packet("10.7.0.6", "10.7.0.5", 4000, 9999, b"hello-through-tun")
    p = daemons([probe(), "--dev", "tun", "--ifconfig", "10.7.0.5", "10.7.0.6",
                 "--write", pkt.hex(), "--hold", "6"], tmp_path / "probe.log", ns=ns, env=env)
    p.wait_for(r"OPENED kt0 ")
    listener.wait_for(r"GOT hello-through-tun 10\.7\.0\.6")

    # The kernel resolves the peer through ARP, then sends the echo to it.
    ping = ns.exec(["ping", "-c", "1", "-W", "2", "10.7.0.6"], check=False)
    assert ping.returncode != 0   # nobody answers the echo itself
    neigh = ns.exec(["ip", "neigh", "show", "10.7.0.6", "dev", "kt0"]).stdout
    assert "lladdr" in neigh, neigh
    m = p.wait_for(r"READ \d+ (45[0-9a-f]+)")
    packet = bytes.fromhex(m.group(1))
    assert packet[9] == 1                                  # ICMP
    assert packet[12:16] == socket.inet_aton("10.7.0.5")
    assert packet[16:20] == socket.inet_aton("10.7.0.6")
    p.wait_for("CLOSED")
