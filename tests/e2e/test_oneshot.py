"""One-shot commands: key generation, the crypto self test and the listings end the
program with status 0 without opening any adapter (the host root given to them holds
no adapter at all)."""
import os
import re
import subprocess


def run_kelmar(kelmar, tmp_path, *args):
    env = {**os.environ, "SystemRoot": str(tmp_path / "empty-root")}
    return subprocess.run([kelmar, *args], capture_output=True, text=True, timeout=60, env=env,
                          stdin=subprocess.DEVNULL)


def test_genkey_then_test_crypto(kelmar, tmp_path):
    key = tmp_path / "static.key"
    r = run_kelmar(kelmar, tmp_path, "--genkey", "--secret", str(key), "--verb", "3")
    assert r.returncode == 0, r.stdout + r.stderr
    assert f"Randomly generated 2048 bit key written to {key}" in r.stdout
    assert (key.stat().st_mode & 0o777) == 0o600
    hex_lines = [l for l in key.read_text().splitlines() if re.fullmatch(r"[0-9a-f]{32}", l)]
    assert len(hex_lines) == 16

    r = run_kelmar(kelmar, tmp_path, "--test-crypto", "--secret", str(key), "--cipher", "AES-128-CBC")
    assert r.returncode == 0, r.stdout + r.stderr
    assert "crypto self-test mode SUCCEEDED" in r.stdout
    assert "TUN/TAP" not in r.stdout


def test_genkey_needs_a_file(kelmar, tmp_path):
    r = run_kelmar(kelmar, tmp_path, "--genkey")
    assert r.returncode == 1
    assert "You must define shared secret output file (--secret)" in r.stdout + r.stderr


def test_listings_show_what_the_library_offers(kelmar, tmp_path):
    r = run_kelmar(kelmar, tmp_path, "--show-ciphers")
    assert r.returncode == 0
    for name in ("BF-CBC", "AES-128-CBC", "DES-CBC"):   # legacy provider loaded beside default
        assert re.search(rf"^{name} \d+ bit default key", r.stdout, re.M), name
    r = run_kelmar(kelmar, tmp_path, "--show-digests")
    assert r.returncode == 0
    assert "SHA1 160 bit digest size" in r.stdout
    r = run_kelmar(kelmar, tmp_path, "--show-engines")
    assert r.returncode == 0
    assert "Crypto Engines" in r.stdout
