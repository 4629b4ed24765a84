// Prepares a host root (the directory SystemRoot names) and manages its adapters:
// persistent TAP devices in the current network namespace, registered in the root's
// registry file under the adapter class and network connection keys.
//
//   kelmar-host --version
//   kelmar-host init
//   kelmar-host adapter add NAME [--driver-version X.Y]
//   kelmar-host adapter del NAME
//   kelmar-host adapter list
//   kelmar-host certstore add CERT KEY [--machine] | del NAME [--machine] | list
//   kelmar-host check [--cd DIR] FILE...
//   kelmar-host status [NAME|--config FILE] [--json]
//   kelmar-host metrics [NAME|--config FILE] [--openmetrics]
#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <dirent.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/x509.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "daemon/check.h"
#include "host/certstore.h"
#include "host/driver.h"
#include "host/sys.h"
#include "tools/monitor/monitor.h"

namespace {

// One bracketed block of the registry file. Sections and their lines stay in file order in memory,
// so a load followed by a save keeps the layout.
struct Section {
  std::string header;               // the path inside the brackets
  std::vector<std::string> lines;   // "name=value"
};

std::string root_dir() { return host::host_root(); }

// Creates the path one component at a time: "/a//b" makes "/a/" and then "/a/b/". A component that
// already exists counts as success, so repeated calls are fine.
bool make_dirs(const std::string& path) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  if (!path.empty() && path[0] == '/') cur = "/";
  while (std::getline(ss, part, '/')) {
    if (part.empty()) continue;
    cur += part + "/";
    if (::mkdir(cur.c_str(), 0755) < 0 && errno != EEXIST) {
      std::fprintf(stderr, "kelmar-host: cannot create %s: %s\n", cur.c_str(), std::strerror(errno));
      return false;
    }
  }
  return true;
}

// A file that cannot be opened gives an empty list, which is how a first init starts. Carriage
// returns and blank lines are dropped, and so is text before the first header, since it has no
// section to belong to.
std::vector<Section> load(const std::string& file) {
  std::vector<Section> out;
  std::ifstream in(file);
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() >= 2 && line.front() == '[' && line.back() == ']') {
      out.push_back(Section{line.substr(1, line.size() - 2), {}});
    } else if (!line.empty() && !out.empty()) {
      out.back().lines.push_back(line);
    }
  }
  return out;
}

// A new file beside the one it replaces: whatever stands at that name (a stale file, or a
// link planted by whoever else can write the directory) is removed first, and the open
// creates the file itself and follows no link.
int create_temp(const std::string& tmp, mode_t mode) {
  (void)::unlink(tmp.c_str());
  return ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
}

bool write_all(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool save(const std::string& file, const std::vector<Section>& secs) {
  std::string text;
  for (const Section& s : secs) {
    text += "[" + s.header + "]\n";
    for (const std::string& l : s.lines) text += l + "\n";
  }
  const std::string tmp = file + ".tmp";
  const int fd = create_temp(tmp, 0644);
  if (fd < 0) return false;
  const bool ok = write_all(fd, text);
  ::close(fd);
  return ok && ::rename(tmp.c_str(), file.c_str()) == 0;
}

// The name must start the line and be followed directly by "=", so looking up Name does not match
// NameX=1. Case matters here and the first match wins. A missing value and an empty one both come
// back as an empty string.
std::string value_of(const Section& s, const std::string& name) {
  for (const std::string& l : s.lines)
    if (l.compare(0, name.size() + 1, name + "=") == 0) return l.substr(name.size() + 1);
  return "";
}

const std::string CLASS = std::string("HKLM\\") + host::ADAPTER_CLASS_KEY;
const std::string NETWORK = std::string("HKLM\\") + host::NETWORK_CONNECTIONS_KEY;

// The added backslash leaves out the class key itself and matches only keys below it.
bool is_class_entry(const Section& s) { return s.header.compare(0, CLASS.size() + 1, CLASS + "\\") == 0; }

// A stable GUID for an adapter name.
std::string guid_for(const std::string& name) {
  // The GUID depends on the name alone, so an adapter that is deleted and added again gets the
  // same one. 16 of the 20 digest bytes are used, with the version and variant bits forced: 0xC3
  // in h[6] becomes 0x53, and 0xFF in h[8] becomes 0xBF.
  const std::string seed = "kelmar adapter " + name;
  unsigned char h[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(seed.data()), seed.size(), h);
  char g[40];
  std::snprintf(g, sizeof g, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}",
                h[0], h[1], h[2], h[3], h[4], h[5], (h[6] & 0x0F) | 0x50, h[7], (h[8] & 0x3F) | 0x80,
                h[9], h[10], h[11], h[12], h[13], h[14], h[15]);
  return g;
}

