/*
 * Exercises the block cache against real files in a temporary directory: raw files are written
 * byte by byte, read and changed through getBlock and markDirty, then compared with what the disk
 * holds. The fixtures set the memory limits and lay out the files; the tests make each outcome
 * visible by changing the disk behind the cache or by reading it past the cache. Much of what is
 * checked is replacement order, so the exact sequence of getBlock calls matters: a further call in
 * the middle of a test moves a block to the recently used end and changes which one goes next.
 */
#include "kvfile32/storage/block_cache.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/block_cipher.h"
#include "kvfile32/storage/cache_budget.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/storage_test_files.h"
#include "testing/temp_dir.h"

namespace kv {
namespace {

using kvtest::cachedAddresses;
using kvtest::isCached;
using kvtest::RawKeyedFile;
using kvtest::raisedBy;
using kvtest::TestFile;

constexpr int32_t kBlock = 1024;

// Blocks follow a 512-byte head, so blockAt(0) is 512, blockAt(1) is 1536 and blockAt(8) is 8704.
// In a file without data blocks the address is also the offset in the file, which is why the tests
// pass it straight to readBytes and writeBytes.
int32_t blockAt(int32_t k) { return 512 + k * kBlock; }

// A keyed file without data blocks holding `count` key blocks, opened with
// no memory budget: every cache keeps its minimum of buffers.
struct CacheFixture : ::testing::Test {
  // The first value limits the whole process, the second one environment. Even at a limit of 0 a
  // file gets its minimum of buffers. Members are destroyed in reverse order, so this limit is in
  // force before the environment exists and until after it is gone. Tests that need room to grow
  // put a second override on top of it.
  CacheLimitOverride minimumOnly{0, kNoCacheLimit};
  kvtest::TempDir dir;
  std::unique_ptr<Environment> env = kvtest::makeEnvironment();
  std::string path = dir.file("cache.dat");

