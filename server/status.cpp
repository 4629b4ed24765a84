// The server's client-list report.
#include "server/status.h"

#include <cinttypes>
#include <string>

#include "server/multi.h"

namespace kelmar {

namespace {

// A name a client chose must not break the line format: the separator of the version
// (a comma, or a tab in version 3) becomes "_".
std::string field(const std::string& v, char sep) {
  // An empty value becomes UNDEF, so its column is not left blank. A client without tls_multi gets
  // there too, since username_of then returns an empty string.
  if (v.empty()) return "UNDEF";
  std::string out = v;
  // Line breaks are replaced as well as the separator: with a comma, "a,b" followed by a newline
  // and "c" becomes "a_b_c". A tab survives when the separator is a comma.
  for (char& c : out)
    if (c == sep || c == '\n' || c == '\r') c = '_';
  return out;
}

std::string username_of(const client_instance* ci) {
  const tls_peer* p = ci->context.c2.tls_multi;
  return p ? p->locked_username : std::string();
}

}  // namespace

void print_client_list(server_context* s, status_sink* out, int version) {
  if (!out) return;
  report_rewind(out);
  // Backs the texts from time_string, now_text among them, so it must outlive the last report_line
  // that prints one. The null check on out returns before this point, and each branch below falls
  // through to the free at the end.
  arena a = arena_new();
  const char* now_text = time_string(0, 0, false, &a);
  const auto now_sec = static_cast<unsigned>(now);

  if (version == 1) {
    report_line(out, "Corvane CLIENT LIST");
    report_line(out, "Updated,%s", now_text);
    report_line(out, "Common Name,Real Address,Bytes Received,Bytes Sent,Connected Since");
    addr_table_walk(&s->real_table, 0, s->real_table.buckets.size(), [&](const packet_addr&, void* v) {
      const auto* ci = static_cast<const client_instance*>(v);
      if (ci->halted) return false;
      const instance_state& c2 = ci->context.c2;
      // The c_str() pointers belong to temporaries that live until this full expression ends, so
      // they can be passed here but not kept.
      report_line(out, "%s,%s,%" PRIu64 ",%" PRIu64 ",%s", field(ci->common_name, ',').c_str(),
                  paddr_print(&ci->real, 0).c_str(), c2.link_read_bytes, c2.link_write_bytes,
                  time_string(ci->created, 0, false, &a));
      return false;
    });
    report_line(out, "ROUTING TABLE");
    report_line(out, "Virtual Address,Common Name,Real Address,Last Ref");
    addr_table_walk(&s->virtual_table, 0, s->virtual_table.buckets.size(), [&](const packet_addr&, void* v) {
      const auto* r = static_cast<const learned_route*>(v);
      // Checked first, so that a route that fails it does not have its instance read below.
      if (!route_valid(s, r)) return false;
      report_line(out, "%s%s,%s,%s,%s", paddr_print(&r->addr, 0).c_str(), (r->flags & ROUTE_CACHED) ? "C" : "",
                  field(r->instance->common_name, ',').c_str(), paddr_print(&r->instance->real, 0).c_str(),
                  time_string(r->last_reference, 0, false, &a));
      return false;
    });
    report_line(out, "GLOBAL STATS");
    if (!s->bcast.empty()) report_line(out, "Max bcast/mcast queue length,%d", static_cast<int>(s->bcast_max));
    report_line(out, "END");
  } else if (version == 2 || version == 3) {
    // Versions 2 and 3 share the code below and differ in this character alone. It is printed
    // through %c, so each %c needs its own argument in the right place.
    const char sep = version == 3 ? '\t' : ',';
    report_line(out, "TITLE%c%s", sep, "KELMAR 2.0");
    report_line(out, "TIME%c%s%c%u", sep, now_text, sep, now_sec);
    // Names the columns of the CLIENT_LIST rows. It takes nine separators against eight in a row
    // because of the leading HEADER tag; a column added here must be added to the row too.
    report_line(out,
                "HEADER%cCLIENT_LIST%cCommon Name%cReal Address%cVirtual Address%cBytes Received%cBytes "
                "Sent%cConnected Since%cConnected Since (time_t)%cUsername",
                sep, sep, sep, sep, sep, sep, sep, sep, sep);
    addr_table_walk(&s->real_table, 0, s->real_table.buckets.size(), [&](const packet_addr&, void* v) {
      const auto* ci = static_cast<const client_instance*>(v);
      if (ci->halted) return false;
      const instance_state& c2 = ci->context.c2;
      std::string vaddr;
      // A zero address leaves vaddr empty, and the column is then blank rather than UNDEF because
      // it does not go through field.
      if (ci->reporting_addr) {
        const packet_addr va = paddr_ipv4(ci->reporting_addr, 0);
        vaddr = paddr_print(&va, 0);
      }
      report_line(out, "CLIENT_LIST%c%s%c%s%c%s%c%" PRIu64 "%c%" PRIu64 "%c%s%c%u%c%s", sep,
                  field(ci->common_name, sep).c_str(), sep, paddr_print(&ci->real, 0).c_str(), sep, vaddr.c_str(), sep,
                  c2.link_read_bytes, sep, c2.link_write_bytes, sep, time_string(ci->created, 0, false, &a), sep,
                  static_cast<unsigned>(ci->created), sep, field(username_of(ci), sep).c_str());
      return false;
    });
    report_line(out, "HEADER%cROUTING_TABLE%cVirtual Address%cCommon Name%cReal Address%cLast Ref%cLast Ref (time_t)",
                sep, sep, sep, sep, sep, sep);
    addr_table_walk(&s->virtual_table, 0, s->virtual_table.buckets.size(), [&](const packet_addr&, void* v) {
      const auto* r = static_cast<const learned_route*>(v);
      if (!route_valid(s, r)) return false;
      report_line(out, "ROUTING_TABLE%c%s%s%c%s%c%s%c%s%c%u", sep, paddr_print(&r->addr, 0).c_str(),
                  (r->flags & ROUTE_CACHED) ? "C" : "", sep, field(r->instance->common_name, sep).c_str(), sep,
                  paddr_print(&r->instance->real, 0).c_str(), sep, time_string(r->last_reference, 0, false, &a), sep,
                  static_cast<unsigned>(r->last_reference));
      return false;
    });
    if (!s->bcast.empty())
      report_line(out, "GLOBAL_STATS%cMax bcast/mcast queue length%c%d", sep, sep, static_cast<int>(s->bcast_max));
    report_line(out, "END");
  } else {
    // Any other version gets this one line, without END, and still passes through report_finish.
    report_line(out, "ERROR: bad status format version number");
  }
  report_finish(out);
  arena_free(&a);
}

}  // namespace kelmar
