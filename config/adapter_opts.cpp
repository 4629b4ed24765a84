// Device types of the adapter options: the type a --dev / --dev-type pair names and
// its name.
#include "config/adapter_opts.h"

#include <cstring>

namespace kelmar {

int adapter_dev_type(const char* dev, const char* dev_type) {
  struct name_type { const char* name; int type; };
  static const name_type types[] = {
      {"null", ADAPTER_DEV_NULL}, {"tun", ADAPTER_DEV_TUN}, {"tap", ADAPTER_DEV_TAP}};
  if (dev_type) {
    for (const name_type& t : types)
      if (std::strcmp(dev_type, t.name) == 0) return t.type;
    return ADAPTER_DEV_UNDEF;
  }
  if (dev) {
    for (const name_type& t : types)
      if (std::strncmp(dev, t.name, std::strlen(t.name)) == 0) return t.type;
  }
  return ADAPTER_DEV_UNDEF;
}

const char* adapter_dev_type_string(int type) {
  switch (type) {
    case ADAPTER_DEV_NULL: return "null";
    case ADAPTER_DEV_TUN: return "tun";
    case ADAPTER_DEV_TAP: return "tap";
    default: return "[unknown-dev-type]";
  }
}

const char* adapter_type_name(const char* dev, const char* dev_type) {
  return adapter_dev_type_string(adapter_dev_type(dev, dev_type));
}

}  // namespace kelmar
