// The structure check: sound files of every organisation, made by the file
// creator and changed through the write exports, pass it; damaged copies
// are reported with the kind of fault and where it is; damage of any kind
// gives violations, never a crash or a hang.
#include "kvfile32/check/structure_check.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "kvfile32/write/write_test_support.h"

namespace kvtest {
namespace {

// Address 0 and key -2 act as wildcards. Key -1 cannot be one, because the report uses it for a
// violation that concerns no key. Only the violations kept in the report are searched, so a report
// cut short by maxViolations can hold a match that is counted but not found here.
bool hasViolation(const kv::CheckReport& report, kv::CheckKind kind, int32_t address = 0, int32_t key = -2) {
  for (const kv::CheckViolation& v : report.violations) {
    if (v.kind == kind && (address == 0 || v.address == address) && (key == -2 || v.keyNumber == key)) return true;
  }
  return false;
}

// --- Layouts --------------------------------------------------------------------

struct Organisation {
  const char* name;
  kv::FileLayout layout;
  // 0 makes recordData return an empty string. Above 100 it turns on the partial writes of the
  // random test and, in 1 KiB blocks, the expectation that continuation pieces appear.
  int32_t maxData;      // longest data part the random writes use
  // Without it field 1 is drawn from only 40 values, which a unique key would soon refuse as
  // duplicates; with it the value is 1000 plus the record's id.
  bool uniqueField;     // data field 1 feeds a unique alternate key
  // The random test then folds its ids onto 20 keys and counts live records itself, since a set of
  // keys cannot tell duplicates apart.
  bool duplicates;      // key 0 allows duplicates
};

// The key list is replaced, not extended, so key 0 on the 8-byte key area is the only key.
kv::FileLayout withDuplicatePrimaryKeys() {
  kv::FileLayout l = writeLayout(true);
  l.duplicatePrimaryKeys = true;
  kv::KeyLayout k0;
  k0.segments.push_back(kv::SegmentLayout{255, 0, 8, false, 0, 0});
  l.keys = {k0};
  return l;
}

// The 4 KiB blocks exempt this layout from the random test's expectations on tree depth and
// pieces, which apply to 1 KiB blocks only.
kv::FileLayout compressedLargeBlocks() {
  kv::FileLayout l = writeLayout(true);
  l.blockSize = 4096;
  l.fillPercent = 80;
  l.compressed = true;
  return l;
}

// Fixed keys, a dictionary, and a descending alternate key made of a data
// field and the key area.
kv::FileLayout dictionaryAndFixedKeys(bool dataBlocks) {
  // The new key is appended after the keys of alternateLayout, whose own keys stay as they are.
  // The dictionary gets two entries, the number the random test expects the check to count.
  kv::FileLayout l = alternateLayout(dataBlocks, false);
  l.fixedKeys = true;
  kv::KeyLayout k2;
  k2.segments.push_back(kv::SegmentLayout{2, 0, 6, true, 0, 0});
  k2.segments.push_back(kv::SegmentLayout{255, 0, 8, false, 0, 0});
  l.keys.push_back(k2);
  l.dictionary = {{"CHECKED", "KEY", "NAME", "REST"}, {"SECOND", "A"}};
  return l;
}

// Records without data: key 0 is the key area, key 1 the last four bytes of
// it (the writes below keep its values apart).
kv::FileLayout keysOnlyWithAlternate() {
  // Key 1 reads the key area from offset 4, so K000123 contributes 123 and ids below 400 give
  // distinct values. Test keys that differ only in their first four bytes would collide in key 1.
  kv::FileLayout l = writeLayout(true, 8, 0);
  kv::KeyLayout k0;
  k0.segments.push_back(kv::SegmentLayout{255, 0, 8, false, 0, 0});
  kv::KeyLayout k1;
  k1.segments.push_back(kv::SegmentLayout{255, 4, 4, true, 0, 0});
  l.keys = {k0, k1};
  return l;
}

std::vector<Organisation> organisations() {
  return {
      {"data blocks with continuation pieces", writeLayout(true), 260, false, false},
      {"compressed data blocks of 4 KiB", compressedLargeBlocks(), 300, false, false},
      {"data blocks with a unique alternate key", alternateLayout(true, true), 90, true, false},
      {"data blocks with duplicate primary keys", withDuplicatePrimaryKeys(), 150, false, true},
      {"data blocks with a dictionary and fixed keys", dictionaryAndFixedKeys(true), 90, false, false},
      {"record slots with an alternate key", alternateLayout(false, false), 90, false, false},
      {"record slots with a dictionary and fixed keys", dictionaryAndFixedKeys(false), 90, false, false},
      {"keys only, data blocks", writeLayout(true, 8, 0), 0, false, false},
      {"keys only, record slots", writeLayout(false, 8, 0), 0, false, false},
      {"keys only, with an alternate key", keysOnlyWithAlternate(), 0, false, false},
  };
}

class StructureCheck : public WriteTest {
 protected:
  // The check opens path_ by itself and does not use handle_, so it can run with the fixture's
  // handle open or closed.
  kv::CheckReport check(const kv::CheckOptions& options = kv::CheckOptions()) {
    return kv::checkFile(path_, options);
  }

  // A failure here is not fatal: the full report is printed and the test goes on.
  void expectSound(const std::string& when) {
    const kv::CheckReport report = check();
    EXPECT_TRUE(report.ok()) << when << ":\n" << kv::describeReport(report);
  }