  // A failed assertion here leaves only this helper, not the test that called it; the ok() check
  // after each open is what stops the test then.
  void writeFile(int32_t count, uint8_t type = kBlockTypeKey) {
    RawKeyedFile raw;
    raw.types.assign(static_cast<size_t>(count), type);
    ASSERT_TRUE(kvtest::writeRawKeyedFile(path, raw));
  }
  // Reads past the cache, so it shows the bytes as stored, enciphered where the file is. The
  // result is shorter than a block when the file ends early, hence the size checks before some
  // comparisons.
  std::vector<uint8_t> onDisk(int32_t address) { return kvtest::readBytes(path, static_cast<uint32_t>(address), kBlock); }
};

TEST_F(CacheFixture, HitIsServedFromMemoryAndTheLeastRecentlyUsedDirtyBlockIsWrittenFirst) {
  writeFile(9);
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  ASSERT_EQ(f->cacheSlots, 8);
  // Byte 0 of a block is its type and bytes 1 to 4 hold its own address, big-endian; byte 5 is the
  // first one of content, so it tells which block was read.
  for (int32_t k = 0; k < 8; ++k) EXPECT_EQ(getBlock(*f, blockAt(k), kBlockTypeKey).bytes[5], kvtest::rawBlockFill(k));

  // A hit does not read the file: a change made behind the cache's back is
  // not seen, and the same buffer comes back.
  BlockBuffer& first = getBlock(*f, blockAt(0), kBlockTypeKey);
  ASSERT_TRUE(kvtest::writeBytes(path, blockAt(0) + 5, {0xEE}));
  EXPECT_EQ(&getBlock(*f, blockAt(0), kBlockTypeKey), &first);
  EXPECT_EQ(first.bytes[5], kvtest::rawBlockFill(0));

  // Block 1 is now the least recently used one; make it dirty.
  BlockBuffer& victim = getBlock(*f, blockAt(1), kExpectAny);
  // These hits leave the order 1, 2, ..., 7, 0. The reference to block 1 stays good across them
  // because a hit reuses no buffer.
  for (int32_t k = 2; k < 8; ++k) getBlock(*f, blockAt(k), kBlockTypeKey);
  getBlock(*f, blockAt(0), kBlockTypeKey);
  victim.bytes[10] = 0xAB;
  // Marking a buffer dirty is not a use: block 1 keeps its place as the oldest and is still the
  // one to go on the next miss.
  markDirty(victim);
  // Taken before the miss, so that the one step expected further down can come only from the
  // write-back that the miss causes.
  const uint32_t counter = kvtest::changeCounterOnDisk(path);

  getBlock(*f, blockAt(8), kBlockTypeKey);
  EXPECT_EQ(onDisk(blockAt(1))[10], 0xAB);  // written back before reuse
  EXPECT_EQ(kvtest::changeCounterOnDisk(path), counter + 1);  // the header went first
  EXPECT_FALSE(isCached(*f, blockAt(1)));
  for (int32_t k : {0, 2, 3, 4, 5, 6, 7, 8}) EXPECT_TRUE(isCached(*f, blockAt(k))) << k;
  EXPECT_EQ(cachedAddresses(*f).size(), 8u);

  // Reading it again brings back what was written and pushes out the next
  // oldest (block 2).
  EXPECT_EQ(getBlock(*f, blockAt(1), kBlockTypeKey).bytes[10], 0xAB);
  EXPECT_FALSE(isCached(*f, blockAt(2)));
}

TEST_F(CacheFixture, ClockIsRenormalisedBeforeBit31AndKeepsTheOrder) {
  writeFile(9);
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  // Eight misses and eight hits follow, sixteen uses in all: 0x7FFFFFF0 + 16 = 0x80000000, so
  // exactly the last hit, on block 0, reaches bit 31.
  f->cacheClock = 0x7FFFFFF0u;
  for (int32_t k = 0; k < 8; ++k) getBlock(*f, blockAt(k), kBlockTypeKey);
  // Hits in reverse order, the last of which carries the clock over bit 31:
  // block 7 is then the least recently used.
  for (int32_t k = 7; k >= 0; --k) getBlock(*f, blockAt(k), kBlockTypeKey);
  EXPECT_LT(f->cacheClock, 0x100u);
  // Looks the block up with cachedBlock, which does not count as a use; getBlock would advance the
  // clock and give the block a new age, spoiling the order being measured.
  auto ageOf = [&](int32_t address) {
    const BlockBuffer* b = cachedBlock(*f, address);
    return b != nullptr ? b->age : 0u;
  };
  for (int32_t k = 7; k > 0; --k) EXPECT_LT(ageOf(blockAt(k)), ageOf(blockAt(k - 1))) << k;
  // The block used last carries the current clock value, so the renormalising has to lower the
  // ages and the clock together.
  EXPECT_EQ(ageOf(blockAt(0)), f->cacheClock);
  getBlock(*f, blockAt(8), kBlockTypeKey);
  EXPECT_FALSE(isCached(*f, blockAt(7)));
  EXPECT_TRUE(isCached(*f, blockAt(6)));
  EXPECT_TRUE(isCached(*f, blockAt(0)));
}

TEST_F(CacheFixture, TransactionGrowsTheCacheInsteadOfReusingDirtyBlocks) {
  writeFile(13);
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  // The flag alone switches getBlock to its transaction behaviour; it must be set before the
  // blocks are made dirty and read past.
  env->inTransaction.store(1);
  // The oldest buffers are dirty: outside a transaction they would be the
  // first to go.
  for (int32_t k = 0; k < 8; ++k) {
    BlockBuffer& b = getBlock(*f, blockAt(k), kBlockTypeKey);
    if (k >= 3) continue;
    b.bytes[7] = static_cast<uint8_t>(0xD0 + k);
    markDirty(b);
  }
  // Each read adds a buffer until cacheSlots of them are clean again.
  for (int32_t k = 8; k < 13; ++k) getBlock(*f, blockAt(k), kBlockTypeKey);
  // Three of the 8 buffers are dirty, which leaves 5 clean. Blocks 8, 9 and 10 each add a buffer
  // and bring the clean ones to 8; blocks 11 and 12 then replace the oldest clean blocks, 3 and 4.
  // That makes 11 buffers, 3 of them extra because the budget is 0.
  EXPECT_EQ(cachedAddresses(*f).size(), 11u);
  EXPECT_EQ(f->cacheExtra, 3);
  for (int32_t k = 0; k < 3; ++k) {
    EXPECT_TRUE(isCached(*f, blockAt(k)));
    EXPECT_EQ(onDisk(blockAt(k))[7], kvtest::rawBlockFill(k)) << "dirty block written during the transaction";
  }

  env->inTransaction.store(0);
  // The flush has to come before releaseExtraBuffers, which gives up clean buffers only and
  // expects the changes to be written or dropped already.
  flushCache(*f);
  for (int32_t k = 0; k < 3; ++k) EXPECT_EQ(onDisk(blockAt(k))[7], 0xD0 + k);
  releaseExtraBuffers(*f);
  EXPECT_EQ(cachedAddresses(*f).size(), 8u);
  EXPECT_EQ(f->cacheExtra, 0);
}

TEST_F(CacheFixture, FreshBlockAtEndAddressIsAppendedAtOnce) {
  writeFile(2);
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  const int32_t end = blockAt(2);
  // The address equals the header's endAddress (2560 for two blocks), which turns the request into
  // an append instead of a read.
  BlockBuffer& b = getBlock(*f, end, kExpectFresh);
  EXPECT_EQ(b.bytes[0], kBlockTypeFree);
  EXPECT_EQ(static_cast<int32_t>(getBE32(b.bytes + 1)), end);
  EXPECT_EQ(b.bytes[5], 0);
  EXPECT_EQ(b.bytes[kBlock - 1], 0);
  // The new buffer counts as dirty although the same bytes are already on disk, as the last check
  // of this test shows.
  EXPECT_EQ(b.dirty, 1);
  // The end moves by one block, from 2560 to 3584, in the header held in memory; the flag checked
  // next records that this header has changed.
  EXPECT_EQ(static_cast<int32_t>(getBE32(f->header + kHdrEndAddress)), end + kBlock);
  EXPECT_NE(f->flags & kFileHeaderChanged, 0);
  std::vector<uint8_t> disk = onDisk(end);
  ASSERT_EQ(disk.size(), static_cast<size_t>(kBlock));
  EXPECT_EQ(std::vector<uint8_t>(b.bytes, b.bytes + kBlock), disk);
}

// Every read failure names its cause, leaves the buffer it chose empty and
// the other buffers as they were.
TEST_F(CacheFixture, ReadFailuresAreReportedAndLeaveTheCacheSound) {
  RawKeyedFile raw;
  raw.types = {kBlockTypeKey, kBlockTypeData, kBlockTypeKey, kBlockTypeKey};
  // Block 2 is a key block but heads the free chain, so asking for it as a fresh block is
  // accepted; block 1, a data block outside the chain, is refused for the same request.
  raw.freeBlockHint = static_cast<uint32_t>(blockAt(2));
  ASSERT_TRUE(kvtest::writeRawKeyedFile(path, raw));
  // Block 3 claims another address.
  std::vector<uint8_t> wrongOwn(4);
  putBE32(wrongOwn.data(), static_cast<uint32_t>(blockAt(1)));
  ASSERT_TRUE(kvtest::writeBytes(path, blockAt(3) + 1, wrongOwn));

  // Blocks 0 to 3 exist, so blockAt(4) is both the end of the file and the header's endAddress.
  // The last two cases read the same damaged block 3: with endAddress moved onto it, a
  // physical-order read takes the mismatch for the end of the file, while with the file's own
  // endAddress it is a wrong own address.
  const struct {
    const char* what;
    int32_t address;
    int32_t expected;
    bool physical;
    uint32_t endAddress;  // 0: the file's
    int32_t error;
  } cases[] = {
      {"address 0", 0, kExpectAny, false, 0, kErrBadAddress},
      {"not a block boundary", blockAt(1) + 8, kExpectAny, false, 0, kErrBadAddress},
      {"own address wrong", blockAt(3), kExpectAny, false, 0, kErrKeyHeaderAddress},
      {"type wrong", blockAt(1), kBlockTypeKey, false, 0, kErrKeyHeaderAddress},
      {"data block asked for as free", blockAt(1), kExpectFresh, false, 0, kErrKeyHeaderAddress},
      {"free-chain head may be a key block", blockAt(2), kExpectFresh, false, 0, kOkay},
      {"nothing behind the end", blockAt(4), kExpectAny, false, 0, kErrKeyBufferRead},
      {"physical order at the end", blockAt(4), kExpectAny, true, 0, kErrEndOfFile},
      {"physical order, wrong own address at the end", blockAt(3), kExpectAny, true,
       static_cast<uint32_t>(blockAt(3)), kErrEndOfFile},
      {"physical order, not at the end", blockAt(3), kExpectAny, true, 0, kErrKeyHeaderAddress},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Each case opens the file anew, so the altered endAddress or the physical-order flag stays
    // with that case's OpenFile.
    TestFile f(*env, path);
    ASSERT_TRUE(f.ok());
    if (c.endAddress != 0) putBE32(f->header + kHdrEndAddress, c.endAddress);
    if (c.physical) f->flags |= kFilePhysical;
    // Block 0 is loaded as a witness: it must still be cached after the failure, which shows that
    // only the chosen buffer was emptied.
    getBlock(*f, blockAt(0), kBlockTypeKey);
    EXPECT_EQ(raisedBy([&] { getBlock(*f, c.address, c.expected); }), c.error);
    // Address 0 marks an empty buffer, so looking for it in the cache would say nothing about the
    // failed read.
    if (c.address != 0) {
      EXPECT_EQ(isCached(*f, c.address), c.error == kOkay);
    }
    EXPECT_TRUE(isCached(*f, blockAt(0)));
  }
}

TEST_F(CacheFixture, TruncatedBlockIsAShortRead) {
  writeFile(2);
  {
    kvp::OpenResult o = kvp::openFile(path, kvp::Access::ReadWrite, kvp::Share::DenyNone);
    ASSERT_NE(o.fd, 0);
    // Cuts the file to 1636 bytes, which leaves block 1 with 100 of its 1024 bytes. Block 0 is
    // whole and must still be readable after the failure.
    ASSERT_TRUE(kvp::setFileLength(o.fd, static_cast<uint64_t>(blockAt(1) + 100)));
    kvp::closeFile(o.fd);
  }
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  EXPECT_EQ(raisedBy([&] { getBlock(*f, blockAt(1), kBlockTypeKey); }), kErrKeyBufferRead);
  EXPECT_EQ(getBlock(*f, blockAt(0), kBlockTypeKey).bytes[5], kvtest::rawBlockFill(0));
}

// Files with data blocks: addresses name segment files.
struct SegmentFixture : CacheFixture {
  RawKeyedFile raw;

