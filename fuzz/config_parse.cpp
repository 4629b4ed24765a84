// Configuration text in: tokenizer, inline and connection blocks, the catalogue.
#include <cstdint>
#include <string>

#include "core/env_set.h"
#include "config/options.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const bool quiet = (kelmar::set_debug_level(0, true), true);
  (void)quiet;
  const std::string text(reinterpret_cast<const char*>(data), size);
  // "mtu-disc" ends the program by design on this platform.
  if (text.find("mtu-disc") != std::string::npos) return 0;
  kelmar::option_set o;
  kelmar::option_set_init(&o, true);
  o.max_routes = 100000000;   // a full route list ends the program by design
  kelmar::env_set* es = kelmar::env_set_new();
  kelmar::option_class found = 0;
  // Non-fatal levels, and no class whose options read files or end the program.
  const kelmar::option_class mask =
      ((kelmar::OPTCLASS_CLIENT_SPECIFIC_MASK | kelmar::options_pull_mask(false)) &
       ~kelmar::OPTCLASS_CONFIG) | kelmar::OPTCLASS_CONNECTION;
  kelmar::load_option_text(&o, text.c_str(), kelmar::OPT_LEVEL_NONFATAL, mask, &found, es);
  kelmar::load_pushed_options(&o, text.c_str(), kelmar::options_pull_mask(false), &found, es);
  kelmar::env_set_free(es);
  kelmar::option_set_uninit(&o);
  return 0;
}