  // A second call does nothing, because handle_ is 0 after the first. Damage tests need the file
  // closed before they patch its bytes from outside the library.
  void closeFile() {
    if (handle_ > 0) {
      ASSERT_EQ(KVK_close(handle_), 0);
    }
    handle_ = 0;
  }

  // The record address of the record with key-0 value `key`.
  int32_t addressOf(const std::string& key) {
    // The address is read from the open file's position after the find, so the handle must be open
    // and its position moves. A key that is not found gives 0, which hasViolation would take as
    // any address.
    ReadRecord r;
    if (find(key, r) != 0) return 0;
    return KVK_deffh(handle_)->positionAddress;
  }
};

// --- Sound files ------------------------------------------------------------

std::string recordData(std::mt19937& rng, const Organisation& o, int32_t id) {
  if (o.maxData == 0) return "";
  // Both ends are included, so a rest of length 0 occurs too. The generator's sequence is fixed by
  // its seed, but the distribution may map it differently in another standard library.
  std::uniform_int_distribution<int32_t> length(0, o.maxData);
  std::string rest(static_cast<size_t>(length(rng)), 'a');
  for (char& c : rest) c = static_cast<char>('a' + rng() % 3);  // runs, so that compression has work
  // Field 1 feeds key 1 of the alternate layouts: unique where it must be,
  // empty (a null key) now and then.
  std::string field1 = (rng() % 5 == 0) ? "" : (o.uniqueField ? std::to_string(1000 + id) : std::to_string(rng() % 40));
  // The result has three comma-separated fields. Even with an empty first field and an empty rest,
  // the two commas and a number remain.
  return field1 + "," + std::to_string(rng() % 1000) + "," + rest;
}

// Each organisation goes through the same cycle: create, 1500 random operations mirrored in a
// small model (a set of keys, or a counter for duplicates), checks along the way, then a final
// check whose counts must equal the model. The operations are drawn from what the model says is
// present, so each write is expected to succeed.
TEST_F(StructureCheck, SoundFilesOfEveryOrganisationPassAfterRandomWrites) {
  for (const Organisation& o : organisations()) {
    SCOPED_TRACE(o.name);
    create(o.layout);
    expectSound("the new file");

    std::mt19937 rng(20240611u);
    std::set<std::string> present;
    int32_t live = 0;
    for (int32_t step = 0; step < 1500; ++step) {
      const int32_t id = static_cast<int32_t>(rng() % 400);
      char key[16];
      // With duplicates 400 ids fall on 20 keys, for example 7, 27 and 47 all on K000007, so each
      // key collects many records.
      std::snprintf(key, sizeof key, "K%06d", o.duplicates ? id % 20 : id);
      const std::string data = recordData(rng, o, id);
      const uint32_t op = rng() % 10;
      if (o.duplicates) {
        // Of ten values, 0 to 5 insert, 6 and 7 update, 8 and 9 remove. The last two groups act
        // only when the seek and the read both succeed, so a key without records leaves the model
        // unchanged.
        if (op < 6) {
          ASSERT_EQ(insert(key, data), 0);
          ++live;
        } else if (KVK_seek(handle_, key, 8, 1) == 0 && KVK_read(handle_, nullptr, 0, 1) >= 0) {
          if (op < 8) {
            ASSERT_EQ(update(key, data), 0);
          } else {
            ASSERT_EQ(removeCurrent(), 0);
            --live;
          }
        }
      } else if (present.count(key) == 0) {
        // An absent key is inserted for op 0 to 6; for 7 to 9 the step does nothing.
        if (op < 7) {
          ASSERT_EQ(insert(key, data), 0) << key;
          present.insert(key);
        }
      } else if (op < 4) {
        // For a present key, 0 to 3 update, 4 is a partial write where maxData is above 100, up to
        // 7 remove, and 8 and 9 write over the record. In layouts with shorter data, op 4 falls
        // through to the removal.
        ASSERT_EQ(update(key, data), 0) << key;
      } else if (op < 5 && o.maxData > 100) {
        // A partial write into the data, past the first piece now and then.
        const int32_t offset = 8 + static_cast<int32_t>(rng() % 200);
        // The offset runs from 8 to 207, while the record may hold only a few bytes, so the write
        // can start beyond the present end of the data; it must succeed all the same.
        ASSERT_EQ(ext(key, "partial", 0x0002, offset), 0) << key << " at " << offset;
      } else if (op < 8) {
        ASSERT_EQ(remove(key), 0) << key;
        present.erase(key);
      } else {
        ASSERT_EQ(write(key, data), 0) << key;
      }
      // This runs after steps 499, 999 and 1499, while the test's own handle is still open.
      if (step % 500 == 499) expectSound("after step " + std::to_string(step) + " with the file open");
    }
    closeFile();
    const kv::CheckReport report = check();
    EXPECT_TRUE(report.ok()) << kv::describeReport(report);
    const int64_t expected = o.duplicates ? live : static_cast<int64_t>(present.size());
    EXPECT_EQ(report.counts.records, expected);
    // Every live record has exactly one entry in key 0, so the leaf entries must match the model
    // as the records do.
    EXPECT_EQ(report.counts.keyEntries[0], expected);
    if (o.layout.blockSize == 1024) {
      EXPECT_GT(report.counts.keyBlocks, 1) << "the trees grew past one block";
      EXPECT_GE(report.counts.treeDepth[0], 2);
    }
    // Of the listed organisations this holds for two, those with maxData 260 and 150 in 1 KiB
    // blocks; the one with 300 uses 4 KiB blocks.
    if (o.maxData > 100 && o.layout.blockSize == 1024) {
      EXPECT_GT(report.counts.pieces, 0);
    }
    if (!o.layout.dictionary.empty()) {
      EXPECT_EQ(report.counts.dictionaryEntries, 2);
    }
    // Called by hand so that the next organisation starts from a fresh file. The test framework
    // calls it once more after the test, so it has to bear being run twice.
    TearDown();
  }
}

// An emptied file is a case of its own: the trees shrink back to depth 0, and in files without
// data blocks the removed records must turn up as deleted slots.
TEST_F(StructureCheck, RemovingEveryRecordLeavesASoundEmptyFile) {
  for (bool dataBlocks : {true, false}) {
    SCOPED_TRACE(dataBlocks ? "data blocks" : "record slots");
    create(alternateLayout(dataBlocks, false));
    for (int32_t i = 0; i < 300; ++i) ASSERT_EQ(insert("E" + std::to_string(1000 + i), std::to_string(i) + ",x"), 0);
    for (int32_t i = 0; i < 300; ++i) ASSERT_EQ(remove("E" + std::to_string(1000 + i)), 0);
    closeFile();
    const kv::CheckReport report = check();
    EXPECT_TRUE(report.ok()) << kv::describeReport(report);
    EXPECT_EQ(report.counts.records, 0);
    EXPECT_EQ(report.counts.treeDepth[0], 0);
    if (!dataBlocks) {
      EXPECT_GT(report.counts.deletedSlots, 0);
    }
    TearDown();
  }
}

// The check runs only between transactions, because an open one that changed the file would hold
// the header lock. The rolled-back part inserts 150 records and removes 50; if those removals were
// not undone, removing B1000 again in the second transaction would fail.
TEST_F(StructureCheck, CommittedAndRolledBackTransactionsLeaveSoundFiles) {
  for (bool dataBlocks : {true, false}) {
    SCOPED_TRACE(dataBlocks ? "data blocks" : "record slots");
    create(alternateLayout(dataBlocks, false));
    for (int32_t i = 0; i < 150; ++i) ASSERT_EQ(insert("B" + std::to_string(1000 + i), std::to_string(i) + ",b"), 0);
    ASSERT_EQ(KVK_BeginTX(env_), 0);
    for (int32_t i = 0; i < 150; ++i) ASSERT_EQ(insert("R" + std::to_string(1000 + i), std::to_string(i) + ",r"), 0);
    for (int32_t i = 0; i < 100; i += 2) ASSERT_EQ(remove("B" + std::to_string(1000 + i)), 0);
    ASSERT_EQ(KVK_RollbackTX(env_), 0);
    expectSound("after the rollback");
    ASSERT_EQ(KVK_BeginTX(env_), 0);
    for (int32_t i = 0; i < 150; ++i) ASSERT_EQ(insert("C" + std::to_string(1000 + i), std::to_string(i) + ",c"), 0);
    for (int32_t i = 0; i < 100; i += 3) ASSERT_EQ(remove("B" + std::to_string(1000 + i)), 0);
    ASSERT_EQ(KVK_CommitTX(env_), 0);
    closeFile();
    const kv::CheckReport report = check();
    EXPECT_TRUE(report.ok()) << kv::describeReport(report);
    // 150 B records and 150 C records, less the 34 removed at 0, 3, ... 99, make 266. A sound
    // structure alone would not show that the rollback dropped the R records; this count does.
    EXPECT_EQ(report.counts.records, 150 + 150 - 34);
    TearDown();
  }
}

TEST_F(StructureCheck, SegmentFilesAreCheckedAsOneFile) {
  kv::FileLayout l = writeLayout(true);
  create(l, 1);  // segments of about 1 MiB
  const std::string data(100, 'z');
  // The loop stops as soon as the header names a second segment. The limit is high enough: 12000
  // records of 8 key and 100 data bytes come to about 1.3 million bytes, more than one segment of
  // 1 MiB.
  for (int32_t i = 0; i < 12000 && KVK_deffh(handle_)->header[kv::kHdrLastSegment] == 0; ++i) {
    ASSERT_EQ(insert("S" + std::to_string(100000 + i), data), 0);
  }
  // About 43,000 more bytes of records, so that the new segment holds more than the block that
  // opened it.
  for (int32_t i = 0; i < 400; ++i) ASSERT_EQ(insert("T" + std::to_string(100000 + i), data), 0);
  ASSERT_GE(KVK_deffh(handle_)->header[kv::kHdrLastSegment], 1);
  closeFile();
  const kv::CheckReport report = check();
  EXPECT_TRUE(report.ok()) << kv::describeReport(report);
  EXPECT_GE(report.counts.segments, 2);
  EXPECT_EQ(report.counts.records, recordCount());
}

TEST_F(StructureCheck, IndexedFilesAreCheckedAgainstTheirLength) {
  createIndexed(20);
  for (int32_t n = 0; n < 5; ++n) {
    const std::string number = "0000000" + std::to_string(n);
    ASSERT_EQ(ext(number, "record " + std::to_string(n), 0x0003), 0);
  }
  closeFile();
  kv::CheckReport report = check();
  EXPECT_TRUE(report.ok()) << kv::describeReport(report);
  EXPECT_TRUE(report.counts.indexed);
  EXPECT_EQ(report.counts.records, 5);

  // The header now claims 9 as its highest record, while the file's length still fits the five
  // records written.
  patchFile(path_, kv::kIdxHighestRecord, {0, 0, 0, 9});
  report = check();
  EXPECT_TRUE(hasViolation(report, kv::CheckKind::kRecordCount)) << kv::describeReport(report);
}

TEST_F(StructureCheck, ProtectedFilesNeedTheirPassword) {
  kv::FileLayout l = alternateLayout(true, false);
  l.protection.enabled = true;
  l.protection.mode = 2;  // key and data blocks enciphered
  l.protection.password = "SECRET";
  path_ = dir_.file("PROTECT.DAT");
  // The file is made and opened by hand, since the open needs the password. path_, env_ and
  // handle_ are set as the fixture's helpers expect them.
  ASSERT_TRUE(kv::createKeyedFile(path_, l).ok());
  env_ = KVK_AllocEnv();
  handle_ = KVK_OpenExt(env_, path_.c_str(), "SECRET", 6, 0);
  ASSERT_GT(handle_, 0) << KVK_geterrno();
  for (int32_t i = 0; i < 200; ++i) ASSERT_EQ(insert("P" + std::to_string(1000 + i), std::to_string(i) + ",p"), 0);
  closeFile();

  kv::CheckOptions options;
  options.password = "SECRET";
  const kv::CheckReport sound = check(options);
  EXPECT_TRUE(sound.ok()) << kv::describeReport(sound);
  EXPECT_EQ(sound.counts.records, 200);

  // Without the password the open itself fails, so the report carries the open's error number
  // together with a kFile violation, and nothing inside the file is examined.
  const kv::CheckReport refused = check();
  EXPECT_EQ(refused.error, 31);
  EXPECT_TRUE(hasViolation(refused, kv::CheckKind::kFile));
}

TEST_F(StructureCheck, FilesThatCannotBeCheckedSayWhy) {
  path_ = dir_.file("MISSING.DAT");
  kv::CheckReport report = check();
  EXPECT_EQ(report.error, 33);
  ASSERT_EQ(report.violations.size(), 1u);
  EXPECT_EQ(report.violations[0].kind, kv::CheckKind::kFile);

  path_ = dir_.file("TEXT.DAT");
  // The file is written without the library, so it exists and can be opened but has no valid
  // header. That separates error 5, for the contents, from error 33 for the missing file above.
  kvp::OpenResult made = kvp::createFileExclusive(path_, kvp::Share::DenyNone);
  ASSERT_NE(made.fd, 0);
  const std::string text(600, 'x');
  kvp::writeAt(made.fd, 0, text.data(), static_cast<uint32_t>(text.size()));
  kvp::closeFile(made.fd);
  report = check();
  EXPECT_EQ(report.error, 5);
}

TEST_F(StructureCheck, TheCallersThreadStateIsLeftAsItWas) {
  create(writeLayout(true));
  ASSERT_EQ(insert("A", "x"), 0);
  // The refused duplicate leaves error number 26 behind. A nonzero value is needed: with 0 the
  // test could not tell a restored error number from one the check had cleared.
  EXPECT_EQ(insert("A", "x"), 26);
  kv::ThreadState& ts = kv::requireThreadState();
  kv::Environment* environment = ts.currentEnvironment;
  OpenFile* file = ts.currentFile;
  expectSound("with the file open");
  EXPECT_EQ(ts.currentEnvironment, environment);
  EXPECT_EQ(ts.currentFile, file);
  EXPECT_EQ(KVK_geterrno(), 26);
  EXPECT_EQ(insert("B", "y"), 0) << "the caller's handle still works";
}

// --- Damaged files ----------------------------------------------------------

// A key tree as it lies on disk (segment 0 of a file without protection),
// level by level.
struct DiskEntry {
  int32_t block;
  int32_t index;
  // A positive value is the address of a child block; a leaf entry holds the record address
  // negated.
  int32_t pointer;
  int64_t offset;  // file offset of the entry
};

// The constructor reads the tree once from the file's bytes, without the library. Later patches do
// not change the levels held here, so a tree can be read first and its offsets used for several
// patches.
class DiskTree {
 public:
  DiskTree(const std::string& path, int32_t blockSize, int32_t keySize, int32_t root)
      : path_(path), blockSize_(blockSize), entrySize_(keySize + 4) {
    std::vector<int32_t> level = {root};
    // Each round reads the blocks of one level and gathers the children for the next. The limit of
    // 16 levels ends the walk even if pointers form a cycle.
    while (!level.empty() && levels_.size() < 16) {
      std::vector<DiskEntry> entries;
      std::vector<int32_t> next;
      for (int32_t block : level) {
        const std::vector<uint8_t> b = fileBytes(path_, static_cast<uint64_t>(block), static_cast<uint32_t>(blockSize_));
        if (b.size() != static_cast<size_t>(blockSize_)) break;
        for (int32_t i = 0; i < b[5]; ++i) {
          // A block has 6 bytes before its entries, with the entry count in byte 5. An entry is a
          // 4-byte big-endian pointer and then the stored key: with 9-byte keys entries take 13
          // bytes, and entry 3 starts at 6 + 39 = 45.
          const int64_t at = 6 + static_cast<int64_t>(i) * entrySize_;
          const int32_t pointer = kv::getBE32s(b.data() + at);
          // Adding the block address gives a file offset only because addresses and offsets are
          // the same in segment 0.
          entries.push_back(DiskEntry{block, i, pointer, block + at});
          if (pointer > 0) next.push_back(pointer);
        }
      }
      levels_.push_back(entries);
      level = next;
    }
  }