// Holds the registry lock for the life of the command.
int lock_registry(const std::string& root) {
  const std::string path = root + "/system32/config/registry.lock";
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd >= 0) ::flock(fd, LOCK_EX);
  return fd;
}

// Installs the link-obfuscation presets from the source tree unless the root has its own.
bool install_presets(const std::string& root) {
  const std::string dest = root + "/system32/config/special-enc.conf";
  // An existing file is kept, so local edits survive the init that every adapter add runs.
  if (::access(dest.c_str(), F_OK) == 0) return true;
  // An installed tool finds the presets in its own share directory, a built one in the
  // source tree.
  std::FILE* in = nullptr;
  char self[4096];
  const ssize_t len = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (len > 0) {
    std::string prefix(self, static_cast<std::size_t>(len));
    prefix.resize(prefix.rfind('/'));
    // The first cut removes the program name and this one its directory: /opt/k/bin/kelmar-host
    // becomes /opt/k/bin and then /opt/k. For /bin/kelmar-host the prefix ends up empty, which
    // still forms a path from the root.
    prefix.resize(prefix.rfind('/') == std::string::npos ? 0 : prefix.rfind('/'));
    in = std::fopen((prefix + "/share/kelmar/special-enc.conf").c_str(), "rb");
  }
  if (!in) in = std::fopen(KELMAR_SHARE_DIR "/special-enc.conf", "rb");
  if (!in) return true;  // nothing to install from; --special-enc will report the missing file
  // O_EXCL makes the open fail if the file has appeared since the check above, so an existing file
  // is not overwritten.
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  bool ok = fd >= 0;
  char buf[4096];
  std::size_t n;
  while (ok && (n = std::fread(buf, 1, sizeof buf, in)) > 0) ok = ::write(fd, buf, n) == static_cast<ssize_t>(n);
  if (fd >= 0) ::close(fd);
  std::fclose(in);
  return ok;
}

// The system programs are links to kelmar-sysprog, found beside this tool.
bool install_system_programs(const std::string& root) {
  char self[4096];
  const ssize_t n = ::readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return false;
  // readlink does not terminate its result, which is why one byte of the buffer was held back.
  self[n] = 0;
  std::string dir = self;
  dir.resize(dir.rfind('/'));
  const std::string target = dir + "/kelmar-sysprog";
  for (const char* p : {"netsh.exe", "route.exe", "net.exe", "ipconfig.exe"}) {
    // symlink fails on an existing name, so the old link is removed first. A repeated init thereby
    // points the links at the tool's present location.
    const std::string link = root + "/system32/" + p;
    ::unlink(link.c_str());
    if (::symlink(target.c_str(), link.c_str()) != 0) return false;
  }
  return true;
}

// Can be run repeatedly: each step accepts what is already there. The directories come first
// because the links, presets, lock and registry file are all created inside them.
int cmd_init(const std::string& root) {
  for (const char* d : {"/system32/config/tcpip", "/objects"})
    if (!make_dirs(root + d)) return 1;
  if (!install_system_programs(root)) {
    std::fprintf(stderr, "kelmar-host: cannot install the system programs\n");
    return 1;
  }
  if (!install_presets(root)) {
    std::fprintf(stderr, "kelmar-host: cannot install the obfuscation presets\n");
    return 1;
  }
  const std::string file = host::registry_file(root);
  int lk = lock_registry(root);
  std::vector<Section> secs = load(file);
  bool have_class = false, have_net = false;
  for (const Section& s : secs) {
    have_class = have_class || s.header == CLASS;
    have_net = have_net || s.header == NETWORK;
  }
  // The class key goes to the front and the network key to the end, which leaves room for adapter
  // entries to be grouped after the class key.
  if (!have_class) secs.insert(secs.begin(), Section{CLASS, {}});
  if (!have_net) secs.push_back(Section{NETWORK, {}});
  bool ok = save(file, secs);
  // The lock has to be released before returning. cmd_add takes it again on a new descriptor right
  // after this call, and flock would make the process wait for itself.
  if (lk >= 0) ::close(lk);
  if (!ok) {
    std::fprintf(stderr, "kelmar-host: cannot write %s\n", file.c_str());
    return 1;
  }
  return 0;
}

