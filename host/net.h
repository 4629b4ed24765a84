// Sockets with Winsock meaning: overlapped send/receive emulation, event selection,
// plain calls and name resolution. Addresses use the 28-byte WinAddr layout.
#pragma once

#include <string>
#include <vector>

#include "host/types.h"

namespace host {

// Network event bits of event selection.
enum : u32 { FD_READ = 0x01, FD_WRITE = 0x02, FD_OOB = 0x04, FD_ACCEPT = 0x08,
             FD_CONNECT = 0x10, FD_CLOSE = 0x20 };

struct Net {
  virtual ~Net() = default;
  virtual bool startup() = 0;
  virtual void cleanup() = 0;
  virtual int socket(int win_family, bool stream) = 0;    // -1 on failure
  virtual bool close(int s) = 0;
  virtual bool bind(int s, const WinAddr& a) = 0;
  virtual bool listen(int s, int backlog) = 0;
  virtual int accept(int s, WinAddr* from) = 0;
  virtual bool connect(int s, const WinAddr& a) = 0;      // false + 10035 while in progress
  virtual bool set_nonblocking(int s) = 0;
  virtual bool getsockname(int s, WinAddr* a) = 0;
  enum Opt { SndBuf, RcvBuf, NoDelay, Tos, Error };
  virtual bool getopt(int s, Opt o, int* v) = 0;
  virtual bool setopt(int s, Opt o, int v) = 0;
  virtual int poll_one(int s, bool write, u32 timeout_ms) = 0;   // 1 | 0 | -1
  virtual int send(int s, const void* p, int n) = 0;
  virtual int recv(int s, void* p, int n) = 0;
  // 0 = completed now (bytes in ov->bytes), -1 with last error 997 = queued, other error.
  virtual int recv_ov(int s, void* p, u32 n, WinAddr* from, Overlapped* ov) = 0;
  virtual int send_ov(int s, const void* p, u32 n, const WinAddr* to, Overlapped* ov) = 0;
  // No wait: true with the byte count, or false with 996 (incomplete) or another error.
  virtual bool ov_result(int s, Overlapped* ov, u32* bytes) = 0;
  virtual bool ov_cancel(int s, Overlapped* ov) = 0;       // forget a queued operation
  virtual bool event_select(int s, Handle ev, u32 fd_mask) = 0;
  virtual bool enum_events(int s, Handle ev, u32* fd_events) = 0;
  // 0 or a lookup error code (11001 ...).
  virtual int resolve(const char* name, int win_family, bool numeric, std::vector<WinAddr>* out) = 0;
  virtual bool text_to_addr(const char* text, int win_family, WinAddr* a) = 0;
  virtual bool addr_to_text(const WinAddr& a, std::string* text) = 0;
};

}  // namespace host
