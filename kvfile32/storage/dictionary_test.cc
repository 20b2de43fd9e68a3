/*
 * Exercises the lookup of dictionary entries by index and of fields by entry name, on files opened
 * through the library with its locks and block cache. The tests build small files from known
 * entries, compute where each entry and link lands, and patch those bytes to redirect the chain,
 * break it or make it cyclic. Patches go in while the file is closed, except in the cyclic search
 * test, which has to discard the cache afterwards. Outcomes are checked by return value, error
 * number and the bytes left in the buffer.
 */
#include "kvfile32/storage/dictionary.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "kvfile32/env_lock.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/open_test_support.h"
#include "kvfile32/thread_state.h"

namespace kvtest {
namespace {

// A file without data blocks whose only block, at 512, is the dictionary:
// three entries in slots 1..3, the slot words at 8, 10, 12, the entries from
// block offset 14 on.
constexpr int64_t kBlock = 512;
// Stored sizes of the data: 5 + 10 = 15 bytes here, 7 + 2 + 2 = 11 for kEntry1 and 5 + 2 + 3 = 10
// for kEntry2. In the block each has 10 header bytes more.
const std::vector<std::string> kEntry0 = {"FILE", "customers"};
const std::vector<std::string> kEntry1 = {"CUSTNO", "N", "8"};
const std::vector<std::string> kEntry2 = {"NAME", "A", "30"};

// Builds the stored form of an entry: each field is a length byte followed by its characters, with
// no terminator, so "30" becomes 2, '3', '0'. Fields must not exceed 255 bytes, or the length byte
// no longer matches.
std::vector<uint8_t> entryData(const std::vector<std::string>& fields) {
  std::vector<uint8_t> data;
  for (const std::string& f : fields) {
    data.push_back(static_cast<uint8_t>(f.size()));
    data.insert(data.end(), f.begin(), f.end());
  }
  return data;
}

// Adds up the stored sizes of the entries before `index`: entry 0 lies at 512 + 14 = 526, entry 1
// at 526 + 10 + 15 = 551, entry 2 at 551 + 10 + 11 = 572. This holds only for a block with three
// slots, because each further slot word moves the entries back by 2 bytes.
int64_t entryOffset(int index) {
  int64_t at = kBlock + 14;
  const std::vector<std::string>* entries[] = {&kEntry0, &kEntry1, &kEntry2};
  for (int i = 0; i < index; ++i) at += 10 + static_cast<int64_t>(entryData(*entries[i]).size());
  return at;
}

// The low bits of the block address are clear and hold the slot, which counts from 1: index 0
// gives 0x201, index 2 gives 0x203.
uint32_t linkOf(int index) { return static_cast<uint32_t>(kBlock) | static_cast<uint32_t>(index + 1); }

class DictionaryTest : public OpenFixture {
 protected:
  std::string makeDictionaryFile(const std::string& name) {
    kv::FileLayout layout = smallLayout(false);
    layout.dictionary = {kEntry0, kEntry1, kEntry2};
    return makeKeyed(name, layout);
  }

  // KVK_dict into a buffer of `capacity` bytes that is followed by a
  // guard area; the guard must stay untouched.
  int32_t dict(int32_t handle, int32_t index, int32_t capacity, std::vector<uint8_t>& out) {
    // The fill value differs from zero, so the tests can tell bytes the call cleared from bytes it
    // never touched.
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity) + 16, 0xEE);
    const int32_t r = KVK_dict(handle, index, buffer.data(), capacity);
    for (size_t i = static_cast<size_t>(capacity); i < buffer.size(); ++i) {
      EXPECT_EQ(buffer[i], 0xEE) << "written past the capacity at " << i;
    }
    out.assign(buffer.begin(), buffer.begin() + capacity);
    return r;
  }
};

