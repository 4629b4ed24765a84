// Frames from the program through the adapter's coalescing: whatever is taken must
// come out as one frame whose lengths and checksums are right and which the
// segmentation path cuts back into exactly the frames that went in.
// Input: frames, each a 2-byte length and its bytes; the first byte of each frame
// (not sent) says whether its IPv4 header and TCP checksums are set right first, so
// that valid segments are common.
#include <cstdint>
#include <cstring>
#include <vector>

#include "host/vanteth.h"

namespace {

using bytes = std::vector<uint8_t>;

uint32_t sum16(const uint8_t* p, size_t n, uint32_t acc = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) acc += static_cast<uint32_t>(p[i] << 8 | p[i + 1]);
  if (n & 1) acc += static_cast<uint32_t>(p[n - 1]) << 8;
  return acc;
}
uint16_t fold(uint32_t acc) {
  while (acc >> 16) acc = (acc & 0xFFFF) + (acc >> 16);
  return static_cast<uint16_t>(acc);
}
uint32_t pseudo(const uint8_t* ip, bool v6, size_t l4_len) {
  return (v6 ? sum16(ip + 8, 32) : sum16(ip + 12, 8)) + 6 + static_cast<uint32_t>(l4_len);
}

// Sets the IPv4 header checksum and the TCP checksum when the frame looks like TCP.
void fix_sums(bytes& f) {
  if (f.size() < 14 + 40 + 20) return;
  uint8_t* ip = f.data() + 14;
  const bool v6 = f[12] == 0x86 && f[13] == 0xDD;
  if (!v6 && !(f[12] == 0x08 && f[13] == 0x00)) return;
  const size_t iph = v6 ? 40 : static_cast<size_t>(ip[0] & 0x0F) * 4;
  if (iph < 20 || 14 + iph + 20 > f.size()) return;
  if (!v6) {
    ip[10] = ip[11] = 0;
    const uint16_t s = static_cast<uint16_t>(~fold(sum16(ip, iph)));
    ip[10] = static_cast<uint8_t>(s >> 8);
    ip[11] = static_cast<uint8_t>(s);
  }
  uint8_t* tcp = ip + iph;
  const size_t l4 = f.size() - 14 - iph;
  tcp[16] = tcp[17] = 0;
  const uint16_t s = static_cast<uint16_t>(~fold(sum16(tcp, l4, pseudo(ip, v6, l4))));
  tcp[16] = static_cast<uint8_t>(s >> 8);
  tcp[17] = static_cast<uint8_t>(s);
}

void check(host::VantethGro& g, std::vector<bytes>& taken) {
  const size_t n = host::vanteth_gro_finish(g);
  if (taken.empty()) {
    if (n != 0) __builtin_trap();
    return;
  }
  if (n <= host::VNET_HDR_LEN || g.len != 0) __builtin_trap();
  bytes vh(g.buf.begin(), g.buf.begin() + host::VNET_HDR_LEN);
  bytes frame(g.buf.begin() + host::VNET_HDR_LEN, g.buf.begin() + static_cast<std::ptrdiff_t>(n));
  if (vh == bytes(host::VNET_HDR_LEN)) {
    if (taken.size() != 1 || frame != taken[0]) __builtin_trap();
    taken.clear();
    return;
  }
  if (taken.size() < 2) __builtin_trap();
  // Lengths and checksums as the host side will read them.
  const bool v6 = vh[1] == 4;
  const uint8_t* ip = frame.data() + 14;
  uint16_t csum_start, csum_offset;
  std::memcpy(&csum_start, &vh[6], 2);
  std::memcpy(&csum_offset, &vh[8], 2);
  if (vh[0] != 1 || (vh[1] != 1 && vh[1] != 4) || csum_offset != 16 || csum_start + 20u > frame.size()) __builtin_trap();
  const size_t ip_len = frame.size() - 14;
  if (v6) {
    if (static_cast<size_t>(ip[4] << 8 | ip[5]) != ip_len - 40) __builtin_trap();
  } else {
    if (static_cast<size_t>(ip[2] << 8 | ip[3]) != ip_len) __builtin_trap();
    if (fold(sum16(ip, static_cast<size_t>(ip[0] & 0x0F) * 4)) != 0xFFFF) __builtin_trap();
  }
  // Complete the checksum from the partial sum in its field, then verify it in full.
  bytes done = frame;
  const size_t l4_len = done.size() - csum_start;
  const uint16_t c = static_cast<uint16_t>(~fold(sum16(done.data() + csum_start, l4_len)));
  done[csum_start + 16] = static_cast<uint8_t>(c >> 8);
  done[csum_start + 17] = static_cast<uint8_t>(c);
  if (fold(sum16(done.data() + csum_start, l4_len, pseudo(done.data() + 14, v6, l4_len))) != 0xFFFF) __builtin_trap();
  // Cut again: the same segments.
  bytes buf = vh;
  buf.insert(buf.end(), frame.begin(), frame.end());
  host::VantethGso s;
  if (!host::vanteth_gso_open(s, buf.data(), buf.size())) __builtin_trap();
  bytes seg(65536);
  const uint8_t* f = nullptr;
  size_t i = 0;
  while (size_t k = host::vanteth_gso_next(s, seg.data(), seg.size(), &f)) {
    if (i >= taken.size() || bytes(f, f + k) != taken[i]) __builtin_trap();
    ++i;
  }
  if (i != taken.size()) __builtin_trap();
  taken.clear();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  host::VantethGro g;
  std::vector<bytes> taken;
  while (size >= 3) {
    const size_t len = static_cast<size_t>(data[0] << 8 | data[1]);
    const bool fix = data[2] & 1;
    data += 3;
    size -= 3;
    const size_t n = len < size ? len : size;
    bytes f(data, data + n);
    data += n;
    size -= n;
    if (f.size() < host::ETH_HDR_LEN) continue;
    if (fix) fix_sums(f);
    auto offer = [&] { return host::vanteth_gro_add(g, f.data(), f.data() + host::ETH_HDR_LEN, f.size() - host::ETH_HDR_LEN); };
    bool ok = offer();
    if (!ok && g.len) {
      check(g, taken);
      ok = offer();
    }
    if (ok) taken.push_back(f);
    if (g.closed && g.len) check(g, taken);
  }
  check(g, taken);
  return 0;
}
