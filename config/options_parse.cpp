// Option sources, the line reader, the tokenizer and the dispatcher.

#include <arpa/inet.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <new>
#include <string>
#include <string_view>
#include <unordered_map>

#include "core/env_set.h"
#include "config/options.h"
#include "config/options_internal.h"
#include "datachannel/crypto.h"
#include "host/host.h"

namespace kelmar {

using namespace opt_detail;

namespace {

// Turns option sources into token arrays and hands them to apply_option, which looks up the
// catalogue row by name and calls its handler. Files and in-memory texts run through read_lines,
// pushed text has its own comma-separated loop, and the command line is cut at its leading dashes.
// Handlers can call back in here, for a nested file or a connection block, so reading is recursive
// and the level argument bounds it. The permitted mask decides which options a source may use,
// while found collects the classes that were accepted. Once loading is done, options_verify_start
// checks the finished set for contradictions between options.
constexpr const char* kInline = "[[INLINE]]";
constexpr const char* kVersion = "2.0";

// Reads a file or an in-memory text one line at a time. A line keeps its delimiter
// (when there is one); what exceeds cap characters is consumed but not stored, and
// the line is marked as overlong.
struct line_reader {
  // Set either fp or text before the first call to next(); fp is used when both are set. text must
  // end in a zero byte, since that byte is its end mark.
  std::FILE* fp = nullptr;
  const char* text = nullptr;
  std::size_t pos = 0;
  char delim = '\n';
  bool keep_delim = true;