TEST_F(DictionaryTest, WalksForwardsAndBackwardsByIndex) {
  const std::string path = makeDictionaryFile("d.dat");
  const int32_t h = open(path);
  ASSERT_GT(h, 0);
  const std::vector<uint8_t> data[] = {entryData(kEntry0), entryData(kEntry1), entryData(kEntry2)};
  std::vector<uint8_t> out;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(dict(h, i, 64, out), static_cast<int32_t>(data[i].size())) << i;
    EXPECT_TRUE(std::equal(data[i].begin(), data[i].end(), out.begin())) << i;
    for (size_t k = data[i].size(); k < out.size(); ++k) EXPECT_EQ(out[k], 0) << i << " byte " << k;
  }
  // Indexes 0 to 2 exist. The root entry has no previous link, so -1 finds nothing, and INT32_MIN
  // covers an index whose negation does not fit in 32 bits.
  for (int32_t beyond : {3, 4, 1000, -1, INT32_MIN}) {
    EXPECT_EQ(dict(h, beyond, 64, out), -1) << beyond;
    EXPECT_EQ(KVK_geterrno(), 3) << beyond;
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0)) << "the buffer is zeroed first";
  }
  // The header lock is given back after every call, also after a failure.
  EXPECT_EQ(KVK_deffh(h)->flags & kFileHeaderLocked, 0);

  // With the root on the last entry the previous links lead back.
  ASSERT_EQ(KVK_close(h), 0);
  // A negative index counts previous links from the root. From entry 2, -1 is entry 1, -2 is entry
  // 0 and -3 runs off the front; index 1 fails too, since entry 2 has no next link.
  patchFile(path, kv::kHdrDictionaryRoot, be32(linkOf(2)));
  const int32_t h2 = open(path);
  ASSERT_GT(h2, 0);
  EXPECT_EQ(dict(h2, -1, 64, out), static_cast<int32_t>(data[1].size()));
  EXPECT_TRUE(std::equal(data[1].begin(), data[1].end(), out.begin()));
  EXPECT_EQ(dict(h2, -2, 64, out), static_cast<int32_t>(data[0].size()));
  EXPECT_TRUE(std::equal(data[0].begin(), data[0].end(), out.begin()));
  EXPECT_EQ(dict(h2, -3, 64, out), -1);
  EXPECT_EQ(KVK_geterrno(), 3);
  EXPECT_EQ(dict(h2, 1, 64, out), -1);
  EXPECT_EQ(KVK_geterrno(), 3);
}

TEST_F(DictionaryTest, LongEntryFillsTheBufferAndGivesItsFullLength) {
  const int32_t h = open(makeDictionaryFile("d.dat"));
  ASSERT_GT(h, 0);
  const std::vector<uint8_t> data = entryData(kEntry1);
  std::vector<uint8_t> out;
  // Three bytes are copied but the full length of 11 is returned, so a caller can tell that the
  // entry was cut and how much room it needs.
  EXPECT_EQ(dict(h, 1, 3, out), static_cast<int32_t>(data.size()));
  EXPECT_TRUE(std::equal(out.begin(), out.end(), data.begin()));
  EXPECT_EQ(dict(h, 1, 0, out), static_cast<int32_t>(data.size()));
  // A null buffer is accepted with capacity 0, which makes the call a plain length query.
  EXPECT_EQ(KVK_dict(h, 1, nullptr, 0), static_cast<int32_t>(data.size()));
  // A buffer the call could not write to is refused.
  EXPECT_EQ(KVK_dict(h, 1, nullptr, 10), -1);
  EXPECT_EQ(KVK_geterrno(), 7);
  uint8_t b[4];
  EXPECT_EQ(KVK_dict(h, 1, b, -1), -1);
  EXPECT_EQ(KVK_geterrno(), 7);
}

TEST_F(DictionaryTest, FileWithoutDictionary) {
  const int32_t h = open(makeKeyed("none.dat"));
  ASSERT_GT(h, 0);
  std::vector<uint8_t> out;
  // With no entries the root link is 0, so even index 0 ends with "no such entry".
  EXPECT_EQ(dict(h, 0, 8, out), -1);
  EXPECT_EQ(KVK_geterrno(), 3);
}

TEST_F(DictionaryTest, IndexedFilesHaveNoDictionary) {
  const std::string path = dir_.file("ind.dat");
  ASSERT_TRUE(kv::createIndexedFile(path, 30, 0).ok());
  // Bytes where a keyed header has its dictionary link mean nothing here.
  patchFile(path, kv::kHdrDictionaryRoot, be32(0x201));
  const int32_t h = open(path);
  ASSERT_GT(h, 0);
  std::vector<uint8_t> out;
  EXPECT_EQ(dict(h, 0, 8, out), -1);
  EXPECT_EQ(KVK_geterrno(), 3);
}

// Opening a file looks for the protection entry; without one, the quiet
// lookup leaves its "no such entry" behind.
TEST_F(DictionaryTest, OpenWithoutProtectionEntryLeavesErrorThree) {
  for (const std::string& path : {makeKeyed("none.dat"), makeDictionaryFile("d.dat")}) {
    // Cleared first, so that the 3 read below must come from the open.
    kv::threadState()->errorNumber = 0;
    const int32_t h = open(path);
    EXPECT_GT(h, 0) << path;
    EXPECT_EQ(KVK_geterrno(), 3) << path;
  }
}

// One way to break the three-entry file: bytes written at a file offset, and the error the lookup
// must then give. The index has to lead the walk as far as the damage, because entry 0 can still
// be read when only entry 1 is broken.
struct Damage {
  const char* what;
  int64_t offset;
  std::vector<uint8_t> bytes;
  int32_t index;   // the entry asked for
  int32_t error;
};

