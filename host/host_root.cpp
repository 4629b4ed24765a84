// The host root: the directory that plays the Windows installation (SystemRoot).
#include <cstdlib>
#include <string>

#include "host/driver.h"
#include "host/sys.h"

namespace host {

std::string default_host_root() { return "/var/lib/kelmar/root"; }

std::string host_root() {
  const char* root = std::getenv("SystemRoot");
  if (root && *root) return root;
  return default_host_root();
}

std::string registry_file(const std::string& root) {
  return root + "/system32/config/registry.ini";
}

}  // namespace host
