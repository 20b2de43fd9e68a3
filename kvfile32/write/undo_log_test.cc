// The undo log: pieces of a file written directly inside a transaction, and
// the header they were written with, come back at rollback and stay at
// commit.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "kvfile32/storage/journal.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/header_write.h"
#include "kvfile32/write/transaction_test_support.h"
#include "kvfile32/write/undo_log.h"
#include "platform/file.h"

namespace {

using kvtest::txDiskBE32;
using kvtest::headerLockFromElsewhere;
using kvtest::readBytes;

// Stands for the record slots of a file without data blocks: 100 bytes of
// 0x11 behind the file head.
constexpr int32_t kSlots = 2048;
constexpr int32_t kSlotsLength = 100;

// As the library writes record slots: through the file's journal.
void writeDirect(OpenFile& f, int32_t offset, int32_t length, uint8_t value) {
  const std::vector<uint8_t> bytes(static_cast<size_t>(length), value);
  // The undo log learns nothing from this write, so inside a transaction the old bytes have to be
  // saved before the call.
  ASSERT_EQ(kv::journaledWrite(f, 0, static_cast<uint64_t>(offset), bytes.data(), static_cast<uint32_t>(length)),
            length);
}

class UndoLog : public kvtest::TxFixture {
 protected:
  std::string createWithSlots() {
    const std::string path = create(kvtest::txLayout(false));
    EXPECT_TRUE(kvtest::writeBytes(path, kSlots, std::vector<uint8_t>(kSlotsLength, 0x11)));
    return path;
  }

