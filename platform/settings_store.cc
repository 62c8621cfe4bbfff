/*
 * Keeps named string and 32-bit values in one text file that is parsed afresh for each call, so no
 * copy of it stays in memory between calls. Load turns the file into nested maps and Serialize
 * turns them back into text. Writers take the process mutex, then StoreLock, then load, change the
 * maps and call Save; loading inside the lock keeps them from writing back a store that another
 * program has since changed.
 */
#include "platform/settings_store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include "platform/paths.h"

namespace tess {
namespace {

// File layout, one key per section:
//   [Software\Tessaline\Options\General]
//   PromptUserForDestination=dword:00000000
//   Version=sz:4.0
struct Value {
  bool is_dword = false;
  uint32_t dword = 0;
  std::string text;
};
using Key = std::map<std::string, Value>;
using Store = std::map<std::string, Key>;

// Serialises the threads of this process. Readers hold this lock alone and rely on Save's rename
// for a complete file.
std::mutex g_mutex;

// A file that cannot be opened gives an empty store. Lines before the first section header,
// without '=' or with an unknown type prefix are skipped, so the next Save writes the file without
// them.
Store Load() {
  Store store;
  std::ifstream in(SettingsPath());
  std::string line;
  Key* current = nullptr;
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    if (line.front() == '[' && line.back() == ']') {
      current = &store[line.substr(1, line.size() - 2)];
      continue;
    }
    if (!current) continue;
    // The first '=' ends the name, so a text may contain '=' itself: a=sz:b=c gives the name a and
    // the text b=c.
    size_t eq = line.find('=');
    if (eq == std::string::npos) continue;
    std::string name = line.substr(0, eq);
    std::string data = line.substr(eq + 1);
    Value v;
    if (data.rfind("dword:", 0) == 0) {
      v.is_dword = true;
      v.dword = static_cast<uint32_t>(std::strtoul(data.c_str() + 6, nullptr, 16));
    } else if (data.rfind("sz:", 0) == 0) {
      v.text = data.substr(3);
    } else {
      continue;
    }
    (*current)[name] = v;
  }
  return store;
}

// A key without values still gets its header line, which is enough for Load to restore it. The
// maps iterate in sorted order, so equal stores give equal text.
std::string Serialize(const Store& store) {
  std::string out;
  for (const auto& [key, values] : store) {
    out += '[' + key + "]\n";
    for (const auto& [name, v] : values) {
      if (v.is_dword) {
        char hex[16];
        std::snprintf(hex, sizeof hex, "%08x", v.dword);
        out += name + "=dword:" + hex + '\n';
      } else {
        out += name + "=sz:" + v.text + '\n';
      }
    }
    out += '\n';
  }
  return out;
}

// Other programs update the same file: each read-modify-write holds an
// advisory lock on a lock file beside it, and every new content goes to a
// temporary file of its own that is renamed over the store, so a reader
// sees the old file or the new one, never part of one.
class StoreLock {
 public:
  StoreLock() {
    if (!MakeDirectories(ConfigDir())) return;
    // The lock sits on a separate file because Save replaces the store by rename: a lock on the
    // store would stay with the old file and not hold back a program that opens the new one.
    fd_ = ::open((SettingsPath() + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd_ < 0) return;
    // Blocks until the lock is free. A signal restarts the wait; another error leaves fd_ at -1,
    // which held() reports.
    while (::flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~StoreLock() {
    if (fd_ >= 0) ::close(fd_);  // releases the lock
  }
  bool held() const { return fd_ >= 0; }

 private:
  int fd_ = -1;
};

bool Save(const Store& store) {
  const std::string text = Serialize(store);
  // The temporary file shares the store's directory because rename cannot cross file systems.
  std::string tmp = SettingsPath() + ".XXXXXX";
  int fd = ::mkostemp(tmp.data(), O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = true;
  size_t done = 0;
  while (ok && done < text.size()) {
    ssize_t w = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write stored nothing and is repeated; a short write moves done forward and
    // the loop sends the rest.
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0)
      ok = false;
    else
      done += static_cast<size_t>(w);
  }
  // close can report a write error that came late, so it is checked before the rename makes this
  // file the store.
  if (::close(fd) != 0) ok = false;
  if (ok && std::rename(tmp.c_str(), SettingsPath().c_str()) == 0) return true;
  ::unlink(tmp.c_str());
  return false;
}

// Names and texts are kept on one line; line breaks cannot be stored.
bool Storable(const std::string& s) { return s.find('\n') == std::string::npos; }

}  // namespace

bool ReadRegistryString(const std::string& key, const std::string& name, std::string& out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  out = kValueNotDefined;
  Store store = Load();
  auto k = store.find(key);
  if (k != store.end()) {
    auto v = k->second.find(name);
    if (v != k->second.end() && !v->second.is_dword && v->second.text.size() < 256) out = v->second.text;
  }
  return out != kValueNotDefined;
}

bool ReadRegistryDword(const std::string& key, const std::string& name, uint32_t& out) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Store store = Load();
  auto k = store.find(key);
  if (k == store.end()) return false;
  auto v = k->second.find(name);
  if (v == k->second.end() || !v->second.is_dword) return false;
  out = v->second.dword;
  return true;
}

bool CreateRegistryKey(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  StoreLock fileLock;
  if (!fileLock.held()) return false;
  Store store = Load();
  if (store.count(key)) return true;
  store[key];
  return Save(store);
}

namespace {

// Sets one value, with the file lock held from the load to the save.
bool StoreValue(const std::string& key, const std::string& name, const Value& value) {
  std::lock_guard<std::mutex> lock(g_mutex);
  StoreLock fileLock;
  if (!fileLock.held()) return false;
  Store store = Load();
  store[key][name] = value;
  return Save(store);
}

}  // namespace

bool WriteRegistryString(const std::string& key, const std::string& name, const std::string& value) {
  if (!Storable(name) || !Storable(value)) return false;
  Value v;
  v.text = value;
  return StoreValue(key, name, v);
}

bool WriteRegistryDword(const std::string& key, const std::string& name, uint32_t value) {
  if (!Storable(name)) return false;
  Value v;
  v.is_dword = true;
  v.dword = value;
  return StoreValue(key, name, v);
}

bool DeleteRegistryValue(const std::string& key, const std::string& name) {
  std::lock_guard<std::mutex> lock(g_mutex);
  StoreLock fileLock;
  if (!fileLock.held()) return false;
  Store store = Load();
  auto k = store.find(key);
  // A missing key or value counts as deleted, and the file is not rewritten. The key itself stays
  // when its last value goes.
  if (k == store.end() || !k->second.erase(name)) return true;
  return Save(store);
}

bool WriteRegistryDefaults(const std::string& versionKey, const std::string& versionName, double minimumVersion,
                           const std::vector<RegistryValue>& values) {
  std::lock_guard<std::mutex> lock(g_mutex);
  StoreLock fileLock;
  if (!fileLock.held()) return false;
  Store store = Load();
  // strtod reads the leading number: with minimumVersion 4.0, "4.0" returns early, "3.9" does not,
  // and a text without a number reads as 0. The version value has to be among values, or stored by
  // another call, for a later run to stop here.
  if (auto k = store.find(versionKey); k != store.end()) {
    auto v = k->second.find(versionName);
    // As ReadRegistryString reads it: a text under 256 bytes, not the sentinel.
    if (v != k->second.end() && !v->second.is_dword && v->second.text.size() < 256 &&
        v->second.text != kValueNotDefined && std::strtod(v->second.text.c_str(), nullptr) >= minimumVersion)
      return true;
  }
  for (const RegistryValue& rv : values) {
    if (!Storable(rv.name) || (!rv.isDword && !Storable(rv.text))) continue;
    Value v;
    v.is_dword = rv.isDword;
    v.dword = rv.dword;
    v.text = rv.text;
    store[rv.key][rv.name] = v;
  }
  return Save(store);
}

bool RegistryKeyExists(const std::string& key) {
  std::lock_guard<std::mutex> lock(g_mutex);
  Store store = Load();
  return store.count(key) != 0;
}

}  // namespace tess