// Create (persist=true) or remove a persistent TAP device in this namespace.
bool tap_persist(const std::string& name, bool persist) {
  int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    std::fprintf(stderr, "kelmar-host: /dev/net/tun: %s\n", std::strerror(errno));
    return false;
  }
  ifreq ifr{};
  std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
  // TUNSETIFF attaches to the named TAP device or creates it. With persistence set the device
  // outlives this descriptor; with it cleared, the device goes away when the descriptor is closed.
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) < 0 || ::ioctl(fd, TUNSETPERSIST, persist ? 1 : 0) < 0) {
    std::fprintf(stderr, "kelmar-host: %s: %s\n", name.c_str(), std::strerror(errno));
    ::close(fd);
    return false;
  }
  ::close(fd);
  if (persist) {
    // Administratively up, so a detached adapter shows "no carrier" like an unplugged one.
    int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    ifreq f{};
    std::snprintf(f.ifr_name, IFNAMSIZ, "%s", name.c_str());
    // The current flags are read first so that only IFF_UP is added. A failure here does not
    // change the result, because the device itself already exists.
    if (s >= 0 && ::ioctl(s, SIOCGIFFLAGS, &f) == 0) {
      f.ifr_flags = static_cast<short>(f.ifr_flags | IFF_UP);
      ::ioctl(s, SIOCSIFFLAGS, &f);
    }
    if (s >= 0) ::close(s);
  }
  return true;
}

int cmd_add(const std::string& root, const std::string& name, const std::string& version) {
  if (name.empty() || name.size() >= IFNAMSIZ || name.find_first_of("/ \t[]=\\") != std::string::npos) {
    std::fprintf(stderr, "kelmar-host: bad adapter name '%s'\n", name.c_str());
    return 1;
  }
  if (cmd_init(root) != 0) return 1;
  const std::string file = host::registry_file(root);
  int lk = lock_registry(root);
  std::vector<Section> secs = load(file);
  for (const Section& s : secs) {
    if (is_class_entry(s) && value_of(s, "HostInterface") == name) {
      // A registered adapter whose device is gone (persistent TAP devices do not survive
      // a reboot) gets its device back; a present one is left as it is, so the command
      // can run before every start.
      const bool present = ::if_nametoindex(name.c_str()) != 0;
      if (present) std::fprintf(stderr, "kelmar-host: adapter %s is already registered\n", name.c_str());
      const bool ok = present || tap_persist(name, true);
      ::close(lk);
      return ok ? 0 : 1;
    }
  }
  if (!tap_persist(name, true)) {
    ::close(lk);
    return 1;
  }
  // The first free four-digit class subkey.
  char sub[16];
  for (int index = 0;; ++index) {
    std::snprintf(sub, sizeof sub, "%04d", index);
    bool used = false;
    for (const Section& s : secs) used = used || s.header.rfind(CLASS + "\\" + sub, 0) == 0;
    if (!used) break;
  }
  const std::string guid = guid_for(name);
  // The class entry goes after the existing class entries, the connection at the end.
  size_t pos = 0;
  for (size_t i = 0; i < secs.size(); ++i)
    if (secs[i].header == CLASS || is_class_entry(secs[i])) pos = i + 1;
  secs.insert(secs.begin() + static_cast<long>(pos),
              Section{CLASS + "\\" + sub,
                      {"ComponentId=" + std::string(host::VANTETH_COMPONENT_ID), "NetCfgInstanceId=" + guid,
                       "HostInterface=" + name, "DriverVersion=" + version}});
  secs.push_back(Section{NETWORK + "\\" + guid + "\\Connection", {"Name=" + name}});
  bool ok = save(file, secs);
  ::close(lk);
  if (!ok) {
    std::fprintf(stderr, "kelmar-host: cannot write %s\n", file.c_str());
    return 1;
  }
  std::printf("%s %s\n", name.c_str(), guid.c_str());
  return 0;
}