  const std::vector<DiskEntry>& level(size_t n) const { return levels_.at(n); }
  // The walk ends at the level whose entries name no block, so the last level read is the leaf
  // level. This relies on all leaves lying at one depth, as they do in a sound tree.
  const std::vector<DiskEntry>& leaves() const { return levels_.back(); }
  size_t depth() const { return levels_.size(); }

  // The leaf entry that names `address`.
  DiskEntry leafOf(int32_t address) const {
    for (const DiskEntry& e : leaves()) {
      if (e.pointer == -address) return e;
    }
    // The failure does not stop the test; the caller gets an entry of zeros.
    ADD_FAILURE() << "no leaf entry names " << address;
    return DiskEntry{0, 0, 0, 0};
  }

  // Removes entry `e` from its block, as if it had never been inserted.
  void removeEntry(const DiskEntry& e) const {
    std::vector<uint8_t> b = fileBytes(path_, static_cast<uint64_t>(e.block), static_cast<uint32_t>(blockSize_));
    const int32_t count = b[5];
    const size_t at = 6 + static_cast<size_t>(e.index) * entrySize_;
    const size_t end = 6 + static_cast<size_t>(count) * entrySize_;
    // The entries behind the removed one move down by one. With 20 entries of 13 bytes and index
    // 3, bytes 58 to 265 move to 45, and the last 13 bytes, from 253, are then cleared.
    std::copy(b.begin() + static_cast<long>(at + entrySize_), b.begin() + static_cast<long>(end),
              b.begin() + static_cast<long>(at));
    std::fill(b.begin() + static_cast<long>(end - entrySize_), b.begin() + static_cast<long>(end), 0);
    // The parent block needs no change even if the leaf's highest key went, because an inner key
    // may lie above its subtree but not below it.
    b[5] = static_cast<uint8_t>(count - 1);
    patchFile(path_, static_cast<uint64_t>(e.block), b);
  }

