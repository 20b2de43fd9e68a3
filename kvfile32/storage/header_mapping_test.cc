// The header read through a shared mapping: another process's header write
// is seen without a re-open, by the unlocked read check and by the header
// lock alike; the setting and files that cannot be mapped keep the read.
#include "kvfile32/storage/header_mapping.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/keys/unlocked_try.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/open_test_support.h"
#include "kvfile32/storage/storage_test_files.h"
#include "platform/mapping.h"
#include "testing/peer_process.h"

namespace kv {
namespace {

using kvtest::PeerEnd;
using kvtest::PeerProcess;
using kvtest::TestFile;

TEST(HeaderMappingSetting, ParsesOnAndOffWordsAndRefusesAnythingElse) {
  struct Case {
    const char* text;
    bool valid;
    bool on;
  };
  const Case cases[] = {{"1", true, true},   {"0", true, false},     {" on ", true, true}, {"OFF", true, false},
                        {"Yes", true, true}, {"false\n", true, false}, {"", false, false}, {"2", false, false},
                        {"01", false, false}, {"onn", false, false}};
  for (const Case& c : cases) {
    bool out = !c.on;
    EXPECT_EQ(parseHeaderMapping(c.text, out), c.valid) << '"' << c.text << '"';
    if (c.valid) EXPECT_EQ(out, c.on) << '"' << c.text << '"';
  }
  bool untouched = true;
  EXPECT_FALSE(parseHeaderMapping(nullptr, untouched));
}

// A raw keyed file of three blocks (2560 bytes: shorter than a page, so the
// mapping holds the whole file) shared with a peer process that writes it.
struct HeaderMappingPeer : ::testing::TestWithParam<bool> {
  kvtest::TempDir dir;
  std::string path = dir.file("shared.dat");
  std::unique_ptr<Environment> env = kvtest::makeEnvironment();

  void SetUp() override {
    kvtest::RawKeyedFile raw;
    raw.types = {kBlockTypeKey, kBlockTypeKey};
    ASSERT_TRUE(kvtest::writeRawKeyedFile(path, raw));
  }
};

TEST_P(HeaderMappingPeer, AnotherProcessWriteIsSeenByTheCheckAndTheLockWithoutReopening) {
  const bool mapped = GetParam();
  HeaderMappingOverride setting(mapped);
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  mapHeader(*f);
  const bool coherent = kvp::mappingCoherent(f->fd, path);
  EXPECT_EQ(headerMapped(*f), mapped && coherent);
  if (mapped && !coherent) {
    unmapHeader(*f);
    GTEST_SKIP() << "no coherent mapping on this file system";
  }

  ASSERT_EQ(kvtest::asOperation(*f, [&] {
              lockHeader(*f);
              unlockHeader(*f, false);
            }),
            0);
  EXPECT_TRUE(unlockedReadCheck(*f)) << "nobody wrote the file";
  const uint32_t counter = kvtest::changeCounterOnDisk(path);

  for (int round = 1; round <= 2; ++round) {
    PeerProcess peer(dir, "lock_peer", {"write", path, "512", "6", std::to_string(0x90 + round)},
                     PeerEnd::ByItself);
    ASSERT_EQ(peer.status(), "1");
    EXPECT_EQ(peer.release(), 0);
    ASSERT_EQ(kvtest::changeCounterOnDisk(path), counter + static_cast<uint32_t>(round));

    EXPECT_FALSE(unlockedReadCheck(*f)) << "round " << round << ": the moved change counter was missed";
    ASSERT_EQ(kvtest::asOperation(*f, [&] {
                lockHeader(*f);
                unlockHeader(*f, false);
              }),
              0);
    EXPECT_EQ(getLE32(f->header + kHdrChangeCounter), counter + static_cast<uint32_t>(round));
    const std::vector<uint8_t> disk = kvtest::readBytes(path, 0, kHeaderSize);
    ASSERT_EQ(disk.size(), static_cast<size_t>(kHeaderSize));
    EXPECT_EQ(std::vector<uint8_t>(f->header, f->header + kHeaderSize), disk) << "round " << round;
    EXPECT_TRUE(unlockedReadCheck(*f)) << "round " << round << ": the header copy is current again";
  }
  unmapHeader(*f);
  EXPECT_FALSE(headerMapped(*f));
}

INSTANTIATE_TEST_SUITE_P(MappedAndRead, HeaderMappingPeer, ::testing::Bool(),
                         [](const ::testing::TestParamInfo<bool>& info) {
                           return std::string(info.param ? "Mapped" : "Read");
                         });

// What the open maps: keyed files where the setting and the file system
// allow it; indexed files never; a file opened with the setting off keeps
// reading even when the setting comes back on.
struct HeaderMappingOpen : kvtest::OpenFixture {};

TEST_F(HeaderMappingOpen, OpenMapsKeyedFilesOnlyAndOnlyWithTheSettingOn) {
  const std::string keyed = makeKeyed("keyed.dat");
  const std::string indexed = dir_.file("indexed.dat");
  ASSERT_TRUE(createIndexedFile(indexed, 40, 0).ok());
  bool coherent = false;
  {
    kvp::OpenResult probe = kvp::openFile(keyed, kvp::Access::Read, kvp::Share::DenyNone);
    ASSERT_NE(probe.fd, 0);
    coherent = kvp::mappingCoherent(probe.fd, keyed);
    kvp::closeFile(probe.fd);
  }
  struct Case {
    const std::string* path;
    bool setting;
    bool mapped;
  };
  const Case cases[] = {{&keyed, true, coherent}, {&keyed, false, false}, {&indexed, true, false}};
  for (const Case& c : cases) {
    int32_t handle = 0;
    {
      HeaderMappingOverride setting(c.setting);
      handle = open(*c.path);
      ASSERT_GT(handle, 0) << *c.path;
    }
    HeaderMappingOverride on(true);
    bool seen = !c.mapped;
    ASSERT_EQ(kvtest::runOperation(handle, [&](OpenFile& file) { seen = headerMapped(file); }), 0);
    EXPECT_EQ(seen, c.mapped) << *c.path << " with the setting " << c.setting;
    EXPECT_EQ(KVK_close(handle), 0);
  }
}

}  // namespace
}  // namespace kv
