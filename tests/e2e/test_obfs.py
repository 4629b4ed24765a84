"""Link obfuscation on a real tunnel, over UDP and over TCP.

  [ns A] vnt0 10.78.0.1 -- kelmar --(UDP or TCP over veth 198.18.1.1 <-> 198.18.1.2)-- kelmar -- vnt0 10.78.0.2 [ns B]
                     ^ tcpdump on A's veth end records every link packet

Both daemons run a static-key tunnel (AES-128-CBC, HMAC-SHA1) with --vpn-pass and
--vpn-space-len 255. A 20 MB file crosses the tunnel intact; every captured link packet
is salt + scrambled inner packet + pad, where the pad length derived from the salt and
the pass phrase leaves an inner packet of HMAC + IV + whole cipher blocks; no byte
offset carries a constant value, and sizes vary. With different pass phrases on the
two sides nothing gets through.
"""
import hashlib
import os
import signal
import struct
import subprocess
import time

import pytest

from conftest import run, send_file, veth

PASS = "wire scramble phrase"
MAX_PAD = 255
HMAC_LEN = 20
IV_LEN = 16
BLOCK = 16
PORT = 1194
FILE_SIZE = 20 * 1024 * 1024
A_LINK, B_LINK = "198.18.1.1", "198.18.1.2"
A_TUN, B_TUN = "10.78.0.1", "10.78.0.2"



def pad_length(salt, phrase, max_pad):
    m = min(max_pad, 255)
    if m <= 0:
        return 0
    return hashlib.md5(salt + phrase).digest()[0] % (m + 1)


def read_pcap(path):
    """Yields (src ip, dst ip, proto, src port, dst port, seq, payload) of IPv4 packets."""
    data = path.read_bytes()
    magic = struct.unpack("<I", data[:4])[0]
    endian = "<" if magic in (0xA1B2C3D4, 0xA1B23C4D) else ">"
    linktype = struct.unpack(endian + "I", data[20:24])[0]
    off = 24
    while off + 16 <= len(data):
        _, _, incl, _ = struct.unpack(endian + "IIII", data[off:off + 16])
        frame = data[off + 16:off + 16 + incl]
        off += 16 + incl
        if linktype == 1:  # Ethernet
            if len(frame) < 14 or frame[12:14] != b"\x08\x00":
                continue
            ip = frame[14:]
        elif linktype == 113:  # Linux cooked
            if len(frame) < 16 or frame[14:16] != b"\x08\x00":
                continue
            ip = frame[16:]
        else:
            raise AssertionError(f"unexpected pcap link type {linktype}")
        if len(ip) < 20 or ip[0] >> 4 != 4:
            continue
        hl = (ip[0] & 15) * 4
        total = struct.unpack("!H", ip[2:4])[0]
        ip = ip[:total]
        src, dst, proto = ip[12:16], ip[16:20], ip[9]
        l4 = ip[hl:]
        if proto == 17 and len(l4) >= 8:
            sp, dp = struct.unpack("!HH", l4[:4])
            yield src, dst, 17, sp, dp, 0, l4[8:]
        elif proto == 6 and len(l4) >= 20:
            sp, dp, seq = struct.unpack("!HHI", l4[:8])
            yield src, dst, 6, sp, dp, seq, l4[(l4[12] >> 4) * 4:]


def link_packets(pcap, proto):
    """The link packets per direction: UDP payloads, or the TCP stream cut at its length prefixes."""
    a = bytes(int(x) for x in A_LINK.split("."))
    out = {"a2b": [], "b2a": []}
    segs = {"a2b": {}, "b2a": {}}
    for src, dst, p, sp, dp, seq, payload in read_pcap(pcap):
        if PORT not in (sp, dp) or not payload:
            continue
        d = "a2b" if src == a else "b2a"
        if p == 17 and proto == "udp":
            out[d].append(payload)
        elif p == 6 and proto == "tcp":
            segs[d].setdefault(seq, payload)
    if proto == "tcp":
        for d, by_seq in segs.items():
            stream = bytearray()
            if by_seq:
                base = next(iter(by_seq))  # first data segment captured; seq may wrap
                for seq in sorted(by_seq, key=lambda s: (s - base) & 0xFFFFFFFF):
                    pos = (seq - base) & 0xFFFFFFFF
                    if pos > len(stream):
                        raise AssertionError(f"{d}: capture lost stream bytes at {pos}")
                    chunk = by_seq[seq]
                    if pos + len(chunk) > len(stream):
                        stream += chunk[len(stream) - pos:]
            i = 0
            while i + 2 <= len(stream):
                n = struct.unpack("!H", stream[i:i + 2])[0]
                assert n > 0, f"{d}: zero stream length at {i}"
                if i + 2 + n > len(stream):
                    break  # the capture ended inside a packet
                out[d].append(bytes(stream[i + 2:i + 2 + n]))
                i += 2 + n
    return out


def inner_lengths_fit(packets, phrase, max_pad):
    """How many packets unwrap (with this phrase) to HMAC + IV + whole cipher blocks."""
    good = 0
    for pkt in packets:
        if len(pkt) <= 4:
            continue
        inner = len(pkt) - 4 - pad_length(pkt[:4], phrase, max_pad)
        if inner >= HMAC_LEN + IV_LEN + BLOCK and (inner - HMAC_LEN - IV_LEN) % BLOCK == 0:
            good += 1
    return good


