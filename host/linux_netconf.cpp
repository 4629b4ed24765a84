// rtnetlink through libmnl: one socket per request, acknowledged requests and dumps.
#include <arpa/inet.h>
#include <libmnl/libmnl.h>
#include <linux/neighbour.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "host/netconf.h"

namespace host::nl {

namespace {

// Changes and lists addresses, routes and IPv4 neighbour entries of the kernel. The public
// functions turn their arguments into a message built in a stack buffer, partly through
// addr_change and route_msg, and transact carries it to the kernel and back. A change asks for an
// acknowledgement and hands transact an empty callback; a dump passes a callback that filters each
// answer, reads its attributes through for_each_attr and appends to the result. No state is kept
// between calls, and kernel errors come back as negative errno values.
struct sock_closer {
  void operator()(mnl_socket* s) const { mnl_socket_close(s); }
};
using sock_ptr = std::unique_ptr<mnl_socket, sock_closer>;

using msg_fn = std::function<void(const nlmsghdr*)>;

// Sends one request and reads until the acknowledgement or the end of the dump; every
// answer message goes to fn. 0 or a negative errno.
int transact(nlmsghdr* nlh, const msg_fn& fn) {
  sock_ptr s(mnl_socket_open(NETLINK_ROUTE));
  // The return value is computed before the unique_ptr closes the socket, so on the later error
  // paths the close cannot overwrite errno.
  if (!s) return -errno;
  if (mnl_socket_bind(s.get(), 0, MNL_SOCKET_AUTOPID) < 0) return -errno;
  const unsigned seq = static_cast<unsigned>(std::time(nullptr));
  nlh->nlmsg_seq = seq;
  const unsigned portid = mnl_socket_get_portid(s.get());
  if (mnl_socket_sendto(s.get(), nlh, nlh->nlmsg_len) < 0) return -errno;
  // A dump arrives as datagrams holding several messages. One that did not fit would be truncated,
  // which libmnl reports as an error, so the buffer is larger than for a request.
  std::vector<char> buf(MNL_SOCKET_BUFFER_SIZE * 4);
  struct ctx_t {
    const msg_fn* fn;
  } ctx{&fn};
  for (;;) {
    const int n = static_cast<int>(mnl_socket_recvfrom(s.get(), buf.data(), buf.size()));
    if (n < 0) return -errno;
    const int r = mnl_cb_run(
        buf.data(), static_cast<size_t>(n), seq, portid,
        [](const nlmsghdr* m, void* data) -> int {
          auto* c = static_cast<ctx_t*>(data);
          if (*c->fn) (*c->fn)(m);
          return MNL_CB_OK;
        },
        &ctx);
    // A kernel refusal arrives as an error message; mnl_cb_run checks sequence and port id, puts
    // the kernel's code into errno and returns a negative value. An error code of 0 is the
    // acknowledgement and gives MNL_CB_STOP, as the end of a dump does. Another result means more
    // datagrams follow.
    if (r < 0) return -errno;
    if (r == MNL_CB_STOP) return 0;
  }
}

template <typename F>
void for_each_attr(const nlmsghdr* m, unsigned offset, F fn) {
  // libmnl takes a plain function pointer, so the lambda below cannot capture; the holder carries
  // fn through the void pointer and lives on this stack frame until the parse ends.
  struct holder {
    F* fn;
  } h{&fn};
  mnl_attr_parse(
      m, offset,
      [](const nlattr* a, void* data) -> int {
        (*static_cast<holder*>(data)->fn)(a);
        return MNL_CB_OK;
      },
      &h);
}

// Builds an add or delete request for one address. addr points to 4 bytes for AF_INET and 16
// otherwise, in network byte order.
int addr_change(int type, unsigned flags, unsigned ifindex, int family, const void* addr, int prefix) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = static_cast<unsigned short>(type);
  // Without NLM_F_ACK a successful change would get no answer and transact would block in its
  // receive.
  nlh->nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = static_cast<unsigned char>(family);
  ifa->ifa_prefixlen = static_cast<unsigned char>(prefix);
  ifa->ifa_index = ifindex;
  ifa->ifa_scope = RT_SCOPE_UNIVERSE;
  const unsigned len = family == AF_INET ? 4 : 16;
  // Skips duplicate address detection, so the IPv6 address is usable at once instead of staying
  // tentative.
  if (family == AF_INET6) ifa->ifa_flags = IFA_F_NODAD;
  mnl_attr_put(nlh, IFA_LOCAL, len, addr);
  mnl_attr_put(nlh, IFA_ADDRESS, len, addr);
  // A /31 or /32 has no broadcast address, and a deletion does not need one.
  if (family == AF_INET && type == RTM_NEWADDR && prefix < 31) {
    std::uint32_t a;
    std::memcpy(&a, addr, 4);
    const std::uint32_t mask = prefix == 0 ? 0 : htonl(~0u << (32 - prefix));
    const std::uint32_t bcast = (a & mask) | ~mask;
    mnl_attr_put_u32(nlh, IFA_BROADCAST, bcast);
  }
  return transact(nlh, nullptr);
}

// Builds an add or delete request for one route in the main table. A null gw means the destination
// is directly on the link, and ifindex 0 leaves the interface out of the request.
int route_msg(int type, unsigned flags, int family, const void* dst, int prefix, const void* gw, unsigned ifindex,
              std::uint32_t metric) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = static_cast<unsigned short>(type);
  nlh->nlmsg_flags = static_cast<unsigned short>(NLM_F_REQUEST | NLM_F_ACK | flags);
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rt->rtm_family = static_cast<unsigned char>(family);
  rt->rtm_dst_len = static_cast<unsigned char>(prefix);
  rt->rtm_table = RT_TABLE_MAIN;
  rt->rtm_protocol = type == RTM_DELROUTE ? RTPROT_UNSPEC : RTPROT_STATIC;   // deletion matches any origin
  rt->rtm_type = RTN_UNICAST;
  rt->rtm_scope = (gw || type == RTM_DELROUTE) ? RT_SCOPE_UNIVERSE : RT_SCOPE_LINK;
  // For a deletion this replaces the scope set above; RT_SCOPE_NOWHERE acts as a wildcard for
  // IPv4, so link and gateway routes both match.
  if (type == RTM_DELROUTE) rt->rtm_scope = RT_SCOPE_NOWHERE;
  const unsigned len = family == AF_INET ? 4 : 16;
  mnl_attr_put(nlh, RTA_DST, len, dst);
  if (gw) mnl_attr_put(nlh, RTA_GATEWAY, len, gw);
  if (ifindex) mnl_attr_put_u32(nlh, RTA_OIF, ifindex);
  // An add states its metric even when it is 0. A deletion with metric 0 omits the attribute, so
  // the metric does not narrow the match.
  if (metric || type == RTM_NEWROUTE) mnl_attr_put_u32(nlh, RTA_PRIORITY, metric);
  return transact(nlh, nullptr);
}

}  // namespace

