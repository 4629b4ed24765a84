// Arbitrary control texts into a pulling client's push handler (reply parts,
// continuation, the options they carry) and through the log masking.
#include <string>

#include "core/env_set.h"
#include "tunnel/push.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kelmar;
  static bool init = [] {
    set_debug_level(0, true);
    return true;
  }();
  (void)init;
  std::string text(reinterpret_cast<const char*>(data), size);
  text = text.c_str();   // up to the first NUL, as the control channel delivers it
  // "mtu-disc" ends the program by design on this platform.
  if (text.find("mtu-disc") != std::string::npos) return 0;
  (void)push_log_mask(text.c_str());
  tunnel_context c;
  signal_record sr;
  option_set_init(&c.options, true);
  c.options.pull = true;
  c.options.max_routes = 100000000;   // a full route list ends the program by design
  c.es = env_set_new();
  c.sig = &sr;
  option_class found = 0;
  (void)process_incoming_push_msg(&c, ("PUSH_REPLY," + text).c_str(), true, options_pull_mask(false), &found);
  (void)process_incoming_push_msg(&c, text.c_str(), true, options_pull_mask(false), &found);
  env_set_free(c.es);
  option_set_uninit(&c.options);
  return 0;
}
