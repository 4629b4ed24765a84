// Translation of the C library's error numbers and name-lookup errors into the
// Windows numbering the program speaks.
#include <cerrno>
#include <netdb.h>

#include "host/types.h"

namespace host {

// Maps three families of host errors, socket errno values, file and device errno values, and
// getaddrinfo results, to the numbers a Windows caller tests for. Each function is a stateless
// switch: zero stays success and an unlisted value still becomes a failure code, so an error
// cannot turn into success. The same errno can differ by context: EACCES is WSAEACCES for a socket
// but ERR_ACCESS_DENIED for a file. The lookup translator hands system errors on to the socket
// one.
u32 errno_to_win_socket(int err) {
  switch (err) {
    case 0: return ERR_SUCCESS;
    case EAGAIN:
#if EWOULDBLOCK != EAGAIN
    // Where both names share one value, as on Linux, a second label would be a duplicate case and
    // would not compile.
    case EWOULDBLOCK:
#endif
    // A connect still under way reads as would-block, the code a Windows caller expects from a
    // non-blocking connect.
    case EINPROGRESS: return WSAEWOULDBLOCK;
    case EALREADY: return WSAEALREADY;
    case EINTR: return WSAEINTR;
    case EBADF: return WSAEBADF;
    case EACCES: case EPERM: return WSAEACCES;
    case EFAULT: return WSAEFAULT;
    case EINVAL: return WSAEINVAL;
    case EMFILE: case ENFILE: return WSAEMFILE;
    case ENOTSOCK: return WSAENOTSOCK;
    case EDESTADDRREQ: return WSAEDESTADDRREQ;
    case EMSGSIZE: return WSAEMSGSIZE;
    case EPROTOTYPE: return WSAEPROTOTYPE;
    case ENOPROTOOPT: return WSAENOPROTOOPT;
    case EPROTONOSUPPORT: return WSAEPROTONOSUPPORT;
    case ESOCKTNOSUPPORT: return WSAESOCKTNOSUPPORT;
    case EOPNOTSUPP: return WSAEOPNOTSUPP;
    case EPFNOSUPPORT: return WSAEPFNOSUPPORT;
    case EAFNOSUPPORT: return WSAEAFNOSUPPORT;
    case EADDRINUSE: return WSAEADDRINUSE;
    case EADDRNOTAVAIL: return WSAEADDRNOTAVAIL;
    case ENETDOWN: return WSAENETDOWN;
    case ENETUNREACH: return WSAENETUNREACH;
    case ENETRESET: return WSAENETRESET;
    case ECONNABORTED: return WSAECONNABORTED;
    case ECONNRESET: case EPIPE: return WSAECONNRESET;
    case ENOBUFS: case ENOMEM: return WSAENOBUFS;
    case EISCONN: return WSAEISCONN;
    case ENOTCONN: return WSAENOTCONN;
    case ETIMEDOUT: return WSAETIMEDOUT;
    case ECONNREFUSED: return WSAECONNREFUSED;
    case ELOOP: return WSAELOOP;
    case ENAMETOOLONG: return WSAENAMETOOLONG;
    case EHOSTDOWN: return WSAEHOSTDOWN;
    case EHOSTUNREACH: return WSAEHOSTUNREACH;
    default: return ERR_GEN_FAILURE;
  }
}

u32 errno_to_win_file(int err) {
  switch (err) {
    case 0: return ERR_SUCCESS;
    case ENOENT: return ERR_FILE_NOT_FOUND;
    case ENOTDIR: return ERR_PATH_NOT_FOUND;
    case EACCES: case EPERM: return ERR_ACCESS_DENIED;
    case EBADF: return ERR_INVALID_HANDLE;
    case ENOMEM: return ERR_NOT_ENOUGH_MEMORY;
    case EBUSY: return ERR_SHARING_VIOLATION;
    case EEXIST: return ERR_FILE_EXISTS;
    case EINVAL: return ERR_INVALID_PARAMETER;
    case ENOSPC: return ERR_DISK_FULL;
    case ENAMETOOLONG: return ERR_FILENAME_EXCED_RANGE;
    case EBADFD: case ENODEV: case ENXIO: return ERR_FILE_NOT_FOUND;   // adapter gone
    case EIO: return ERR_GEN_FAILURE;
    default: return ERR_GEN_FAILURE;
  }
}

u32 gai_to_win(int gai_err, int err) {
  switch (gai_err) {
    case 0: return ERR_SUCCESS;
    case EAI_NONAME: return WSAHOST_NOT_FOUND;
    case EAI_AGAIN: return WSATRY_AGAIN;
    case EAI_FAIL: return WSANO_RECOVERY;
#ifdef EAI_NODATA
    case EAI_NODATA: return WSANO_DATA;
#endif
#ifdef EAI_ADDRFAMILY
    case EAI_ADDRFAMILY: return WSANO_DATA;
#endif
    case EAI_FAMILY: return WSAEAFNOSUPPORT;
    case EAI_SOCKTYPE: return WSAESOCKTNOSUPPORT;
    case EAI_SERVICE: return WSATYPE_NOT_FOUND;
    case EAI_MEMORY: return ERR_NOT_ENOUGH_MEMORY;
    case EAI_BADFLAGS: return WSAEINVAL;
    // Only here does err count: getaddrinfo leaves the real cause in errno for EAI_SYSTEM, so the
    // caller must save errno straight after the lookup.
    case EAI_SYSTEM: return errno_to_win_socket(err);
    default: return WSANO_RECOVERY;
  }
}

}  // namespace host
