// Dynamic libraries on Windows: LoadLibraryA, GetProcAddress, FreeLibrary.
#include "platform/dynlib.h"
#include "platform/loaded_libraries.h"

#include <windows.h>

#include <string>

namespace kvp {

// Module handles are passed around as integers, and each successful load is recorded in
// LoadedLibraries. Lookup and unload consult that record before they hand a handle to Windows, so
// one already unloaded through another copy is turned away.
DynLib loadLibrary(const std::string& path, std::string* error) {
  DynLib lib;
  // c_str() would end at an embedded NUL, and a shorter name than the one given would be loaded.
  if (path.empty() || path.find('\0') != std::string::npos) {
    if (error != nullptr) *error = "no library named";
    return lib;
  }
  // No message box for a missing module or a drive without a disk: the
  // caller reports the failure itself.
  UINT previous = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
  HMODULE module = LoadLibraryA(path.c_str());
  // Read before SetErrorMode runs again, since a later system call may replace the thread's error
  // code.
  DWORD code = GetLastError();
  // The error mode belongs to the whole process, so it is put back on success and failure alike.
  SetErrorMode(previous);
  if (module == nullptr) {
    if (error != nullptr) *error = "LoadLibraryA failed with error " + std::to_string(code);
    return lib;
  }
  lib.handle = reinterpret_cast<intptr_t>(module);
  LoadedLibraries::instance().add(lib.handle);
  return lib;
}

void* findSymbol(const DynLib& lib, const char* name) {
  if (lib.handle == 0 || name == nullptr || !LoadedLibraries::instance().contains(lib.handle)) return nullptr;
  FARPROC address = GetProcAddress(reinterpret_cast<HMODULE>(lib.handle), name);
  return reinterpret_cast<void*>(address);
}

void unloadLibrary(DynLib& lib) {
  intptr_t handle = lib.handle;
  lib.handle = 0;
  if (handle == 0) return;
  if (!LoadedLibraries::instance().remove(handle)) return;
  FreeLibrary(reinterpret_cast<HMODULE>(handle));
}

std::string libraryFileName(const std::string& windowsName) { return windowsName; }

void discardQuitMessage() {
  MSG message;
  // Both filter bounds are WM_QUIT, so other messages stay queued; with none waiting the call
  // returns at once.
  PeekMessageA(&message, nullptr, WM_QUIT, WM_QUIT, PM_REMOVE);
}

}  // namespace kvp
