// Dynamic libraries on a POSIX host: dlopen, dlsym, dlclose.
#include "platform/dynlib.h"

#include <dlfcn.h>

#include <map>
#include <mutex>

namespace kvp {
namespace {

// The handles loadLibrary gave out, with the number of loads each stands for
// (dlopen returns the same handle for a library loaded twice). findSymbol and
// unloadLibrary accept only these, so a stale or made-up handle never reaches
// dlsym or dlclose.
struct Loaded {
  std::mutex mutex;
  std::map<intptr_t, int> counts;
};

Loaded& loaded() {
  static Loaded* libraries = new Loaded();
  return *libraries;
}

bool isLoaded(intptr_t handle) {
  std::lock_guard<std::mutex> guard(loaded().mutex);
  return loaded().counts.count(handle) != 0;
}

}  // namespace

DynLib loadLibrary(const std::string& path, std::string* error) {
  DynLib lib;
  void* handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      const char* text = path.empty() ? "no library named" : dlerror();
      *error = text != nullptr ? text : "dlopen failed";
    }
    return lib;
  }
  lib.handle = reinterpret_cast<intptr_t>(handle);
  std::lock_guard<std::mutex> guard(loaded().mutex);
  ++loaded().counts[lib.handle];
  return lib;
}

void* findSymbol(const DynLib& lib, const char* name) {
  if (lib.handle == 0 || name == nullptr || !isLoaded(lib.handle)) return nullptr;
  return dlsym(reinterpret_cast<void*>(lib.handle), name);
}

void unloadLibrary(DynLib& lib) {
  intptr_t handle = lib.handle;
  lib.handle = 0;
  if (handle == 0) return;
  {
    std::lock_guard<std::mutex> guard(loaded().mutex);
    auto it = loaded().counts.find(handle);
    if (it == loaded().counts.end()) return;
    if (--it->second == 0) loaded().counts.erase(it);
  }
  dlclose(reinterpret_cast<void*>(handle));
}

}  // namespace kvp
