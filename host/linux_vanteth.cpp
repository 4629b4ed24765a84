// The adapter driver on Linux: each adapter is a persistent TAP device named by the
// HostInterface value of its registry entry. Opening attaches to it exclusively (and
// creates it again when it is missing, as after a reboot); the
// control codes act on the device (carrier, MTU) or on the frame engine's state; reads
// and writes are overlapped through the event's poll source.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "host/driver.h"
#include "host/host.h"
#include "host/sync.h"
#include "host/netconf.h"
#include "host/vanteth.h"

#ifndef TUNSETCARRIER
// Presents TAP devices through a Windows-style driver interface and serves address, route and DHCP
// requests through netlink, sysfs and per-interface state files. LinuxDriver gives each Device one
// read slot and one write slot. start tries an operation at once; if it would block, the event is
// armed and completion_hook retries it, then ov_result collects the result and frees the slot.
// Reads pass from next_frame to vanteth_rx, while writes may be held for merging until a flush
// before the next wait. The driver and LinuxIpHelper share the registry lookups and the recorded
// DHCP state.
#define TUNSETCARRIER _IOW('T', 226, int)
#endif

namespace host {
namespace {

// A read brings one frame, or with offloads a TCP frame of up to 64 KB (plus link
// header, VLAN tag and offload header).
constexpr std::size_t RX_BUF = 65536 + 256;
constexpr int RX_BURST = 64;   // frames consumed per attempt before yielding to the wait
// Offloads asked of the kernel: checksums and TCP segmentation are left to the driver.
constexpr unsigned OFFLOADS = TUN_F_CSUM | TUN_F_TSO4 | TUN_F_TSO6;
const std::uint8_t ZERO_VNET_HDR[VNET_HDR_LEN] = {};   // frames to the kernel: complete, unsegmented

// EBUSY is what attaching gives when another user holds the device, hence the sharing violation.
// EBADFD comes from a tun descriptor without an attached interface, so it is treated like a
// missing device.
u32 adapter_errno(int err) {
  switch (err) {
    case EBADFD: case ENODEV: case ENXIO: case ENOENT: return ERR_FILE_NOT_FOUND;
    case EIO: return ERR_GEN_FAILURE;
    case EBUSY: return ERR_SHARING_VIOLATION;
    case EPERM: case EACCES: return ERR_ACCESS_DENIED;
    case EINVAL: return ERR_INVALID_PARAMETER;
    case EBADF: return ERR_INVALID_HANDLE;
    case ENOMEM: case ENOBUFS: return ERR_NOT_ENOUGH_MEMORY;
    default: return ERR_GEN_FAILURE;
  }
}

// Folds ASCII letters only, so GUID and prefix comparisons do not depend on the locale.
std::string lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

bool read_value(Registry* reg, int key, const char* name, std::string* out) {
  return reg->string(key, name, out) == ERR_SUCCESS;
}

// Walks the driver's adapter entries in the class key; stops at the first one that
// match (registry, entry key) accepts.
template <typename F>
bool find_adapter_entry(F match) {
  Registry* reg = linux_registry();
  int cls;
  if (reg->open(ADAPTER_CLASS_KEY, &cls) != ERR_SUCCESS) return false;
  bool found = false;
  std::string sub;
  // Any status other than success ends the enumeration, and so does the first accepted entry.
  for (u32 i = 0; !found && reg->subkey(cls, i, &sub) == ERR_SUCCESS; ++i) {
    int k;
    // Nothing was opened in this case, so skipping the close is correct.
    if (reg->open(std::string(ADAPTER_CLASS_KEY) + "\\" + sub, &k) != ERR_SUCCESS) continue;
    std::string comp;
    // match runs last and while k is still open. It must copy what it needs, because the key is
    // closed right after.
    found = read_value(reg, k, "ComponentId", &comp) && comp == VANTETH_COMPONENT_ID && match(reg, k);
    reg->close(k);
  }
  reg->close(cls);
  return found;
}

// The adapter entry of a GUID: interface name and driver version.
bool find_adapter(const std::string& guid, std::string* ifname, u32* major, u32* minor) {
  return find_adapter_entry([&](Registry* reg, int k) {
    std::string id, ver;
    // ifname is written only once the GUID has matched, so entries of other adapters do not
    // disturb it.
    if (!read_value(reg, k, "NetCfgInstanceId", &id) || lower(id) != lower(guid) ||
        !read_value(reg, k, "HostInterface", ifname))
      return false;
    *major = 9;
    *minor = 9;
    unsigned a = 0, b = 0;
    if (read_value(reg, k, "DriverVersion", &ver) && std::sscanf(ver.c_str(), "%u.%u", &a, &b) == 2) {
      *major = a;
      *minor = b;
    }
    return true;
  });
}

// The adapter entry whose HostInterface is ifname: its GUID and driver version.
bool adapter_of_interface(const std::string& ifname, std::string* guid, std::string* version) {
  return find_adapter_entry([&](Registry* reg, int k) {
    std::string host_if;
    if (!read_value(reg, k, "HostInterface", &host_if) || host_if != ifname ||
        !read_value(reg, k, "NetCfgInstanceId", guid))
      return false;
    // A missing version does not reject the entry; the caller gets an empty text and chooses its
    // own default.
    if (!read_value(reg, k, "DriverVersion", version)) version->clear();
    return true;
  });
}

// Interface requests (MTU, flags, hardware address) go through a plain socket.
bool ifreq_ioctl(const std::string& ifname, unsigned long req, ifreq* ifr) {
  int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return false;
  std::snprintf(ifr->ifr_name, IFNAMSIZ, "%s", ifname.c_str());
  int rc = ::ioctl(s, req, ifr);
  // close may change errno, and callers translate errno after a failure, so the ioctl's value is
  // put back.
  int e = errno;
  ::close(s);
  errno = e;
  return rc == 0;
}

struct Device;

// One operation slot per direction. A queued operation goes from none to pending to done and
// returns to none in ov_result; one that finishes at once never leaves none. The data and
// Overlapped pointers are borrowed, so they must remain valid until the operation is over.
struct Op {
  Device* dev = nullptr;
  bool write = false;
  Overlapped* ov = nullptr;
  enum { none, pending, done } st = none;
  std::uint8_t* dst = nullptr;          // read target
  const std::uint8_t* src = nullptr;    // write source (the caller's private copy)
  u32 n = 0;
  bool with_header = false;
  // Holds the link header built by write_ov. It lives in the slot because a blocked write is
  // retried later with the same header.
  std::uint8_t hdr[ETH_HDR_LEN] = {};
  u32 bytes = 0;
  // Zero means success; ov_result tells a failed operation from a completed one by this field.
  u32 err = 0;
};

// Must stay at one address while open: both slots, the armed event's context and g_held keep raw
// pointers into it. The driver therefore owns it through a unique_ptr.
struct Device {
  int fd = -1;
  std::string ifname;
  u32 major = 9, minor = 9;
  VantethState emu;
  std::vector<std::uint8_t> rx = std::vector<std::uint8_t>(RX_BUF);
  Op rd, wr;
  // Offload header on: frames carry it both ways, and a large TCP frame read from the
  // kernel is handed to the program one segment per read.
  bool vnet = false;
  // While its frame is set, next_frame takes segments from here before it reads the kernel again.
  VantethGso gso;
  // Output buffer for split segments; enable_offloads gives it its size when the offload header is
  // on.
  std::vector<std::uint8_t> seg;
  // Writes: TCP segments of one flow held and merged (offload header on only); a
  // failed send of what was held is the next write's result.
  VantethGro gro;
  // Zero means no error. flush_held stores a failure here, and try_write reports it and clears it.
  u32 gro_err = 0;
};

// Devices holding merged frames, sent before the next wait.
std::vector<Device*> g_held;

// The adapter's TCP/IP state shared with child processes and the system programs:
// <root>/system32/config/tcpip/if-<interface>.ini, lines "name=value".
std::string tcpip_state_path_of(const std::string& ifname) {
  return host_root() + "/system32/config/tcpip/if-" + ifname + ".ini";
}

// A missing file gives an empty map, which callers treat as no settings recorded.
std::map<std::string, std::string> state_read(const std::string& ifname) {
  std::map<std::string, std::string> kv;
  std::FILE* f = std::fopen(tcpip_state_path_of(ifname).c_str(), "re");
  if (!f) return kv;
  char line[512];
  while (std::fgets(line, sizeof line, f)) {
    std::string l = line;
    while (!l.empty() && (l.back() == '\n' || l.back() == '\r')) l.pop_back();
    const std::size_t eq = l.find('=');
    // The split is at the first '=', so a value may itself contain one. Lines without '=' are
    // ignored, and a repeated name keeps its last value.
    if (eq != std::string::npos) kv[l.substr(0, eq)] = l.substr(eq + 1);
  }
  std::fclose(f);
  return kv;
}

// The map replaces the whole file, so callers read, change and write back to preserve other keys.
// Writing a temporary file and renaming it lets other processes see either the old content or the
// new, not a half-written file.
void state_write(const std::string& ifname, const std::map<std::string, std::string>& kv) {
  const std::string path = tcpip_state_path_of(ifname), tmp = path + ".tmp";
  std::FILE* f = std::fopen(tmp.c_str(), "we");
  if (!f) return;
  for (const auto& [k, v] : kv) std::fprintf(f, "%s=%s\n", k.c_str(), v.c_str());
  std::fclose(f);
  std::rename(tmp.c_str(), path.c_str());
}

std::string ipv4_text(std::uint32_t host_order) {
  char b[INET_ADDRSTRLEN];
  const std::uint32_t n = htonl(host_order);
  ::inet_ntop(AF_INET, &n, b, sizeof b);
  return b;
}

// The system's DHCP client: with DHCP enabled on the interface (the default) the
// masqueraded lease is applied when the media connects, and recorded for release and
// renewal by other processes.
void dhcp_client_apply(Device& d) {
  VantethState& st = d.emu;
  auto kv = state_read(d.ifname);
  // Only an explicit "0" turns DHCP off; an absent key counts as enabled.
  if (kv.count("dhcp") && kv["dhcp"] == "0") return;
  const int prefix = nl::mask_to_prefix(st.dhcp_netmask);
  const unsigned index = ::if_nametoindex(d.ifname.c_str());
  // A negative prefix marks a mask that has no prefix form, and index 0 means the interface does
  // not exist. Neither leaves a record.
  if (prefix < 0 || index == 0) return;
  const std::uint32_t a = htonl(st.dhcp_addr);
  const int r = nl::addr_add(index, AF_INET, &a, prefix, true);
  vanteth_log(st, "DHCP client: lease %s/%d applied%s", ipv4_text(st.dhcp_addr).c_str(), prefix,
              r == 0 ? "" : " (failed)");
  // kv still holds what state_read returned, so unrelated settings such as "wins" survive the
  // rewrite.
  kv["dhcp"] = "1";
  kv["lease"] = ipv4_text(st.dhcp_addr) + "/" + std::to_string(prefix);
  kv["lease_seconds"] = std::to_string(st.dhcp_lease);
  kv["dhcp_server"] = ipv4_text(st.dhcp_server);
  kv["lease_obtained"] = std::to_string(static_cast<long long>(::time(nullptr)));
  kv["leased"] = "1";
  state_write(d.ifname, kv);
}

// With the offload header the kernel hands over large TCP frames and leaves checksums
// to the driver; without it (or when the kernel refuses) frames stay plain, and any
// offloads an earlier user left on the persistent device are switched off.
void enable_offloads(Device& d, bool vnet_hdr) {
  // Follows the header flag and not the outcome of the offload request: with the flag set, frames
  // carry the header even when the kernel refuses the offloads.
  d.vnet = vnet_hdr;
  if (vnet_hdr) {
    int size = static_cast<int>(VNET_HDR_LEN);   // the kernel's default; set in case an earlier user changed it
    ::ioctl(d.fd, TUNSETVNETHDRSZ, &size);
    // Sized like the receive buffer, so a segment cut from a received frame has room.
    d.seg.resize(RX_BUF);
    if (::ioctl(d.fd, TUNSETOFFLOAD, static_cast<unsigned long>(OFFLOADS)) == 0) return;
  }
  ::ioctl(d.fd, TUNSETOFFLOAD, 0UL);
}

void set_carrier(Device& d, bool on) {
  int v = on ? 1 : 0;
  ::ioctl(d.fd, TUNSETCARRIER, &v);
  // Decides whether a later media request applies the DHCP lease, as the ioctl handler reads it
  // back after this call.
  d.emu.media_connected = on;
}

// Writes one frame to the kernel, behind the zeroed offload header when it is on.
ssize_t write_frame(Device& d, const std::uint8_t* a, std::size_t alen, const std::uint8_t* b, std::size_t blen) {
  // Up to three pieces: offload header, first part and optional second part. A tun descriptor
  // takes one writev as one frame, so they must go out in a single call.
  iovec iov[3];
  int n = 0;
  if (d.vnet) iov[n++] = {const_cast<std::uint8_t*>(ZERO_VNET_HDR), VNET_HDR_LEN};
  iov[n++] = {const_cast<std::uint8_t*>(a), alen};
  if (blen) iov[n++] = {const_cast<std::uint8_t*>(b), blen};
  return ::writev(d.fd, iov, n);
}

// The next frame from the host side: the next segment of a frame being split, or a new
// read. 1 got one (*frame, *len), 0 would block, 2 the read was dropped, -1 failed.
int next_frame(Device& d, const std::uint8_t** frame, std::size_t* len) {
  // The frame being split must be used up before the next read, or its remaining segments would be
  // lost. A length of zero means it is exhausted, and control falls through to the read.
  if (d.vnet && d.gso.frame) {
    *len = vanteth_gso_next(d.gso, d.seg.data(), d.seg.size(), frame);
    if (*len) return 1;
  }
  ssize_t n;
  do {
    n = ::read(d.fd, d.rx.data(), d.rx.size());
  } while (n < 0 && errno == EINTR);
  // The descriptor is non-blocking, so EAGAIN means an empty queue and not a failure.
  if (n < 0) return errno == EAGAIN ? 0 : -1;
  if (!d.vnet) {
    *frame = d.rx.data();
    *len = static_cast<std::size_t>(n);
    return 1;
  }
  // A frame that cannot be opened or yields no first segment is counted as dropped. The separate
  // result 2 lets try_read go on to the next frame.
  if (!vanteth_gso_open(d.gso, d.rx.data(), static_cast<std::size_t>(n)) ||
      !(*len = vanteth_gso_next(d.gso, d.seg.data(), d.seg.size(), frame))) {
    ++d.emu.dropped;
    return 2;
  }
  return 1;
}

// 1 completed, 0 would block, -1 failed (op.err).
int try_read(Device& d, Op& op) {
  std::uint8_t reply[VANTETH_REPLY_MAX];
  for (int i = 0; i < RX_BURST; ++i) {
    const std::uint8_t* f = nullptr;
    std::size_t n = 0;
    const int got = next_frame(d, &f, &n);
    if (got == 0) return 0;
    if (got < 0) {
      op.err = adapter_errno(errno);
      return -1;
    }
    if (got == 2) continue;
    RxResult r = vanteth_rx(d.emu, f, n, reply);
    if (r.action == RxAction::reply) {
      // Replies generated by the frame engine go straight to the kernel and bypass the merge
      // buffer. A failed reply is logged but does not fail the program's read.
      if (write_frame(d, reply, r.reply_len, nullptr, 0) < 0)
        vanteth_log(d.emu, "reply not sent: %s", std::strerror(errno));
      continue;
    }
    if (r.action == RxAction::drop) continue;
    // The frame has already been taken from the queue, so a read with too small a buffer fails and
    // a retry gets the following frame.
    if (r.len > op.n) {
      op.err = ERR_MORE_DATA;
      return -1;
    }
    // The engine's offset leaves out leading bytes the program is not meant to see.
    std::memcpy(op.dst, f + r.offset, r.len);
    op.bytes = static_cast<u32>(r.len);
    return 1;
  }
  // RX_BURST frames were answered or dropped without one for the program. Reporting "would block"
  // returns control to the caller, so such traffic cannot keep it in this loop.
  return 0;
}

// Sends the held frame. 1 sent (or nothing held), 0 would block (still held), -1
// failed: the frame is lost and the error kept for the next write.
int flush_held(Device& d) {
  if (d.gro.len == 0) return 1;
  // Kept so that a blocked send can restore the buffer to its held state after vanteth_gro_finish.
  const std::size_t held = d.gro.len;
  const std::size_t n = vanteth_gro_finish(d.gro);
  for (;;) {
    // The buffer is written as it stands. Frames are held only with the offload header on, so the
    // finished data has to begin with that header.
    if (::write(d.fd, d.gro.buf.data(), n) >= 0) return 1;
    if (errno == EINTR) continue;
    if (errno == EAGAIN) {
      d.gro.len = held;   // finish only rewrote fields that the next finish sets again
      return 0;
    }
    // The write that supplied these bytes may already have been reported as successful, so the
    // error has to wait for a later one.
    d.gro_err = adapter_errno(errno);
    vanteth_log(d.emu, "write failed: %s", std::strerror(errno));
    return -1;
  }
}

// Registered by hold to run before a wait. A listed device whose frame has already gone is
// harmless, because flush_held returns 1 when nothing is held.
void flush_all_held() {
  for (Device* d : g_held)
    if (flush_held(*d) == 0) {
      // The kernel's queue is full: what was held is dropped, as on a full link.
      d->gro.len = 0;
      ++d->emu.dropped;
    }
  g_held.clear();
}

void hold(Device& d) {
  // Each device is listed once, which also lets close stop after removing the first match.
  for (Device* x : g_held)
    if (x == &d) return;
  g_held.push_back(&d);
  linux_wait_flush(&flush_all_held);
}

// Returns 1 when the data was sent or taken into the merge buffer, 0 when it would block and the
// whole operation must be retried, and -1 with op.err set on failure.
int try_write(Device& d, Op& op) {
  if (d.vnet) {
    // An earlier loss is reported before anything else, and this write's own data is not sent.
    if (d.gro_err) {
      op.err = d.gro_err;
      d.gro_err = 0;
      return -1;
    }
    // In the IP modes op.src is a bare packet and the link header is in op.hdr; in TAP mode op.src
    // starts with the link header. Both are reduced to the same pair of pointers for merging.
    const std::uint8_t* eth = op.with_header ? op.hdr : op.src;
    const std::uint8_t* ip = op.with_header ? op.src : op.src + ETH_HDR_LEN;
    // A 1514-byte TAP frame with its 14-byte header gives 1500. A frame shorter than the header
    // gives 0 instead of wrapping around, and fits then keeps it from being merged.
    const std::size_t ip_len = op.with_header ? op.n : op.n < ETH_HDR_LEN ? 0 : op.n - ETH_HDR_LEN;
    const bool fits = op.with_header || op.n >= ETH_HDR_LEN;
    bool taken = fits && vanteth_gro_add(d.gro, eth, ip, ip_len);
    // The new frame cannot join what is held, so the held data must leave first to keep the order
    // of the stream. The frame is then offered again to the emptied buffer.
    if (!taken && d.gro.len) {
      const int r = flush_held(d);
      // Nothing of this operation has been consumed yet, so it can be queued and retried whole.
      if (r == 0) return 0;
      if (r < 0) {
        op.err = d.gro_err;
        d.gro_err = 0;
        return -1;
      }
      taken = fits && vanteth_gro_add(d.gro, eth, ip, ip_len);
    }
    if (taken) {
      // The full length is reported as soon as the data is held, before the kernel has it.
      op.bytes = op.n;
      if (d.gro.closed) {
        // Nothing more can join: out now.
        if (flush_held(d) < 0) return 1;   // reported by the next write
      }
      // Data is still here if more segments may join or if the flush above would have blocked;
      // either way it must be sent before the next wait.
      if (d.gro.len) hold(d);
      return 1;
    }
  }
  // Reached without the offload header or with a frame that cannot be merged. Nothing is held at
  // this point, so a direct write does not overtake earlier data.
  for (;;) {
    const ssize_t n = op.with_header ? write_frame(d, op.hdr, ETH_HDR_LEN, op.src, op.n)
                                     : write_frame(d, op.src, op.n, nullptr, 0);
    if (n >= 0) {
      op.bytes = op.n;
      return 1;
    }
    if (errno == EINTR) continue;
    if (errno == EAGAIN) return 0;
    op.err = adapter_errno(errno);
    return -1;
  }
}

int try_op(Op& op) { return op.write ? try_write(*op.dev, op) : try_read(*op.dev, op); }

void completion_hook(void* ctx, short revents) {
  Op& op = *static_cast<Op*>(ctx);
  // ov_result or cancel_io may already have finished the operation, and then its result must not
  // be changed.
  if (op.st != Op::pending) return;
  int r = try_op(op);
  // An error condition with no progress would keep waking the poll, so the operation is ended as
  // if the device were gone.
  if (r == 0 && (revents & (POLLERR | POLLNVAL))) {
    r = -1;
    op.err = ERR_FILE_NOT_FOUND;
  }
  // Still blocked, for example after a burst of frames that were all dropped; the event stays
  // armed for another attempt.
  if (r == 0) return;
  op.st = Op::done;
  if (r < 0) op.bytes = 0;
  // The count is stored before the event is set, so a waiter that wakes finds it in place.
  op.ov->bytes = op.bytes;
  // Done: the descriptor need not be watched again until the next operation arms it.
  linux_event_disarm(op.ov->event);
  get().sync->set(op.ov->event);
}

// Start an operation: completed now, queued (997) or failed.
int start(Op& op) {
  // Trying first is required for reads: segments left over in d.gso are already in memory, and
  // polling the descriptor would not announce them.
  int r = try_op(op);
  if (r > 0) {
    // The slot is free again at once and the event is not signalled. The caller takes the count
    // from ov->bytes, since ov_result refuses a slot in this state.
    op.st = Op::none;
    op.ov->bytes = op.bytes;
    set_last_error(ERR_SUCCESS);
    return 0;
  }
  if (r < 0) {
    op.st = Op::none;
    set_last_error(op.err);
    return -1;
  }
  op.st = Op::pending;
  // The slot's address becomes the hook's context, so the event must be disarmed before the Device
  // is destroyed.
  linux_event_arm(op.ov->event, op.dev->fd, op.write ? POLLOUT : POLLIN, completion_hook, &op, true);
  set_last_error(ERR_IO_PENDING);
  return -1;
}

class LinuxDriver : public Driver {
 public:
  Handle open(const std::string& path) override {
    const std::string dir = VANTETH_DEVICE_DIR, suffix = VANTETH_DEVICE_SUFFIX;
    // The path must be directory, GUID and suffix. Using <= also refuses an empty GUID and keeps
    // the later substr length positive.
    if (path.size() <= dir.size() + suffix.size() || path.compare(0, dir.size(), dir) != 0 ||
        path.compare(path.size() - suffix.size(), suffix.size(), suffix) != 0) {
      set_last_error(ERR_FILE_NOT_FOUND);
      return Handle{};
    }
    std::string guid = path.substr(dir.size(), path.size() - dir.size() - suffix.size());
    auto d = std::make_unique<Device>();
    if (!find_adapter(guid, &d->ifname, &d->major, &d->minor) || d->ifname.empty() ||
        d->ifname.size() >= IFNAMSIZ) {
      set_last_error(ERR_FILE_NOT_FOUND);
      return Handle{};
    }
    // A registered adapter keeps its device across reboots, as an installed adapter
    // does: a persistent TAP device lost with the last boot is created again here.
    const bool missing = ::if_nametoindex(d->ifname.c_str()) == 0;
    // O_NONBLOCK is essential, since the overlapped operations rely on EAGAIN to learn that they
    // must be queued.
    d->fd = ::open("/dev/net/tun", O_RDWR | O_NONBLOCK | O_CLOEXEC);
    if (d->fd < 0) {
      set_last_error(adapter_errno(errno));
      return Handle{};
    }
    unsigned features = 0;
    // If the query fails, the device is opened without the offload header.
    if (::ioctl(d->fd, TUNGETFEATURES, &features) < 0) features = 0;
    ifreq ifr{};
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", d->ifname.c_str());
    // IFF_NO_PI removes the kernel's packet-information prefix, so a read starts with the Ethernet
    // frame, or with the offload header when that is on.
    ifr.ifr_flags = static_cast<short>(IFF_TAP | IFF_NO_PI | (features & IFF_VNET_HDR ? IFF_VNET_HDR : 0));
    // TUNSETIFF attaches to the device and creates it when absent. Persistence is requested only
    // for a device created here; an existing one keeps its setting.
    if (::ioctl(d->fd, TUNSETIFF, &ifr) < 0 || (missing && ::ioctl(d->fd, TUNSETPERSIST, 1) < 0)) {
      // Translated before close, which could change errno.
      u32 e = adapter_errno(errno);
      ::close(d->fd);
      set_last_error(e);
      return Handle{};
    }
    if (missing) vanteth_log(d->emu, "%s re-created (the device was missing)", d->ifname.c_str());
    enable_offloads(*d, (ifr.ifr_flags & IFF_VNET_HDR) != 0);
    ifreq hw{};
    if (ifreq_ioctl(d->ifname, SIOCGIFHWADDR, &hw)) std::memcpy(d->emu.mac, hw.ifr_hwaddr.sa_data, 6);
    // Derived from the adapter's own address, so it must follow the hardware address query.
    vanteth_peer_mac(d->emu.mac, d->emu.peer_mac);
    // A newly opened adapter starts disconnected until the program sends the media status code.
    set_carrier(*d, false);
    ifreq fl{};
    // The administrative up flag is separate from the carrier; it is added only when missing, and
    // the other flags are kept.
    if (ifreq_ioctl(d->ifname, SIOCGIFFLAGS, &fl) && !(fl.ifr_flags & IFF_UP)) {
      fl.ifr_flags = static_cast<short>(fl.ifr_flags | IFF_UP);
      ifreq_ioctl(d->ifname, SIOCSIFFLAGS, &fl);
    }
    // The slots may point at the Device now, because moving the unique_ptr into the map does not
    // move the object.
    d->rd.dev = d.get();
    d->wr.dev = d.get();
    d->wr.write = true;
    vanteth_log(d->emu, "%s opened", d->ifname.c_str());
    int id = next_++;
    devices_[id] = std::move(d);
    set_last_error(ERR_SUCCESS);
    return Handle{id};
  }

