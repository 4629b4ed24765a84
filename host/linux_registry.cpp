// The registry as a read-only INI file: one section per key path under
// HKEY_LOCAL_MACHINE, "name=value" string values. Subkeys of a key are the distinct
// next path components of the sections below it, in file order.
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "host/driver.h"

namespace host {
namespace {

// Parses INI text into a Tree and answers registry-style queries from it. Opening a key picks the
// tree, checks that the path exists and stores both under a new integer id; subkey and string then
// look that id up and scan the sections in file order. Because the open key shares ownership of
// its tree, an enumeration stays consistent even if the file changes meanwhile. Names are compared
// through lowercased copies, while the original spelling is kept for returned subkey names.
std::string lower(const std::string& s) {
  std::string r = s;
  for (char& c : r)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return r;
}

std::string trim(const std::string& s) {
  size_t b = s.find_first_not_of(" \t");
  if (b == std::string::npos) return "";
  size_t e = s.find_last_not_of(" \t");
  return s.substr(b, e - b + 1);
}

// Key paths: backslash separated, no leading or trailing separator.
std::string normalize_path(std::string p) {
  // Both slash directions are accepted: /a/b/ becomes a\b. Doubled separators inside the path are
  // left as they are.
  for (char& c : p)
    if (c == '/') c = '\\';
  while (!p.empty() && p.back() == '\\') p.pop_back();
  while (!p.empty() && p.front() == '\\') p.erase(0, 1);
  return p;
}

struct Value {
  std::string name_lc;
  std::string data;
  bool is_string = true;
};

struct Section {
  // Lowercasing touches ASCII letters only and keeps the length, so an offset found in path_lc is
  // valid in path too; subkey relies on this.
  std::string path_lc;
  std::string path;
  std::vector<Value> values;
};

struct Tree {
  std::vector<Section> sections;
};

std::shared_ptr<const Tree> parse_ini(const std::string& text) {
  auto tree = std::make_shared<Tree>();
  std::istringstream in(text);
  std::string line;
  Section* cur = nullptr;
  while (std::getline(in, line)) {
    // getline leaves the carriage return of a CRLF line, and trim removes just spaces and tabs;
    // left in place it would hide a closing bracket.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    std::string t = trim(line);
    // Comment marks count only at the start of a line, so a=b ;c has the value "b ;c".
    if (t.empty() || t[0] == ';' || t[0] == '#') continue;
    if (t.front() == '[') {
      // Cleared first, so that values below a malformed header or one under another root are
      // dropped instead of joining the previous section.
      cur = nullptr;
      if (t.back() != ']') continue;
      std::string path = normalize_path(t.substr(1, t.size() - 2));
      std::string lc = lower(path);
      static const char* const roots[] = {"hklm\\", "hkey_local_machine\\"};
      for (const char* r : roots) {
        std::string rs(r);
        if (lc.compare(0, rs.size(), rs) == 0) {
          path = normalize_path(path.substr(rs.size()));
          tree->sections.push_back(Section{lower(path), path, {}});
          // A later push_back may move the sections, but cur is set again after each one and so
          // does not dangle.
          cur = &tree->sections.back();
          break;
        }
      }
      continue;
    }
    if (!cur) continue;
    size_t eq = t.find('=');
    // A line without an equals sign or without a name is skipped.
    if (eq == std::string::npos || eq == 0) continue;
    Value v;
    v.name_lc = lower(trim(t.substr(0, eq)));
    v.data = t.substr(eq + 1);
    size_t b = v.data.find_first_not_of(" \t");
    v.data = b == std::string::npos ? std::string() : v.data.substr(b);
    // "type:data" marks a typed value; only "sz:" is a string.
    size_t colon = v.data.find(':');
    if (colon != std::string::npos && colon > 0) {
      std::string type = lower(v.data.substr(0, colon));
      static const char* const types[] = {"dword", "qword", "hex", "multi_sz", "expand_sz",
                                          "binary", "sz"};
      for (const char* ty : types) {
        if (type == ty) {
          v.is_string = type == "sz";
          v.data = v.data.substr(colon + 1);
          break;
        }
      }
    }
    cur->values.push_back(std::move(v));
  }
  return tree;
}

class IniRegistry : public Registry {
 public:
  // With a file: re-read at every open (so a tool's changes are seen); with text: fixed.
  explicit IniRegistry(std::string file) : file_(std::move(file)) {}
  explicit IniRegistry(std::shared_ptr<const Tree> tree) : fixed_(std::move(tree)) {}

