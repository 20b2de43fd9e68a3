// Dynamic libraries on Windows: LoadLibraryA, GetProcAddress, FreeLibrary.
#include "platform/dynlib.h"

#include <windows.h>

#include <map>
#include <mutex>
#include <string>

namespace kvp {
namespace {

// The modules loadLibrary gave out, with the number of loads each stands for
// (a module loaded twice has one handle). findSymbol and unloadLibrary accept
// only these, so a stale or made-up handle never reaches the system.
struct Loaded {
  std::mutex mutex;
  std::map<intptr_t, int> counts;
};

Loaded& loaded() {
  static Loaded* modules = new Loaded();
  return *modules;
}

bool isLoaded(intptr_t handle) {
  std::lock_guard<std::mutex> guard(loaded().mutex);
  return loaded().counts.count(handle) != 0;
}

}  // namespace

DynLib loadLibrary(const std::string& path, std::string* error) {
  DynLib lib;
  if (path.empty() || path.find('\0') != std::string::npos) {
    if (error != nullptr) *error = "no library named";
    return lib;
  }
  // No message box for a missing module or a drive without a disk: the
  // caller reports the failure itself.
  UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryA(path.c_str());
  DWORD code = GetLastError();
  SetErrorMode(previous);
  if (module == nullptr) {
    if (error != nullptr) *error = "LoadLibraryA failed with error " + std::to_string(code);
    return lib;
  }
  lib.handle = reinterpret_cast<intptr_t>(module);
  std::lock_guard<std::mutex> guard(loaded().mutex);
  ++loaded().counts[lib.handle];
  return lib;
}

void* findSymbol(const DynLib& lib, const char* name) {
  if (lib.handle == 0 || name == nullptr || !isLoaded(lib.handle)) return nullptr;
  FARPROC address = GetProcAddress(reinterpret_cast<HMODULE>(lib.handle), name);
  return reinterpret_cast<void*>(address);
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
  FreeLibrary(reinterpret_cast<HMODULE>(handle));
}

}  // namespace kvp
