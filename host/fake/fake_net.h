// A Net for unit tests: in-memory datagram and stream sockets, scripted connect
// results, name lookups with scripted answers and failures, and hooks that let a test
// inject data, closes and resets. Overlapped receives complete when data is injected
// (the event is set through the installed Sync); sends complete at once unless held.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "host/host.h"

namespace host {

WinAddr fake_addr(const char* text, int port);   // numeric IPv4 or IPv6 text
std::string fake_addr_text(const WinAddr& a);    // "1.2.3.4:5" / "[::1]:5"

class FakeNet : public Net {
 public:
  struct Datagram {
    WinAddr peer;                 // source (received) or destination (sent)
    std::vector<std::uint8_t> data;
  };
  struct Connect {
    u32 immediate = 0;            // 0 success, 10035 in progress, or an error
    int polls_before_ready = 0;   // in progress: poll_one(write) answers 0 this often
    u32 so_error = 0;             // in progress: SO_ERROR once writable
  };
  struct Lookup {
    int fail_times = 0;           // the first lookups fail with `error`
    int error = WSAHOST_NOT_FOUND;
    std::vector<WinAddr> addrs;   // then these are returned
  };

  // ---- scripting and inspection ----
  std::map<std::string, Lookup> names;            // by host name (non-numeric lookups)
  std::vector<std::string> lookups;               // "name/numeric" or "name/names" per call
  std::function<void(const char* name)> on_lookup;
  std::deque<Connect> connects;                   // consumed by connect(); empty: refused
  std::vector<WinAddr> connect_targets;
  bool hold_sends = false;                        // sends queue (997) until complete_sends
  bool fail_socket = false;

  void inject_datagram(int s, const WinAddr& from, const std::vector<std::uint8_t>& data);
  void inject_stream(int s, const std::vector<std::uint8_t>& data);
  void inject_close(int s);                       // the peer closed: receive gives 0
  void inject_reset(int s);                       // the peer reset: receive fails 10054
  void queue_accept(int listener, const WinAddr& from);
  void complete_sends();
  const std::vector<Datagram>& sent(int s);       // datagrams or stream writes, in order
  std::vector<std::uint8_t> sent_bytes(int s);    // all bytes sent on s
  int open_sockets() const;
  bool exists(int s) const;
  bool is_listening(int s) const;
  bool is_bound(int s, WinAddr* a) const;
  int opt(int s, Opt o) const;
  int last_socket() const { return next_ - 1; }

  // ---- Net ----
  bool startup() override { return true; }
  void cleanup() override {}
  int socket(int win_family, bool stream) override;
  bool close(int s) override;
  bool bind(int s, const WinAddr& a) override;
  bool listen(int s, int backlog) override;
  int accept(int s, WinAddr* from) override;
  bool connect(int s, const WinAddr& a) override;
  bool set_nonblocking(int s) override;
  bool getsockname(int s, WinAddr* a) override;
  bool getopt(int s, Opt o, int* v) override;
  bool setopt(int s, Opt o, int v) override;
  int poll_one(int s, bool write, u32 timeout_ms) override;
  int send(int s, const void* p, int n) override;
  int recv(int s, void* p, int n) override;
  int recv_ov(int s, void* p, u32 n, WinAddr* from, Overlapped* ov) override;
  int send_ov(int s, const void* p, u32 n, const WinAddr* to, Overlapped* ov) override;
  bool ov_result(int s, Overlapped* ov, u32* bytes) override;
  bool ov_cancel(int s, Overlapped* ov) override;
  bool event_select(int s, Handle ev, u32 fd_mask) override;
  bool enum_events(int s, Handle ev, u32* fd_events) override;
  int resolve(const char* name, int win_family, bool numeric, std::vector<WinAddr>* out) override;
  bool text_to_addr(const char* text, int win_family, WinAddr* a) override;
  bool addr_to_text(const WinAddr& a, std::string* text) override;

 private:
  struct Op {
    int s = -1;
    bool recv = true;
    bool pending = false;
    bool done = false;
    u32 err = 0;
    u32 bytes = 0;
    std::uint8_t* p = nullptr;
    u32 n = 0;
    WinAddr* from = nullptr;
    Datagram out;
    Handle ev;
  };
  struct Sock {
    int family = 0;
    bool stream = false;
    bool nonblocking = false;
    bool bound = false;
    WinAddr local;
    bool listening = false;
    std::deque<WinAddr> accept_queue;
    bool connected = false;
    Connect connecting;
    bool in_progress = false;
    std::deque<Datagram> rx_dgram;
    std::deque<std::uint8_t> rx_stream;
    bool peer_closed = false;
    bool peer_reset = false;
    std::vector<Datagram> tx;
    std::map<int, int> opts;
    Handle sel_ev;
    u32 sel_mask = 0;
    u32 sel_pending = 0;
  };
  Sock* sock(int s);
  const Sock* sock(int s) const;
  bool try_recv(Sock* k, Op* op);
  void wake(int s);
  void deliver(int from_sock, const WinAddr& to, const Datagram& d);

  std::map<int, Sock> socks_;
  std::map<Overlapped*, Op> ops_;
  int next_ = 1000;
};

}  // namespace host