// Works in two passes: the first drops the class entry and remembers its GUID, the second drops
// the connection keys under that GUID. This way the order of sections in the file does not matter.
int cmd_del(const std::string& root, const std::string& name) {
  const std::string file = host::registry_file(root);
  int lk = lock_registry(root);
  std::vector<Section> secs = load(file);
  std::string guid;
  std::vector<Section> kept;
  for (const Section& s : secs) {
    if (is_class_entry(s) && value_of(s, "HostInterface") == name) {
      guid = value_of(s, "NetCfgInstanceId");
      continue;
    }
    kept.push_back(s);
  }
  if (!guid.empty()) {
    const std::string conn = NETWORK + "\\" + guid;
    std::vector<Section> rest;
    for (const Section& s : kept)
      if (s.header != conn && s.header.rfind(conn + "\\", 0) != 0) rest.push_back(s);
    kept.swap(rest);
  }
  bool present = ::if_nametoindex(name.c_str()) != 0;
  // The registry is saved only once the device is gone or was already absent. If removal fails,
  // the entries stay and the command can be repeated.
  bool ok = (!present || tap_persist(name, false)) && save(file, kept);
  if (lk >= 0) ::close(lk);
  // The message is for a name found neither in the registry nor among the network interfaces.
  if (guid.empty() && !present) {
    std::fprintf(stderr, "kelmar-host: no adapter %s\n", name.c_str());
    return 1;
  }
  return ok ? 0 : 1;
}

int cmd_list(const std::string& root) {
  // Takes no lock: save replaces the file by rename, so the file opened here is a complete one.
  for (const Section& s : load(host::registry_file(root))) {
    if (!is_class_entry(s)) continue;
    const std::string ifname = value_of(s, "HostInterface");
    std::printf("%s %s %s %s\n", ifname.c_str(), value_of(s, "NetCfgInstanceId").c_str(),
                value_of(s, "DriverVersion").c_str(),
                ::if_nametoindex(ifname.c_str()) ? "present" : "missing");
  }
  return 0;
}

// ---- the certificate store stand-in ----

bool copy_file(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  if (!in) {
    std::fprintf(stderr, "kelmar-host: cannot read %s\n", from.c_str());
    return false;
  }
  const std::string tmp = to + ".tmp";
  const int fd = create_temp(tmp, mode);
  if (fd < 0) return false;
  std::stringstream body;
  body << in.rdbuf();
  const bool ok = write_all(fd, body.str()) && ::fchmod(fd, mode) == 0;
  ::close(fd);
  return ok && ::rename(tmp.c_str(), to.c_str()) == 0;
}

// CERT and KEY (PEM) become NAME.crt and NAME.key of the store, NAME the certificate
// file's name without its extension.
int cmd_certstore_add(const std::string& root, const std::string& cert, const std::string& key, bool machine) {
  // The certificate is parsed only to confirm that it is PEM. The parsed object is freed, and the
  // file is later copied byte for byte.
  std::FILE* f = std::fopen(cert.c_str(), "r");
  X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
  if (f) std::fclose(f);
  if (!x) {
    std::fprintf(stderr, "kelmar-host: %s is not a PEM certificate\n", cert.c_str());
    return 1;
  }
  X509_free(x);
  // Without a slash, npos + 1 wraps to 0 and the whole string is kept. "/tmp/site.pem" gives
  // "site" and "a.b.pem" gives "a.b", while ".pem" stays as it is because its dot comes first.
  std::string name = cert.substr(cert.find_last_of('/') + 1);
  if (const size_t dot = name.find_last_of('.'); dot != std::string::npos && dot > 0) name.resize(dot);
  const std::string dir = host::certstore_dir(root, machine);
  if (!make_dirs(dir)) return 1;
  if (!copy_file(cert, dir + "/" + name + ".crt", 0644) || !copy_file(key, dir + "/" + name + ".key", 0600)) {
    std::fprintf(stderr, "kelmar-host: cannot store %s in %s\n", name.c_str(), dir.c_str());
    return 1;
  }
  return 0;
}

int cmd_certstore_del(const std::string& root, const std::string& name, bool machine) {
  const std::string dir = host::certstore_dir(root, machine);
  // Success depends on the .crt file alone; the result of removing the key is not looked at.
  const bool gone = ::unlink((dir + "/" + name + ".crt").c_str()) == 0;
  ::unlink((dir + "/" + name + ".key").c_str());
  if (!gone) std::fprintf(stderr, "kelmar-host: no certificate %s in %s\n", name.c_str(), dir.c_str());
  return gone ? 0 : 1;
}

