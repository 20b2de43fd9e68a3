// The deliverable itself: the shared library loads, exports its functions
// under their plain names, works, and unloads.

#include <gtest/gtest.h>

#include <string>

#include "platform/dynlib.h"
#include "platform/process.h"

namespace {

// The platform is told by whether programFileName changes a bare name, as it does where programs
// carry a suffix. The library is expected one directory above the test program.
std::string sharedLibraryPath() {
  const bool windows = kvp::programFileName("x") != "x";
  return kvp::executableDirectory() + (windows ? "\\..\\kvfile32.dll" : "/../libkvfile32.so");
}

TEST(SharedLibrary, LoadsAndExportsPlainNames) {
  std::string error;
  // Loading also runs the constructor of the library's global lifetime object, which creates its
  // default environment and the loading thread's state.
  kvp::DynLib lib = kvp::loadLibrary(sharedLibraryPath(), &error);
  ASSERT_NE(lib.handle, 0) << sharedLibraryPath() << ": " << error;
  for (const char* name :
       {"KVK_AllocEnv",      "KVK_DeAllocEnv",    "KVK_geterrno",     "KVK_strerr",         "KVSetEnvMode",
        "KVGetEnvMode",      "KVK_burst",         "KVK_BurstMode",    "KVK_dirty",          "KVK_CheckLock",
        "KVK_LockMode",      "KVK_set_max_mb",    "KVK_get_max_mb",   "KVK_setWDir",        "KVK_setPrefix",
        "KVK_open",          "KVK_openEx",        "KVK_OpenExt",      "KVK_close",          "KVK_deffh",
        "KVK_UnlockRecord",  "KVK_ExtUnlock",     "KVK_dict",         "KVK_RawRead",        "KVK_RawReadMode",
        "KVK_seek",          "KVK_getpos",        "KVK_setpos",       "KVK_keyadjust",      "KVK_GetKey",
        "KVK_read",          "KVK_ExtRead",       "KVK_ExtReadDirect", "KVK_PutRestrictInfo", "KVK_RestrictedRead",
        "KVK_read_ODBC",     "KVK_read_FIRST",    "KVK_ExtWrite",     "KVK_write",          "KVK_insert",
        "KVK_update",        "KVK_remove",        "KVK_BeginTX",      "KVK_CommitTX",       "KVK_RollbackTX",
        "KVK_BeginTX_fh",    "KVK_CommitTX_fh",   "KVK_RollbackTX_fh"}) {
    EXPECT_NE(kvp::findSymbol(lib, name), nullptr) << name;
  }
  // Internal functions stay inside.
  EXPECT_EQ(kvp::findSymbol(lib, "_ZN2kv5raiseEi"), nullptr);

  using AllocEnv = int32_t (*)();
  using DeAllocEnv = void (*)(int32_t);
  using SetMode = int32_t (*)(int32_t, int32_t, intptr_t);
  using GetErrno = int32_t (*)();
  // Nothing checks these casts: the aliases above must match the exported signatures by hand, or
  // the calls below have undefined behaviour.
  auto alloc = reinterpret_cast<AllocEnv>(kvp::findSymbol(lib, "KVK_AllocEnv"));
  auto dealloc = reinterpret_cast<DeAllocEnv>(kvp::findSymbol(lib, "KVK_DeAllocEnv"));
  auto setMode = reinterpret_cast<SetMode>(kvp::findSymbol(lib, "KVSetEnvMode"));
  auto geterrno = reinterpret_cast<GetErrno>(kvp::findSymbol(lib, "KVK_geterrno"));
  ASSERT_TRUE(alloc && dealloc && setMode && geterrno);
  const int32_t env = alloc();
  EXPECT_GT(env, 0);
  // The result is the previous lock mode, so 1 shows that the new environment started with the
  // default.
  EXPECT_EQ(setMode(env, 3, 9), 1);
  EXPECT_EQ(setMode(env, 3, 13), -1);
  // Setter and getter are separate exports; the 5 shows that they share the calling thread's error
  // number inside the library.
  EXPECT_EQ(geterrno(), 5);
  dealloc(env);  // the environment list of the unload below is then empty
  alloc();       // and this one is torn down by the unload
  // The function pointers taken above are dead from here on, so nothing may be called through them
  // after this line.
  kvp::unloadLibrary(lib);
  EXPECT_EQ(lib.handle, 0);
}

}  // namespace