// Takes a mask in host byte order and returns -1 if its one bits are not contiguous from the top.
// 0xFFFFFF00 gives 24; 0xFF00FF00 stops at n = 8, whose canonical mask 0xFF000000 differs, so the
// result is -1.
int mask_to_prefix(std::uint32_t mask) {
  int n = 0;
  while (n < 32 && (mask & (0x80000000u >> n))) ++n;
  const std::uint32_t canon = n == 0 ? 0 : ~0u << (32 - n);
  return canon == mask ? n : -1;
}

// With replace an existing address is updated; without it NLM_F_EXCL makes the kernel answer
// -EEXIST.
int addr_add(unsigned ifindex, int family, const void* addr, int prefix, bool replace) {
  return addr_change(RTM_NEWADDR, NLM_F_CREATE | (replace ? NLM_F_REPLACE : NLM_F_EXCL), ifindex, family, addr,
                     prefix);
}

int addr_del(unsigned ifindex, int family, const void* addr, int prefix) {
  return addr_change(RTM_DELADDR, 0, ifindex, family, addr, prefix);
}

int addr_dump(std::vector<addr_entry>* out) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETADDR;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* ifa = static_cast<ifaddrmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ifaddrmsg)));
  ifa->ifa_family = AF_UNSPEC;
  return transact(nlh, [out](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWADDR) return;
    const auto* a = static_cast<const ifaddrmsg*>(mnl_nlmsg_get_payload(m));
    addr_entry e;
    e.ifindex = a->ifa_index;
    e.family = a->ifa_family;
    e.prefix = a->ifa_prefixlen;
    const unsigned want = a->ifa_family == AF_INET ? 4 : 16;
    bool have = false, local = false;
    for_each_attr(m, sizeof(ifaddrmsg), [&](const nlattr* attr) {
      const int t = mnl_attr_get_type(attr);
      // On a point-to-point link IFA_ADDRESS is the peer and IFA_LOCAL our own address, so
      // IFA_LOCAL wins in either order. IFA_ADDRESS serves as the fallback, which IPv6 commonly
      // needs. The length check also keeps the copy within the size expected for the family.
      if (local || mnl_attr_get_payload_len(attr) != want) return;
      if (t == IFA_LOCAL || (t == IFA_ADDRESS && !have)) {
        std::memcpy(e.addr, mnl_attr_get_payload(attr), want);
        have = true;
        local = t == IFA_LOCAL;
      }
    });
    if (have && (e.family == AF_INET || e.family == AF_INET6)) out->push_back(e);
  });
}

