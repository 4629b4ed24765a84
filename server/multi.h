// The multi-client server's state: the server context with its address tables, one
// client instance per client wrapping a child tunnel context, routing of link packets
// by source address and of adapter packets by destination address, learned routes and
// internal routes, the client-connect sequence, and the broadcast queue.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "control/ssl_pkt.h"
#include "management/manage.h"
#include "server/mroute.h"
#include "server/pf.h"
#include "server/pool.h"
#include "server/schedule.h"
#include "tunnel/context.h"

namespace kelmar {

inline constexpr unsigned POST_PRE_SELECT = 0x1, POST_CONDITIONAL = 0x2, POST_CLOSE_ON_SIGNAL = 0x4,
                          POST_RECORD_TOUCH = 0x8;
inline constexpr unsigned ROUTE_CACHED = 1, ROUTE_AGEABLE = 2;

struct tcp_state;

struct queued_packet {
  std::vector<std::uint8_t> bytes;
  bool unicast = false;
};

struct client_instance {
  tunnel_context context;
  signal_record sig;
  link_info info;                 // UDP: this client's view of the shared socket
  link_endpoints lsa;
  schedule_entry wakeup;          // owner: this instance
  int n_routes = 0;
  std::int64_t created = 0;
  packet_addr real;
  int pool_handle = -1;
  std::string msg_prefix;
  std::string common_name;
  std::deque<std::shared_ptr<queued_packet>> tcp_queue;   // TCP: waiting for its socket
  std::uint32_t reporting_addr = 0;
  bool halted = false;
  bool did_real = false, did_list = false, did_client_id = false, did_iroutes = false, did_open_context = false;
  bool socket_set_called = false;
  unsigned tcp_rwflags = 0;       // TCP: the flags its socket is registered with
  bool connection_established = false;
  int n_clients_delta = 0;
  std::uint32_t client_id = 0;
  pf_context pf;                  // this client's packet filter
  int refcount = 1;
  mgmt_client mgmt;                                  // what the management console was told
  std::vector<std::string> client_auth_config;       // option lines of the console's client-auth
  bool have_client_auth_config = false;
};

struct learned_route {
  packet_addr addr;
  client_instance* instance = nullptr;
  unsigned flags = 0;
  std::uint32_t cache_generation = 0;
  std::int64_t last_reference = 0;
};

struct bcast_slot {
  std::shared_ptr<queued_packet> pkt;
  client_instance* target = nullptr;
};

struct server_context {
  tunnel_context* top = nullptr;
  bool tcp = false;
  addr_table real_table;
  addr_table virtual_table;
  addr_table instance_list;
  std::unordered_map<std::uint32_t, client_instance*> client_ids;
  schedule sched;
  std::vector<bcast_slot> bcast;        // ring
  std::size_t bcast_head = 0, bcast_count = 0, bcast_max = 0;
  addr_pool* pool = nullptr;
  pool_persist* persist = nullptr;
  rate_limit connect_limiter;
  prefix_tracker tracker;
  std::size_t reaper_per_pass = 16, reaper_next = 0;
  packet_addr local_addr;
  std::uint32_t adapter_local = 0, adapter_netmask = 0;
  bool adapter_ipv6 = false;             // the adapter carries IPv6 and has its address
  ipv6_addr adapter_local_ipv6;
  int dev_type = 0;
  bool enable_c2c = false;
  int max_clients = 1024;
  int tcp_queue_limit = 64;
  int n_clients = 0;
  std::uint32_t client_id_counter = 0;
  client_instance* pending = nullptr;
  client_instance* earliest_wakeup = nullptr;
  client_instance* touched = nullptr;
  tcp_state* mtcp = nullptr;            // the TCP loop's event set (TCP server only)
  std::int64_t last_second = 0;
  periodic_timer stale_timer;           // --stale-routes-check
  int stale_ageing = 0;
  tls_auth_precheck_state precheck;
  bool precheck_defined = false;
  buffer mbuf_work;                     // where a queued packet is unpacked for sending
  std::vector<client_instance*> zombies;   // closed, freed at the end of a pass
};

void server_init(server_context* s, tunnel_context* top, bool tcp);
void server_destroy(server_context* s);

client_instance* instance_create(server_context* s, const net_addr* real);
void instance_close(server_context* s, client_instance* ci, bool shutdown);
client_instance* instance_get_udp(server_context* s);

bool process_link_packet(server_context* s, client_instance* ci, unsigned flags);
bool process_adapter_packet(server_context* s, unsigned flags);
bool process_post(server_context* s, client_instance* ci, unsigned flags);
client_instance* get_queued(server_context* s);
void process_timeout(server_context* s, unsigned flags);
void per_second_housekeeping(server_context* s);
// false when the signal ends the server loop.
bool server_signal(server_context* s);

client_instance* lookup_by_virtual(server_context* s, const packet_addr& a, bool prefix_routing);
learned_route* learn_address(server_context* s, client_instance* ci, const packet_addr& a, unsigned flags);
// A learned route that still counts: its instance lives, a cached route belongs to the
// current prefix generation, an ageable one was used recently.
bool route_valid(const server_context* s, const learned_route* r);
void learn_ipv4(server_context* s, client_instance* ci, std::uint32_t addr, int netbits, bool primary);
void learn_ipv6(server_context* s, client_instance* ci, const ipv6_addr& addr, int netbits, bool primary);

// Wait time of the server loop (at most 10 seconds) into the top context.
void server_compute_wait(server_context* s);
// Frees the instances closed during this pass.
void server_reap_zombies(server_context* s);

// The server loops: one configuration pass each.
void run_udp_server(tunnel_context* top);
void run_tcp_server(tunnel_context* top);
// Called when a TCP instance closes: its socket leaves the event set and the rest of
// the current batch of wait results is discarded.
void tcp_forget_instance(tcp_state* t, client_instance* ci);

}  // namespace kelmar