  bool ioctl(Handle h, u32 code, const void* in, u32 in_len, void* out, u32 cap, u32* got) override {
    Device* d = find(h);
    if (!d) return false;
    // Cleared first, so a failing request reports zero bytes.
    if (got) *got = 0;
    const auto* ib = static_cast<const std::uint8_t*>(in);
    // Reads the i-th 32-bit word by memcpy, as the input may be unaligned. It checks no length, so
    // need_in must come first.
    auto in32 = [&](int i) {
      std::uint32_t v;
      std::memcpy(&v, ib + 4 * i, 4);
      return v;
    };
    auto need_in = [&](u32 n) {
      if (in_len >= n && in) return true;
      set_last_error(ERR_INVALID_PARAMETER);
      return false;
    };
    auto put_out = [&](const void* p, u32 n) {
      if (!out || cap < n) {
        set_last_error(ERR_INVALID_PARAMETER);
        return false;
      }
      std::memcpy(out, p, n);
      if (got) *got = n;
      set_last_error(ERR_SUCCESS);
      return true;
    };
    auto put_text = [&](const std::string& s) {
      if (!out || cap == 0) {
        set_last_error(ERR_INVALID_PARAMETER);
        return false;
      }
      // Text that does not fit is cut but still terminated, and the reported size includes the
      // terminator: "abc" with room for 3 bytes becomes "ab" with 3 reported.
      u32 n = static_cast<u32>(std::min<std::size_t>(s.size(), cap - 1));
      std::memcpy(out, s.data(), n);
      static_cast<char*>(out)[n] = '\0';
      if (got) *got = n + 1;
      set_last_error(ERR_SUCCESS);
      return true;
    };
    VantethState& st = d->emu;
    switch (code) {
      case VANTETH_IOCTL_QUERY_VERSION: {
        std::uint32_t v[3] = {d->major, d->minor, 0};
        return put_out(v, sizeof v);
      }
      case VANTETH_IOCTL_QUERY_MTU: {
        ifreq ifr{};
        if (!ifreq_ioctl(d->ifname, SIOCGIFMTU, &ifr)) {
          set_last_error(adapter_errno(errno));
          return false;
        }
        std::uint32_t mtu = static_cast<std::uint32_t>(ifr.ifr_mtu);
        return put_out(&mtu, 4);
      }
      case VANTETH_IOCTL_QUERY_INFO:
        return put_text(vanteth_info(st, d->ifname));
      case VANTETH_IOCTL_SET_P2P:
        if (!need_in(8)) return false;
        st.mode = VantethMode::tun_p2p;
        // Addresses arrive in network order and are kept in host order.
        st.local = ntohl(in32(0));
        st.remote = ntohl(in32(1));
        st.netmask = 0xFFFFFFFCu;
        st.network = st.local & st.netmask;
        vanteth_log(st, "mode tun-p2p local %08x remote %08x", st.local, st.remote);
        break;
      case VANTETH_IOCTL_SET_TUN_SUBNET:
        if (!need_in(12)) return false;
        st.mode = VantethMode::tun_subnet;
        st.local = ntohl(in32(0));
        st.network = ntohl(in32(1));
        st.netmask = ntohl(in32(2));
        vanteth_log(st, "mode tun-subnet local %08x network %08x netmask %08x", st.local,
                    st.network, st.netmask);
        break;
      case VANTETH_IOCTL_SET_MEDIA_STATUS:
        if (!need_in(4)) return false;
        set_carrier(*d, in32(0) != 0);
        vanteth_log(st, "media %s", st.media_connected ? "connected" : "disconnected");
        // The lease is applied only if the masquerade was configured earlier, so that control code
        // must come before the one that connects the media.
        if (st.media_connected && st.dhcp_masq) dhcp_client_apply(*d);
        break;
      case VANTETH_IOCTL_CONFIG_DHCP_MASQ:
        if (!need_in(16)) return false;
        // A lease time of zero is refused before any field changes, so an earlier configuration
        // stays intact.
        if (in32(3) == 0) {
          set_last_error(ERR_INVALID_PARAMETER);
          return false;
        }
        st.dhcp_masq = true;
        st.dhcp_addr = ntohl(in32(0));
        st.dhcp_netmask = ntohl(in32(1));
        st.dhcp_server = ntohl(in32(2));
        // Unlike the three addresses, the lease time is taken without byte swapping.
        st.dhcp_lease = in32(3);
        vanteth_log(st, "DHCP masquerade %08x/%08x server %08x lease %u", st.dhcp_addr,
                    st.dhcp_netmask, st.dhcp_server, st.dhcp_lease);
        break;
      case VANTETH_IOCTL_CONFIG_DHCP_SET_OPT:
        // An empty input is valid and clears the options; a null pointer is refused only when a
        // length comes with it.
        if (in_len > 256 || (in_len && !in)) {
          set_last_error(ERR_INVALID_PARAMETER);
          return false;
        }
        st.dhcp_options.assign(ib, ib + in_len);
        vanteth_log(st, "DHCP options set (%u bytes)", in_len);
        break;
      case VANTETH_IOCTL_READ_LOG_LINE: {
        if (st.log.empty()) {
          set_last_error(ERR_NO_MORE_ITEMS);
          return false;
        }
        std::string line = std::move(st.log.front());
        // Reading consumes the line, even when put_text has to shorten it.
        st.log.pop_front();
        return put_text(line);
      }
      default:
        set_last_error(ERR_INVALID_FUNCTION);
        return false;
    }
    set_last_error(ERR_SUCCESS);
    return true;
  }