int route4_add(std::uint32_t dst, int prefix, std::uint32_t gw, unsigned ifindex, std::uint32_t metric) {
  const std::uint32_t d = htonl(dst), g = htonl(gw);
  return route_msg(RTM_NEWROUTE, NLM_F_CREATE | NLM_F_EXCL, AF_INET, &d, prefix, gw ? &g : nullptr, ifindex,
                   metric);
}

int route4_del(std::uint32_t dst, int prefix, std::uint32_t gw, unsigned ifindex, std::uint32_t metric) {
  const std::uint32_t d = htonl(dst), g = htonl(gw);
  return route_msg(RTM_DELROUTE, 0, AF_INET, &d, prefix, gw ? &g : nullptr, ifindex, metric);
}

// Unlike the IPv4 functions this takes addresses as bytes in network order, and a null pointer,
// not a zero address, means no gateway.
int route6_change(bool add, const std::uint8_t dst[16], int prefix, const std::uint8_t* gw, unsigned ifindex,
                  std::uint32_t metric) {
  return route_msg(add ? RTM_NEWROUTE : RTM_DELROUTE, add ? (NLM_F_CREATE | NLM_F_EXCL) : 0, AF_INET6, dst,
                   prefix, gw, ifindex, metric);
}

int route4_dump(std::vector<route_entry>* out) {
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETROUTE;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* rt = static_cast<rtmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(rtmsg)));
  rt->rtm_family = AF_INET;
  return transact(nlh, [out](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWROUTE) return;
    const auto* r = static_cast<const rtmsg*>(mnl_nlmsg_get_payload(m));
    // The dump can include other tables and local or broadcast routes, so the choice is made here.
    if (r->rtm_table != RT_TABLE_MAIN || r->rtm_type != RTN_UNICAST) return;
    route_entry e;
    e.prefix = r->rtm_dst_len;
    e.protocol = r->rtm_protocol;
    for_each_attr(m, sizeof(rtmsg), [&](const nlattr* attr) {
      const int t = mnl_attr_get_type(attr);
      // A default route carries no RTA_DST, and an on-link route no RTA_GATEWAY; such fields keep
      // the value route_entry starts with. Addresses are converted to host order, while interface
      // index and metric already are.
      if (t == RTA_DST && mnl_attr_get_payload_len(attr) == 4) e.dst = ntohl(mnl_attr_get_u32(attr));
      if (t == RTA_GATEWAY && mnl_attr_get_payload_len(attr) == 4) e.gw = ntohl(mnl_attr_get_u32(attr));
      if (t == RTA_OIF && mnl_attr_get_payload_len(attr) == 4) e.ifindex = mnl_attr_get_u32(attr);
      if (t == RTA_PRIORITY && mnl_attr_get_payload_len(attr) == 4) e.metric = mnl_attr_get_u32(attr);
    });
    out->push_back(e);
  });
}

int neigh_flush(unsigned ifindex) {
  struct entry {
    int family;
    std::uint8_t addr[16];
    unsigned len;
  };
  std::vector<entry> found;
  char buf[MNL_SOCKET_BUFFER_SIZE];
  nlmsghdr* nlh = mnl_nlmsg_put_header(buf);
  nlh->nlmsg_type = RTM_GETNEIGH;
  nlh->nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  auto* nd = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(nlh, sizeof(ndmsg)));
  nd->ndm_family = AF_INET;
  int r = transact(nlh, [&](const nlmsghdr* m) {
    if (m->nlmsg_type != RTM_NEWNEIGH) return;
    const auto* n = static_cast<const ndmsg*>(mnl_nlmsg_get_payload(m));
    // The request names no interface, so entries of other interfaces are dropped here.
    if (static_cast<unsigned>(n->ndm_ifindex) != ifindex) return;
    for_each_attr(m, sizeof(ndmsg), [&](const nlattr* attr) {
      if (mnl_attr_get_type(attr) == NDA_DST && mnl_attr_get_payload_len(attr) == 4) {
        entry e{n->ndm_family, {}, 4};
        std::memcpy(e.addr, mnl_attr_get_payload(attr), 4);
        found.push_back(e);
      }
    });
  });
  if (r < 0) return r;
  // Deletion starts after the dump has ended, so the table is not changed while it is being listed
  // and buf can be reused. Single results are ignored, since an entry may vanish in between; 0
  // therefore means that the listing succeeded.
  for (const entry& e : found) {
    nlmsghdr* d = mnl_nlmsg_put_header(buf);
    d->nlmsg_type = RTM_DELNEIGH;
    d->nlmsg_flags = NLM_F_REQUEST | NLM_F_ACK;
    auto* n = static_cast<ndmsg*>(mnl_nlmsg_put_extra_header(d, sizeof(ndmsg)));
    n->ndm_family = static_cast<unsigned char>(e.family);
    n->ndm_ifindex = static_cast<int>(ifindex);
    mnl_attr_put(d, NDA_DST, e.len, e.addr);
    (void)transact(d, nullptr);
  }
  return 0;
}

}  // namespace host::nl