// One line per entry: store, name, SHA-1 fingerprint, subject.
int cmd_certstore_list(const std::string& root) {
  for (const bool machine : {false, true}) {
    const std::string dir = host::certstore_dir(root, machine);
    std::vector<std::string> names;
    // A store directory that does not exist is treated as an empty store.
    if (DIR* d = ::opendir(dir.c_str())) {
      while (const dirent* e = ::readdir(d)) {
        const std::string n = e->d_name;
        // The length test skips a file called just ".crt", which would give an empty name.
        if (n.size() > 4 && n.compare(n.size() - 4, 4, ".crt") == 0) names.push_back(n.substr(0, n.size() - 4));
      }
      ::closedir(d);
    }
    // readdir returns names in no set order, so sorting makes the output repeatable.
    std::sort(names.begin(), names.end());
    for (const std::string& n : names) {
      std::FILE* f = std::fopen((dir + "/" + n + ".crt").c_str(), "r");
      X509* x = f ? PEM_read_X509(f, nullptr, nullptr, nullptr) : nullptr;
      if (f) std::fclose(f);
      if (!x) continue;
      unsigned char md[EVP_MAX_MD_SIZE];
      unsigned int len = 0;
      X509_digest(x, EVP_sha1(), md, &len);
      std::string thumb;
      char hex[3];
      // Each digest byte becomes two hex digits, so the 20 bytes of SHA-1 print as 40 characters;
      // the third byte of hex holds the terminator.
      for (unsigned i = 0; i < len; ++i) {
        std::snprintf(hex, sizeof hex, "%02x", md[i]);
        thumb += hex;
      }
      char subject[512];
      X509_NAME_oneline(X509_get_subject_name(x), subject, sizeof subject);
      std::printf("%s %s %s %s\n", machine ? "LocalMachine" : "CurrentUser", n.c_str(), thumb.c_str(), subject);
      X509_free(x);
    }
  }
  return 0;
}

int usage() {
  std::fprintf(stderr,
               "usage: kelmar-host --version\n"
               "       kelmar-host init\n"
               "       kelmar-host adapter add NAME [--driver-version X.Y]\n"
               "       kelmar-host adapter del NAME\n"
               "       kelmar-host adapter list\n"
               "       kelmar-host certstore add CERT KEY [--machine]\n"
               "       kelmar-host certstore del NAME [--machine]\n"
               "       kelmar-host certstore list\n"
               "       kelmar-host check [--cd DIR] FILE...\n"
               "       kelmar-host status [NAME|--config FILE] [--json]\n"
               "       kelmar-host metrics [NAME|--config FILE] [--openmetrics]\n"
               "The host root is $SystemRoot, else %s.\n",
               host::default_host_root().c_str());
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> a(argv + 1, argv + argc);
  const std::string root = root_dir();
  if (a.size() == 1 && a[0] == "--version") {
    std::printf("kelmar-host %s\n", KELMAR_VERSION);
    return 0;
  }
  if (a.size() == 1 && a[0] == "init") return cmd_init(root);
  if (a.size() >= 4 && a[0] == "check" && a[1] == "--cd") return kelmar::config_check({a.begin() + 3, a.end()}, a[2]);
  if (a.size() >= 2 && a[0] == "check") return kelmar::config_check({a.begin() + 1, a.end()});
  if (!a.empty() && (a[0] == "status" || a[0] == "metrics")) {
    const int rc = kelmar::monitor::run({a.begin() + 1, a.end()}, a[0] == "metrics");
    if (rc != kelmar::monitor::EXIT_USAGE) return rc;
  }
  if (a.size() >= 2 && a[0] == "certstore") {
    const bool machine = a.back() == "--machine";
    const size_t n = a.size() - (machine ? 1 : 0);
    if (a[1] == "list" && a.size() == 2) return cmd_certstore_list(root);
    if (a[1] == "add" && n == 4) return cmd_certstore_add(root, a[2], a[3], machine);
    if (a[1] == "del" && n == 3) return cmd_certstore_del(root, a[2], machine);
  }
  if (a.size() >= 2 && a[0] == "adapter") {
    if (a[1] == "list" && a.size() == 2) return cmd_list(root);
    if (a[1] == "del" && a.size() == 3) return cmd_del(root, a[2]);
    if (a[1] == "add" && a.size() == 3) return cmd_add(root, a[2], "9.9");
    if (a[1] == "add" && a.size() == 5 && a[3] == "--driver-version") return cmd_add(root, a[2], a[4]);
  }
  return usage();
}
