// The installed host and the thread-local last error.
#include "host/host.h"

namespace host {

// Each Linux part is built by its own file.
System* linux_system();
Sync* linux_sync();
Net* linux_net();
Console* linux_console();
Driver* linux_driver();
Registry* linux_registry();

namespace {
// Kept per thread, as on Windows, so a failure on one thread can't overwrite the code another is
// about to read. Nothing here clears it on success: read it only after a call has reported
// failure, and before making another that may set it.
thread_local u32 t_last_error = 0;
// Borrowed, not owned: the installed Host must live until install() is called again. Null selects
// the Linux host.
Host* g_installed = nullptr;
}  // namespace

u32 last_error() { return t_last_error; }
void set_last_error(u32 code) { t_last_error = code; }

Host& linux_host() {
  // Built on the first call rather than at program start, so it doesn't depend on the order in
  // which static objects of other files are initialised. The language guarantees that it is built
  // once even if threads race here. Callers get a reference to this one object, so a changed
  // pointer is seen by all of them.
  static Host h = [] {
    Host x;
    x.sys = linux_system();
    x.sync = linux_sync();
    x.net = linux_net();
    x.con = linux_console();
    x.drv = linux_driver();
    x.reg = linux_registry();
    x.iph = linux_iphelper();
    x.certs = linux_certstore();
    return x;
  }();
  return h;
}

// The choice is made anew on each call. A reference kept from before an install() still names the
// earlier host, so call get() at the point of use.
Host& get() { return g_installed ? *g_installed : linux_host(); }
void install(Host* h) { g_installed = h; }

}  // namespace host

namespace host {

// English texts of the codes the stand-ins emit that the program's own table lacks.
std::string error_text(u32 code) {
  struct entry { u32 code; const char* text; };
  static const entry kTexts[] = {
      {1, "Incorrect function."},
      {2, "The system cannot find the file specified."},
      {3, "The system cannot find the path specified."},
      {5, "Access is denied."},
      {6, "The handle is invalid."},
      {8, "Not enough storage is available to process this command."},
      {13, "The data is invalid."},
      {32, "The process cannot access the file because it is being used by another process."},
      {80, "The file exists."},
      {87, "The parameter is incorrect."},
      {111, "The file name is too long."},
      {112, "There is not enough space on the disk."},
      {122, "The data area passed to a system call is too small."},
      {126, "The specified module could not be found."},
      {203, "The system could not find the environment option that was entered."},
      {206, "The filename or extension is too long."},
      {234, "More data is available."},
      {259, "No more data is available."},
      {995, "The I/O operation has been aborted because of either a thread exit or an application request."},
      {1168, "Element not found."},
      {1232, "The network location cannot be reached."},
      {5010, "The object already exists."},
      {10038, "An operation was attempted on something that is not a socket."},
      {10049, "The requested address is not valid in its context."},
      {10109, "The specified class was not found."},
      {11002, "This is usually a temporary error during hostname resolution and means that the local server did not receive a response from an authoritative server."},
      {11003, "A non-recoverable error occurred during a database lookup."},
      {11004, "The requested name is valid, but no data of the requested type was found."},
      {0x80090005u, "Bad Data."},
      {0x8009000Du, "Key does not exist."},
      {0x80090015u, "Provider's public key is invalid."},
      {0x80092004u, "Cannot find object or property."},
  };
  // A plain scan where the first match wins, so the order of the table doesn't matter, but a
  // second entry for the same code would never be reached. Code 87 gives "The parameter is
  // incorrect."
  for (const auto& e : kTexts)
    if (e.code == code) return e.text;
  // An unlisted code gives an empty string, which is how a caller can tell that there is no text
  // here.
  return std::string();
}

}  // namespace host
