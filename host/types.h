// Basic types and Windows constants shared by every part of the host interface.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace host {

using u32 = std::uint32_t;

// Last error in Windows numbering (thread-local like the Windows one).
u32 last_error();
void set_last_error(u32 code);
// Translations used by every Linux stand-in.
u32 errno_to_win_socket(int err);
u32 errno_to_win_file(int err);
u32 gai_to_win(int gai_err, int err);
// The "system message table": text for a code the fixed program table lacks,
// or the empty string when the system has none.
std::string error_text(u32 code);

// Error numbers the program tests or prints.
enum : u32 {
  ERR_SUCCESS = 0,
  ERR_INVALID_FUNCTION = 1,
  ERR_FILE_NOT_FOUND = 2,
  ERR_PATH_NOT_FOUND = 3,
  ERR_ACCESS_DENIED = 5,
  ERR_INVALID_HANDLE = 6,
  ERR_NOT_ENOUGH_MEMORY = 8,
  ERR_INVALID_DATA = 13,
  ERR_GEN_FAILURE = 31,
  ERR_SHARING_VIOLATION = 32,
  ERR_FILE_EXISTS = 80,
  ERR_INVALID_PARAMETER = 87,
  ERR_BUFFER_OVERFLOW = 111,
  ERR_DISK_FULL = 112,
  ERR_INSUFFICIENT_BUFFER = 122,
  ERR_MOD_NOT_FOUND = 126,
  ERR_ENVVAR_NOT_FOUND = 203,
  ERR_FILENAME_EXCED_RANGE = 206,
  ERR_MORE_DATA = 234,
  ERR_NO_MORE_ITEMS = 259,
  ERR_OPERATION_ABORTED = 995,
  ERR_IO_INCOMPLETE = 996,
  ERR_IO_PENDING = 997,
  WSAEINTR = 10004,
  WSAEBADF = 10009,
  WSAEACCES = 10013,
  WSAEFAULT = 10014,
  WSAEINVAL = 10022,
  WSAEMFILE = 10024,
  WSAEWOULDBLOCK = 10035,
  WSAEINPROGRESS = 10036,
  WSAEALREADY = 10037,
  WSAENOTSOCK = 10038,
  WSAEDESTADDRREQ = 10039,
  WSAEMSGSIZE = 10040,
  WSAEPROTOTYPE = 10041,
  WSAENOPROTOOPT = 10042,
  WSAEPROTONOSUPPORT = 10043,
  WSAESOCKTNOSUPPORT = 10044,
  WSAEOPNOTSUPP = 10045,
  WSAEPFNOSUPPORT = 10046,
  WSAEAFNOSUPPORT = 10047,
  WSAEADDRINUSE = 10048,
  WSAEADDRNOTAVAIL = 10049,
  WSAENETDOWN = 10050,
  WSAENETUNREACH = 10051,
  WSAENETRESET = 10052,
  WSAECONNABORTED = 10053,
  WSAECONNRESET = 10054,
  WSAENOBUFS = 10055,
  WSAEISCONN = 10056,
  WSAENOTCONN = 10057,
  WSAETIMEDOUT = 10060,
  WSAECONNREFUSED = 10061,
  WSAELOOP = 10062,
  WSAENAMETOOLONG = 10063,
  WSAEHOSTDOWN = 10064,
  WSAEHOSTUNREACH = 10065,
  WSATYPE_NOT_FOUND = 10109,
  WSAHOST_NOT_FOUND = 11001,
  WSATRY_AGAIN = 11002,
  WSANO_RECOVERY = 11003,
  WSANO_DATA = 11004,
};

// Address families in Windows numbering.
enum : int { WIN_AF_UNSPEC = 0, WIN_AF_INET = 2, WIN_AF_INET6 = 23 };

// A waitable object (event, console input, named event, semaphore).
struct Handle {
  int id = -1;
  bool valid() const { return id >= 0; }
  bool operator==(const Handle&) const = default;
};

// An overlapped operation's record: the event that is signalled when the result
// is waiting, the byte count, and the stand-in's private state.
struct Overlapped {
  Handle event;
  u32 bytes = 0;
  void* impl = nullptr;
};

// The 28-byte address layout of the link module: family (2 or 23) in the first two
// bytes (native order), port in network order, then the address as Windows lays it.
struct WinAddr {
  std::uint8_t b[28] = {};
  int len = 0;
};

}  // namespace host
