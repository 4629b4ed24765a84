// A client's peer information (text it sends in its key exchange) put through the
// console's CONNECT notification: only name=value lines of printable text pass.
#include <cstdint>
#include <string>

#include "core/env_set.h"
#include "core/error.h"
#include "management/manage.h"

using namespace kelmar;

namespace {
std::string g_text;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  set_debug_level(0, false);
  management* m = mgmt_get();
  m->detached_engine = true;
  mgmt_hooks h;
  h.peer_info = [](void*, unsigned long) { return g_text; };
  mgmt_set_hooks(h);
  g_text.assign(reinterpret_cast<const char*>(data), size);
  env_set es;
  mgmt_client mc;
  mgmt_client_connect(&mc, 0, false, &es);
  for (const std::string& s : m->out)
    for (unsigned char c : s.substr(0, s.size() - 2))
      if (c < 32 || c == 127) __builtin_trap();
  m->out.clear();
  m->out_bytes = 0;
  return 0;
}