def start_pair(netns, daemons, kelmar, kelmar_host, tmp_path, proto, pass_a, pass_b):
    nsa, nsb = netns(), netns()
    veth_a, veth_b = veth(nsa, nsb, A_LINK, B_LINK)
    # Room for a full-size packet with salt and the largest pad, so the capture sees
    # whole link packets rather than IP fragments.
    nsa.exec(["ip", "link", "set", veth_a, "mtu", "2000"])
    nsb.exec(["ip", "link", "set", veth_b, "mtu", "2000"])
    # Each side hands runs of equal datagrams to the stack as one segmented send, which a
    # veth carries whole past a capture. Without the offload the stack cuts them first and
    # the capture sees each datagram as a wire would carry it.
    for ns, dev in ((nsa, veth_a), (nsb, veth_b)):
        ns.exec(["ethtool", "-K", dev, "tx-udp-segmentation", "off"])
    env_a = {"SystemRoot": str(tmp_path / "root-a")}
    env_b = {"SystemRoot": str(tmp_path / "root-b")}
    for ns, env in ((nsa, env_a), (nsb, env_b)):
        ns.exec([kelmar_host, "init"], env={**os.environ, **env})
        ns.exec([kelmar_host, "adapter", "add", "vnt0"], env={**os.environ, **env})
    key = tmp_path / "static.key"
    run([kelmar, "--genkey", "--secret", str(key)])

    common = ["--dev", "tun", "--dev-node", "vnt0", "--secret", str(key), "--cipher", "AES-128-CBC",
              "--auth", "SHA1", "--verb", "3", "--vpn-space-len", str(MAX_PAD), "--ping", "1"]
    if proto == "udp":
        pa, pb = ["--proto", "udp"], ["--proto", "udp"]
    else:
        pa, pb = ["--proto", "tcp-client"], ["--proto", "tcp-server"]
    b = daemons([kelmar, *common, *pb, "--vpn-pass", pass_b, "--ifconfig", B_TUN, A_TUN,
                 "--remote", A_LINK], tmp_path / "b.log", ns=nsb, env=env_b)
    a = daemons([kelmar, *common, *pa, "--vpn-pass", pass_a, "--ifconfig", A_TUN, B_TUN,
                 "--remote", B_LINK], tmp_path / "a.log", ns=nsa, env=env_a)
    for d in (a, b):
        d.wait_for(r"link obfuscation hides protocol patterns only", timeout=30)
        if pass_a == pass_b:
            d.wait_for(r"Initialization Sequence Completed", timeout=60)
    # Addresses by hand in case the daemon has not given them (harmless if it has).
    nsa.exec(["ip", "addr", "add", A_TUN, "peer", B_TUN, "dev", "vnt0"], check=False)
    nsb.exec(["ip", "addr", "add", B_TUN, "peer", A_TUN, "dev", "vnt0"], check=False)
    return nsa, nsb, veth_a, a, b


@pytest.mark.parametrize("proto", ["udp", "tcp"])
def test_obfuscated_tunnel_carries_file_and_hides_patterns(netns, daemons, kelmar, kelmar_host,
                                                           tmp_path, proto):
    nsa, nsb, veth_a, a, b = start_pair(netns, daemons, kelmar, kelmar_host, tmp_path, proto, PASS, PASS)

    pcap = tmp_path / "link.pcap"
    cap = subprocess.Popen(nsa.prefix() + ["tcpdump", "-i", veth_a, "-U", "-s", "0", "-w", str(pcap),
                                           f"port {PORT}"],
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    try:
        line = cap.stderr.readline()
        assert "listening on" in line, line

        subprocess.run(nsa.prefix() + ["ping", "-c", "3", "-i", "0.2", "-W", "2", B_TUN], check=True,
                       capture_output=True, timeout=30)

        sent, got = send_file(nsa, nsb, B_TUN, FILE_SIZE, tmp_path)
        assert got == sent
    finally:
        time.sleep(0.5)
        cap.send_signal(signal.SIGINT)
        cap.wait(timeout=20)

    phrase = PASS.encode()
    packets = link_packets(pcap, proto)
    for d, pkts in packets.items():
        assert len(pkts) > 1000, f"{d}: only {len(pkts)} link packets captured"
        # Every packet is salt + body + the pad the salt implies for this phrase.
        assert inner_lengths_fit(pkts, phrase, MAX_PAD) == len(pkts), d
        # With another phrase the pad arithmetic no longer works out.
        assert inner_lengths_fit(pkts, b"another phrase", MAX_PAD) < len(pkts) * 0.3, d
        # No constant byte at any leading offset, salt included.
        for off in range(40):
            values = {p[off] for p in pkts if len(p) > off}
            assert len(values) > 64, f"{d}: offset {off} takes only {len(values)} values"
        # Full-size inner packets leave with many different sizes.
        sizes = {len(p) for p in pkts}
        assert len(sizes) > 200, f"{d}: only {len(sizes)} distinct packet sizes"
        assert max(len(p) for p in pkts) - min(len(p) for p in pkts) >= 255


def test_different_pass_phrases_exchange_nothing(netns, daemons, kelmar, kelmar_host, tmp_path):
    nsa, nsb, _, a, b = start_pair(netns, daemons, kelmar, kelmar_host, tmp_path, "udp",
                                   PASS, PASS + " but different")
    for ns, peer in ((nsa, B_TUN), (nsb, A_TUN)):
        r = subprocess.run(ns.prefix() + ["ping", "-c", "5", "-i", "0.3", "-W", "1", peer],
                           capture_output=True, text=True, timeout=30)
        assert r.returncode != 0
        assert " 0 received" in r.stdout
    b.wait_for(r"Authenticate/Decrypt packet error", timeout=20)
    a.wait_for(r"Authenticate/Decrypt packet error", timeout=20)
    assert "Peer Connection Initiated" not in a.text()
    assert "Peer Connection Initiated" not in b.text()