  // Returns false only when the input ended before a single character was read, so a last line
  // without a delimiter still counts. "a\nb" gives "a\n", then "b", then false. With keep_delim
  // off, "a,,b" gives "a", an empty piece and "b".
  bool next(std::string* line, std::size_t cap, bool* overlong) {
    line->clear();
    *overlong = false;
    bool any = false;
    for (;;) {
      int ch;
      if (fp) {
        ch = std::fgetc(fp);
        if (ch == EOF) break;
      } else {
        // The zero byte is tested before pos moves, so further calls at the end of the text stay
        // there and keep returning false.
        ch = static_cast<unsigned char>(text[pos]);
        if (ch == 0) break;
        ++pos;
      }
      any = true;
      if (ch == delim) {
        if (keep_delim) line->push_back(static_cast<char>(ch));
        return true;
      }
      // Characters past cap are still consumed up to the delimiter, so the next call starts at a
      // true line start and not in the middle of the long line.
      if (line->size() < cap)
        line->push_back(static_cast<char>(ch));
      else
        *overlong = true;
    }
    return any;
  }
};

// Length of the line's content without its line end.
std::size_t content_length(const std::string& line) {
  // Drops one '\n' and then one '\r', in that order, so "ab\r\n" (4 characters) gives 2. A lone
  // '\r' at the end is dropped too, even when no '\n' follows.
  std::size_t n = line.size();
  if (n && line[n - 1] == '\n') --n;
  if (n && line[n - 1] == '\r') --n;
  return n;
}

// The map is built once, on the first call, and its keys point at the names in the catalogue
// tables, so those must stay in place for the life of the program. The lookup is exact and
// case-sensitive, and name must not be null.
const option_def* find_option(const char* name) {
  static const std::unordered_map<std::string_view, const option_def*> table = [] {
    std::unordered_map<std::string_view, const option_def*> t;
    // The first definition of a name wins, as the catalogue is searched in order.
    for (int i = 0; i < g_general_options_count; ++i)
      t.emplace(g_general_options[i].name, &g_general_options[i]);
    // emplace leaves an existing key alone, so a row here is unreachable when the general table
    // already has its name. There is no fallback to it when the general row fails its parameter
    // count.
    for (int i = 0; i < g_tls_server_options_count; ++i)
      t.emplace(g_tls_server_options[i].name, &g_tls_server_options[i]);
    return t;
  }();
  auto it = table.find(name);
  return it == table.end() ? nullptr : it->second;
}

// The list is an array of names closed by a null pointer; a null list means that no names are to
// be ignored.
bool in_ignore_list(const option_set* o, const char* name) {
  if (!o->ignore_unknown_list) return false;
  for (const char** n = o->ignore_unknown_list; *n; ++n)
    if (std::strcmp(*n, name) == 0) return true;
  return false;
}

// Collects an inline block body after a line holding only "<name>". The body ends
// before the first line that begins with "</name>"; a missing tag takes the rest.
// Returns false (after the message) when the body exceeds INLINE_BLOCK_MAX.
bool take_inline_block(line_reader* in, const char* p[], int* line_num, const char* file,
                       msg_flags msglevel, arena* a) {
  // single_tag_token has already established the angle brackets and a length above 2, so len - 2
  // cannot wrap. For "<ca>", len is 4, name becomes "ca" and close becomes "</ca>".
  const std::size_t len = std::strlen(p[0]);
  const std::string name(p[0] + 1, len - 2);
  const std::string close = "</" + name + ">";
  std::string body;
  std::string line;
  bool overlong = false;
  bool too_big = false;
  while (in->next(&line, INLINE_BLOCK_MAX + 1, &overlong)) {
    ++*line_num;
    // The tag must stand in the first column, so an indented one is taken as body text. What
    // follows the tag on its line is dropped, and the line is counted but not added to the body.
    if (line.compare(0, close.size(), close) == 0) break;
    // After an overflow the loop keeps reading to the closing tag. Stopping early would make the
    // caller parse the rest of the body as option lines.
    if (too_big) continue;
    // The overlong test is needed as well as the sum, because an overlong line was stored
    // truncated and must not end up in the body.
    if (overlong || body.size() + line.size() > INLINE_BLOCK_MAX) {
      too_big = true;
      body.clear();
      continue;
    }
    body += line;
  }
  if (too_big) {
    msg(msglevel, "In %s:%d: inline block <%s> is larger than %d bytes", file, *line_num,
        name.c_str(), static_cast<int>(INLINE_BLOCK_MAX));
    return false;
  }
  // name and body are local strings, so their text is copied into the arena, where it outlives
  // this call. The handler then sees the bare name, the inline marker and the body, as if they had
  // been written on one line.
  p[0] = string_copy(name.c_str(), a);
  p[1] = kInline;
  p[2] = string_copy(body.c_str(), a);
  p[3] = nullptr;
  return true;
}

// A line counts as a block opener when its single token is "<...>" with at least one character
// between the brackets. "<ca> x" has a second token and "<>" has length 2, so both are treated as
// ordinary options.
bool single_tag_token(const char* p[]) {
  if (!p[0] || p[1]) return false;
  const std::size_t len = std::strlen(p[0]);
  return len > 2 && p[0][0] == '<' && p[0][len - 1] == '>';
}

// Where the line reader is (for the configuration check's messages).
options_position g_source_position;

// Reads option lines from a reader: tokenize, strip "--", inline blocks, apply.
void read_lines(option_set* o, line_reader* in, const char* source, int level, bool bom,
                bool inline_blocks, bool strip_dashes, msg_flags msglevel,
                option_class permitted, option_class* found, env_set* es) {
  std::string line;
  bool overlong = false;
  int line_num = 0;
  // The cap leaves room for a line end beyond the content limit of OPT_LINE_SIZE - 1, so a line of
  // exactly that length followed by "\r\n" is not marked overlong.
  while (in->next(&line, OPT_LINE_SIZE + 2, &overlong)) {
    ++line_num;
    // Set before the line is examined, so that checks made while it is applied can name it. For an
    // inline block it stays at the opening tag until the next line is taken.
    g_source_position = {source, line_num};
    const char* start = line.c_str();
    if (bom && line_num == 1 && line.compare(0, 3, "\xEF\xBB\xBF") == 0) start += 3;
    // The subtraction takes the skipped mark, 0 or 3 bytes, out of the length. It cannot wrap,
    // because the mark's bytes are not line-end characters and are still counted by
    // content_length.
    if (overlong || content_length(line) - static_cast<std::size_t>(start - line.c_str()) >
                        static_cast<std::size_t>(OPT_LINE_SIZE - 1)) {
      msg(msglevel, "In %s:%d: line too long (%d characters max)", source, line_num,
          OPT_LINE_SIZE - 1);
      continue;
    }
    // The extra slot and the zero fill keep the token list closed by a null pointer even when all
    // OPT_MAX_PARMS slots are used. The handlers and apply_option find its end that way.
    const char* p[OPT_MAX_PARMS + 1] = {};
    const int n = split_option_line(start, p, OPT_MAX_PARMS, source, line_num, msglevel,
                                    &o->alloc_arena);
    if (n == 0) continue;
    // "--verb" becomes "verb", so lines may be written as on the command line. A bare "--" has
    // length 2 and is left as it is, which avoids an empty name.
    if (strip_dashes && std::strlen(p[0]) > 2 && std::strncmp(p[0], "--", 2) == 0) p[0] += 2;
    const int first_line = line_num;
    // When the block is refused, the reader is already past its closing tag, so continuing picks
    // up at the option that follows it.
    if (inline_blocks && single_tag_token(p) &&
        !take_inline_block(in, p, &line_num, source, msglevel, &o->alloc_arena))
      continue;
    apply_option(o, p, source, first_line, level, msglevel, permitted, found, es);
  }
}

}  // namespace

// ---- text checks ---------------------------------------------------------------------

namespace opt_detail {

// Null on either side gives false, even when both are null. Handlers rely on this to compare
// optional parameters such as p[2] without testing them first.
bool streq(const char* a, const char* b) { return a && b && std::strcmp(a, b) == 0; }

const char* string_copy(const char* s, arena* a) { return string_alloc(s, a); }

// Negative numbers become 0 instead of being reported: "-5", "abc" and a null pointer all give 0,
// and "30" gives 30.
int positive_atoi(const char* s) {
  const int v = options_atoi(s);
  return v < 0 ? 0 : v;
}

bool valid_port(int port) { return port >= 1 && port <= 65535; }

// The text must pass the form check and then the parse. Callers should read *host_order only after
// a true result.
bool get_dotted_quad(const char* s, std::uint32_t* host_order) {
  if (!is_dotted_quad(s)) return false;
  return parse_dotted_quad(s, host_order) == 1;
}

// addr may be null when just the syntax matters. The 16 bytes are kept in network order, as
// inet_pton writes them.
bool parse_ipv6_addr(const char* s, ipv6_addr* addr) {
  if (!s) return false;
  in6_addr a;
  if (inet_pton(AF_INET6, s, &a) != 1) return false;
  if (addr) std::memcpy(addr->b, &a, 16);
  return true;
}

bool is_special_route_word(const char* s) {
  return streq(s, "vpn_gateway") || streq(s, "net_gateway") || streq(s, "remote_host");
}

// The bits are judged before the address, so "xyz/200" returns 1, not 2. "2001:db8::/48" gives the
// address and 48, while "fd00::1" gives 64. addr and bits may be null, and they are written only
// on success.
int ipv6_prefix_check(const char* s, ipv6_addr* addr, unsigned* bits) {
  std::string text(s ? s : "");
  unsigned b = 64;
  const std::size_t slash = text.find('/');
  if (slash != std::string::npos) {
    const std::string num = text.substr(slash + 1);
    // The three-digit limit keeps std::stoul from throwing on a huge number. It also refuses
    // "/0064", although its value would be in range, and an empty "/" fails as well.
    bool ok = !num.empty() && num.size() <= 3;
    for (char ch : num) ok = ok && std::isdigit(static_cast<unsigned char>(ch));
    if (ok) b = static_cast<unsigned>(std::stoul(num));
    if (!ok || b > 128) return 1;
    text.resize(slash);
  }
  ipv6_addr a;
  if (!parse_ipv6_addr(text.c_str(), &a)) return 2;
  if (addr) *addr = a;
  if (bits) *bits = b;
  return 0;
}

// Runs ipv6_prefix_check and turns its code into a message. A caller that wants its own wording
// calls the check directly, as the server handlers do.
bool parse_ipv6_prefix(const char* s, ipv6_addr* addr, unsigned* bits, msg_flags msglevel) {
  switch (ipv6_prefix_check(s, addr, bits)) {
    case 0:
      return true;
    case 1:
      msg(msglevel, "IPv6 prefix '%s': invalid '/bits' spec", s);
      return false;
    default:
      msg(msglevel, "IPv6 prefix '%s': invalid IPv6 address", s);
      return false;
  }
}

int netmask_to_netbits(std::uint32_t network, std::uint32_t netmask) {
  int bits = 0;
  std::uint32_t m = netmask;
  while (m & 0x80000000u) {
    ++bits;
    m <<= 1;
  }
  if (m != 0) return -1;                 // not a contiguous prefix
  if (network & ~netmask) return -1;     // host bits set
  return bits;
}

}  // namespace opt_detail

// Reads leading digits and ignores what follows, so "12abc" gives 12. Null, empty and non-numeric
// text give 0, which callers cannot tell from a written "0". Values outside the int range are
// clamped to its ends, not wrapped.
int options_atoi(const char* s) {
  if (!s) return 0;
  while (std::isspace(static_cast<unsigned char>(*s))) ++s;
  bool neg = false;
  if (*s == '+' || *s == '-') neg = *s++ == '-';
  long long v = 0;
  while (std::isdigit(static_cast<unsigned char>(*s))) {
    // Once v reaches 10000000000 further digits are skipped, so v stays below 100000000000 and
    // cannot overflow. That is already above the int range, so the clamp below still gives the
    // right end: "99999999999" becomes 2147483647.
    if (v < 10000000000LL) v = v * 10 + (*s - '0');
    ++s;
  }
  if (neg) v = -v;
  if (v > 2147483647LL) v = 2147483647LL;
  if (v < -2147483647LL - 1) v = -2147483647LL - 1;
  return static_cast<int>(v);
}

// ---- parser services -------------------------------------------------------------------

namespace opt_detail {

bool class_permits(const char* name, const char* file, int line, option_class classes,
                   option_class permitted, option_class* found, msg_flags msglevel,
                   const option_set* o) {
  // One shared bit is enough: a row with two classes passes when the source permits either of
  // them.
  if (!(classes & permitted)) {
    msg(msglevel, "option '%s' cannot be used in this context (%s)", name, file);
    return false;
  }
  // Adds the row's whole class mask, including bits that the source did not permit, and only after
  // the option was accepted. found may be null when the caller does not collect classes.
  if (found) *found |= classes;
  // A connection block copies the connection defaults when it is read, so a default set later
  // cannot reach the earlier blocks. This is a warning only; the option is still applied.
  if ((classes & OPTCLASS_CONNECTION) && o->profile_list)
    msg(msg_warn | 1, "Option '%s' in %s:%d is ignored by previous <connection> blocks ", name,
        file, line);
  return true;
}

// max_tokens includes the option name, so 2 allows one parameter. Handlers that take a script
// command call this first, because an unquoted command would arrive as several tokens.
bool at_most_params(msg_flags msglevel, const char* p[], int max_tokens, bool hint) {
  int n = 0;
  while (n < OPT_MAX_PARMS && p[n]) ++n;
  if (n == 0) return false;
  if (n <= max_tokens) return true;
  const int parms = max_tokens - 1;
  msg(msglevel, "the --%s directive should have at most %d parameter%s.%s", p[0], parms,
      parms >= 2 ? "s" : "",
      hint ? "  To pass a list of arguments as one of the parameters, try enclosing them in "
             "double quotes (\"\")."
           : "");
  return false;
}

// The command is stored even when the check below fails; whether loading goes on is then up to the
// message level of the source. Just the pointer is kept, so command must live as long as the
// option set.
void set_script_option(opt_ctx& c, const char** target, const char* command,
                       bool relative_to_chroot) {
  if (*target)
    msg(msg_warn | 1, "Multiple --%s scripts defined.  The previously configured script is overridden.",
        c.p[0]);
  *target = command;
  c.o->script_configured = true;

  char desc[OPT_PARM_SIZE + 16];
  std::snprintf(desc, sizeof desc, "--%s script", c.p[0]);
  arena tmp = arena_new();
  const char* words[OPT_MAX_PARMS + 1] = {};
  // Split as a command line is split for running it: trouble shows at the trace level.
  constexpr msg_flags kScriptArgvLevel = 0x46000087;
  // The split serves to find the executable, the first word. The words are allocated in tmp and
  // are given up when it is freed, while the stored command remains the unsplit text.
  const int n = split_option_line(command, words, OPT_MAX_PARMS, "SCRIPT-ARGV", 0, kScriptArgvLevel, &tmp);
  bool ok = true;
  if (n == 0) {
    msg(msg_nonfatal | msg_option_error | 1, "%s fails with '%s': No path to executable.", desc,
        command);
    ok = false;
  } else {
    std::string path = words[0];
    // Only a chroot directory that is already stored at this moment is taken into account, so its
    // option has to come before the script's. With "/jail" and "/bin/up" the path tested is
    // "/jail//bin/up".
    if (relative_to_chroot && c.o->chroot_dir) path = std::string(c.o->chroot_dir) + "/" + path;
    if (!host::get().sys->access(path, 1 /* X_OK: existence */)) {
      arena ea = arena_new();
      msg(msg_nonfatal | msg_option_error | 1, "%s fails with '%s': %s", desc, path.c_str(),
          strerror_win32(host::last_error(), &ea));
      arena_free(&ea);
      ok = false;
    }
  }
  arena_free(&tmp);
  // At the source's own level: a usage error for the command line and files, counted
  // and passed over where the source is read without stopping (the check).
  if (!ok) msg(c.msglevel, "Please correct this error.");
}

void read_config_file(option_set* o, const char* file, int level, const char* top_file,
                      int top_line, msg_flags msglevel, option_class permitted,
                      option_class* found, env_set* es) {
  // The level passed in is that of the including source, so a file opened from level 0 is read at
  // level 1. The limit ends a file that includes itself, which would otherwise recurse without
  // end.
  ++level;
  if (level > OPT_MAX_INCLUDE) {
    msg(msglevel,
        "In %s:%d: Maximum recursive include levels exceeded in include attempt of file %s -- "
        "probably you have a configuration file that tries to include itself.",
        top_file, top_line, file);
    return;
  }
  // The name "stdin" selects standard input, which is also left open afterwards because it was not
  // opened here. A real file of that name can be given as "./stdin".
  const bool is_stdin = std::strcmp(file, "stdin") == 0;
  std::FILE* fp = is_stdin ? stdin : host::get().sys->fopen(file, "r");
  if (!fp) {
    // The message names the including file and line, because a file that could not be opened has
    // no lines of its own.
    msg(msglevel, "In %s:%d: Error opening configuration file: %s", top_file, top_line, file);
    return;
  }
  line_reader in;
  in.fp = fp;
  read_lines(o, &in, file, level, true, true, true, msglevel, permitted, found, es);
  if (!is_stdin) std::fclose(fp);
}

void read_config_text(option_set* o, const char* text, const char* source, msg_flags msglevel,
                      option_class permitted, option_class* found, env_set* es) {
  line_reader in;
  in.text = text ? text : "";
  // Level 0 makes the text a top-level source, so a file included from it is read at level 1. The
  // byte order mark is not looked for, but inline blocks and leading dashes work as in a file.
  read_lines(o, &in, source, 0, false, true, true, msglevel, permitted, found, es);
}

// Reads the block into a temporary option set that starts from the parent's connection defaults,
// then copies the resulting profile into the parent's list. Of tmp, only its profile and its arena
// are carried over; the other settings are dropped with it.
void apply_connection_block(opt_ctx& c, const char* text) {
  option_set* parent = c.o;
  auto* tmp = new option_set;
  option_set_init(tmp, true);
  tmp->ce = parent->ce;
  if (parent->ce.http_proxy) {
    // The block edits its own copy of the proxy record, not the enclosing default's.
    tmp->ce.http_proxy = arena_make<http_proxy_options>(&tmp->alloc_arena);
    *tmp->ce.http_proxy = *parent->ce.http_proxy;
  }
  // The permitted mask is narrowed to the connection class, so other options inside a block are
  // refused. Classes found here are added to those of the enclosing source.
  read_config_text(tmp, text, "[CONNECTION-OPTIONS]", c.msglevel, OPTCLASS_CONNECTION, c.found,
                   c.es);
  if (!tmp->ce.remote) {
    msg(c.msglevel, "Each 'connection' block must contain exactly one 'remote' directive");
  } else if (parent->profile_list && parent->profile_list->len >= CONNECTION_LIST_SIZE) {
    msg(c.msglevel, "Maximum number of 'connection' options (%d) exceeded", CONNECTION_LIST_SIZE);
  } else {
    // The list is created with the first accepted block, so a null profile_list means that there
    // has been none. class_permits uses this for its warning.
    if (!parent->profile_list)
      parent->profile_list =
          new (arena_alloc(sizeof(connection_profile_list), true, &parent->alloc_arena))
              connection_profile_list;
    // The profile is copied into the parent's arena, but strings it points to were allocated in
    // tmp's arena while the block was read. Handing that arena over has to come before
    // option_set_uninit, or the copied profile would point at released memory. A refused block
    // skips the handover, so its strings go with tmp.
    auto* ce = new (arena_alloc(sizeof(connection_profile), true, &parent->alloc_arena))
        connection_profile(tmp->ce);
    parent->profile_list->array[parent->profile_list->len++] = ce;
    arena_transfer(&parent->alloc_arena, &tmp->alloc_arena);
  }
  option_set_uninit(tmp);
  delete tmp;
}

}  // namespace opt_detail

// ---- sources ------------------------------------------------------------------------------

void load_command_line(option_set* o, int argc, char** argv, msg_flags level,
                       option_class permitted, option_class* found, env_set* es) {
  // Without arguments there is nothing to run, so the usage text is shown and the program ends
  // with status 1.
  if (argc < 2) {
    options_usage();
    program_exit_via_hook(1);
  }
  // A single argument without dashes is taken as a configuration file, so "client.conf" alone
  // works like "--config client.conf".
  if (argc == 2 && std::strncmp(argv[1], "--", 2) != 0) {
    const char* p[OPT_MAX_PARMS + 1] = {"config", argv[1], nullptr};
    apply_option(o, p, nullptr, 0, 0, level, permitted, found, es);
    return;
  }
  for (int i = 1; i < argc; ++i) {
    const char* p[OPT_MAX_PARMS + 1] = {};
    if (std::strncmp(argv[i], "--", 2) == 0) {
      p[0] = argv[i] + 2;
    } else {
      msg(level,
          "I'm trying to parse \"%s\" as an --option parameter but I don't see a leading '--'",
          argv[i]);
      // If the message above returns, the stray word is still tried as an option name, and the
      // words after it become its parameters.
      p[0] = argv[i];
    }
    int j = 1;
    // Parameters run up to the next argument that starts with "--", so a value cannot begin with
    // two dashes. The first bound keeps the closing null in p; arguments beyond it start the next
    // round of the outer loop.
    while (j < OPT_MAX_PARMS && i + j < argc && std::strncmp(argv[i + j], "--", 2) != 0) {
      p[j] = argv[i + j];
      ++j;
    }
    // The null file makes apply_option report the position as "[CMD-LINE]:1". The tokens are the
    // argv pointers themselves, not arena copies.
    apply_option(o, p, nullptr, 0, 0, level, permitted, found, es);
    // The loop's own ++i supplies the last step. For "--remote host 1194 --nobind", i is 1 and j
    // ends at 3, so i becomes 3 here and 4, the "--nobind", in the next round.
    i += j - 1;
  }
}

void load_option_file(option_set* o, const char* file, int level, const char* top_file,
                      int top_line, msg_flags msglevel, option_class permitted,
                      option_class* found, env_set* es) {
  read_config_file(o, file, level, top_file, top_line, msglevel, permitted, found, es);
}

void load_option_text(option_set* o, const char* text, msg_flags msglevel, option_class permitted,
                      option_class* found, env_set* es) {
  read_config_text(o, text, "[CONFIG-STRING]", msglevel, permitted, found, es);
}

void load_client_option_file(option_set* o, const char* file, msg_flags msglevel,
                             option_class permitted, option_class* found, env_set* es) {
  msg(3, "OPTIONS IMPORT: reading client specific options from: %s", file);
  read_config_file(o, file, 0, file, 0, msglevel, permitted, found, es);
}

bool load_pushed_options(option_set* o, const char* text, option_class permitted,
                         option_class* found, env_set* es) {
  line_reader in;
  in.text = text ? text : "";
  in.delim = ',';
  in.keep_delim = false;
  std::string piece;
  bool overlong = false;
  int line_num = 0;
  while (in.next(&piece, OPT_LINE_SIZE + 2, &overlong)) {
    // Counts the comma-separated pieces, so the "line" in a message is the position of the option
    // within the pushed text.
    ++line_num;
    if (overlong || piece.size() > static_cast<std::size_t>(OPT_LINE_SIZE - 1)) {
      msg(OPT_LEVEL_PUSH, "In [PUSH-OPTIONS]:%d: line too long (%d characters max)", line_num,
          OPT_LINE_SIZE - 1);
      continue;
    }
    const char* p[OPT_MAX_PARMS + 1] = {};
    if (split_option_line(piece.c_str(), p, OPT_MAX_PARMS, "[PUSH-OPTIONS]", line_num,
                          OPT_LEVEL_PUSH, &o->alloc_arena) == 0)
      continue;
    apply_option(o, p, "[PUSH-OPTIONS]", line_num, 0, OPT_LEVEL_PUSH, permitted, found, es);
  }
  return true;
}

// ---- dispatcher ----------------------------------------------------------------------------

options_position& options_source_position() { return g_source_position; }

// Lists the names in table order, the general part first. A name that stands in both tables
// appears twice, although find_option can reach just the first.
std::vector<option_name_entry> options_catalogue() {
  std::vector<option_name_entry> out;
  for (int i = 0; i < opt_detail::g_general_options_count; ++i)
    out.push_back({opt_detail::g_general_options[i].name});
  for (int i = 0; i < opt_detail::g_tls_server_options_count; ++i)
    out.push_back({opt_detail::g_tls_server_options[i].name});
  return out;
}

namespace {

// Where the TLS credentials come from, and that they are complete.
void verify_tls_sources(const option_set& o) {
  // The credential sources are tried in a fixed order: PKCS#11, external key against key file, the
  // Windows certificate store, PKCS#12, then separate files. The first one that applies decides
  // which others count as conflicts, so a new source needs its own branch and an entry in the
  // branches before it.
  const bool external_key = (o.management_flags & MF_EXTERNAL_KEY) != 0;
  if (o.tls_server && !o.dh_file) msg(M_USAGE, "You must define %s", "DH file (--dh)");
  if (o.pkcs11_providers[0]) {
    if (!o.ca_file) msg(M_USAGE, "You must define %s", "CA file (--ca)");
    // Exactly one of the two ways to choose the PKCS#11 identity must be set; this test and the
    // next cover both and neither.
    if (o.pkcs11_id_management && o.pkcs11_id)
      msg(M_USAGE, "Parameter --pkcs11-id cannot be used when --pkcs11-id-management is also specified.");
    if (!o.pkcs11_id_management && !o.pkcs11_id)
      msg(M_USAGE, "Parameter --pkcs11-id or --pkcs11-id-management should be specified.");
    if (o.cert_file) msg(M_USAGE, "Parameter --cert cannot be used when --pkcs11-provider is also specified.");
    if (o.priv_key_file) msg(M_USAGE, "Parameter --key cannot be used when --pkcs11-provider is also specified.");
    if (external_key)
      msg(M_USAGE, "Parameter --management-external-key cannot be used when --pkcs11-provider is also specified.");
    if (o.pkcs12_file) msg(M_USAGE, "Parameter --pkcs12 cannot be used when --pkcs11-provider is also specified.");
    if (o.cryptoapi_cert)
      msg(M_USAGE, "Parameter --cryptoapicert cannot be used when --pkcs11-provider is also specified.");
  } else if (external_key && o.priv_key_file) {
    msg(M_USAGE, "--key and --management-external-key are mutually exclusive");
  } else if (o.cryptoapi_cert) {
    if (!o.ca_file && !o.ca_path) msg(M_USAGE, "You must define CA file (--ca) or CA path (--capath)");
    if (o.cert_file) msg(M_USAGE, "Parameter --cert cannot be used when --cryptoapicert is also specified.");
    if (o.priv_key_file) msg(M_USAGE, "Parameter --key cannot be used when --cryptoapicert is also specified.");
    if (o.pkcs12_file) msg(M_USAGE, "Parameter --pkcs12 cannot be used when --cryptoapicert is also specified.");
    if (external_key)
      msg(M_USAGE, "Parameter --management-external-key cannot be used when --cryptoapicert is also specified.");
  } else if (o.pkcs12_file) {
    if (o.ca_path) msg(M_USAGE, "Parameter --capath cannot be used when --pkcs12 is also specified.");
    if (o.cert_file) msg(M_USAGE, "Parameter --cert cannot be used when --pkcs12 is also specified.");
    if (o.priv_key_file) msg(M_USAGE, "Parameter --key cannot be used when --pkcs12 is also specified.");
    if (external_key)
      msg(M_USAGE, "Parameter --external-management-key cannot be used when --pkcs12 is also specified.");
  } else {
    if (!o.ca_file && !o.ca_path) msg(M_USAGE, "You must define CA file (--ca) or CA path (--capath)");
    if (o.pull) {
      // A key held by the management side counts as a key here, so it needs --cert but not --key.
      // A pulling client may leave out both certificate and key if it logs in with a user name and
      // password.
      const bool key = o.priv_key_file || external_key;
      if (o.cert_file || key) {
        if (!o.cert_file || !key) msg(M_USAGE, "If you use one of --cert or --key, you must use them both");
      } else if (!o.auth_user_pass_file) {
        msg(M_USAGE,
            "No client-side authentication method is specified.  You must use either --cert/--key, "
            "--pkcs12, or --auth-user-pass");
      }
    } else {
      // A peer that does not pull cannot fall back on a user name and password, so certificate and
      // key are both required.
      if (!o.cert_file) msg(M_USAGE, "You must define %s", "certificate file (--cert) or PKCS#12 file (--pkcs12)");
      if (!external_key && !o.priv_key_file)
        msg(M_USAGE, "You must define %s", "private key file (--key) or PKCS#12 file (--pkcs12)");
    }
  }
}

// Without a TLS role, TLS-only settings that differ from their defaults are mistakes.
void verify_no_tls_settings(const option_set& o) {
  // A default set to compare with, built once. Numeric settings cannot be tested for zero because
  // their defaults need not be zero, while a pointer counts as set when it is not null. Only the
  // first difference in the chain is reported.
  static const option_set d{};
  const char* name = nullptr;
  if (o.ca_file) name = "ca_file";
  else if (o.ca_path) name = "ca_path";
  else if (o.dh_file) name = "dh_file";
  else if (o.cert_file) name = "cert_file";
  else if (o.priv_key_file) name = "priv_key_file";
  else if (o.pkcs12_file) name = "pkcs12_file";
  else if (o.cipher_list) name = "cipher_list";
  else if (o.tls_ciphersuites) name = "tls_ciphersuites";
  else if (o.tls_verify) name = "tls_verify";
  else if (o.tls_export_cert) name = "tls_export_cert";
  else if (o.verify_x509_name) name = "verify_x509_name";
  else if (o.tls_timeout != d.tls_timeout) name = "tls_timeout";
  else if (o.renegotiate_bytes != d.renegotiate_bytes) name = "renegotiate_bytes";
  else if (o.renegotiate_packets != d.renegotiate_packets) name = "renegotiate_packets";
  else if (o.renegotiate_seconds != d.renegotiate_seconds) name = "renegotiate_seconds";
  else if (o.handshake_window != d.handshake_window) name = "handshake_window";
  else if (o.transition_window != d.transition_window) name = "transition_window";
  else if (o.tls_auth_file) name = "tls_auth_file";
  else if (o.single_session) name = "single_session";
  else if (o.push_peer_info) name = "push_peer_info";
  else if (o.tls_exit) name = "tls_exit";
  else if (o.crl_file) name = "crl_file";
  else if (o.key_method != d.key_method) name = "key_method";
  else if (o.ns_cert_type != d.ns_cert_type) name = "ns_cert_type";
  else if (o.remote_cert_ku[0] != d.remote_cert_ku[0]) name = "remote_cert_ku[0]";
  else if (o.remote_cert_eku) name = "remote_cert_eku";
  else if (o.pkcs11_providers[0]) name = "pkcs11_providers[0]";
  else if (o.pkcs11_private_mode[0] != d.pkcs11_private_mode[0]) name = "pkcs11_private_mode[0]";
  else if (o.pkcs11_id) name = "pkcs11_id";
  else if (o.pkcs11_id_management) name = "pkcs11_id_management";
  else if (o.pull) name = "--pull";
  if (name)
    msg(M_USAGE,
        "Parameter %s can only be specified in TLS-mode, i.e. where --tls-server or --tls-client is also "
        "specified.",
        name);
}

// An AEAD data cipher needs TLS mode, key method 2 and packet IDs (its nonce).
void verify_aead_cipher(const option_set& o, bool secret) {
  // Without a named cipher there is nothing to check, for instance after "cipher none".
  if (!o.ciphername_defined || !o.ciphername) return;
  const EVP_CIPHER* c = cipher_kt_get(o.ciphername);
  if (!cipher_kt_mode_aead(c)) return;
  // The cases are ordered, so a static key is reported first and just one reason is given. The
  // packet ID supplies the nonce, which is why both replay protection and the IV must be on.
  if (secret)
    msg(M_USAGE, "Cipher '%s' cannot be used with a static key: %s", o.ciphername, aead_static_key_reason());
  else if (o.key_method < 2)
    msg(M_USAGE, "Cipher '%s' needs --key-method 2 (its implicit IV comes from the key expansion)", o.ciphername);
  else if (!o.replay || !o.use_iv)
    msg(M_USAGE, "--no-replay or --no-iv cannot be used with an AEAD cipher: its nonce is the packet ID");
}

}  // namespace

// Meant to run when all sources have been loaded, since the handlers see one line at a time and
// cannot judge combinations. It changes nothing in the set and reports through M_USAGE.
void options_verify_start(const option_set& o) {
  const bool secret = o.shared_secret_file || o.shared_secret_file_inline;
  // A crypto self-test needs a key but no adapter, so the device is required only outside that
  // mode.
  if (o.test_crypto) {
    if (!secret) msg(M_USAGE, "You must define %s", "key file (--secret)");
  } else if (!o.dev) {
    msg(M_USAGE, "You must define %s", "TUN/TAP device (--dev)");
  }
  // At most one role may be chosen. Having none passes this test and leads to
  // verify_no_tls_settings, which then refuses TLS-only options.
  if ((secret ? 1 : 0) + (o.tls_server ? 1 : 0) + (o.tls_client ? 1 : 0) > 1)
    msg(M_USAGE, "specify only one of --tls-server, --tls-client, or --secret");
  if (o.tls_server || o.tls_client)
    verify_tls_sources(o);
  else
    verify_no_tls_settings(o);
  if (o.auth_user_pass_file && !o.pull) msg(M_USAGE, "--auth-user-pass requires --pull");
  verify_aead_cipher(o, secret);
}

void apply_option(option_set* o, const char* p_in[], const char* file, int line, int level,
                  msg_flags msglevel, option_class permitted, option_class* found, env_set* es) {
  const char** p = p_in;
  bool demote_unknown = false;
  // "setenv opt foo 1" is applied as "foo 1", but an unknown foo gives a warning instead of an
  // error. The prefix is not unwrapped for sources that permit the pull-mode class, where the line
  // stays an ordinary setenv.
  if (streq(p[0], "setenv") && streq(p[1], "opt") && !(permitted & OPTCLASS_PULL_MODE)) {
    p += 2;
    demote_unknown = true;
  }
  // Reached with a null name when the line was just "setenv opt"; the skipped tokens leave nothing
  // to apply.
  if (!p[0]) return;
  if (!file) {
    file = "[CMD-LINE]";
    line = 1;
  }
  int np = 0;
  while (np < OPT_MAX_PARMS && p[np]) ++np;

  const option_def* def = find_option(p[0]);
  // np includes the name and min_parms does not, hence np - 1: an option that needs 2 parameters
  // matches from np 3. Surplus parameters are not refused here, so handlers that mind them check
  // for themselves. A failed count or match ends in the same report as an unknown name.
  if (def && np - 1 >= def->min_parms && (!def->match || def->match(p))) {
    // A row with class 0 skips the check, and so also adds nothing to found.
    if (def->classes &&
        !class_permits(p[0], file, line, def->classes, permitted, found, msglevel, o))
      return;
    // The values are given by position and must follow the order of the members in opt_ctx. The
    // context passes the shifted p, so a handler does not see a "setenv opt" prefix.
    opt_ctx c{o, p, np, file, line, level, msglevel, permitted, found, es};
    def->fn(c);
    return;
  }

  // Three things lower the report to a warning: the "setenv opt" prefix, the forward-compatible
  // setting and the ignore list. The last two take effect only for lines that come after the
  // options that set them.
  msg_flags unknown_level = msglevel;
  if (demote_unknown || o->forward_compatible || in_ignore_list(o, p[0]))
    unknown_level = OPT_LEVEL_WARN;
  msg(unknown_level, "Unrecognized option or missing parameter(s) in %s:%d: %s (%s)", file, line,
      p[0], kVersion);
}

// The classes accepted from pushed options. OPTCLASS_PULL_MODE in the mask is also how
// apply_option and opt_ctx::pull recognise such a source, so it must stay in. With route_nopull
// the routes and the Windows address class are left out, which makes class_permits refuse options
// such as "dhcp-option".
option_class options_pull_mask(bool route_nopull) {
  option_class m = OPTCLASS_ADAPTER | OPTCLASS_SETENV | OPTCLASS_SHAPER | OPTCLASS_TIMERS |
                   OPTCLASS_PERSIST | OPTCLASS_COMPRESSION | OPTCLASS_MESSAGES |
                   OPTCLASS_EXIT_NOTIFY | OPTCLASS_ECHO | OPTCLASS_ROUTE_EXTRAS |
                   OPTCLASS_PULL_MODE | OPTCLASS_SOCKBUF | OPTCLASS_SOCKFLAGS | OPTCLASS_PEER_ID;
  if (!route_nopull) m |= OPTCLASS_ROUTES | OPTCLASS_WIN_IP;
  return m;
}

}  // namespace kelmar