 private:
  std::string path_;
  int32_t blockSize_;
  int32_t entrySize_;
  std::vector<std::vector<DiskEntry>> levels_;
};

// The conversion to unsigned makes the shifts well defined for negative values, which leaf
// pointers and deleted-slot links need: -1536 becomes FF FF FA 00.
std::vector<uint8_t> be32Bytes(int32_t v) {
  const uint32_t u = static_cast<uint32_t>(v);
  return {static_cast<uint8_t>(u >> 24), static_cast<uint8_t>(u >> 16), static_cast<uint8_t>(u >> 8),
          static_cast<uint8_t>(u)};
}

// A sound file with data blocks (or record slots), 1 KiB blocks, a primary
// key on the key area and an alternate key on data field 1, deep enough
// for two levels, and one record of three pieces; closed, so that a test
// can damage it.
class DamagedFile : public StructureCheck {
 protected:
  void build(bool dataBlocks) {
    // Some tests build twice, once per organisation, and the addresses of the first file mean
    // nothing in the second.
    addresses_.clear();
    create(alternateLayout(dataBlocks, false));
    for (int32_t i = 0; i < 300; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "D%05d", i);
      char field[16];
      std::snprintf(field, sizeof field, "f%03d", i);
      ASSERT_EQ(insert(key, std::string(field) + ",some data " + std::to_string(i)), 0);
    }
    if (dataBlocks) {
      // The data is 250 bytes long. longRecord_ is set only here, so it is meaningful only after
      // build(true).
      ASSERT_EQ(insert("LONG", "f999," + std::string(245, 'L')), 0);
      longRecord_ = addressOf("LONG");
    }
    OpenFile* f = KVK_deffh(handle_);
    // A stored key takes one byte more than the key's length, for the length byte in front of it.
    keySize0_ = f->keyLen[0] + 1;
    keySize1_ = f->keyLen[1] + 1;
    blockSize_ = f->blockSize;
    // addresses_[n] belongs to the record numbered 50 * n, for n from 0 to 5. The addresses must
    // be taken here, while the handle is still open.
    for (int32_t i = 0; i < 300; i += 50) {
      char key[16];
      std::snprintf(key, sizeof key, "D%05d", i);
      addresses_.push_back(addressOf(key));
    }
  }

