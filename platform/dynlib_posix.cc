// Dynamic libraries on a POSIX host: dlopen, dlsym, dlclose.
#include "platform/dynlib.h"
#include "platform/loaded_libraries.h"

#include <dlfcn.h>

namespace kvp {

// Loaded libraries are kept as integers, and each successful load is recorded in LoadedLibraries.
// A lookup or unload reaches dlsym or dlclose only when that record knows the handle, so a stale
// copy of a DynLib is refused.
DynLib loadLibrary(const std::string& path, std::string* error) {
  DynLib lib;
  // RTLD_NOW resolves the library's functions here, so an unresolved one fails the load instead of
  // a later call.
  void* handle = path.empty() ? nullptr : dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    if (error != nullptr) {
      const char* text = path.empty() ? "no library named" : dlerror();
      *error = text != nullptr ? text : "dlopen failed";
    }
    return lib;
  }
  lib.handle = reinterpret_cast<intptr_t>(handle);
  LoadedLibraries::instance().add(lib.handle);
  return lib;
}

void* findSymbol(const DynLib& lib, const char* name) {
  if (lib.handle == 0 || name == nullptr || !LoadedLibraries::instance().contains(lib.handle)) return nullptr;
  return dlsym(reinterpret_cast<void*>(lib.handle), name);
}

void unloadLibrary(DynLib& lib) {
  intptr_t handle = lib.handle;
  lib.handle = 0;
  if (handle == 0) return;
  // The handle leaves the record before dlclose, so one load is closed once even when several
  // copies name it.
  if (!LoadedLibraries::instance().remove(handle)) return;
  dlclose(reinterpret_cast<void*>(handle));
}

std::string libraryFileName(const std::string& windowsName) {
  std::string stem = windowsName;
  // Only the last dot counts: "A.B.DLL" becomes "liba.b.so".
  const size_t dot = stem.rfind('.');
  if (dot != std::string::npos) stem.erase(dot);
  for (char& c : stem) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return "lib" + stem + ".so";
}

void discardQuitMessage() {}

}  // namespace kvp