  // The header allows segment 1 but no segment file is written here; each test supplies its own,
  // or none.
  void SetUp() override {
    raw.flagsA = kFlagADataBlocks;
    raw.lastSegment = 1;
    raw.types = {kBlockTypeMap, kBlockTypeData};
    ASSERT_TRUE(kvtest::writeRawKeyedFile(path, raw));
  }
  // Address of block k of segment s (blockSize 1024: segments 0..3).
  static int32_t segBlock(int32_t s, int32_t k) { return 512 + k * kBlock + 256 * s; }
  // Segment file bytes: the keyed head marked "seg", then block 0 of that
  // segment with the given fill.
  std::vector<uint8_t> segmentImage(int32_t s, uint8_t fill) {
    std::vector<uint8_t> image = kvtest::rawHead(raw);
    // The signature is "[Kvn", three letters and "]"; only the three letters at offset 4 tell a
    // segment file from the keyed file.
    std::memcpy(&image[4], "seg", 3);
    // The block's own address includes the segment number: block 0 of segment 1 holds 768 although
    // it lies at offset 512 of its file.
    std::vector<uint8_t> b = kvtest::rawBlock(kBlock, kBlockTypeData, static_cast<uint32_t>(segBlock(s, 0)), 0);
    // Starts at byte 5 so that the type and the own address stay intact; otherwise getBlock would
    // refuse the block before its content could be compared.
    std::fill(b.begin() + 5, b.end(), fill);
    image.insert(image.end(), b.begin(), b.end());
    return image;
  }
  static std::vector<uint8_t> linkImage(const std::string& target) {
    std::vector<uint8_t> image(256, 0);
    std::memcpy(&image[0], "[Kvnlnk]", 8);
    // After the 8-byte signature comes a name field of 60 bytes, padded with blanks and without a
    // terminator.
    std::fill(image.begin() + 8, image.begin() + 68, ' ');
    std::memcpy(&image[8], target.data(), target.size());
    return image;
  }
};

TEST_F(SegmentFixture, BlocksOfSegmentFilesAndLinkFiles) {
  ASSERT_LE(dir.file("o.sg").size(), 60u) << "link names hold 60 bytes";
  // The segment files are named after the keyed file, with ".001" for segment 1. Links may lead to
  // further links, but a chain that never reaches a segment file ends in the same error as a
  // missing file. The last case has a sound file for segment 2, yet lastSegment is 1, so the
  // number is refused.
  const struct {
    const char* what;
    std::vector<std::pair<std::string, std::vector<uint8_t>>> files;
    int32_t address;
    int32_t error;
  } cases[] = {
      {"segment file", {{path + ".001", segmentImage(1, 0x51)}}, segBlock(1, 0), kOkay},
      {"link to a segment file",
       {{path + ".001", linkImage(dir.file("o.sg"))}, {dir.file("o.sg"), segmentImage(1, 0x51)}},
       segBlock(1, 0),
       kOkay},
      {"two links", {{path + ".001", linkImage(dir.file("a.lk"))}, {dir.file("a.lk"), linkImage(dir.file("o.sg"))},
        {dir.file("o.sg"), segmentImage(1, 0x51)}},
       segBlock(1, 0),
       kOkay},
      {"link cycle", {{path + ".001", linkImage(dir.file("a.lk"))}, {dir.file("a.lk"), linkImage(path + ".001")}},
       segBlock(1, 0),
       kErrSegmentNumber},
      {"link to nothing", {{path + ".001", linkImage(dir.file("n.sg"))}}, segBlock(1, 0), kErrSegmentNumber},
      {"neither seg nor lnk", {{path + ".001", std::vector<uint8_t>(600, 'x')}}, segBlock(1, 0), kErrSegmentNumber},
      {"too short for a head", {{path + ".001", std::vector<uint8_t>(100, 0)}}, segBlock(1, 0), kErrSegmentNumber},
      {"missing segment file", {}, segBlock(1, 0), kErrSegmentNumber},
      {"segment above lastSegment", {{path + ".002", segmentImage(2, 0x52)}}, segBlock(2, 0), kErrSegmentNumber},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const auto& file : c.files) ASSERT_TRUE(kvtest::createWithBytes(file.first, file.second));
    {
      // The inner scope closes the keyed file and its segment files before the loop below removes
      // them.
      TestFile f(*env, path);
      ASSERT_TRUE(f.ok());
      // When getBlock raises, the two checks inside are skipped; they count only for the cases
      // that expect kOkay.
      int32_t error = raisedBy([&] {
        BlockBuffer& b = getBlock(*f, c.address, kBlockTypeData);
        EXPECT_EQ(b.bytes[5], 0x51);
        EXPECT_EQ(b.fileOffset, 512);
      });
      EXPECT_EQ(error, c.error);
      // The descriptor of segment 1 is kept only after success, so a failed open leaves the entry
      // at 0.
      EXPECT_EQ(f->segFd[1] != 0, c.error == kOkay);
      // Segment 0 is the keyed file itself.
      EXPECT_EQ(getBlock(*f, segBlock(0, 1), kBlockTypeData).bytes[5], kvtest::rawBlockFill(1));
    }
    // The cases share names such as the ".001" file; one left behind would make the missing-file
    // case find a segment.
    for (const auto& file : c.files) kvp::removeFile(file.first);
  }
}

TEST_F(SegmentFixture, NewSegmentIsCreatedFromTheKeyedFileHead) {
  // The file written by SetUp already counts segment 1, so it is replaced by one whose lastSegment
  // is 0; openSegment then has to create the next segment instead of opening it.
  raw.lastSegment = 0;
  kvp::removeFile(path);
  ASSERT_TRUE(kvtest::writeRawKeyedFile(path, raw));
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  const int32_t fd = openSegment(*f, 1);
  EXPECT_NE(fd, 0);
  EXPECT_EQ(f->segFd[1], fd);
  EXPECT_EQ(f->header[kHdrLastSegment], 1);
  EXPECT_NE(f->flags & kFileHeaderChanged, 0);
  EXPECT_EQ(f->segmentSize, 512 + 2 * kBlock);  // the keyed file's length
  std::vector<uint8_t> keyedHead = kvtest::readBytes(path, 0, 512);
  // Asks for more than a head, so that the length of 512 found below shows the new segment file
  // holds its head and nothing else.
  std::vector<uint8_t> segHead = kvtest::readBytes(path + ".001", 0, 600);
  ASSERT_EQ(segHead.size(), 512u);
  EXPECT_EQ(std::string(segHead.begin(), segHead.begin() + 8), "[Kvnseg]");
  // The heads differ in the three letters at offsets 4 to 6 only, so the comparison starts at the
  // closing bracket, offset 7.
  EXPECT_TRUE(std::equal(segHead.begin() + 7, segHead.end(), keyedHead.begin() + 7));

  // Appending in the new segment writes at its offset 512.
  putBE32(f->header + kHdrEndAddress, static_cast<uint32_t>(segBlock(1, 0)));
  BlockBuffer& b = getBlock(*f, segBlock(1, 0), kExpectFresh);
  EXPECT_EQ(b.fileOffset, 512);
  // The next address stays in segment 1: 768 + 1024 = 1792.
  EXPECT_EQ(static_cast<int32_t>(getBE32(f->header + kHdrEndAddress)), segBlock(1, 1));
  std::vector<uint8_t> appended = kvtest::readBytes(path + ".001", 512, kBlock);
  ASSERT_EQ(appended.size(), static_cast<size_t>(kBlock));
  EXPECT_EQ(static_cast<int32_t>(getBE32(&appended[1])), segBlock(1, 0));

  // A name that is taken is never overwritten.
  ASSERT_TRUE(kvtest::createWithBytes(path + ".002", {1, 2, 3}));
  EXPECT_EQ(raisedBy([&] { openSegment(*f, 2); }), kErrSegmentNumber);
  EXPECT_EQ(kvtest::readBytes(path + ".002", 0, 10).size(), 3u);
  // Neither number can become a new segment file: 32 is beyond the limit for this block size, and
  // 0 stands for the keyed file itself.
  EXPECT_EQ(raisedBy([&] { openSegment(*f, 32); }), kErrSegmentNumber);
  EXPECT_EQ(raisedBy([&] { openSegment(*f, 0); }), kErrSegmentNumber);
}

// Key and data blocks of a protected file are enciphered on disk and plain
// in memory; other types, and files whose start index is 0, stay plain.
TEST_F(CacheFixture, ProtectedFileRoundTripThroughTheCache) {
  RawKeyedFile raw;
  raw.types = {kBlockTypeKey, kBlockTypeData, kBlockTypeMap};
  ASSERT_TRUE(kvtest::writeRawKeyedFile(path, raw));

  // Find a key text with a start index above 0 and one with 0.
  std::string enciphering, plainStart;
  {
    TestFile probe(*env, path);
    // Tries PW0, PW1 and so on until both kinds of key are found, at most 200 of them; the
    // assertions after the loop catch the case that one kind did not turn up.
    for (int i = 0; i < 200 && (enciphering.empty() || plainStart.empty()); ++i) {
      std::string key = "PW" + std::to_string(i);
      keySchedule(*probe, reinterpret_cast<const uint8_t*>(key.data()), key.size());
      if (probe->cipherStart > 0 && enciphering.empty()) enciphering = key;
      if (probe->cipherStart == 0 && plainStart.empty()) plainStart = key;
    }
  }
  ASSERT_FALSE(enciphering.empty());
  ASSERT_FALSE(plainStart.empty());

  for (const std::string& key : {enciphering, plainStart}) {
    SCOPED_TRACE(key);
    TestFile f(*env, path);
    ASSERT_TRUE(f.ok());
    keySchedule(*f, reinterpret_cast<const uint8_t*>(key.data()), key.size());
    const bool ciphered = f->cipherStart > 0;
    std::vector<std::vector<uint8_t>> plain;
    for (int32_t k = 0; k < 3; ++k) {
      BlockBuffer& b = getBlock(*f, blockAt(k), kExpectAny);
      // Replaces all content, because what the read produced is of no use: the blocks on disk are
      // plain in the first round and written under the first key in the second, yet are read under
      // the key just scheduled. The type and own address lie outside the cipher, so the reads
      // succeed all the same.
      for (int32_t i = 5; i < kBlock; ++i) b.bytes[i] = static_cast<uint8_t>(i * 7 + k);
      markDirty(b);
      plain.emplace_back(b.bytes, b.bytes + kBlock);
    }
    flushCache(*f);
    for (int32_t k = 0; k < 3; ++k) {
      BlockBuffer& b = getBlock(*f, blockAt(k), kExpectAny);
      EXPECT_EQ(std::vector<uint8_t>(b.bytes, b.bytes + kBlock), plain[k]) << "cached block stays plain";
      std::vector<uint8_t> disk = onDisk(blockAt(k));
      EXPECT_TRUE(std::equal(disk.begin(), disk.begin() + 5, plain[k].begin())) << "type and address plain";
      const bool sameContent = std::equal(disk.begin() + 5, disk.end(), plain[k].begin() + 5);
      // Blocks 0 and 1 are key and data and must differ on disk when the start index is above 0.
      // Block 2 is a map block and is stored plain under either key.
      EXPECT_EQ(sameContent, !(ciphered && k < 2)) << k;
    }
    // Without the discard the reads below would be hits and would not show that the stored blocks
    // can be deciphered.
    discardCache(*f);
    EXPECT_EQ(cachedAddresses(*f), std::vector<int32_t>(8, 0));
    for (int32_t k = 0; k < 3; ++k) {
      BlockBuffer& b = getBlock(*f, blockAt(k), kExpectAny);
      EXPECT_EQ(std::vector<uint8_t>(b.bytes, b.bytes + kBlock), plain[k]) << "read back deciphered";
    }
  }
}

TEST_F(CacheFixture, WriteBackRefusesABufferWhoseOwnAddressWasOverwritten) {
  writeFile(1);
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  BlockBuffer& b = getBlock(*f, blockAt(0), kBlockTypeKey);
  // 0x1234 is not the address the buffer stands for, which writeBack checks before it writes
  // anything.
  putBE32(b.bytes + 1, 0x1234);
  markDirty(b);
  EXPECT_EQ(raisedBy([&] { writeBack(b); }), kErrWrite);
  std::vector<uint8_t> disk = onDisk(blockAt(0));
  ASSERT_EQ(disk.size(), static_cast<size_t>(kBlock));
  EXPECT_EQ(static_cast<int32_t>(getBE32(&disk[1])), blockAt(0));  // the block on disk was not touched
}

// Blanks and tabs around the number are accepted, signs, units and hexadecimal are not. The upper
// bound of 1048576 is itself allowed. 4294967296 is 2 to the 32nd and would pass as 0 if it were
// cut to 32 bits.
TEST(CacheMegabytes, OnlyWholeMegabytesInRangeAreAccepted) {
  struct Case {
    const char* text;
    bool ok;
    int64_t megabytes;
  } cases[] = {
      {"256", true, 256}, {" 0\t", true, 0},  {"1048576", true, 1048576}, {"", false, 0},
      {"1048577", false, 0}, {"-5", false, 0}, {"+5", false, 0},         {"5 MB", false, 0},
      {"0x10", false, 0}, {"4294967296", false, 0},
  };
  for (const Case& c : cases) {
    // Starts at a value no accepted text can give, so an accepted text that left it unset would
    // fail the comparison.
    int64_t megabytes = -1;
    EXPECT_EQ(parseCacheMegabytes(c.text, megabytes), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(megabytes, c.megabytes) << c.text;
  }
  int64_t unused = 0;
  EXPECT_FALSE(parseCacheMegabytes(nullptr, unused));
}

// The bytes one buffer of the file's cache costs (its record, its block and
// the journal's image copy if it has one), from what the cache counts.
int64_t bufferBytes(const OpenFile& f) {
  const BlockCache& c = *f.cacheIndex;
  // The cache's byte count includes the bucket array of the hash, which is taken off before
  // dividing. The cache must have at least one buffer.
  return (c.bytes - static_cast<int64_t>(c.bucketCount * sizeof(BlockBuffer*))) / c.buffers;
}

TEST_F(CacheFixture, CacheGrowsWithinTheBudgetThenReplacesItsOwnLeastRecentlyUsedBlock) {
  writeFile(40);
  // Measured before the file is opened, so that the sums below count only what this test adds and
  // closing can be checked against it.
  const int64_t idle = processCacheBytes();
  {
    TestFile f(*env, path);
    ASSERT_TRUE(f.ok());
    const int64_t minimum = processCacheBytes() - idle;
    // Room for twenty buffers beyond the minimum.
    const int64_t room = 20 * bufferBytes(*f);
    const CacheLimitOverride budget(idle + minimum + room, kNoCacheLimit);
    for (int32_t k = 0; k < 40; ++k) getBlock(*f, blockAt(k), kBlockTypeKey);
    const int32_t buffers = cacheBufferCount(*f);
    EXPECT_LE(buffers, 8 + 20);
    EXPECT_GE(buffers, 8 + 18);  // the hash's growth takes its share
    EXPECT_LE(processCacheBytes(), idle + minimum + room + 1024) << "the hash's buckets aside";
    // The oldest blocks made room for the newest.
    EXPECT_FALSE(isCached(*f, blockAt(0)));
    // With 28 buffers, for example, the blocks still cached are 12 to 39: the reads went in
    // ascending order, so the newest ones remain.
    for (int32_t k = 40 - buffers; k < 40; ++k) EXPECT_TRUE(isCached(*f, blockAt(k))) << k;

    // A hit of a grown cache reads nothing either.
    ASSERT_TRUE(kvtest::writeBytes(path, blockAt(39) + 5, {0xEE}));
    EXPECT_EQ(getBlock(*f, blockAt(39), kBlockTypeKey).bytes[5], kvtest::rawBlockFill(39));

    // With the budget used up, another file still gets its minimum and
    // replaces only its own blocks.
    TestFile g(*env, path);
    ASSERT_TRUE(g.ok());
    for (int32_t k = 0; k < 20; ++k) getBlock(*g, blockAt(k), kBlockTypeKey);
    EXPECT_EQ(cacheBufferCount(*g), g->cacheSlots);
    EXPECT_EQ(cacheBufferCount(*f), buffers);
    EXPECT_TRUE(isCached(*g, blockAt(19)));
    EXPECT_FALSE(isCached(*g, blockAt(0)));
  }
  EXPECT_EQ(processCacheBytes(), idle) << "closing gives every byte back";
}

TEST_F(CacheFixture, EnvironmentLimitBoundsItsFilesTogether) {
  writeFile(40);
  // Both files are opened at an environment limit of 0 and still get 8 buffers each, so the bytes
  // measured next are exactly the two minimums.
  const CacheLimitOverride budget(kNoCacheLimit, 0);
  TestFile f(*env, path);
  TestFile g(*env, path);
  ASSERT_TRUE(f.ok() && g.ok());
  const int64_t minimum = environmentCacheBytes(*env);
  const int64_t room = 10 * bufferBytes(*f);
  const CacheLimitOverride envBudget(kNoCacheLimit, minimum + room);
  for (int32_t k = 0; k < 40; ++k) {
    getBlock(*f, blockAt(k), kBlockTypeKey);
    // The files take turns, so both draw on the same room for ten buffers. The sum is what is
    // bounded, not the share of either file.
    getBlock(*g, blockAt(39 - k), kBlockTypeKey);
  }
  EXPECT_LE(cacheBufferCount(*f) + cacheBufferCount(*g), 2 * 8 + 10);
  EXPECT_GE(cacheBufferCount(*f) + cacheBufferCount(*g), 2 * 8 + 8);
  EXPECT_LE(environmentCacheBytes(*env), minimum + room + 1024);
}

TEST_F(CacheFixture, DiscardEmptiesAGrownCacheAndItsBuffersAreReused) {
  writeFile(30);
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  const CacheLimitOverride budget(kNoCacheLimit, kNoCacheLimit);
  for (int32_t k = 0; k < 30; ++k) getBlock(*f, blockAt(k), kBlockTypeKey);
  BlockBuffer& changed = getBlock(*f, blockAt(4), kBlockTypeKey);
  changed.bytes[9] = 0x77;
  markDirty(changed);
  EXPECT_TRUE(hasDirtyBuffers(*f));
  const int32_t buffers = cacheBufferCount(*f);
  EXPECT_EQ(buffers, 30);

  // Changes block 7 on disk while the cache still holds the old byte; only a real read after the
  // discard can return 0xEE.
  ASSERT_TRUE(kvtest::writeBytes(path, blockAt(7) + 5, {0xEE}));
  discardCache(*f);
  EXPECT_FALSE(hasDirtyBuffers(*f));
  EXPECT_EQ(cachedAddresses(*f), std::vector<int32_t>(30, 0));
  EXPECT_EQ(cachedBlock(*f, blockAt(7)), nullptr);
  // Read again from the file, into the buffers there are.
  for (int32_t k = 0; k < 30; ++k) getBlock(*f, blockAt(k), kBlockTypeKey);
  // The budget has no limit here, so an unchanged count shows that empty buffers are used up
  // before the cache grows.
  EXPECT_EQ(cacheBufferCount(*f), buffers);
  EXPECT_EQ(getBlock(*f, blockAt(7), kBlockTypeKey).bytes[5], 0xEE);
  EXPECT_NE(getBlock(*f, blockAt(4), kBlockTypeKey).bytes[9], 0x77) << "the dropped change is not written";
  EXPECT_NE(onDisk(blockAt(4))[9], 0x77);
  for (int32_t k = 0; k < 30; ++k) EXPECT_TRUE(isCached(*f, blockAt(k))) << k;
}

TEST_F(CacheFixture, ExchangedIdentitiesAreFoundUnderTheirNewAddresses) {
  writeFile(3);
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  BlockBuffer& a = getBlock(*f, blockAt(0), kBlockTypeKey);
  BlockBuffer& b = getBlock(*f, blockAt(1), kBlockTypeKey);
  // No markDirty is needed for these two changes, since exchangeBlockIdentities marks both buffers
  // dirty.
  a.bytes[20] = 0xA0;
  b.bytes[20] = 0xB0;
  exchangeBlockIdentities(a, b);
  EXPECT_EQ(cachedBlock(*f, blockAt(0)), &b);
  EXPECT_EQ(cachedBlock(*f, blockAt(1)), &a);
  EXPECT_TRUE(hasDirtyBuffers(*f));
  flushCache(*f);
  EXPECT_FALSE(hasDirtyBuffers(*f));
  // The contents stay in their buffers and the addresses change places, so what was written into b
  // goes to disk as block 0.
  EXPECT_EQ(onDisk(blockAt(0))[20], 0xB0);
  EXPECT_EQ(onDisk(blockAt(1))[20], 0xA0);
  EXPECT_EQ(static_cast<int32_t>(getBE32(onDisk(blockAt(0)).data() + 1)), blockAt(0));
}

TEST_F(CacheFixture, FailedReadLeavesTheBufferEmptyAndFirstInLine) {
  writeFile(9);
  TestFile f(*env, path);
  ASSERT_TRUE(f.ok());
  for (int32_t k = 0; k < 8; ++k) getBlock(*f, blockAt(k), kBlockTypeKey);
  // Block 8 read as a data block: wrong type. The least recently used block
  // (0) was given up for it; the others stay.
  EXPECT_EQ(raisedBy([&] { getBlock(*f, blockAt(8), kBlockTypeData); }), kErrKeyHeaderAddress);
  EXPECT_FALSE(isCached(*f, blockAt(8)));
  for (int32_t k = 1; k < 8; ++k) EXPECT_TRUE(isCached(*f, blockAt(k))) << k;
  // The emptied buffer is taken next, before any block is given up.
  getBlock(*f, blockAt(0), kBlockTypeKey);
  // Had the emptied buffer not been taken first, reading block 0 would have pushed out block 1, by
  // now the oldest.
  for (int32_t k = 0; k < 8; ++k) EXPECT_TRUE(isCached(*f, blockAt(k))) << k;
}

}  // namespace
}  // namespace kv