  int read_ov(Handle h, void* p, u32 n, Overlapped* ov) override {
    Device* d = find(h);
    if (!d) return -1;
    Op& op = d->rd;
    // One read at a time: a finished read also occupies the slot until ov_result has collected it.
    if (op.st != Op::none) {
      set_last_error(ERR_INVALID_PARAMETER);
      return -1;
    }
    op.ov = ov;
    op.dst = static_cast<std::uint8_t*>(p);
    op.n = n;
    op.bytes = op.err = 0;
    return start(op);
  }

  int write_ov(Handle h, const void* p, u32 n, Overlapped* ov) override {
    Device* d = find(h);
    if (!d) return -1;
    Op& op = d->wr;
    if (op.st != Op::none) {
      set_last_error(ERR_INVALID_PARAMETER);
      return -1;
    }
    op.ov = ov;
    op.src = static_cast<const std::uint8_t*>(p);
    op.n = n;
    op.bytes = op.err = 0;
    // Settled when the write starts and stored in the slot, so a later mode change does not alter
    // a queued write.
    op.with_header = d->emu.mode != VantethMode::tap;
    if (op.with_header && !vanteth_tx_header(d->emu, op.src, n, op.hdr)) {
      // The emulated link carries IP only; anything else is dropped like on the wire.
      ov->bytes = n;
      set_last_error(ERR_SUCCESS);
      return 0;
    }
    return start(op);
  }

