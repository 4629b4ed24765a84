// Scripts, their environment and the external programs: the argument vector with its
// small format language, starting a program and judging its result behind the
// script-security gate, the up/down hook runner, the system directory the built-in
// programs are started from, the network-command semaphore, temporary files and safe
// file names. Children always get an argument array; the quoted line is for the log.
#pragma once

#include <string>
#include <vector>

#include "core/buffer.h"
#include "core/error.h"

namespace kelmar {

struct env_set;
struct plugin_group;

// Script security levels (--script-security).
enum : int { SSEC_NONE = 0, SSEC_BUILT_IN = 1, SSEC_SCRIPTS = 2, SSEC_PW_ENV = 3 };
int script_security();
// Set by the --script-security option (and back to 1 for each configuration pass).
void script_security_set(int level);

// Flags of the start functions.
inline constexpr unsigned S_SCRIPT = 1;   // a user script (needs level 2)
inline constexpr unsigned S_FATAL = 2;    // a failure is fatal in the checking form

// ---- argument vector -------------------------------------------------------------------

struct arg_vector {
  std::vector<std::string> argv;
  std::string display;            // the arguments as the format shows them
};

// Build from a format of white-space separated tokens: literal words and the
// directives %s, %sc, %d, %u, %s/%d, %s%sc (see misc.cpp). Build starts empty,
// append keeps what is there. Any other directive is an assertion failure.
void argv_printf(arg_vector* a, const char* format, ...);
void argv_printf_cat(arg_vector* a, const char* format, ...);
arg_vector argv_insert_head(const arg_vector& a, const char* head);
// The arguments joined by single spaces.
std::string argv_text(const arg_vector& a);
void argv_msg(msg_flags flags, const arg_vector& a);
void argv_msg_prefix(msg_flags flags, const arg_vector& a, const char* prefix);
// The command line as the program start writes it (cleaned, quoted words): log only.
std::string argv_command_line(const arg_vector& a);
// One argument as the child receives it: bytes outside the printable class, double
// quotes, CR and LF become "_".
std::string argv_clean_arg(const std::string& s);

// ---- environment -------------------------------------------------------------------------

// The name=value strings handed to a child: names reduced to letters, digits and "_"
// (at least 2 characters), values to printable characters; with check, password
// variables are left out below script security 3.
std::vector<std::string> env_set_export(const env_set* es, bool check);
bool env_name_is_password(const char* name);

// ---- programs ---------------------------------------------------------------------------

// Exit code of the program, or -1 when it did not start (empty vector, refused by the
// script-security level, start failure).
int corvane_execve(const arg_vector& a, const env_set* es, unsigned flags);
// True on exit code 0; otherwise, with a message, "%s: %s" at fatal level (S_FATAL) or
// as a warning.
bool corvane_execve_check(const arg_vector& a, const env_set* es, unsigned flags, const char* message);
// A user script with the failure text "WARNING: Failed running command (%s)".
bool corvane_run_script(const arg_vector& a, const env_set* es, unsigned flags, const char* hook);
std::string system_error_message(int status);

// The up, down and route-pre-down hook: sets the hook variables in es and runs
// "%sc %s %d %d %s %s %s" (command, adapter, adapter MTU, link MTU, local address,
// remote address or netmask, context) as a script; failures are fatal.
struct hook_args {
  const char* command = nullptr;
  const char* dev = nullptr;
  const char* dev_type = nullptr;
  int tun_mtu = 0;
  int link_mtu = 0;
  const char* local = nullptr;
  const char* remote_netmask = nullptr;
  const char* context = nullptr;
  const char* signal_text = nullptr;
  const char* script_type = nullptr;
  const plugin_group* plugins = nullptr;   // called first when one handles plugin_type
  int plugin_type = -1;
};
void run_up_down(const hook_args& h, env_set* es);

// Runs a command line given as one option value (split as a script command) with extra
// arguments, as a script; false on failure (logged with the hook name).
bool run_command_with_args(const char* command, const std::vector<std::string>& extra, const env_set* es,
                           const char* hook);

// ---- system directory --------------------------------------------------------------------

// Reads SystemRoot (or takes the --win-sys path) and sets "SystemRoot" in es; the value is
// kept for the process. Absent or too long is fatal when a program needs it.
void win_sys_path_init(const std::string& win_sys, env_set* es);
const std::string& win_sys_path();
// <system directory>\system32\<name>, e.g. "netsh.exe".
std::string win_sys_program(const char* name);

// ---- network-command semaphore ---------------------------------------------------------------

void netcmd_semaphore_init();
void netcmd_semaphore_close();
void netcmd_semaphore_lock();
void netcmd_semaphore_release();

// ---- files ------------------------------------------------------------------------------------

// A new empty file "kelmar_<prefix>_<32 hex>.tmp" in dir; fatal on failure.
const char* create_temp_file(const char* dir, const char* prefix, arena* a);
// dir + separator + cleaned name, or nullptr when the name is reserved.
const char* gen_path(const char* dir, const char* file, arena* a);
// The client-config-dir file of a common name: the safe path of the name in dir, or
// nullptr when the name is empty or not acceptable as a file name.
const char* client_config_path(const char* dir, const std::string& common_name, arena* a);


}  // namespace kelmar
