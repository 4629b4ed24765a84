"""A scripted HTTP proxy that asks for NTLM and checks the client's messages.

usage: ntlm_proxy.py ADDRESS PORT ntlm|ntlm2 good|short|target-info-past-end|garbage

The challenge is the one of the NTLM specification's examples (server challenge
0123456789abcdef, target information with the domain "Domain" and the server
"Server"). The answer is checked against the examples' published values for user
"User", domain "Domain", password "Password": the NTLMv1 response byte for byte; for
NTLMv2 the response key and the proof over the blob the client sent, and the blob's
layout. On success the proxy answers 200 and relays the stream to the CONNECT target.
"""
import base64
import hashlib
import hmac
import socket
import struct
import sys
import threading

SERVER_CHALLENGE = bytes.fromhex("0123456789abcdef")
NT_HASH = bytes.fromhex("a4f49c406510bdcab6824ee7c30fd852")          # NTOWFv1("Password")
NTLMV1_RESPONSE = bytes.fromhex("67c43011f30298a2ad35ece64f16331c44bdbed927841f94")
NTOWFV2 = bytes.fromhex("0c868a403bfd7a93a3001ef22ef02e3f")
NTPROOF_EXAMPLE = bytes.fromhex("68cd0ab851e51c96aabc927bebef6a1c")   # zero time, client challenge aa..aa


def u16(s):
    return s.encode("utf-16-le")


TARGET_INFO = (struct.pack("<HH", 2, 12) + u16("Domain") + struct.pack("<HH", 1, 12) + u16("Server")
               + struct.pack("<HH", 0, 0))


def challenge(kind):
    flags = 0xE28A8233
    name = u16("Server")
    head_len = 56
    msg = (b"NTLMSSP\0" + struct.pack("<I", 2) + struct.pack("<HHI", len(name), len(name), head_len)
           + struct.pack("<I", flags) + SERVER_CHALLENGE + b"\0" * 8
           + struct.pack("<HHI", len(TARGET_INFO), len(TARGET_INFO), head_len + len(name))
           + bytes.fromhex("060170170000000f") + name + TARGET_INFO)
    if kind == "short":
        msg = msg[:20]
    elif kind == "target-info-past-end":
        msg = msg[:40] + struct.pack("<HHI", 0xFFFF, 0xFFFF, head_len) + msg[48:]
    elif kind == "garbage":
        msg = b"\xff" * 60
    return base64.b64encode(msg).decode()


def read_request(f):
    lines = []
    while True:
        line = f.readline()
        if not line:
            raise SystemExit("client closed")
        line = line.decode("latin-1").rstrip("\r\n")
        if not line:
            return lines
        lines.append(line)


def field(msg, at):
    length, _, offset = struct.unpack_from("<HHI", msg, at)
    assert offset + length <= len(msg), "field past the end"
    return msg[offset:offset + length]


def check_type3(method, token):
    msg = base64.b64decode(token)
    assert msg[:8] == b"NTLMSSP\0" and struct.unpack_from("<I", msg, 8)[0] == 3, "header"
    assert msg[60] == 2 and msg[61] == 2, "flags"
    assert field(msg, 12) == b"", "LM response"
    assert field(msg, 28) == b"Domain", field(msg, 28)
    assert field(msg, 36) == b"User", field(msg, 36)
    nt = field(msg, 20)
    if method == "ntlm":
        assert nt == NTLMV1_RESPONSE, nt.hex()
        return
    # The reference computation reproduces the published NTLMv2 example first.
    v2 = hmac.new(NT_HASH, u16("USER" + "Domain"), hashlib.md5).digest()
    assert v2 == NTOWFV2
    example_blob = (b"\x01\x01" + b"\0" * 6 + b"\0" * 8 + b"\xaa" * 8 + b"\0" * 4 + TARGET_INFO + b"\0" * 4)
    assert hmac.new(v2, SERVER_CHALLENGE + example_blob, hashlib.md5).digest() == NTPROOF_EXAMPLE
    proof, blob = nt[:16], nt[16:]
    assert blob[:8] == b"\x01\x01" + b"\0" * 6, blob[:8].hex()
    assert blob[24:28] == b"\0" * 4 and blob[28:28 + len(TARGET_INFO)] == TARGET_INFO, blob.hex()
    assert blob[28 + len(TARGET_INFO):] == b"\0" * 4, blob.hex()
    assert struct.unpack_from("<Q", blob, 8)[0] > 116444736000000000, "time stamp"
    assert proof == hmac.new(v2, SERVER_CHALLENGE + blob, hashlib.md5).digest(), "proof"


def pump(src, dst):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def serve(conn, method, kind):
    f = conn.makefile("rb")
    req = read_request(f)
    target = req[0].split()[1]
    assert req[0].startswith("CONNECT ") and "Proxy-Authorization: NTLM TlRMTVNTUAABAAAAAgIAAA==" in req, req
    conn.sendall(("HTTP/1.1 407 Proxy Authentication Required\r\n"
                  f"Proxy-Authenticate: NTLM {challenge(kind)}\r\nContent-Length: 0\r\n\r\n").encode())
    req = read_request(f)
    auth = [l for l in req if l.startswith("Proxy-Authorization: NTLM ")]
    assert req[0] == f"CONNECT {target} HTTP/1.0" and len(auth) == 1, req
    check_type3(method, auth[0].split()[2])
    print("type3 ok", flush=True)
    host, port = target.rsplit(":", 1)
    up = socket.create_connection((host, int(port)))
    conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
    threading.Thread(target=pump, args=(up, conn), daemon=True).start()
    pump(conn, up)


def main():
    addr, port, method, kind = sys.argv[1], int(sys.argv[2]), sys.argv[3], sys.argv[4]
    ls = socket.socket()
    ls.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    ls.bind((addr, port))
    ls.listen(4)
    while True:
        conn, _ = ls.accept()
        def run(c=conn):
            try:
                serve(c, method, kind)
            except (AssertionError, SystemExit) as e:
                print("refused:", e, flush=True)
                c.close()
        threading.Thread(target=run, daemon=True).start()


if __name__ == "__main__":
    main()