  bool ov_result(Handle h, Overlapped* ov, u32* bytes) override {
    Device* d = find(h);
    if (!d) return false;
    // The Overlapped pointer identifies the operation, so a read and a write in flight need
    // different ones.
    Op* op = d->rd.ov == ov ? &d->rd : d->wr.ov == ov ? &d->wr : nullptr;
    if (!op || op->st == Op::none) {
      set_last_error(ERR_INVALID_PARAMETER);
      return false;
    }
    // A pending operation gets one more attempt here, so a caller can poll for completion without
    // waiting on the event. If it still blocks, the slot stays pending and armed.
    if (op->st == Op::pending) {
      int r = try_op(*op);
      if (r == 0) {
        set_last_error(ERR_IO_INCOMPLETE);
        return false;
      }
      if (r < 0) op->bytes = 0;
      op->st = Op::done;
    }
    // Needed when the attempt above finished the operation, because the event would otherwise
    // still lead to this slot.
    linux_event_disarm(ov->event);
    // The slot is released on failure too, so an error is reported once and the next operation can
    // start.
    op->st = Op::none;
    if (op->err) {
      set_last_error(op->err);
      return false;
    }
    ov->bytes = op->bytes;
    if (bytes) *bytes = op->bytes;
    set_last_error(ERR_SUCCESS);
    return true;
  }

