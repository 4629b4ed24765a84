// Opens an adapter the way the daemon does and exercises it: prints "OPENED name guid",
// optionally writes one packet (hex), prints every packet read as "READ n hex" until
// the hold time ends, then closes and prints "CLOSED".
//
//   adapter-probe --dev tun|tap [--dev-node NODE] [--ifconfig LOCAL REMOTE-OR-MASK]
//                 [--topology subnet] [--write HEX] [--hold SECONDS]
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/error.h"
#include "host/host.h"
#include "windows/tun.h"

using namespace kelmar;

namespace host {
Sync* linux_sync();
}

namespace {

// Takes two digits at a time and ignores an odd last one, so "450" gives the single byte 0x45.
std::vector<std::uint8_t> from_hex(const std::string& h) {
  std::vector<std::uint8_t> out;
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(static_cast<std::uint8_t>(std::stoi(h.substr(i, 2), nullptr, 16)));
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const char* dev = "tap";
  const char* dev_node = nullptr;
  const char* local = nullptr;
  const char* remote = nullptr;
  int topology = ADAPTER_TOP_NET30;
  std::string write_hex;
  int hold = 2;
  // An option that lacks its value fails its own test and falls through to the bad-argument
  // branch, which exits with 2. Any topology word other than subnet selects net30.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--dev" && i + 1 < argc) dev = argv[++i];
    else if (a == "--dev-node" && i + 1 < argc) dev_node = argv[++i];
    else if (a == "--ifconfig" && i + 2 < argc) { local = argv[++i]; remote = argv[++i]; }
    else if (a == "--topology" && i + 1 < argc) topology = std::strcmp(argv[++i], "subnet") == 0 ? ADAPTER_TOP_SUBNET : ADAPTER_TOP_NET30;
    else if (a == "--write" && i + 1 < argc) write_hex = argv[++i];
    else if (a == "--hold" && i + 1 < argc) hold = std::atoi(argv[++i]);
    else { std::fprintf(stderr, "adapter-probe: bad argument %s\n", a.c_str()); return 2; }
  }
  set_debug_level(6, false);
  // Strong references, so the Linux parts are linked in.
  host::Host h = host::linux_host();
  // The host table is filled in before it is installed, and installed before the first tun call.
  // It is passed by address, so it stays in main's frame for the whole run.
  h.sync = host::linux_sync();
  h.drv = host::linux_driver();
  h.reg = host::linux_registry();
  host::install(&h);
  tun_init_params p;
  p.dev = dev;
  p.topology = topology;
  p.ifconfig_local = local;
  p.ifconfig_remote_netmask = remote;
  virt_adapter* tt = init_tun(p);
  adapter_post_init(tt, 2048, 128, adapter_opts{});
  open_tun(dev, nullptr, dev_node, tt);
  std::printf("OPENED %s %s\n", tt->actual_name.c_str(), tt->guid.c_str());
  std::fflush(stdout);

  if (!write_hex.empty()) {
    std::vector<std::uint8_t> pkt = from_hex(write_hex);
    buffer b = buf_on_memory(pkt.data(), pkt.size());
    int n = adapter_write(tt, &b);
    host::Handle pair[2];
    adapter_event_pair(tt, false, pair);
    // Waits up to one second on the write side's event. The outcome is not checked, so a timeout
    // only moves the probe on to reading.
    host::get().sync->wait_any(&pair[1], 1, 1000);
    std::printf("WROTE %d\n", n);
    std::fflush(stdout);
  }

  std::int64_t s0;
  std::int32_t us0;
  host::get().sys->now(&s0, &us0);
  for (;;) {
    std::int64_t s;
    std::int32_t us;
    host::get().sys->now(&s, &us);
    // Time left until start plus hold, in milliseconds. Started at 100.7 s with a hold of 2, at
    // 101.2 s it gives (100 + 2 - 101) * 1000 - 200 + 700 = 1500.
    std::int64_t left_ms = (s0 + hold - s) * 1000 - us / 1000 + us0 / 1000;
    if (left_ms <= 0) break;
    host::Handle pair[2];
    if (!adapter_event_pair(tt, true, pair)) break;
    // Only the first handle is waited on, for no longer than the time left. The log is drained
    // even after a timeout; any result other than 0 goes back to the deadline check.
    int w = host::get().sync->wait_any(pair, 1, static_cast<host::u32>(left_ms));
    adapter_drain_log(tt);
    if (w != 0) continue;
    buffer out{};
    int n = adapter_read(tt, &out);
    if (n < 0) {
      // An incomplete read has no packet yet, so the loop waits again. Other errors are printed
      // and end the loop, and the adapter is still closed below.
      if (host::last_error() == host::ERR_IO_INCOMPLETE) continue;
      std::printf("READERR %u\n", host::last_error());
      std::fflush(stdout);
      break;
    }
    std::printf("READ %d ", n);
    for (int i = 0; i < n; ++i) std::printf("%02x", buf_bptr(out)[i]);
    std::printf("\n");
    std::fflush(stdout);
  }
  adapter_close(tt);
  std::printf("CLOSED\n");
  std::fflush(stdout);
  return 0;
}
