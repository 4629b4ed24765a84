// The platform seam. Every request the program makes of the operating system goes
// through host::get(); the interface speaks Windows semantics (error numbers, address
// families, console bits, device control codes) and host/linux_*.cpp translates.
// Unit tests install a fake (host/fake) with a virtual clock and recorded calls.
#pragma once

#include "host/types.h"
#include "host/sys.h"
#include "host/sync.h"
#include "host/net.h"
#include "host/console.h"
#include "host/driver.h"
#include "host/certstore.h"

namespace host {

struct Host {
  System* sys = nullptr;
  Sync* sync = nullptr;
  Net* net = nullptr;
  Console* con = nullptr;
  Driver* drv = nullptr;
  Registry* reg = nullptr;
  IpHelper* iph = nullptr;
  CertStore* certs = nullptr;
};

// The installed host; the Linux one unless a test installed another.
Host& get();
void install(Host* h);     // nullptr restores the Linux host
Host& linux_host();

}  // namespace host
