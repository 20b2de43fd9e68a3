// The structure check of the key trees: their shape (through the tree
// check), the blocks each holds, and their leaf entries against the records
// the physical scan finds.
#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/check/record_scan.h"
#include "kvfile32/check/structure_check_state.h"
#include "kvfile32/check/tree_shape_check.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/key_block.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/key_descriptors.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/write/key_edit.h"
#include "kvfile32/write/record_write.h"

namespace kv {

namespace {

// A block met by the tree walk. Levels count from 0 at the root, so the leaves of a tree of depth
// 3 are at level 2.
struct VisitedBlock {
  int32_t address;
  int32_t level;
};

// Callback for checkKeyTree(); context is the vector that checkTree() passes along with it.
void rememberBlock(int32_t address, int32_t level, void* context) {
  static_cast<std::vector<VisitedBlock>*>(context)->push_back(VisitedBlock{address, level});
}

// A key number within range still counts as undefined when it has no segments.
bool definedKey(const OpenFile& f, int32_t k) { return k <= f.lastKey && f.keySegCount[k] != 0; }

// Collects the leaf entries of a sound tree: the leaves are the blocks the
// walk met at the deepest level, in key order.
bool collectLeaves(CheckState& st, int32_t k, const std::vector<VisitedBlock>& visited, int32_t depth) {
  OpenFile& f = st.file;
  // This is the thread's shared search area, so key k must still be selected; checkTree() does
  // that before the walk.
  const KeySearchArea& ks = requireThreadState().keySearch;
  KeyTreeEntries& t = st.trees[k];
  t.keySize = ks.keySize;
  for (const VisitedBlock& v : visited) {
    if (v.level != depth - 1) continue;
    try {
      const KeyBlock block = fetchKeyBlock(f, ks, v.address);
      for (int32_t i = 0; i < block.count; ++i) {
        const uint8_t* entry = keyEntry(block, i);
        const uint8_t* key = entryStoredKey(entry);
        // The end key only closes the tree and stands for no record.
        if (isFullEndKey(key, ks.keySize)) continue;
        // The key is kept as an offset into t.keys, because that buffer may move as it grows. With
        // a key size of 10, the third collected entry gets offset 20, and sorting the entries
        // later leaves the offsets valid.
        t.entries.push_back(LeafEntry{leafRecordAddress(entryPointer(entry)), v.address, i,
                                      static_cast<uint32_t>(t.keys.size()), false});
        t.keys.insert(t.keys.end(), key, key + ks.keySize);
      }
    } catch (const KvError& e) {
      st.add(CheckKind::kKeyTree, v.address, k,
             CheckState::text("leaf block %d cannot be read again (error %d)", v.address, e.number));
      // A partial list would make sound records look missing, so it is dropped; the key stays
      // uncollected and the later steps pass over it.
      t.entries.clear();
      t.keys.clear();
      return false;
    }
  }
  // matchRecordKeys() searches by record address and needs this order. The stable sort keeps
  // entries with the same address in key order.
  std::stable_sort(t.entries.begin(), t.entries.end(),
                   [](const LeafEntry& a, const LeafEntry& b) { return a.address < b.address; });
  return true;
}

// Checks one key's tree and, if it is sound, collects its leaf entries. Only then is collected
// set, and the later steps compare records against collected trees only. Failures are added to the
// report and clear allTreesSound, so the check goes on with the next key.
void checkTree(CheckState& st, int32_t k) {
  OpenFile& f = st.file;
  CheckCounts& counts = st.report.counts;
  try {
    selectKey(f, k);
  } catch (const KvError& e) {
    st.add(CheckKind::kKeyTree, 0, k, CheckState::text("the key cannot be selected (error %d)", e.number));
    st.allTreesSound = false;
    return;
  }
  std::vector<VisitedBlock> visited;
  const KeyTreeReport tree = checkKeyTree(f, rememberBlock, &visited);
  counts.treeDepth[k] = tree.depth;
  counts.keyEntries[k] = tree.keys;
  for (const VisitedBlock& v : visited) {
    // treeBlocks is shared by all keys and keeps the first owner of each block. If key 0 has
    // claimed a block and key 2 meets it too, the insertion fails and the report names both keys.
    const auto placed = st.treeBlocks.emplace(v.address, k);
    if (!placed.second && placed.first->second != k) {
      st.add(CheckKind::kKeyTree, v.address, k,
             CheckState::text("key block %d is in the trees of keys %d and %d", v.address, placed.first->second, k));
    }
  }
  if (!tree.ok()) {
    st.add(CheckKind::kKeyTree, tree.block, k,
           CheckState::text("%s: block %d, entry %d, level %d (error %d)", keyTreeFaultText(tree.fault), tree.block,
                            tree.index, tree.level, tree.error));
    st.allTreesSound = false;
    return;
  }
  // An empty tree counts as collected, so that records which should have an entry in it are
  // reported as missing.
  if (tree.depth == 0) {
    st.trees[k].collected = true;
    st.trees[k].keySize = requireThreadState().keySearch.keySize;
    return;
  }
  if (!collectLeaves(st, k, visited, tree.depth)) {
    st.allTreesSound = false;
    return;
  }
  st.trees[k].collected = true;
}

// A key of only zero bytes is treated as null: for alternate keys, such a record is expected to
// have no entry.
bool allZero(const uint8_t* p, int32_t n) {
  for (int32_t i = 0; i < n; ++i) {
    if (p[i] != 0) return false;
  }
  return true;
}

// Whether a leaf entry's key is the key built for its record: every byte,
// except the counter of a key 0 with duplicates (at `window`), which the
// record does not determine.
bool sameKey(const uint8_t* entry, const uint8_t* built, int32_t keySize, int32_t window) {
  if (window < 0) return std::memcmp(entry, built, static_cast<size_t>(keySize)) == 0;
  // Compares the bytes on both sides of the 4-byte counter. With keySize 14 and window 8, bytes 0
  // to 7 and 12 to 13 must match, while 8 to 11 are ignored.
  return std::memcmp(entry, built, static_cast<size_t>(window)) == 0 &&
         std::memcmp(entry + window + 4, built + window + 4, static_cast<size_t>(keySize - window - 4)) == 0;
}

// Whether key 0 is the record key area exactly as the record holds it (one
// plain segment over the whole area, no padding, no counter): then a key 0
// entry of a file without record data gives back the record it stands for,
// as the writer takes it back when it removes the record.
bool keyZeroIsKeyArea(const OpenFile& f) {
  if (f.keySegCount[0] != 1 || duplicatePrimaryKeys(f) || (f.flagsA & kFlagAFixedKeys) != 0) return false;
  const int32_t seg = f.keyFirstSeg[0];
  // The segment number comes from the key descriptors and is checked before it indexes the segment
  // arrays.
  if (seg < 0 || seg >= kMaxSegments) return false;
  return f.segField[seg] == kFieldKeyArea && f.segOffset[seg] == 0 && f.segLength[seg] == f.keyLength &&
         (f.segFlags[seg] & ~kSegUniqueKey) == 0;
}

// Files without record data: every record has the address 0, so alternate
// entries cannot be matched to records by address. Where the key 0 entries
// give the records back, each alternate key must hold exactly the keys
// built from them.
void checkKeyOnlyAlternates(CheckState& st) {
  OpenFile& f = st.file;
  const KeyTreeEntries& primary = st.trees[0];
  // Without a sound key 0 tree there is nothing to rebuild the records from.
  if (!primary.collected || !keyZeroIsKeyArea(f)) return;
  uint8_t built[kKeyCopySize];
  for (int32_t k = 1; k <= f.lastKey && k < kMaxKeys; ++k) {
    const KeyTreeEntries& t = st.trees[k];
    if (!t.collected) continue;
    const size_t size = static_cast<size_t>(t.keySize);
    std::vector<std::pair<std::string, int32_t>> expected;  // key, index of the key 0 entry
    for (size_t i = 0; i < primary.entries.size(); ++i) {
      fetchOldRecord(f, 0, primary.keys.data() + primary.entries[i].key);
      // buildKey() is given no key number and works on the selected key, so key k is selected for
      // each record, after the fetch by key 0 and before the build.
      selectKey(f, k);
      buildKey(f, f.recordBuf, f.recordBufSize, built, 0, false);
      // A null alternate key has no entry in the tree, so none is expected.
      if (allZero(built, t.keySize)) continue;
      expected.emplace_back(std::string(reinterpret_cast<const char*>(built), size), static_cast<int32_t>(i));
    }
    std::vector<std::pair<std::string, int32_t>> found;  // key, index of the entry
    for (size_t i = 0; i < t.entries.size(); ++i) {
      found.emplace_back(std::string(reinterpret_cast<const char*>(t.keys.data() + t.entries[i].key), size),
                         static_cast<int32_t>(i));
    }
    // Both lists are sorted by key bytes so that the loop below can walk them side by side; the
    // second member leads back to the entry for the message.
    std::sort(expected.begin(), expected.end());
    std::sort(found.begin(), found.end());
    size_t a = 0;
    size_t b = 0;
    while (a < expected.size() || b < found.size()) {
      // Takes the smaller front key, or pairs the two off when they are equal. For expected A, B,
      // B and found A, B, C, the A's and one B pair off, the second B is reported as missing and C
      // as a key no record has.
      const bool takeExpected = b == found.size() || (a < expected.size() && expected[a].first < found[b].first);
      const bool takeFound = a == expected.size() || (b < found.size() && found[b].first < expected[a].first);
      if (takeExpected) {
        const LeafEntry& e0 = primary.entries[static_cast<size_t>(expected[a].second)];
        st.add(CheckKind::kKeyMissing, e0.block, k,
               CheckState::text("the record of key 0 entry %d of leaf block %d is missing from key %d (its key: %s)",
                                e0.index, e0.block, k,
                                keyText(reinterpret_cast<const uint8_t*>(expected[a].first.data()), t.keySize).c_str()));
        ++a;
      } else if (takeFound) {
        const LeafEntry& e = t.entries[static_cast<size_t>(found[b].second)];
        st.add(CheckKind::kKeyEntry, e.block, k,
               CheckState::text("leaf block %d entry %d holds the key %s, which no record has", e.block, e.index,
                                keyText(reinterpret_cast<const uint8_t*>(found[b].first.data()), t.keySize).c_str()));
        ++b;
      } else {
        // Equal keys are used up one for one, so a differing number of duplicates is noticed too.
        ++a;
        ++b;
      }
    }
  }
}

}  // namespace

// First step of the key check: it fills st.trees, which matchRecordKeys() then compares with each
// record and checkUnclaimedEntries() goes through at the end.
void checkKeyTrees(CheckState& st) {
  OpenFile& f = st.file;
  st.report.counts.lastKey = f.lastKey;
  // Runs over all possible key numbers, not just up to lastKey, so that a root left in the header
  // for an undefined key is found.
  for (int32_t k = 0; k < kMaxKeys; ++k) {
    if (definedKey(f, k)) {
      checkTree(st, k);
      continue;
    }
    // Roots are 4-byte big-endian addresses in a row: the root of key 3 is 12 bytes after that of
    // key 0.
    const int32_t root = getBE32s(f.header + kKeyRootOffset + 4 * k);
    if (root != 0) {
      st.add(CheckKind::kHeader, root, k, CheckState::text("key %d is not defined, but has the root %d", k, root));
    }
  }
}

// Builds each key of one record and looks up the entries that name the record's address. Entries
// found are marked as claimed, which checkUnclaimedEntries() relies on, so all records must pass
// through here before it runs.
void matchRecordKeys(CheckState& st, const PhysicalRecord& record) {
  OpenFile& f = st.file;
  // Key building is told to expect recordBufSize bytes, so a shorter image is not used.
  if (static_cast<int32_t>(record.image.size()) < f.recordBufSize) return;
  uint8_t built[kKeyCopySize];
  for (int32_t k = 0; k <= f.lastKey && k < kMaxKeys; ++k) {
    KeyTreeEntries& t = st.trees[k];
    if (!t.collected) continue;
    selectKey(f, k);
    const int32_t keySize = t.keySize;
    // -1 means that the whole key is compared. For a key 0 with duplicates, keyCounterWindow()
    // takes the place of buildKey() and gives the position of the counter.
    int32_t window = -1;
    if (k == 0 && duplicatePrimaryKeys(f)) {
      window = keyCounterWindow(f, record.image.data(), built);
    } else {
      buildKey(f, record.image.data(), f.recordBufSize, built, record.address, false);
    }
    // Key 0 is never taken as null: even an all-zero one must have its entry.
    const bool null = k > 0 && allZero(built, keySize);
    const auto range =
        std::equal_range(t.entries.begin(), t.entries.end(), LeafEntry{record.address, 0, 0, 0, false},
                         [](const LeafEntry& a, const LeafEntry& b) { return a.address < b.address; });
    if (range.first == range.second) {
      if (!null) {
        st.add(CheckKind::kKeyMissing, record.address, k,
               CheckState::text("record %d is missing from key %d (its key: %s)", record.address, k,
                                keyText(built, keySize).c_str()));
      }
      continue;
    }
    bool first = true;
    for (auto e = range.first; e != range.second; ++e) {
      // Claimed even if its key turns out wrong, so that the same entry is not reported again as
      // naming no live record.
      e->claimed = true;
      const uint8_t* key = t.keys.data() + e->key;
      if (null) {
        st.add(CheckKind::kKeyEntry, e->block, k,
               CheckState::text("leaf block %d entry %d names record %d, whose key %d is null", e->block, e->index,
                                record.address, k));
        continue;
      }
      if (!sameKey(key, built, keySize, window)) {
        st.add(CheckKind::kKeyEntry, e->block, k,
               CheckState::text("leaf block %d entry %d names record %d with the key %s, but the record's is %s",
                                e->block, e->index, record.address, keyText(key, keySize).c_str(),
                                keyText(built, keySize).c_str()));
      } else if (window >= 0 && getBE32(key + window) > f.duplicateCounter) {
        // The counter may equal duplicateCounter but not exceed it: with duplicateCounter 7, an
        // entry with 7 passes and one with 8 is reported.
        st.add(CheckKind::kKeyEntry, e->block, k,
               CheckState::text("leaf block %d entry %d: the counter %u of record %d is above duplicateCounter %u",
                                e->block, e->index, getBE32(key + window), record.address, f.duplicateCounter));
      }
      if (!first) {
        // Reported for each entry after the first, so a record with three entries in one key gives
        // two messages.
        st.add(CheckKind::kKeyMissing, record.address, k,
               CheckState::text("record %d is in key %d more than once (again at leaf block %d entry %d)",
                                record.address, k, e->block, e->index));
      }
      first = false;
    }
  }
}

// Last step: reports the leaf entries that no record claimed. In a file without record data,
// claims mean nothing, so addresses, entry counts and rebuilt keys are checked instead.
void checkUnclaimedEntries(CheckState& st) {
  OpenFile& f = st.file;
  const bool keysOnly = !hasRecordData(f);
  for (int32_t k = 0; k <= f.lastKey && k < kMaxKeys; ++k) {
    KeyTreeEntries& t = st.trees[k];
    if (!t.collected) continue;
    for (const LeafEntry& e : t.entries) {
      if (keysOnly) {
        // Records without data have no address: every entry names 0.
        if (e.address != 0) {
          st.add(CheckKind::kKeyEntry, e.block, k,
                 CheckState::text("leaf block %d entry %d names record %d in a file whose records have no address",
                                  e.block, e.index, e.address));
        }
        continue;
      }
      // Entries of records listed as damaged are passed over, since such a record may have had no
      // chance to claim them.
      if (e.claimed || st.damagedRecords.count(e.address) != 0) continue;
      // The tests below only make the message more exact; the entry is reported in each case.
      // Their binary searches need st.pieces and st.deletedSlots to be sorted already.
      const char* what = "no live record";
      if (st.pieceOwner.count(e.address) != 0 ||
          std::binary_search(st.pieces.begin(), st.pieces.end(), e.address)) {
        what = "a continuation piece";
      } else if (std::binary_search(st.deletedSlots.begin(), st.deletedSlots.end(), std::make_pair(e.address, INT32_MIN),
                                    [](const std::pair<int32_t, int32_t>& a, const std::pair<int32_t, int32_t>& b) {
                                      // Only the address is compared, so the INT32_MIN in the
                                      // searched pair has no effect.
                                      return a.first < b.first;
                                    })) {
        what = "a deleted slot";
      }
      st.add(CheckKind::kKeyEntry, e.block, k,
             CheckState::text("leaf block %d entry %d names %d, which is %s", e.block, e.index, e.address, what));
    }
    if (keysOnly && k > 0 && st.trees[0].collected && !keyZeroIsKeyArea(f) &&
        t.entries.size() > st.trees[0].entries.size()) {
      // Null keys may leave an alternate key with fewer entries than key 0, but not with more: 12
      // entries against 10 records are reported, 8 are not. Where key 0 gives the records back,
      // the exact comparison below does this work.
      st.add(CheckKind::kKeyEntry, 0, k,
             CheckState::text("key %d has %lld entries, more than the %lld records of key 0", k,
                              static_cast<long long>(t.entries.size()),
                              static_cast<long long>(st.trees[0].entries.size())));
    }
  }
  // Runs after the loop because it selects keys and refills the file's record buffer for each key
  // 0 entry.
  if (keysOnly) checkKeyOnlyAlternates(st);
}

}  // namespace kv