  bool cancel_io(Handle h) override {
    Device* d = find(h);
    if (!d) return false;
    for (Op* op : {&d->rd, &d->wr}) {
      if (op->st == Op::none) continue;
      linux_event_disarm(op->ov->event);
      // An operation that has already finished keeps its own result and is not turned into an
      // aborted one.
      if (op->st == Op::done) continue;
      // Goes to done and not none: the waiter is woken and learns of the cancellation through
      // ov_result, which then frees the slot.
      op->st = Op::done;
      op->bytes = 0;
      op->err = ERR_OPERATION_ABORTED;
      get().sync->set(op->ov->event);
    }
    set_last_error(ERR_SUCCESS);
    return true;
  }

  bool close(Handle h) override {
    Device* d = find(h);
    if (!d) return false;
    // Comes first because it disarms the events, whose hook context points into the Device that is
    // erased below.
    cancel_io(h);
    // One last attempt to send held data; if the kernel's queue is full, the data is discarded so
    // that close does not wait.
    if (flush_held(*d) == 0) d->gro.len = 0;
    for (auto it = g_held.begin(); it != g_held.end(); ++it)
      if (*it == d) {
        // Without this, flush_all_held would follow a pointer to a destroyed Device.
        g_held.erase(it);
        break;
      }
    // The persistent device outlives the descriptor, so carrier and offloads are switched off
    // while it can still be reached.
    set_carrier(*d, false);
    if (d->vnet) ::ioctl(d->fd, TUNSETOFFLOAD, 0UL);
    int rc = ::close(d->fd);
    // Destroys the Device, so d must not be used after this line.
    devices_.erase(h.id);
    if (rc < 0) {
      set_last_error(ERR_INVALID_HANDLE);
      return false;
    }
    set_last_error(ERR_SUCCESS);
    return true;
  }

