// Dynamic libraries on a POSIX host, tried on the maths library.
#include "platform/dynlib.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Takes one library through load, lookup, call and unload, then checks the failing paths. The
// lookups that fail do so at different points: an unknown name in a loaded library, a null name, a
// handle already unloaded, and one that was never loaded.
TEST(DynLibTest, LoadsFindsAndUnloads) {
  std::string error;
  kvp::DynLib lib = kvp::loadLibrary("libm.so.6", &error);
  ASSERT_NE(lib.handle, 0) << error;
  auto* cosine = reinterpret_cast<double (*)(double)>(kvp::findSymbol(lib, "cos"));
  ASSERT_NE(cosine, nullptr);
  EXPECT_EQ(cosine(0.0), 1.0);
  EXPECT_EQ(kvp::findSymbol(lib, "no_such_function_here"), nullptr);
  EXPECT_EQ(kvp::findSymbol(lib, nullptr), nullptr);

  // The copy keeps the old number, while unloading sets only lib's own handle to 0.
  kvp::DynLib copy = lib;
  kvp::unloadLibrary(lib);
  EXPECT_EQ(lib.handle, 0);
  kvp::unloadLibrary(lib);  // a second unload does nothing
  EXPECT_EQ(kvp::findSymbol(copy, "cos"), nullptr);  // a stale handle finds nothing
  kvp::unloadLibrary(copy);
}

TEST(DynLibTest, FailuresAreReported) {
  std::string error;
  kvp::DynLib missing = kvp::loadLibrary("/nonexistent/libnothing.so", &error);
  EXPECT_EQ(missing.handle, 0);
  EXPECT_FALSE(error.empty());
  EXPECT_EQ(kvp::loadLibrary("").handle, 0);
  EXPECT_EQ(kvp::findSymbol(missing, "cos"), nullptr);
  // Nonzero but never recorded, so both calls below must refuse it.
  kvp::DynLib madeUp{12345};
  EXPECT_EQ(kvp::findSymbol(madeUp, "cos"), nullptr);
  kvp::unloadLibrary(madeUp);
}

}  // namespace