// The slot words of entries 0, 1 and 2 are at block offsets 8, 10 and 12, so kBlock + 10 damages
// entry 1. A word of 1015 puts that entry at 1021, too close to the end of a 1024-byte block for
// its 10-byte header. An entry length below 10 is error 9 here, whereas readDictionaryChain takes
// it as an entry without data. The cycles are asked for with huge indexes, so the walk must notice
// the loop instead of stopping at the wanted entry.
TEST_F(DictionaryTest, DamagedChainsGiveErrorNumbers) {
  const Damage cases[] = {
      {"root link with slot 0", kv::kHdrDictionaryRoot, be32(0x200), 0, 9},
      {"slot above the block's count", kv::kHdrDictionaryRoot, be32(0x204), 0, 9},
      {"slot count lowered", kBlock + 5, {1}, 1, 9},
      {"slot offset 0", kBlock + 10, be16(0), 1, 9},
      {"negative slot offset", kBlock + 10, be16(0xFFF0), 1, 9},
      {"slot offset beyond the block", kBlock + 10, be16(2000), 1, 9},
      {"entry header past the block end", kBlock + 10, be16(1015), 1, 9},
      {"entry length beyond the block", entryOffset(0) + 8, be16(1500), 0, 9},
      {"entry length below its header", entryOffset(0) + 8, be16(4), 0, 9},
      {"next link into a missing block", entryOffset(0), be32((512 + 100 * 1024) | 1), 1, 10},
      {"next link to address 0", entryOffset(0), be32(0x00000001), 1, 20},
      {"block is not a dictionary block", kBlock, {254}, 0, 11},
      {"block's own address wrong", kBlock + 1, be32(0x400), 0, 11},
      {"cycle forwards", entryOffset(1), be32(linkOf(0)), 1000000, 9},
      {"entry linked to itself", entryOffset(0), be32(linkOf(0)), INT32_MAX, 9},
      {"cycle backwards", entryOffset(0) + 4, be32(linkOf(2)), INT32_MIN, 9},
  };
  int n = 0;
  for (const Damage& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = makeDictionaryFile("damaged" + std::to_string(n++) + ".dat");
    patchFile(path, c.offset, c.bytes);
    const int32_t h = open(path);
    ASSERT_GT(h, 0);  // the open's own lookup fails quietly
    std::vector<uint8_t> out;
    EXPECT_EQ(dict(h, c.index, 32, out), -1);
    EXPECT_EQ(KVK_geterrno(), c.error);
    EXPECT_EQ(KVK_deffh(h)->flags & kFileHeaderLocked, 0);
    EXPECT_EQ(KVK_close(h), 0);
  }
}

TEST_F(DictionaryTest, TruncatedDictionaryBlock) {
  const std::string path = makeDictionaryFile("cut.dat");
  // Keeps 600 bytes of the dictionary block. The entries end well before that, at block offset 80,
  // but the short read of the block alone is enough for error 10.
  std::vector<uint8_t> bytes = readFileBytes(path, 0, 512 + 600);
  ASSERT_EQ(bytes.size(), 512u + 600u);
  ASSERT_TRUE(kvp::removeFile(path));
  writeRawFile(path, bytes);
  const int32_t h = open(path);
  ASSERT_GT(h, 0);
  std::vector<uint8_t> out;
  EXPECT_EQ(dict(h, 0, 32, out), -1);
  EXPECT_EQ(KVK_geterrno(), 10);
}

// A dictionary block of a file with data blocks lies behind the block map;
// a link to the map itself is a link to the wrong kind of block.
TEST_F(DictionaryTest, LinkToTheBlockMap) {
  kv::FileLayout layout = smallLayout(true);
  layout.dictionary = {kEntry0, kEntry1};
  const std::string path = makeKeyed("map.dat", layout);
  const int32_t h = open(path);
  ASSERT_GT(h, 0);
  std::vector<uint8_t> out;
  ASSERT_EQ(dict(h, 1, 32, out), static_cast<int32_t>(entryData(kEntry1).size()));
  ASSERT_EQ(KVK_close(h), 0);
  // The map block carries its correct own address, so only its type gives it away. Its slot count
  // byte is 0, and error 11 instead of 9 shows that the type is checked before the slot.
  patchFile(path, kv::kHdrDictionaryRoot, be32(512 | 1));
  const int32_t h2 = open(path);
  ASSERT_GT(h2, 0);
  EXPECT_EQ(dict(h2, 0, 32, out), -1);
  EXPECT_EQ(KVK_geterrno(), 11);
}