  // No per-device "everyone" permission exists for TAP devices; access is already
  // limited to the account that may open the clone device.
  bool allow_nonadmin(Handle h) override { return find(h) != nullptr; }

 private:
  // Sets the last error itself, so callers only need to return their own failure value.
  Device* find(Handle h) {
    auto it = devices_.find(h.id);
    if (it == devices_.end()) {
      set_last_error(ERR_INVALID_HANDLE);
      return nullptr;
    }
    return it->second.get();
  }

  std::map<int, std::unique_ptr<Device>> devices_;
  // Counts up without reuse, so a handle kept after close does not reach a newer device.
  int next_ = 1;
};

}  // namespace

std::map<std::string, std::string> tcpip_state_read(const std::string& ifname) { return state_read(ifname); }
// Replaces the complete record, so pass back everything from tcpip_state_read that should be kept.
void tcpip_state_write(const std::string& ifname, const std::map<std::string, std::string>& kv) {
  state_write(ifname, kv);
}

Driver* linux_driver() {
  static LinuxDriver drv;
  return &drv;
}


namespace {

// Translates IP helper requests into netlink calls and returns status codes directly instead of
// setting the last error. Addresses are handled in host order and converted only for the nl::addr_
// calls; route values are passed through as they are.
class LinuxIpHelper final : public IpHelper {
 public:
  u32 index_of(const std::string& tcpip_name, u32* index) override {
    static const char kPrefix[] = "\\DEVICE\\TCPIP_";
    const std::size_t n = sizeof kPrefix - 1;
    // The prefix is compared without regard to case and must be followed by something:
    // "\Device\Tcpip_{X}" leaves "{X}" for the adapter lookup.
    if (tcpip_name.size() <= n || lower(tcpip_name.substr(0, n)) != lower(kPrefix)) return ERR_INVALID_PARAMETER;
    std::string ifname;
    u32 major = 0, minor = 0;
    if (!find_adapter(tcpip_name.substr(n), &ifname, &major, &minor)) return ERR_FILE_NOT_FOUND;
    const unsigned i = ::if_nametoindex(ifname.c_str());
    if (i == 0) return ERR_FILE_NOT_FOUND;
    *index = i;
    return ERR_SUCCESS;
  }