  // Writes slots the way record storage does in a file without data
  // blocks: each piece saved first, then written; then the header counts
  // one more record and is touched, which writes it at once.
  int32_t writeSlots(int32_t handle) {
    return run(handle, [](OpenFile& f) {
      // Saving comes before any change of the file, because the first save in the transaction also
      // takes the header image that a rollback restores.
      kv::saveBeforeDirectWrite(f, kSlots, 10);
      writeDirect(f, kSlots, 10, 0xEE);
      const std::vector<uint8_t> old = readBytes(f.path, kSlots + 2, 20);
      // The second piece overlaps the first: its old bytes are eight of 0xEE and twelve of 0x11.
      // Rollback has to write it back before the first piece, whose ten bytes of 0x11 then cover
      // the 0xEE at bytes 2 to 9; in the other order those eight would stay.
      kv::recordDirectWrite(f, kSlots + 2, old.data(), 20);
      writeDirect(f, kSlots + 2, 20, 0xDD);
      kv::saveBeforeDirectWrite(f, kSlots, 10);  // the same slot again
      // The log already holds a piece at this offset that is long enough, so the save above added
      // nothing, and 0xEE and 0xDD are not taken for old bytes.
      writeDirect(f, kSlots, 10, 0xCC);
      ++f.recordCount;
      kv::putBE32(f.header + kv::kHdrRecordCount, static_cast<uint32_t>(f.recordCount));
      f.flags |= kFileHeaderChanged;
      f.headerTouched = 0;
      kv::touchHeader(f);
    });
  }
};

TEST_F(UndoLog, DirectWritesAndTheHeaderComeBackAtRollbackAndStayAtCommit) {
  struct Case {
    bool commit;
    bool closeFirst;  // the file is closed during the transaction
  };
  for (const Case& c : {Case{false, false}, Case{false, true}, Case{true, false}, Case{true, true}}) {
    SCOPED_TRACE(testing::Message() << (c.commit ? "commit" : "rollback") << (c.closeFirst ? ", closed first" : ""));
    const std::string path = createWithSlots();
    const int32_t env = newEnv();
    const int32_t handle = open(env, path);
    const std::vector<uint8_t> headerBefore = readBytes(path, 0, 256);
    const int32_t counterBefore = kvtest::diskCounter(path);

    ASSERT_EQ(KVK_BeginTX(env), 0);
    ASSERT_EQ(writeSlots(handle), 0);
    EXPECT_EQ(txDiskBE32(path, kv::kHdrRecordCount), 1) << "written straight to the file";
    EXPECT_EQ(headerLockFromElsewhere(path), kv::kErrHeaderBusy) << "the direct writes marked the file changed";
    if (c.closeFirst) {
      ASSERT_EQ(KVK_close(handle), 0);
    }

    ASSERT_EQ(c.commit ? KVK_CommitTX(env) : KVK_RollbackTX(env), 0);
    EXPECT_EQ(headerLockFromElsewhere(path), 0);
    const std::vector<uint8_t> slots = readBytes(path, kSlots, kSlotsLength);
    ASSERT_EQ(slots.size(), static_cast<size_t>(kSlotsLength));
    if (c.commit) {
      for (int32_t i = 0; i < kSlotsLength; ++i) {
        // The last write to a byte wins: 0 to 9 hold the third write, 10 to 21 what is left of the
        // second, which covered 2 to 21, and the rest was not touched.
        const uint8_t expected = i < 10 ? 0xCC : i < 22 ? 0xDD : 0x11;
        EXPECT_EQ(slots[static_cast<size_t>(i)], expected) << "byte " << i;
      }
      EXPECT_EQ(txDiskBE32(path, kv::kHdrRecordCount), 1);
    } else {
      EXPECT_EQ(slots, std::vector<uint8_t>(kSlotsLength, 0x11));
      // The counter is left out of the comparison because the restored header carries a newer one
      // than the image.
      EXPECT_EQ(kvtest::withoutCounter(readBytes(path, 0, 256)), kvtest::withoutCounter(headerBefore));
      // One step comes from the header write in writeSlots and one from the restore, which counts
      // up from the value on disk: from 5, say, to 6 and then 7.
      EXPECT_GE(kvtest::diskCounter(path), counterBefore + 2) << "the restore moves the counter on, not back";
      if (!c.closeFirst) {
        EXPECT_EQ(fileOf(handle).recordCount, 0);
        EXPECT_FALSE(kv::hasUndoLog(fileOf(handle)));
      }
    }
    if (c.closeFirst) {
      EXPECT_EQ(kv::findEnvironment(env)->openFiles, nullptr);
    }
  }
}

TEST_F(UndoLog, IndexedFileRecordsAndTheirCountComeBack) {
  constexpr int32_t kLength = 20;
  const std::string path = createIndexed(kLength);
  ASSERT_TRUE(kvtest::writeBytes(path, 512, std::vector<uint8_t>(2 * kLength, 0x11)));
  const int32_t env = newEnv();
  const int32_t handle = open(env, path);
  const std::vector<uint8_t> headerBefore = readBytes(path, 0, 256);

  ASSERT_EQ(KVK_BeginTX(env), 0);
  ASSERT_EQ(run(handle,
                [&](OpenFile& f) {
                  kv::saveBeforeDirectWrite(f, 512 + kLength, kLength);
                  writeDirect(f, 512 + kLength, kLength, 0xEE);
                  // The count is saved as a piece too. Being the newest, it is written back first,
                  // so the header image then matches the disk and needs no write of its own.
                  kv::saveBeforeDirectWrite(f, kv::kIdxHighestRecord, 4);
                  writeDirect(f, kv::kIdxHighestRecord, 4, 0x01);
                }),
            0);
  ASSERT_EQ(KVK_RollbackTX(env), 0);
  EXPECT_EQ(readBytes(path, 512, 2 * kLength), std::vector<uint8_t>(2 * kLength, 0x11));
  // No counter is masked here: an indexed header is restored without one, so all 256 bytes have to
  // match.
  EXPECT_EQ(readBytes(path, 0, 256), headerBefore);
  EXPECT_EQ(fileOf(handle).recordCount, kv::getBE32s(headerBefore.data() + kv::kIdxHighestRecord));
}

TEST_F(UndoLog, NothingIsRecordedOutsideATransaction) {
  const std::string path = createWithSlots();
  const int32_t handle = open(newEnv(), path);
  ASSERT_EQ(run(handle,
                [](OpenFile& f) {
                  kv::noteTransactionChange(f);
                  kv::saveBeforeDirectWrite(f, kSlots, 10);
                  EXPECT_FALSE(kv::hasUndoLog(f));
                  EXPECT_EQ(f.flags & kFileChangedInTx, 0);
                }),
            0);
  // With the changed flag clear, nothing keeps the header lock once the operation ends.
  EXPECT_EQ(headerLockFromElsewhere(path), 0);
}

TEST_F(UndoLog, BadRangesAndMissingLocksAreRefused) {
  const std::string path = createWithSlots();
  const int32_t env = newEnv();
  const int32_t handle = open(env, path);
  const uint8_t bytes[16] = {};
  struct Case {
    int32_t offset;
    int32_t length;
    const uint8_t* old;
    int32_t error;
  };
  // Length is checked before offset, and both before the log is touched. 0x7FFFFFF8 plus 16 is
  // 0x80000008, eight bytes beyond the 2 GiB limit; the sum is taken in 64 bits, as it would
  // overflow an int32_t. The null pointer is noticed last, after the change has been noted.
  const Case cases[] = {
      {-1, 10, bytes, kv::kErrRecordOffset},
      {0x7FFFFFF8, 16, bytes, kv::kErrRecordOffset},
      {kSlots, -1, bytes, kv::kErrLength},
      {kSlots, kv::kMaxDirectWrite + 1, bytes, kv::kErrLength},
      {kSlots, 10, nullptr, kv::kErrMissingInfo},
  };
  ASSERT_EQ(KVK_BeginTX(env), 0);
  // Without the header lock another process could change the file under
  // the log: the call is a fault of its caller.
  const int32_t unlocked = kv::guardedCall<int32_t>(-1, [&] {
    OpenFile& f = kv::selectFile(handle);
    kv::OperationLockGuard operation(f);
    kv::recordDirectWrite(f, kSlots, bytes, 10);
    return 0;
  });
  EXPECT_EQ(unlocked, -1);
  EXPECT_EQ(KVK_geterrno(), kv::kErrFunctionCode);

  // The unlocked call has to come before these: the null case marks the file as changed in the
  // transaction, and that mark alone satisfies the check for a held header lock.
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.offset << ", " << c.length);
    EXPECT_EQ(run(handle, [&](OpenFile& f) { kv::recordDirectWrite(f, c.offset, c.old, c.length); }), c.error);
  }
  EXPECT_EQ(run(handle, [&](OpenFile& f) { kv::saveBeforeDirectWrite(f, -5, 10); }), kv::kErrRecordOffset);
  EXPECT_EQ(KVK_RollbackTX(env), 0);
  EXPECT_EQ(readBytes(path, kSlots, kSlotsLength), std::vector<uint8_t>(kSlotsLength, 0x11));
}

}  // namespace
