// TCP frames for the adapter's offload tests: Ethernet + IPv4 (DF) or IPv6 + TCP with a
// timestamp option + payload, checksums left open (the segmentation path fills them in
// for each segment), and that path run over an offload header and frame.
#pragma once

#include <cstdint>
#include <vector>

#include "host/vanteth.h"

namespace tcp_frames {

using bytes = std::vector<std::uint8_t>;

constexpr std::uint8_t FIN = 0x01, PSH = 0x08, ACK = 0x10, CWR = 0x80;

inline void put16(bytes& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
inline void put32(bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, static_cast<std::uint16_t>(v >> 16));
  put16(b, at + 2, static_cast<std::uint16_t>(v));
}

inline bytes payload_of(std::size_t n) {
  bytes p(n);
  for (std::size_t i = 0; i < n; ++i) p[i] = static_cast<std::uint8_t>(i * 7 + (i >> 8));
  return p;
}

// IPv4 identification `ip_id`, TCP sequence number `seq`, ack 77, window 512, options
// NOP NOP timestamp.
inline bytes tcp_frame(bool v6, const bytes& payload, std::uint8_t tcp_flags, std::uint16_t ip_id,
                       std::uint32_t seq) {
  const std::size_t ip_len = v6 ? 40 : 20, tcp_len = 32;
  bytes f(14 + ip_len + tcp_len);
  for (int i = 0; i < 12; ++i) f[i] = static_cast<std::uint8_t>(0x10 + i);
  f[12] = v6 ? 0x86 : 0x08;
  f[13] = v6 ? 0xDD : 0x00;
  const std::size_t ip = 14, tcp = 14 + ip_len;
  if (v6) {
    f[ip] = 0x60;
    put16(f, ip + 4, static_cast<std::uint16_t>(tcp_len + payload.size()));
    f[ip + 6] = 6;
    f[ip + 7] = 64;
    f[ip + 8] = 0xfd;
    f[ip + 23] = 1;
    f[ip + 24] = 0xfd;
    f[ip + 39] = 2;
  } else {
    f[ip] = 0x45;
    put16(f, ip + 2, static_cast<std::uint16_t>(ip_len + tcp_len + payload.size()));
    put16(f, ip + 4, ip_id);
    put16(f, ip + 6, 0x4000);
    f[ip + 8] = 64;
    f[ip + 9] = 6;
    put32(f, ip + 12, 0x0A070001);
    put32(f, ip + 16, 0x0A070002);
  }
  put16(f, tcp, 40000);
  put16(f, tcp + 2, 5201);
  put32(f, tcp + 4, seq);
  put32(f, tcp + 8, 77);
  f[tcp + 12] = (tcp_len / 4) << 4;
  f[tcp + 13] = tcp_flags;
  put16(f, tcp + 14, 512);
  f[tcp + 20] = 1;
  f[tcp + 21] = 1;
  f[tcp + 22] = 8;
  f[tcp + 23] = 10;
  put32(f, tcp + 24, 123456);
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

inline bytes with_hdr(const bytes& hdr, const bytes& frame) {
  bytes b = hdr;
  b.insert(b.end(), frame.begin(), frame.end());
  return b;
}

// Opens offload header + frame and collects every frame handed out.
inline std::vector<bytes> split(bytes buf, bool* opened = nullptr) {
  std::vector<bytes> out;
  host::VantethGso g;
  const bool ok = host::vanteth_gso_open(g, buf.data(), buf.size());
  if (opened) *opened = ok;
  if (!ok) return out;
  bytes seg(65536);
  const std::uint8_t* f = nullptr;
  while (std::size_t n = host::vanteth_gso_next(g, seg.data(), seg.size(), &f)) out.emplace_back(f, f + n);
  return out;
}

}  // namespace tcp_frames
