// Arbitrary bytes typed into the management console. The first byte sets the scene:
// bit 0 a password is required, bits 1-3 the kind of query that waits, bit 4 a hold
// waits, bit 5 a signature is awaited. The rest is fed as received bytes; replies are
// dropped as they are queued.
#include <cstdint>

#include "core/error.h"
#include "management/manage.h"

using namespace kelmar;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  set_debug_level(0, false);
  management* m = mgmt_get();
  m->detached_engine = true;
  // The replies are thrown away: a small queue still reaches the drop path without
  // building megabytes of "test" or "log all" output per input.
  m->out_limit = 16u << 10;
  mgmt_connection_reset(m);
  m->out.clear();
  m->out_bytes = 0;
  m->password = (data[0] & 1) ? "pw" : "";
  m->query_mode = (data[0] >> 1) & 7;
  m->query_type = "Auth";
  m->answer_user.clear();
  m->answer_pass.clear();
  m->answer_defined = false;
  m->hold_waiting = (data[0] & 0x10) != 0;
  m->rsa_sig_state = (data[0] & 0x20) ? 1 : 0;
  size_t pos = 1;
  while (pos < size) {
    size_t used = 0;
    mgmt_input(m, data + pos, size - pos, &used);
    if (used == 0 || used > size - pos) __builtin_trap();
    pos += used;
    m->halt = false;
    m->backoff_until = 0;
    m->out.clear();
    m->out_bytes = 0;
  }
  if (m->line.size() >= 1024) __builtin_trap();
  return 0;
}