  u32 add_ip(u32 addr, u32 mask, u32 index, u32* context, u32* instance) override {
    const int prefix = nl::mask_to_prefix(mask);
    if (prefix < 0) return ERR_INVALID_PARAMETER;
    const std::uint32_t a = htonl(addr);
    const int r = nl::addr_add(index, AF_INET, &a, prefix, false);
    if (r < 0) return nl_status(r);
    *context = context_of(index, addr, prefix);
    // The instance is optional and repeats the context, which alone is enough for delete_ip.
    if (instance) *instance = *context;
    return ERR_SUCCESS;
  }

  u32 delete_ip(u32 context) override {
    // The entry stays in the map after deletion, so adding the same address again yields the same
    // context number.
    auto it = contexts_.find(context);
    if (it == contexts_.end()) return 1168;
    const std::uint32_t a = htonl(it->second.addr);
    const int r = nl::addr_del(it->second.index, AF_INET, &a, it->second.prefix);
    return r < 0 ? nl_status(r) : ERR_SUCCESS;
  }

  u32 ip_list(u32 index, std::vector<ip_row>* out) override {
    std::vector<nl::addr_entry> all;
    const int r = nl::addr_dump(&all);
    if (r < 0) return nl_status(r);
    for (const auto& e : all) {
      // Index 0 selects every interface, which adapters uses to fetch all addresses in one call.
      if ((index != 0 && e.ifindex != index) || e.family != AF_INET) continue;
      std::uint32_t a;
      std::memcpy(&a, e.addr, 4);
      ip_row row;
      row.addr = ntohl(a);
      // Prefix 24 gives 0xFFFFFF00. Prefix 0 needs its own case, because shifting a 32-bit value
      // by 32 is undefined.
      row.mask = e.prefix == 0 ? 0 : ~0u << (32 - e.prefix);
      // Addresses that add_ip did not create get a context too, so delete_ip can remove them as
      // well.
      row.context = context_of(e.ifindex, row.addr, e.prefix);
      row.index = e.ifindex;
      out->push_back(row);
    }
    return ERR_SUCCESS;
  }

  // The interface of the default route uses the namespace's resolver file; others none.
  u32 dns_servers(u32 index, std::vector<u32>* out) override {
    std::vector<nl::route_entry> all;
    if (nl::route4_dump(&all) < 0) return ERR_GEN_FAILURE;
    bool is_default = false;
    for (const auto& e : all) is_default = is_default || (e.prefix == 0 && e.ifindex == index);
    // No default route here, or no resolver file below, counts as success with nothing added.
    if (!is_default) return ERR_SUCCESS;
    std::FILE* f = std::fopen("/etc/resolv.conf", "re");
    if (!f) return ERR_SUCCESS;
    char line[256], word[64], addr[64];
    while (std::fgets(line, sizeof line, f)) {
      in_addr a{};
      // The widths of 63 leave room for the terminator. IPv6 name servers fail the IPv4 conversion
      // and are skipped.
      if (std::sscanf(line, "%63s %63s", word, addr) == 2 && std::strcmp(word, "nameserver") == 0 &&
          ::inet_pton(AF_INET, addr, &a) == 1)
        out->push_back(ntohl(a.s_addr));
    }
    std::fclose(f);
    return ERR_SUCCESS;
  }

  bool dhcp_enabled(u32 index) override {
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(index, name)) return false;
    auto kv = state_read(name);
    // A recorded setting decides. The fallback looks for tun_flags, which sysfs provides for TUN
    // and TAP devices.
    if (kv.count("dhcp")) return kv["dhcp"] != "0";
    // Adapters obtain their address automatically until told otherwise; other
    // interfaces of the namespace are configured statically.
    return ::access((std::string("/sys/class/net/") + name + "/tun_flags").c_str(), F_OK) == 0;
  }

  // Release deletes the leased address; renew applies it again from the recorded lease.
  u32 dhcp_release(u32 index) override { return dhcp_action(index, false); }
  u32 dhcp_renew(u32 index) override { return dhcp_action(index, true); }

  u32 flush_arp(u32 index) override {
    const int r = nl::neigh_flush(index);
    return r < 0 ? nl_status(r) : ERR_SUCCESS;
  }

  u32 routes(std::vector<route_row>* out) override {
    std::vector<nl::route_entry> all;
    const int r = nl::route4_dump(&all);
    if (r < 0) return nl_status(r);
    for (const auto& e : all) {
      route_row row;
      row.dest = e.dst;
      // The zero prefix of a default route is kept away from the undefined 32-bit shift, as in
      // ip_list.
      row.mask = e.prefix == 0 ? 0 : ~0u << (32 - e.prefix);
      row.next_hop = e.gw;
      row.if_index = e.ifindex;
      row.metric = e.metric;
      row.proto = e.protocol == 2 ? 2 : 3;
      out->push_back(row);
    }
    return ERR_SUCCESS;
  }

  u32 add_route(const route_row& row) override {
    const int prefix = nl::mask_to_prefix(row.mask);
    if (prefix < 0) return ERR_INVALID_PARAMETER;
    const int r = nl::route4_add(row.dest, prefix, row.next_hop, row.if_index, row.metric);
    return r < 0 ? nl_status(r) : ERR_SUCCESS;
  }

  u32 delete_route(const route_row& row) override {
    const int prefix = nl::mask_to_prefix(row.mask);
    if (prefix < 0) return ERR_INVALID_PARAMETER;
    // Takes the same five values as route4_add, so a row obtained from routes can be passed back
    // unchanged.
    const int r = nl::route4_del(row.dest, prefix, row.next_hop, row.if_index, row.metric);
    return r < 0 ? nl_status(r) : ERR_SUCCESS;
  }

  u32 add_ip6(const std::uint8_t addr[16], u32 index) override {
    // A prefix of 128 makes this a single-host address, so reaching neighbours takes a separate
    // route through route6.
    const int r = nl::addr_add(index, AF_INET6, addr, 128, true);
    return r < 0 ? nl_status(r) : ERR_SUCCESS;
  }
  u32 delete_ip6(const std::uint8_t addr[16], u32 index) override {
    const int r = nl::addr_del(index, AF_INET6, addr, 128);
    return r < 0 ? nl_status(r) : ERR_SUCCESS;
  }
  u32 route6(bool add, const std::uint8_t dest[16], int bits, const std::uint8_t* next_hop, u32 index) override {
    const int r = nl::route6_change(add, dest, bits, next_hop, index, 0);
    return r < 0 ? nl_status(r) : ERR_SUCCESS;
  }

