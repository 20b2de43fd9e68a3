// Name resolution: composition with the current directory and the short
// form, and the paths that open files are known by.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "kvfile32/storage/file_open.h"
#include "kvfile32/storage/open_test_support.h"
#include "platform/path.h"

namespace kvtest {
namespace {

// Restores the process's current directory after a test that changes it.
class CurrentDirectory {
 public:
  CurrentDirectory() : saved_(kvp::currentDirectory()) {}
  ~CurrentDirectory() { kvp::setCurrentDirectory(saved_); }

 private:
  std::string saved_;
};

TEST_F(OpenFixture, RelativeNamesAreComposedWithTheCurrentDirectory) {
  CurrentDirectory restore;
  const std::string path = makeKeyed("rel.dat");
  std::filesystem::create_directory(dir_.hostFile("sub"));
  const std::string inSub = makeKeyed("sub\\deep.dat");
  ASSERT_TRUE(kvp::setCurrentDirectory(dir_.path()));
  std::string expected;
  ASSERT_TRUE(kvp::shortPathName(path, expected));
  std::string expectedSub;
  ASSERT_TRUE(kvp::shortPathName(inSub, expectedSub));

  const struct {
    std::string name;
    const std::string& resolved;
  } cases[] = {
      {"rel.dat", expected},
      {"sub\\deep.dat", expectedSub},
      // A leading backslash starts at the root of the current directory's drive.
      {path.substr(2), expected},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string resolved;
    ASSERT_TRUE(kv::resolveName(c.name.c_str(), resolved));
    EXPECT_EQ(resolved, c.resolved);
    const int32_t handle = open(c.name);
    ASSERT_GT(handle, 0);
    EXPECT_EQ(std::string(KVK_deffh(handle)->path), c.resolved);
    EXPECT_EQ(KVK_close(handle), 0);
  }

  // A relative name of a file that does not exist stays as it was given.
  std::string resolved;
  ASSERT_TRUE(kv::resolveName("none.dat", resolved));
  EXPECT_EQ(resolved, "none.dat");
  EXPECT_EQ(open("none.dat"), -1);
  EXPECT_EQ(KVK_geterrno(), 33);
}

TEST(NameComposition, NamesAgainstDirectories) {
  const struct {
    const char* dir;
    const char* name;
    const char* composed;  // null: nothing to compose
  } cases[] = {
      {"C:\\DATA", "cust.dat", "C:\\DATA\\cust.dat"},
      {"C:\\DATA\\", "cust.dat", "C:\\DATA\\cust.dat"},
      {"C:\\", "cust.dat", "C:\\cust.dat"},
      {"C:\\DATA", "sub\\cust.dat", "C:\\DATA\\sub\\cust.dat"},
      {"C:\\DATA\\DEEP", "\\other\\cust.dat", "C:\\other\\cust.dat"},
      {"\\\\srv\\share\\dir", "cust.dat", "\\\\srv\\share\\dir\\cust.dat"},
      {"\\\\srv\\share\\dir\\deep", "\\cust.dat", "\\\\srv\\share\\cust.dat"},
      {"\\\\srv\\share", "\\cust.dat", "\\\\srv\\share\\cust.dat"},
      {"C:\\DATA", "D:\\cust.dat", nullptr},
      {"C:\\DATA", "D:cust.dat", nullptr},
      {"C:\\DATA", "\\\\srv\\share\\cust.dat", nullptr},
      {"C:", "cust.dat", nullptr},
      {"", "cust.dat", nullptr},
  };
  for (const auto& c : cases) {
    std::string composed = "untouched";
    EXPECT_EQ(kv::composeName(c.dir, c.name, composed), c.composed != nullptr) << c.dir << " + " << c.name;
    EXPECT_EQ(composed, c.composed != nullptr ? c.composed : "untouched") << c.dir << " + " << c.name;
  }
  std::string composed;
  EXPECT_FALSE(kv::composeName("C:\\" + std::string(253, 'd'), "x", composed));  // 256 characters
  EXPECT_TRUE(kv::composeName("C:\\" + std::string(252, 'd'), "x", composed));
}

TEST_F(OpenFixture, ShortFormBuiltComponentByComponent) {
  std::filesystem::create_directory(dir_.hostFile("Sub"));
  const std::string path = makeKeyed("Sub\\Deep.dat");
  std::string built;
  ASSERT_TRUE(kv::shortFormByComponents(path, built));
  EXPECT_TRUE(kvp::fileExists(built)) << built;
  EXPECT_LE(built.size(), 255u);
  const int32_t handle = open(built);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(std::string(KVK_deffh(handle)->path), built);
  EXPECT_FALSE(kv::shortFormByComponents(dir_.file("Sub\\none.dat"), built));
  EXPECT_FALSE(kv::shortFormByComponents(dir_.file("none\\Deep.dat"), built));
}

TEST_F(OpenFixture, NamesWithADriveLetterAreOpenedUnchanged) {
  const std::string path = makeKeyed("drive.dat");
  // The same file spelt in other letters: the name is opened as given and
  // kept as given, without conversion.
  const std::string upper = path.substr(0, path.size() - 9) + "DRIVE.DAT";
  std::string resolved;
  ASSERT_TRUE(kv::resolveName(upper.c_str(), resolved));
  EXPECT_EQ(resolved, upper);
  const int32_t handle = open(upper);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(std::string(KVK_deffh(handle)->path), upper);
}

}  // namespace
}  // namespace kvtest