  // Finds the key and hands out an id that the caller gives back through close. On failure *key is
  // left untouched.
  u32 open(const std::string& hklm_path, int* key) override {
    std::shared_ptr<const Tree> tree = fixed_;
    if (!tree) {
      std::ifstream f(file_, std::ios::binary);
      if (!f) return ERR_FILE_NOT_FOUND;
      std::ostringstream ss;
      ss << f.rdbuf();
      tree = parse_ini(ss.str());
    }
    std::string path_lc = lower(normalize_path(hklm_path));
    bool found = false;
    for (const Section& s : tree->sections) {
      // A key exists if it has its own section or merely lies above one: a\b matches a\b and
      // a\b\c, but the separator check rejects a\bc.
      if (s.path_lc == path_lc ||
          (s.path_lc.size() > path_lc.size() && s.path_lc.compare(0, path_lc.size(), path_lc) == 0 &&
           s.path_lc[path_lc.size()] == '\\')) {
        found = true;
        break;
      }
    }
    if (!found) return ERR_FILE_NOT_FOUND;
    // Ids are counted up and not reused after close, so a stale one gives ERR_INVALID_HANDLE
    // rather than another key.
    int id = next_key_++;
    keys_[id] = OpenKey{path_lc, tree};
    *key = id;
    return ERR_SUCCESS;
  }

  // Rescans the tree on each call and counts distinct names until index is reached. For key a with
  // sections a\B\c, a\b and a\D, index 0 gives B, index 1 gives D and index 2 gives
  // ERR_NO_MORE_ITEMS.
  u32 subkey(int key, u32 index, std::string* name) override {
    auto it = keys_.find(key);
    if (it == keys_.end()) return ERR_INVALID_HANDLE;
    const std::string& base = it->second.path_lc;
    std::vector<std::string> seen_lc;
    for (const Section& s : it->second.tree->sections) {
      // The length test comes first; it makes the separator lookup valid and guarantees a
      // component after it.
      if (s.path_lc.size() <= base.size() + 1 || s.path_lc.compare(0, base.size(), base) != 0 ||
          s.path_lc[base.size()] != '\\')
        continue;
      size_t start = base.size() + 1;
      size_t end = s.path.find('\\', start);
      std::string comp = s.path.substr(start, end == std::string::npos ? std::string::npos : end - start);
      std::string comp_lc = lower(comp);
      bool dup = false;
      for (const std::string& x : seen_lc) dup = dup || x == comp_lc;
      if (dup) continue;
      if (seen_lc.size() == index) {
        *name = comp;
        return ERR_SUCCESS;
      }
      seen_lc.push_back(comp_lc);
    }
    return ERR_NO_MORE_ITEMS;
  }

  u32 string(int key, const std::string& value, std::string* utf8) override {
    auto it = keys_.find(key);
    if (it == keys_.end()) return ERR_INVALID_HANDLE;
    std::string name_lc = lower(value);
    for (const Section& s : it->second.tree->sections) {
      // Sections repeated in the file act as one: the search goes on into the next with the same
      // path, and the first value of that name wins.
      if (s.path_lc != it->second.path_lc) continue;
      for (const Value& v : s.values) {
        if (v.name_lc != name_lc) continue;
        // A typed value ends the search with its own error, so callers can tell it from a missing
        // one.
        if (!v.is_string) return ERR_INVALID_DATA;
        *utf8 = v.data;
        return ERR_SUCCESS;
      }
    }
    return ERR_FILE_NOT_FOUND;
  }

  // Drops the key's share of the tree; an unknown id is ignored.
  void close(int key) override { keys_.erase(key); }

 private:
  struct OpenKey {
    std::string path_lc;
    std::shared_ptr<const Tree> tree;
  };
  std::string file_;
  // Null in file mode, which is how open knows to read file_.
  std::shared_ptr<const Tree> fixed_;
  std::map<int, OpenKey> keys_;
  int next_key_ = 1;
};

}  // namespace

std::unique_ptr<Registry> registry_from_text(const std::string& ini_text) {
  return std::make_unique<IniRegistry>(parse_ini(ini_text));
}

// The file's path is settled at the first call and kept for the life of the process. The caller
// does not own the returned object.
Registry* linux_registry() {
  static IniRegistry reg(registry_file(host_root()));
  return &reg;
}

}  // namespace host
