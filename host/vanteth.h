// The adapter driver's frame engine: in routed (tun) mode the driver stands in for
// the point-to-point peer or the subnet's other hosts. Frames from the host side are
// stripped to IP packets, answered (ARP, neighbour solicitations for fe80::8) or
// dropped; packets from the program get an Ethernet header. No I/O here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <vector>

namespace host {

enum class VantethMode { tap, tun_p2p, tun_subnet };

inline constexpr std::size_t ETH_HDR_LEN = 14;
inline constexpr std::size_t VANTETH_REPLY_MAX = 640;   // largest frame the engine answers with (DHCP)
inline constexpr std::size_t VANTETH_LOG_LINES = 64;
inline constexpr std::size_t VANTETH_LOG_LINE_MAX = 1023;

struct VantethState {
  VantethMode mode = VantethMode::tap;
  std::uint8_t mac[6] = {};        // the host-side interface
  std::uint8_t peer_mac[6] = {};   // the emulated far end
  // Host order.
  std::uint32_t local = 0, remote = 0, network = 0, netmask = 0;
  // DHCP masquerade, kept for the DHCP responder.
  bool dhcp_masq = false;
  std::uint32_t dhcp_addr = 0, dhcp_netmask = 0, dhcp_server = 0, dhcp_lease = 0;
  std::vector<std::uint8_t> dhcp_options;
  bool media_connected = false;
  std::deque<std::string> log;
  std::uint64_t rx = 0, tx = 0, arp = 0, ndp = 0, dropped = 0;
};

enum class RxAction { deliver, reply, drop };

struct RxResult {
  RxAction action = RxAction::drop;
  std::size_t offset = 0, len = 0;   // deliver: the packet inside the frame
  std::size_t reply_len = 0;         // reply: bytes written into the reply buffer
};

// A frame read from the host side. `reply` must hold VANTETH_REPLY_MAX bytes.
RxResult vanteth_rx(VantethState& st, const std::uint8_t* frame, std::size_t len,
                    std::uint8_t* reply);
// The Ethernet header for a packet from the program in tun mode; false drops it
// (not IPv4 or IPv6, or too short).
bool vanteth_tx_header(VantethState& st, const std::uint8_t* pkt, std::size_t len,
                       std::uint8_t hdr[ETH_HDR_LEN]);
// The DHCP server of the masquerade: true when the frame was a DHCP request to the
// server (consumed); *reply_len is the answer's length (0: none).
bool vanteth_dhcp(VantethState& st, const std::uint8_t* frame, std::size_t len, std::uint8_t* reply,
                  std::size_t* reply_len);
// The DHCP message type (option 53) of an option area, 0 when absent.
int vanteth_dhcp_message_type(const std::uint8_t* options, std::size_t len);
// Append a line to the driver's log ring (oldest lines dropped).
void vanteth_log(VantethState& st, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
// Status text for the information query.
std::string vanteth_info(const VantethState& st, const std::string& ifname);
// The emulated peer's MAC for an interface MAC.
void vanteth_peer_mac(const std::uint8_t mac[6], std::uint8_t peer[6]);

// Offloads. With the offload header on, every frame to and from the host side starts
// with VNET_HDR_LEN bytes (flags, gso_type, hdr_len, gso_size, csum_start, csum_offset,
// host byte order); the host side may leave a checksum to the driver and hand over TCP
// frames of up to 64 KB to be cut into segments of gso_size bytes of payload.
inline constexpr std::size_t VNET_HDR_LEN = 10;

// A frame read with its offload header, being handed out one frame at a time.
struct VantethGso {
  const std::uint8_t* frame = nullptr;   // the frame after the header; null when all is handed out
  std::size_t l3 = 0, l4 = 0, hdrs = 0, end = 0;   // IP header, TCP header, payload, end of the IP packet
  std::size_t mss = 0, next = 0;         // payload per segment; offset of the next segment's payload
  std::uint32_t seq = 0;
  std::uint16_t id = 0;
  std::uint32_t index = 0;               // segments handed out
  bool v6 = false, single = false;       // single: the frame goes out as it is
};

// Takes a frame with its offload header; completes a checksum left to the driver in
// place. False drops the frame (unknown offload, or headers that do not fit).
bool vanteth_gso_open(VantethGso& g, std::uint8_t* buf, std::size_t len);
// The next frame, 0 when none is left: the frame itself, or the next segment built
// into `out` (cap bytes) with its IP length, id and checksum, TCP sequence number, flags
// and checksum set. *frame points at it.
std::size_t vanteth_gso_next(VantethGso& g, std::uint8_t* out, std::size_t cap, const std::uint8_t** frame);

// Coalescing on the way to the host side: consecutive TCP segments of one flow written
// by the program are held and merged into one large frame, which goes to the host side
// behind an offload header announcing the segmentation (the reverse of the above).
inline constexpr std::size_t VANTETH_GRO_MAX = 64000;   // largest merged IP packet
inline constexpr std::uint32_t VANTETH_GRO_SEGS = 64;   // segments per merged frame

struct VantethGro {
  std::vector<std::uint8_t> buf;          // offload header, then the frame being built
  std::size_t len = 0;                    // frame bytes held after the header; 0: none
  std::size_t l4 = 0, hdrs = 0;           // TCP header, payload (frame offsets)
  std::size_t mss = 0;                    // payload of the first segment
  std::uint32_t segs = 0, next_seq = 0;
  std::uint16_t next_id = 0;
  bool v6 = false;
  bool closed = false;                    // the last segment was short or pushed: nothing more joins
};

// Offers a frame (link header `eth`, ETH_HDR_LEN bytes, then the IP packet `ip`, `len`
// bytes) to the held frame. True: it was taken (it continues the held frame, or
// starts one when none is held). False: it does not join; the caller sends what is
// held first, then offers it again or sends it alone.
bool vanteth_gro_add(VantethGro& g, const std::uint8_t* eth, const std::uint8_t* ip, std::size_t len);
// Completes the held frame for sending and returns its length with the offload
// header (a lone segment goes as it came, behind a zeroed header); the held frame
// is then empty. 0 when nothing is held.
std::size_t vanteth_gro_finish(VantethGro& g);

}  // namespace host
