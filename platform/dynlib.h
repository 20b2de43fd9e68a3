// Dynamic libraries: loading a shared library and finding a function in it.
#pragma once

#include <cstdint>
#include <string>

namespace kvp {

struct DynLib {
  intptr_t handle = 0;  // 0 = not loaded
};

// Loads the library at `path` (host form). handle 0 on failure; `error`, when
// given, receives the platform's error text or number.
DynLib loadLibrary(const std::string& path, std::string* error = nullptr);

// Address of the exported function `name`, or nullptr.
void* findSymbol(const DynLib& lib, const char* name);

// Unloads the library. Safe on a library that was never loaded.
void unloadLibrary(DynLib& lib);

// The file name under which this host keeps the library that Windows names
// `windowsName` ("KVNWIN32.DLL"): the name itself on Windows, "lib" + the
// stem in lower case + ".so" elsewhere ("libkvnwin32.so").
std::string libraryFileName(const std::string& windowsName);

// Removes a quit message that a library's failed initialisation may have
// left in the calling thread's message queue (Windows); nothing elsewhere.
void discardQuitMessage();

}  // namespace kvp