  // Call this before any patch: it closes the file and shows that what is reported later comes
  // from the damage and not from the build.
  void closeAndConfirmSound() {
    closeFile();
    expectSound("before the damage");
  }

  DiskTree tree(int32_t key) {
    const int32_t size = key == 0 ? keySize0_ : keySize1_;
    // The root is read from the header on disk at each call, so the file should be closed, and the
    // tree taken before a test damages the header.
    return DiskTree(path_, blockSize_, size, header(kv::kHdrKeyRoot + 4 * key));
  }

  int32_t keySize0_ = 0;
  int32_t keySize1_ = 0;
  int32_t blockSize_ = 0;
  int32_t longRecord_ = 0;
  std::vector<int32_t> addresses_;  // records D00000, D00050, ...
};

// The record and the record count stay untouched, so the missing entry for D00100 in key 1 must be
// the only violation. A second one would mean that the check reports one fault twice.
TEST_F(DamagedFile, ARemovedKeyEntryLeavesItsRecordMissingFromTheKey) {
  build(true);
  closeAndConfirmSound();
  const DiskEntry entry = tree(1).leafOf(addresses_[2]);
  tree(1).removeEntry(entry);
  const kv::CheckReport report = check();
  EXPECT_TRUE(hasViolation(report, kv::CheckKind::kKeyMissing, addresses_[2], 1)) << kv::describeReport(report);
  EXPECT_EQ(report.violationCount, 1) << kv::describeReport(report);
}

TEST_F(DamagedFile, AnAlternateKeyMissingInAFileWithoutRecordDataIsFound) {
  create(keysOnlyWithAlternate());
  for (int32_t i = 0; i < 200; ++i) ASSERT_EQ(insert("A" + std::to_string(1000000 + i), ""), 0);
  closeAndConfirmSound();
  // The sizes are written out because build was not called and the fixture's size members are
  // still 0.
  const DiskTree t(path_, 1024, 9, header(kv::kHdrKeyRoot + 4));
  t.removeEntry(t.leaves()[3]);
  const kv::CheckReport report = check();
  // All records of such a file are at address 0, so the violation can be identified by its key
  // only.
  EXPECT_TRUE(hasViolation(report, kv::CheckKind::kKeyMissing, 0, 1)) << kv::describeReport(report);
  EXPECT_EQ(report.violationCount, 1) << kv::describeReport(report);
}

TEST_F(DamagedFile, AChangedBlockMapEntryDisagreesWithItsBlock) {
  build(true);
  closeAndConfirmSound();
  // The low byte of a record address is the slot number and the rest is the block address.
  const int32_t dataBlock = addresses_[1] & ~0xFF;
  // The first block map lies at 512 and has one byte per block after its first 6 bytes. For a
  // block at 2560 with 1 KiB blocks the index is 2 and the byte is at 520. Here a data block is
  // marked free; below, a key block is marked as data.
  patchFile(path_, static_cast<uint64_t>(512 + 6 + (dataBlock - 512) / blockSize_), {0});
  const int32_t root = header(kv::kHdrKeyRoot);
  patchFile(path_, static_cast<uint64_t>(512 + 6 + (root - 512) / blockSize_), {128});
  const kv::CheckReport report = check();
  EXPECT_TRUE(hasViolation(report, kv::CheckKind::kBlockTypeMap, dataBlock)) << kv::describeReport(report);
  EXPECT_TRUE(hasViolation(report, kv::CheckKind::kBlockTypeMap, root)) << kv::describeReport(report);
}

TEST_F(DamagedFile, ARecordCountThatIsOffIsReported) {
  for (bool dataBlocks : {true, false}) {
    build(dataBlocks);
    closeAndConfirmSound();
    // Only the stored count moves, by one, so exactly one violation is expected in both
    // organisations.
    patchFile(path_, kv::kHdrRecordCount, be32Bytes(recordCount() + 1));
    const kv::CheckReport report = check();
    EXPECT_TRUE(hasViolation(report, kv::CheckKind::kRecordCount)) << kv::describeReport(report);
    EXPECT_EQ(report.violationCount, 1) << kv::describeReport(report);
    TearDown();
  }
}

TEST_F(DamagedFile, AnInnerKeyBelowItsSubtreeIsATreeFault) {
  build(true);
  closeAndConfirmSound();
  const DiskTree t = tree(0);
  ASSERT_GE(t.depth(), 2u);
  // The entry must come from an inner block, hence the depth check before it. Its key starts 4
  // bytes in, after the pointer, and is overwritten in full.
  const DiskEntry inner = t.level(0)[0];
  std::vector<uint8_t> low(static_cast<size_t>(keySize0_), 0);
  low[0] = 1;  // a key of one byte 0x00: below every key of its subtree
  patchFile(path_, static_cast<uint64_t>(inner.offset + 4), low);
  const kv::CheckReport report = check();
  EXPECT_TRUE(hasViolation(report, kv::CheckKind::kKeyTree, 0, 0)) << kv::describeReport(report);
}

TEST_F(DamagedFile, ALeafNamingARemovedRecordIsFound) {
  for (bool dataBlocks : {true, false}) {
    SCOPED_TRACE(dataBlocks ? "data blocks" : "record slots");
    build(dataBlocks);
    // Both addresses have to be looked up before the removal and the close, since a removed record
    // can no longer be found by its key.
    const int32_t removed = addressOf("D00100");
    const int32_t kept = addressOf("D00101");
    ASSERT_EQ(remove("D00100"), 0);
    closeAndConfirmSound();
    const DiskEntry entry = tree(0).leafOf(kept);
    // One patch causes two faults: the entry now names a record that is gone, and the record
    // D00101 has lost its entry. The first is reported at the leaf block, the second at the
    // record.
    patchFile(path_, static_cast<uint64_t>(entry.offset), be32Bytes(-removed));
    const kv::CheckReport report = check();
    EXPECT_TRUE(hasViolation(report, kv::CheckKind::kKeyEntry, entry.block, 0)) << kv::describeReport(report);
    EXPECT_TRUE(hasViolation(report, kv::CheckKind::kKeyMissing, kept, 0)) << kv::describeReport(report);

    kv::CheckOptions one;
    // With room for one violation the list stops there, but the count must equal that of the full
    // report.
    one.maxViolations = 1;
    const kv::CheckReport limited = check(one);
    EXPECT_EQ(limited.violations.size(), 1u);
    EXPECT_EQ(limited.violationCount, report.violationCount) << "the rest are counted";
    TearDown();
  }
}

TEST_F(DamagedFile, APieceChainThatLeadsIntoAnotherRecordIsBroken) {
  build(true);
  closeAndConfirmSound();
  // The first piece of the long record: its length word has bit 15 set and
  // the next piece's address follows its data.
  const int32_t block = longRecord_ & ~0xFF;
  const int32_t slot = longRecord_ & 0xFF;
  const std::vector<uint8_t> b = fileBytes(path_, static_cast<uint64_t>(block), static_cast<uint32_t>(blockSize_));
  // Slot words hold offsets counted from byte 6 of the block. The word at byte 6 itself is the
  // free count, so slot 1 has its word at byte 8.
  const int32_t o = kv::getBE16(b.data() + 6 + 2 * slot);
  const uint16_t word = kv::getBE16(b.data() + 6 + o + 1 + 8);
  ASSERT_NE(word & 0x8000, 0);
  // The piece is one byte, 8 key bytes, the length word and the data. With a length word of 0x8064
  // the data is 100 bytes long, and the link starts 111 bytes after the start of the piece.
  const int64_t next = block + 6 + o + 1 + 8 + 2 + (word & 0x7FFF);
  // The link now names the record D00150, which is no continuation piece. The old pieces stay in
  // the file but no chain reaches them, hence the second violation expected below.
  patchFile(path_, static_cast<uint64_t>(next), be32Bytes(addresses_[3]));
  const kv::CheckReport report = check();
  EXPECT_TRUE(hasViolation(report, kv::CheckKind::kRecord, longRecord_)) << kv::describeReport(report);
  EXPECT_TRUE(hasViolation(report, kv::CheckKind::kLostBlock)) << "the pieces cut off";
}

TEST_F(DamagedFile, AWrongFreeCountIsADataBlockFault) {
  build(true);
  closeAndConfirmSound();
  const int32_t block = addresses_[4] & ~0xFF;
  const std::vector<uint8_t> f = fileBytes(path_, static_cast<uint64_t>(block + 6), 2);
  // The free count is lowered by 2, so it no longer agrees with the space the slot table and the
  // records leave.
  const uint16_t free = static_cast<uint16_t>(kv::getBE16(f.data()) - 2);
  patchFile(path_, static_cast<uint64_t>(block + 6), {static_cast<uint8_t>(free >> 8), static_cast<uint8_t>(free)});
  const kv::CheckReport report = check();
  EXPECT_TRUE(hasViolation(report, kv::CheckKind::kDataBlock, block)) << kv::describeReport(report);
}

TEST_F(DamagedFile, ATreeThatPointsBackAtItsRootEnds) {
  build(true);
  closeAndConfirmSound();
  const int32_t root = header(kv::kHdrKeyRoot);
  const DiskTree t = tree(0);
  // The second entry of the root now names the root itself. A walk without cycle detection would
  // never return, so coming to an end is part of what is tested.
  patchFile(path_, static_cast<uint64_t>(t.level(0)[1].offset), be32Bytes(root));
  const kv::CheckReport report = check();
  EXPECT_TRUE(hasViolation(report, kv::CheckKind::kKeyTree, 0, 0)) << kv::describeReport(report);
}

// Files without data blocks: many records removed again, so that key
// blocks went back to the free-block chain and slots to the deleted-record
// chain.
class DamagedChains : public DamagedFile {
 protected:
  // Of the 300 records 20 remain, so the trees are smaller but not empty. A fatal failure in here
  // keeps the test body from running.
  void SetUp() override {
    build(false);
    for (int32_t i = 0; i < 280; ++i) {
      char key[16];
      std::snprintf(key, sizeof key, "D%05d", i);
      ASSERT_EQ(remove(key), 0);
    }
    closeAndConfirmSound();
  }