// Calls the field search directly on the OpenFile, so find() takes the operation lock itself.
// openWith() must run first to set file_.
class FindFieldTest : public DictionaryTest {
 protected:
  int32_t find(const char* name, int32_t field, int32_t capacity, std::string& out) {
    OpenFile& f = *file_;
    kv::OperationLockGuard operation(f);
    std::vector<uint8_t> buffer(static_cast<size_t>(capacity) + 8, 0xEE);
    const int32_t r = kv::findDictionaryField(f, reinterpret_cast<const uint8_t*>(name),
                                              static_cast<int32_t>(std::strlen(name)), field, buffer.data(),
                                              capacity);
    for (size_t i = static_cast<size_t>(capacity); i < buffer.size(); ++i) EXPECT_EQ(buffer[i], 0xEE);
    // A result of 0 or more is the field's length, -2 means the field was cut to the capacity, and
    // other negative results copy nothing. "30" with capacity 1 gives -2 and "3".
    const size_t copied = r >= 0 ? static_cast<size_t>(r) : (r == -2 ? static_cast<size_t>(capacity) : 0);
    out.assign(buffer.begin(), buffer.begin() + copied);
    return r;
  }

  // A failing assertion leaves only this helper, not the calling test, and file_ is then still
  // null.
  void openWith(const std::vector<std::vector<std::string>>& entries) {
    kv::FileLayout layout = smallLayout(false);
    layout.dictionary = entries;
    const int32_t h = open(makeKeyed("find.dat", layout));
    ASSERT_GT(h, 0);
    file_ = KVK_deffh(h);
  }

  OpenFile* file_ = nullptr;
};

// Fields count from 1 and the entry's name is field 1, so field 3 of CUSTNO is "8" and field 0
// finds nothing.
TEST_F(FindFieldTest, FindsFieldsOfNamedEntriesFromTheSecondEntryOn) {
  openWith({kEntry0, kEntry1, kEntry2, {"NAME", "duplicate", "later"}});
  const struct {
    const char* name;
    int32_t field;
    int32_t capacity;
    int32_t result;
    std::string text;
  } cases[] = {
      {"CUSTNO", 3, 10, 1, "8"},
      {"CUSTNO", 2, 10, 1, "N"},
      {"CUSTNO", 1, 10, 6, "CUSTNO"},
      {"NAME", 3, 10, 2, "30"},  // the first entry of that name
      {"NAME", 3, 1, -2, "3"},   // longer than the capacity
      {"NAME", 3, 0, -2, ""},
      {"CUSTNO", 4, 10, -1, ""},  // the named entry has no field 4
      {"CUSTN", 3, 10, -1, ""},   // names match in length too
      {"FILE", 2, 10, -1, ""},    // the first entry is not searched
      {"NOPE", 2, 10, -1, ""},
      {"CUSTNO", 0, 10, -1, ""},
  };
  for (const auto& c : cases) {
    std::string out;
    EXPECT_EQ(find(c.name, c.field, c.capacity, out), c.result) << c.name << " " << c.field;
    EXPECT_EQ(out, c.text) << c.name << " " << c.field;
  }
}

TEST_F(FindFieldTest, OnlyTheFirst512DataBytesOfAnEntryAreSeen) {
  // With the length bytes, the name takes data bytes 0 to 3, field 2 takes 4 to 259 and field 3
  // takes 260 to 515. Field 2 ends within the first 512 bytes and field 3 does not. kEntry0 comes
  // first because the search skips the first entry.
  openWith({kEntry0, {"BIG", std::string(255, 'a'), std::string(255, 'b'), "tail"}});
  std::string out;
  EXPECT_EQ(find("BIG", 2, 300, out), 255);
  EXPECT_EQ(out, std::string(255, 'a'));
  EXPECT_EQ(find("BIG", 3, 300, out), -1);  // runs past byte 512
  EXPECT_EQ(find("BIG", 4, 300, out), -1);
}

TEST_F(FindFieldTest, CyclicChainEndsTheSearch) {
  openWith({kEntry0, kEntry1, kEntry2});
  // Entry 2 leads back to entry 1: a search for a missing name must end.
  patchFile(file_->path, entryOffset(2), be32(linkOf(1)));
  {
    // The block may be in the cache since the open, and the search would then follow the old link.
    // The scope releases the lock before find() takes it.
    kv::OperationLockGuard operation(*file_);
    kv::discardCache(*file_);
  }
  std::string out;
  EXPECT_EQ(find("NOPE", 2, 10, out), -1);
  EXPECT_EQ(KVK_geterrno(), 9);
  // NAME is reached before the chain turns back, so the cycle does not hide it.
  EXPECT_EQ(find("NAME", 2, 10, out), 1);
}

}  // namespace
}  // namespace kvtest
