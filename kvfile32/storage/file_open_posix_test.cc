// The read-only fallback where permissions do not refuse writing (a test run
// as root): an immutable file refuses writing to everyone.
#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <string>

#include "kvfile32/storage/open_test_support.h"

namespace kvtest {
namespace {

// Sets or clears the immutable attribute of a host file; false when the file
// system or the process's rights do not allow it.
bool setImmutable(const std::string& hostPath, bool on) {
  const int fd = ::open(hostPath.c_str(), O_RDONLY);
  if (fd < 0) return false;
  int attributes = 0;
  bool done = ioctl(fd, FS_IOC_GETFLAGS, &attributes) == 0;
  if (done) {
    attributes = on ? (attributes | FS_IMMUTABLE_FL) : (attributes & ~FS_IMMUTABLE_FL);
    done = ioctl(fd, FS_IOC_SETFLAGS, &attributes) == 0;
  }
  ::close(fd);
  return done;
}

TEST_F(OpenFixture, ReadOnlyFallbackOnAnImmutableFile) {
  const std::string path = makeKeyed("immutable.dat");
  const std::string host = dir_.hostFile("immutable.dat");
  if (!setImmutable(host, true)) GTEST_SKIP() << "no immutable files here";
  struct Restore {
    std::string host;
    ~Restore() { setImmutable(host, false); }
  } restore{host};

  EXPECT_EQ(KVSetEnvMode(envHandle_, 4, 0), 0);
  EXPECT_EQ(open(path), -1);
  EXPECT_EQ(KVK_geterrno(), 1);
  EXPECT_EQ(KVSetEnvMode(envHandle_, 4, 1), 0);
  const int32_t handle = open(path);
  ASSERT_GT(handle, 0);
  EXPECT_EQ(KVK_deffh(handle)->writable, 0);
  EXPECT_NE(KVK_deffh(handle)->flags & kFileReadOnly, 0);
  // Reading works: the dictionary lookup of the open went through.
  uint8_t buffer[8];
  EXPECT_EQ(KVK_dict(handle, 0, buffer, sizeof buffer), -1);
  EXPECT_EQ(KVK_geterrno(), 3);
  EXPECT_EQ(KVK_close(handle), 0);
}

}  // namespace
}  // namespace kvtest