  // The members of a chain from `head`, following `link`.
  template <typename Link>
  std::vector<int32_t> chain(int32_t head, Link link) {
    std::vector<int32_t> members;
    // The link function must give 0 at the end of the chain. The limit of 10000 members ends the
    // loop if the chain has a cycle.
    for (int32_t at = head; at != 0 && members.size() < 10000; at = link(at)) members.push_back(at);
    return members;
  }
};

TEST_F(DamagedChains, ACycleInTheFreeBlockChainIsFound) {
  // A free block keeps the address of the next one in the 4 bytes at offset 6.
  const std::vector<int32_t> blocks = chain(header(kv::kHdrFreeBlockHint), [&](int32_t at) { return diskBE32(path_, at + 6); });
  ASSERT_FALSE(blocks.empty()) << "merges gave key blocks back";
  // The last link, 0 until now, leads back to the first block, which is where a walk meets a
  // member for the second time. With a single free block it points at itself.
  patchFile(path_, static_cast<uint64_t>(blocks.back() + 6), be32Bytes(blocks.front()));
  const kv::CheckReport report = check();
  EXPECT_TRUE(hasViolation(report, kv::CheckKind::kFreeBlocks, blocks.front())) << kv::describeReport(report);
}

TEST_F(DamagedChains, ACycleInTheDeletedRecordChainIsFound) {
  const std::vector<int32_t> slots =
      chain(header(kv::kHdrFreeRecordHint), [&](int32_t at) { return -diskBE32(path_, at + 1); });
  ASSERT_GE(slots.size(), 2u);
  // The cycle is closed at the second member, so it must be noticed although the walk never
  // returns to the head. This is why at least two slots are required.
  patchFile(path_, static_cast<uint64_t>(slots.back() + 1), be32Bytes(-slots[1]));
  const kv::CheckReport report = check();
  EXPECT_TRUE(hasViolation(report, kv::CheckKind::kDeletedChain, slots[1])) << kv::describeReport(report);
}

TEST_F(DamagedChains, AFreeBlockOffTheChainIsLostSpace) {
  const int32_t head = header(kv::kHdrFreeBlockHint);
  ASSERT_NE(head, 0);
  // The header now starts the chain at the second free block. The old head is still marked free
  // but is no longer on the chain.
  patchFile(path_, kv::kHdrFreeBlockHint, be32Bytes(diskBE32(path_, head + 6)));
  const kv::CheckReport report = check();
  EXPECT_TRUE(hasViolation(report, kv::CheckKind::kFreeBlocks, head)) << kv::describeReport(report);
}

// Header fields that promise more than the file holds.
struct HeaderDamage {
  const char* what;
  int32_t offset;
  std::vector<uint8_t> bytes;
  kv::CheckKind expected;
};

TEST_F(DamagedFile, HeaderFieldsThatDisagreeWithTheFileAreReported) {
  // Each case changes one field. The root outside the file is expected as a tree fault, not a
  // header fault, since the walk meets it. Key 5 is not defined by this layout. Address 1536 is
  // 512 + 1024, the second block: it exists but is no block map. 0x601 is slot 1 of that same
  // block.
  const HeaderDamage cases[] = {
      {"endAddress far beyond the file", kv::kHdrEndAddress, be32Bytes(0x7FFFF000), kv::CheckKind::kHeader},
      {"a root outside the file", kv::kHdrKeyRoot, be32Bytes(0x00345600), kv::CheckKind::kKeyTree},
      {"a root for an undefined key", kv::kHdrKeyRoot + 4 * 5, be32Bytes(1536), kv::CheckKind::kHeader},
      {"a segment file that does not exist", kv::kHdrLastSegment, {2}, kv::CheckKind::kHeader},
      {"a free-block hint that names no map", kv::kHdrFreeBlockHint, be32Bytes(1536), kv::CheckKind::kHint},
      {"a commit that did not finish", kv::kHdrFlagsB, {0x20}, kv::CheckKind::kHeader},
      {"a dictionary link into a data block", kv::kHdrDictionaryRoot, be32Bytes(0x00000601), kv::CheckKind::kDictionary},
  };
  build(true);
  closeAndConfirmSound();
  const std::vector<uint8_t> sound = fileBytes(path_, 0, 256);
  for (const HeaderDamage& c : cases) {
    SCOPED_TRACE(c.what);
    // The whole header is put back first, so that no case sees the damage of the one before it.
    patchFile(path_, 0, sound);
    patchFile(path_, static_cast<uint64_t>(c.offset), c.bytes);
    const kv::CheckReport report = check();
    EXPECT_TRUE(hasViolation(report, c.expected)) << kv::describeReport(report);
  }
}

// Bytes changed at random, anywhere in the file: the check reports what it
// finds and always comes to an end.
TEST_F(DamagedFile, RandomDamageNeverStopsTheCheck) {
  for (bool dataBlocks : {true, false}) {
    build(dataBlocks);
    closeAndConfirmSound();
    const std::vector<uint8_t> sound = fileBytes(path_);
    // The generator is seeded anew for each organisation, so a failing round can be repeated.
    std::mt19937 rng(7u);
    int32_t found = 0;
    const int32_t rounds = 80;
    for (int32_t round = 0; round < rounds; ++round) {
      std::vector<uint8_t> damaged = sound;
      const int32_t changes = 1 + static_cast<int32_t>(rng() % 6);
      const size_t blocks = (damaged.size() - 512) / 1024;
      for (int32_t i = 0; i < changes; ++i) {
        // A quarter of the changes fall on the 256 header bytes, a third of
        // the rest on the first bytes of a block (type, own address, counts,
        // slot words, first entries), the others anywhere.
        size_t at = 512 + rng() % (damaged.size() - 512);
        if (rng() % 4 == 0) {
          at = rng() % 256;
        } else if (rng() % 3 == 0) {
          at = 512 + (rng() % blocks) * 1024 + rng() % 24;
        }
        // A third of the bytes become 0xFF, which makes counts and addresses extreme. A random
        // byte may equal the old one or fall where nothing is checked, so a round can end without
        // a violation.
        damaged[at] = static_cast<uint8_t>(rng() % 3 == 0 ? 0xFF : rng());
      }
      // The whole file is written from a fresh copy of the sound bytes, so damage does not build
      // up from round to round.
      patchFile(path_, 0, damaged);
      const kv::CheckReport report = check();
      if (!report.ok()) ++found;
    }
    // At least 41 of the 80 rounds must give a violation. Not every round can be required to, as a
    // changed byte inside a record's data breaks no rule of the structure.
    EXPECT_GT(found, rounds / 2) << "most changes of structure are noticed";
    TearDown();
  }
}

}  // namespace
}  // namespace kvtest
