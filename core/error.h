// The message function and its flag word, verbosity and mute, log redirection, the
// status check of link and adapter I/O, system error texts, assertions and the
// out-of-memory exit.
#pragma once

#include <cstdarg>
#include <cstdint>

namespace kelmar {

struct arena;

using msg_flags = std::uint32_t;

inline constexpr msg_flags msg_level_mask = 0x0F;
inline constexpr msg_flags msg_fatal = 0x10;
inline constexpr msg_flags msg_nonfatal = 0x20;
inline constexpr msg_flags msg_warn = 0x40;
inline constexpr msg_flags msg_debug = 0x80;
inline constexpr msg_flags msg_errno = 0x100;
inline constexpr msg_flags msg_tls = 0x400;
inline constexpr msg_flags msg_nomute = 0x800;
inline constexpr msg_flags msg_noprefix = 0x1000;
inline constexpr msg_flags msg_usage = 0x2000;
inline constexpr msg_flags msg_virtual_only = 0x4000;
inline constexpr msg_flags msg_option_error = 0x8000;
inline constexpr msg_flags msg_no_newline = 0x10000;
inline constexpr msg_flags msg_no_instance_prefix = 0x20000;
inline constexpr msg_flags msg_mute_mask = 0xFF000000;

// Frequent combinations.
inline constexpr msg_flags M_INFO = 0x1;
inline constexpr msg_flags M_FATAL_ERRNO = msg_fatal | msg_errno;      // 0x110
inline constexpr msg_flags M_FATAL_TLS = msg_fatal | msg_tls;          // 0x410
inline constexpr msg_flags M_WARN_ERRNO = msg_warn | msg_errno;        // 0x140
inline constexpr msg_flags M_USAGE = msg_usage | msg_noprefix | msg_option_error;  // 0xB000
inline constexpr msg_flags M_INFO_NOMUTE = msg_nomute | 0x1;           // 0x801
inline constexpr msg_flags M_INFO_NOPREFIX = msg_noprefix | 0x1;       // 0x1001
constexpr msg_flags mute_category(unsigned cat) { return static_cast<msg_flags>(cat) << 24; }

// The one entry point.
void msg(msg_flags flags, const char* fmt, ...) __attribute__((format(printf, 2, 3)));
void msg_va(msg_flags flags, const char* fmt, va_list ap) __attribute__((format(printf, 2, 0)));
// A line for the next message to carry after its own text, at its level and on its
// stream: how the cause looks on this system and what fixes it. A fatal message writes
// it before the program ends. Dropped if that message is not shown.
void msg_set_hint(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
bool msg_test(msg_flags flags);         // level test only; guards expensive formatting
bool msg_mute_test(msg_flags flags);    // the mute test (counts)

void error_reset();
bool set_debug_level(int level, bool constrain);
int get_debug_level();
bool set_mute_cutoff(int cutoff);
int get_mute_cutoff();
void set_instance_prefix(const char* prefix);   // copied; nullptr for none
using virtual_output_fn = void (*)(void* arg, msg_flags flags, const char* text);
void set_virtual_output(virtual_output_fn fn, void* arg);
void errors_to_stderr();
void set_suppress_timestamps(bool on);
bool suppress_timestamps();
void redirect_stdout_stderr(const char* path, bool append);
bool stdout_redirected();

// Status check of link and adapter I/O.
void set_check_status_levels(msg_flags info_level, msg_flags verbose_level);
void set_check_status_error_delay(unsigned ms);
// Describes what a status check may append: the link protocol's display name and the
// adapter's extended information. Either may be null.
struct status_context {
  const char* proto_name = nullptr;                  // upper case, e.g. "UDPv4"
  const char* (*adapter_info)(void* arg, arena* a) = nullptr;
  void* adapter_arg = nullptr;
};
void check_status(int status, const char* description, const status_context* ctx);
inline void check_status_quick(int status, const char* description, const status_context* ctx) {
  extern msg_flags g_check_status_verbose;
  extern int g_debug_level;
  if (status < 0 || static_cast<int>(g_check_status_verbose & msg_level_mask) <= g_debug_level)
    check_status(status, description, ctx);
}

const char* strerror_win32(std::uint32_t code, arena* a);
const char* msg_flags_string(msg_flags flags, arena* a);

// What a fatal message does after it is written: the program's exit (Part of the
// lifecycle installs one that closes the adapter, the console and the plugins).
using exit_hook_fn = void (*)(int status);
void set_fatal_exit_hook(exit_hook_fn fn);
// The usage hint shown by msg_usage messages (the option parser installs it).
using usage_hook_fn = void (*)();
void set_usage_hook(usage_hook_fn fn);
// What the program's exit runs first, once (the instance set-up installs the adapter
// close here); program_exit_run_hook runs and forgets it.
void program_exit_set_hook(void (*fn)());
void program_exit_run_hook();
// The TLS library's queued error strings for msg_tls (the TLS binding may replace it).
[[noreturn]] void program_exit_via_hook(int status);

[[noreturn]] void assert_failed(const char* file, int line);
int array_index_check(int index, int size, const char* file, int line);
[[noreturn]] void out_of_memory();

}  // namespace kelmar

#define KELMAR_ASSERT(x) \
  do { if (!(x)) ::kelmar::assert_failed(__FILE__, __LINE__); } while (0)
#define KELMAR_INDEX(i, size) ::kelmar::array_index_check((i), (size), __FILE__, __LINE__)
