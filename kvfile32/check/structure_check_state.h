// The parts of the structure check and the state they share (internal to
// structure_check.cc, key_trees_check.cc, records_check.cc and
// space_check.cc).
//
// The check runs in this order, each part using what the earlier ones
// found: the header; the key trees (shape, and every leaf entry collected);
// the physical scan of records, each record matched against the leaf
// entries of every key; the leaf entries no record claimed, the piece
// chains and the record count; then the space: block maps or free chains,
// the dictionary, and the blocks nothing reaches.
//
// Contract of every part: the file was selected on the calling thread,
// which holds the operationLock on behalf of the file and its header lock.
// The parts read only and raise nothing that the file's contents cause:
// what is wrong becomes a violation.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "kvfile32/check/record_scan.h"
#include "kvfile32/check/structure_check.h"
#include "open_file.h"

namespace kv {

// A leaf entry of a key tree, other than the end entry.
struct LeafEntry {
  int32_t address;  // the record address it names
  int32_t block;    // its leaf block and index there
  int32_t index;
  uint32_t key;     // offset of its stored key in KeyTreeEntries::keys
  bool claimed;     // a record found by the scan accounts for it
};

struct KeyTreeEntries {
  bool collected = false;  // the tree is sound and every leaf entry is below
  int32_t keySize = 0;
  std::vector<LeafEntry> entries;  // ordered by record address, then tree order
  std::vector<uint8_t> keys;       // the stored keys, keySize bytes each
};

class CheckState {
 public:
  CheckState(OpenFile& file, CheckReport& report, size_t maxViolations)
      : file(file), report(report), maxViolations_(maxViolations) {}

  // Records a violation; `key` -1 when no key is concerned.
  void add(CheckKind kind, int32_t address, int32_t key, const std::string& message);
  // printf-style text for messages.
  static std::string text(const char* format, ...);

  // The type byte the scan found for the block at `address`: -1 for a block
  // that could not be read, -2 where the scan found no block.
  int32_t blockType(int32_t address) const;
  void noteBlock(int32_t address, int32_t type);
  // Calls fn(address, type) for every block the scan met, in scan order.
  template <typename Fn>
  void forEachBlock(Fn&& fn) const {
    for (const auto& b : slotFileTypes_) fn(b.first, b.second);
    for (size_t s = 0; s < segmentTypes_.size(); ++s) {
      for (size_t k = 0; k < segmentTypes_[s].size(); ++k) {
        if (segmentTypes_[s][k] == -2) continue;
        fn(static_cast<int32_t>(512 + static_cast<int64_t>(k) * file.blockSize + 256 * static_cast<int64_t>(s)),
           static_cast<int32_t>(segmentTypes_[s][k]));
      }
    }
  }

  OpenFile& file;
  CheckReport& report;

  KeyTreeEntries trees[16];
  bool allTreesSound = true;                      // every defined tree was walked completely
  std::unordered_map<int32_t, int32_t> treeBlocks;  // key block -> the key whose tree holds it

  std::vector<int32_t> records;                   // live records, sorted once the scan is done
  std::unordered_set<int32_t> damagedRecords;     // slots the scan could not read as records
  std::vector<int32_t> pieces;                    // continuation pieces met by the scan
  std::unordered_map<int32_t, int32_t> pieceOwner;  // piece -> the record whose chain holds it
  std::vector<std::pair<int32_t, int32_t>> deletedSlots;  // slot, next slot of the chain (scan order)
  std::unordered_set<int32_t> freeChainBlocks;    // files without data blocks: the free-block chain
  std::unordered_set<int32_t> dictionaryBlocks;   // blocks the dictionary chain reached
  bool dictionaryComplete = true;                 // the chain was followed to its end

 private:
  size_t maxViolations_;
  // Block types: files with data blocks per segment and block index
  // (int16_t, -2 = not met); files without data blocks as met, in order.
  std::vector<std::vector<int16_t>> segmentTypes_;
  std::vector<std::pair<int32_t, int16_t>> slotFileTypes_;
};

// A stored key as text for messages: printable bytes as they are, others
// as \xNN, at most `limit` bytes.
std::string keyText(const uint8_t* key, int32_t keySize, int32_t limit = 40);

void checkHeader(CheckState& st);
void checkKeyTrees(CheckState& st);
// One record against the leaf entries of every collected tree: the entries
// that name it are claimed.
void matchRecordKeys(CheckState& st, const PhysicalRecord& record);
// Leaf entries that no record claimed.
void checkUnclaimedEntries(CheckState& st);
// The physical scan with everything that is matched against each record.
void checkRecords(CheckState& st);
// Leaf entries no record claimed, lost pieces, record counts.
void checkRecordAccounting(CheckState& st);
void checkBlockMaps(CheckState& st);
void checkFreeChains(CheckState& st);
void checkDictionary(CheckState& st);
void checkLostBlocks(CheckState& st);

}  // namespace kv
