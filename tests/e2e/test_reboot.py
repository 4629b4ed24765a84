"""A registered adapter outlives its TAP device: reboots and restarts.

  [ns A] vnt0 10.79.0.1 -- kelmar --(UDP over veth 198.18.2.1 <-> 198.18.2.2)-- kelmar -- vnt0 10.79.0.2 [ns B]

A reboot loses the persistent TAP device but not the registration in the host root;
deleting the device stands in for it. The daemon gets the device back when it opens
the adapter, and does so again on every restart; a second instance looking for a
free adapter while the only one is held still finds none.
"""
import os

from test_tunnel import A_TUN, B_TUN, READY, Pair

IN_USE = "All Vanteth adapters on this system are currently in use."


def test_missing_device_comes_back_and_restarts_keep_working(netns, daemons, kelmar, kelmar_host, tmp_path):
    pair = Pair(netns, daemons, kelmar, kelmar_host, tmp_path)
    pair.a_ns.exec(["ip", "link", "del", "vnt0"])
    b = pair.start("b")
    a = pair.start("a")
    for d in (a, b):
        d.wait_for(READY, timeout=60)
    pair.address()
    assert pair.ping()
    listed = pair.a_ns.exec([kelmar_host, "adapter", "list"], env={**os.environ, **pair.env["a"]}).stdout
    assert listed.split()[-1] == "present", listed

    # Two restarts in a row, as systemctl restart does them: the device is there now.
    for _ in range(2):
        a.stop()
        assert a.proc.returncode == 0
        assert pair.a_ns.exec(["ip", "link", "show", "vnt0"]).returncode == 0
        a = pair.start("a")
        a.wait_for(READY, timeout=60)
        assert pair.wait_ping()

    # The adapter is held by A: a second instance searching for a free one is refused
    # with the usual text, and A keeps its tunnel.
    other = daemons([kelmar, "--dev", "tun", "--secret", str(pair.key), "--lport", "1195",
                     "--ifconfig", "10.80.0.1", "10.80.0.2", "--verb", "3"],
                    tmp_path / "other.log", ns=pair.a_ns, env=pair.env["a"])
    other.wait_for(IN_USE)
    assert other.wait() == 1
    assert pair.ping()
    assert a.proc.poll() is None


def test_adapter_add_is_idempotent(netns, kelmar_host, tmp_path):
    ns = netns()
    env = {**os.environ, "SystemRoot": str(tmp_path / "root")}
    first = ns.exec([kelmar_host, "adapter", "add", "vnt0"], env=env).stdout
    again = ns.exec([kelmar_host, "adapter", "add", "vnt0"], check=False, env=env)
    assert again.returncode == 0 and "already registered" in again.stderr
    ns.exec(["ip", "link", "del", "vnt0"])
    ns.exec([kelmar_host, "adapter", "add", "vnt0"], env=env)
    listed = ns.exec([kelmar_host, "adapter", "list"], env=env).stdout.splitlines()
    assert len(listed) == 1 and listed[0].split()[:2] == first.split() and listed[0].endswith("present")