  u32 adapters(std::vector<adapter_row>* out) override {
    std::vector<ip_row> ips;
    std::vector<nl::route_entry> table;
    // Addresses and routes are fetched once before the loop and then filtered for each interface.
    if (ip_list(0, &ips) != ERR_SUCCESS || nl::route4_dump(&table) < 0) return ERR_GEN_FAILURE;
    struct if_nameindex* names = ::if_nameindex();
    if (!names) return ERR_GEN_FAILURE;
    // The array ends with an entry whose index is zero and whose name is null.
    for (const struct if_nameindex* n = names; n->if_index != 0 && n->if_name; ++n) {
      const std::string name = n->if_name, sys = "/sys/class/net/" + name;
      if (sys_text(sys + "/type") == "772") continue;   // loopback
      adapter_row a;
      a.index = n->if_index;
      std::string version;
      if (adapter_of_interface(name, &a.guid, &version)) {
        a.description = "Vanteth Adapter V" + (version.empty() ? std::string("9") : version) + " (" + name + ")";
      } else {
        // An interface without a driver entry has no GUID, so its name serves for both fields.
        a.description = name;
        a.guid = name;
      }
      for (const ip_row& r : ips)
        if (r.index == a.index) a.ips.push_back(r);
      const std::string mac = sys_text(sys + "/address");
      unsigned b[8];
      // The number of converted bytes becomes the address length, 6 for Ethernet. Empty text makes
      // sscanf return a negative value, which is stored as length 0.
      const int nb = std::sscanf(mac.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x:%2x:%2x", &b[0], &b[1], &b[2], &b[3], &b[4],
                                 &b[5], &b[6], &b[7]);
      for (int i = 0; i < nb && i < 8; ++i) a.mac[i] = static_cast<std::uint8_t>(b[i]);
      a.mac_len = nb > 0 ? static_cast<u32>(nb) : 0;
      // A default route without a gateway address adds nothing to the list.
      for (const auto& e : table)
        if (e.prefix == 0 && e.ifindex == a.index && e.gw) a.gateways.push_back(e.gw);
      a.dhcp = dhcp_enabled(a.index);
      auto kv = state_read(name);
      // dhcp_release sets "leased" to "0", so a released lease no longer shows a server or times.
      // Indexing may add empty keys, but only to this local copy.
      if (a.dhcp && kv["leased"] == "1") {
        a.dhcp_server = ipv4_of(kv["dhcp_server"]);
        a.lease_obtained = std::atoll(kv["lease_obtained"].c_str());
        // Obtained at 1000000 with 3600 seconds gives 1003600; without a recorded start there is
        // no expiry.
        if (a.lease_obtained) a.lease_expires = a.lease_obtained + std::atoll(kv["lease_seconds"].c_str());
      }
      for (std::size_t pos = 0; pos < kv["wins"].size();) {
        const std::size_t sp = kv["wins"].find(' ', pos);
        const std::string w = kv["wins"].substr(pos, sp == std::string::npos ? std::string::npos : sp - pos);
        if (const u32 v = ipv4_of(w)) a.wins.push_back(v);
        pos = sp == std::string::npos ? kv["wins"].size() : sp + 1;
      }
      out->push_back(std::move(a));
    }
    ::if_freenameindex(names);
    return ERR_SUCCESS;
  }

 private:
  struct ctx_entry {
    u32 index, addr;
    int prefix;
  };
  // Entries are added but not removed, so a context number keeps its meaning for the life of the
  // object.
  std::map<u32, ctx_entry> contexts_;
  u32 next_context_ = 1;

  u32 context_of(u32 index, u32 addr, int prefix) {
    // The same interface, address and prefix give the same number again, so repeated listings do
    // not hand out new contexts.
    for (const auto& [k, v] : contexts_)
      if (v.index == index && v.addr == addr && v.prefix == prefix) return k;
    contexts_[next_context_] = ctx_entry{index, addr, prefix};
    return next_context_++;
  }

  // Returns the first line without its line end. A missing or unreadable file gives an empty
  // string, so callers need no separate error check.
  static std::string sys_text(const std::string& path) {
    char line[128] = {};
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (!f) return {};
    if (!std::fgets(line, sizeof line, f)) line[0] = 0;
    std::fclose(f);
    std::string t = line;
    while (!t.empty() && (t.back() == '\n' || t.back() == '\r')) t.pop_back();
    return t;
  }

  static u32 ipv4_of(const std::string& text) {
    in_addr a{};
    return ::inet_pton(AF_INET, text.c_str(), &a) == 1 ? ntohl(a.s_addr) : 0;
  }

  static u32 nl_status(int r) {
    // The nl calls return negative errno values, so the sign is turned before matching.
    switch (-r) {
      case EEXIST: return 5010;
      case ESRCH: case ENOENT: case EADDRNOTAVAIL: return 1168;
      case ENETUNREACH: return 1232;
      case EINVAL: case ERANGE: return ERR_INVALID_PARAMETER;
      case EPERM: return ERR_ACCESS_DENIED;
      default: return ERR_GEN_FAILURE;
    }
  }

  u32 dhcp_action(u32 index, bool renew) {
    char name[IF_NAMESIZE] = {};
    if (!::if_indextoname(index, name)) return ERR_FILE_NOT_FOUND;
    auto kv = state_read(name);
    if (kv.count("dhcp") && kv["dhcp"] == "0") return 1;   // DHCP is not enabled on the interface
    if (!kv.count("lease")) return 2;                        // no lease recorded
    unsigned b[4];
    int prefix = 0;
    if (std::sscanf(kv["lease"].c_str(), "%u.%u.%u.%u/%d", &b[0], &b[1], &b[2], &b[3], &prefix) != 5)
      return ERR_INVALID_DATA;
    const std::uint32_t a = htonl((b[0] << 24) | (b[1] << 16) | (b[2] << 8) | b[3]);
    const int r = renew ? nl::addr_add(index, AF_INET, &a, prefix, true) : nl::addr_del(index, AF_INET, &a, prefix);
    // Releasing an address that is already gone counts as done, so the record is still updated.
    if (r < 0 && !(r == -EADDRNOTAVAIL && !renew)) return nl_status(r);
    // Only the flag changes; the lease text stays recorded so that a later renewal can apply it
    // again.
    kv["leased"] = renew ? "1" : "0";
    state_write(name, kv);
    return ERR_SUCCESS;
  }
};

}  // namespace

IpHelper* linux_iphelper() {
  static LinuxIpHelper h;
  return &h;
}

}  // namespace host
