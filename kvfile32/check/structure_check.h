// The structure check of keyed and indexed files.
//
// checkFile opens a file on its own and verifies everything its format
// promises, reporting each violation it finds rather than stopping at the
// first:
//
// - the header: endAddress and lastSegment within what the file holds,
//   no root for a key the descriptors do not define, no commit left half
//   done, recordCount within maxRecords;
// - every key tree: ordered leaf keys, all leaves at one depth, the end
//   entries in place, inner keys not below their subtrees (the tree shape
//   check of tree_shape_check.h, which names the first fault of each tree),
//   no block in two trees;
// - every leaf entry names a live record and holds that record's key, as
//   the writer builds it from the record's first piece; every live record
//   is in every key it belongs in, once (alternate keys whose value is null
//   are not), and the counters of a key 0 with duplicates are not above
//   duplicateCounter. In files without record data the key 0 entries are
//   the records (all at address 0): where key 0 is the plain key area, the
//   records are rebuilt from them and each alternate key must hold exactly
//   their keys; otherwise only that no alternate key has more entries than
//   key 0 is checked;
// - records: every data block's slot table and packing, every record and
//   continuation piece readable, every piece on exactly one record's chain,
//   recordCount equal to the records found;
// - space, files with data blocks: every block map where its group starts,
//   each map entry agreeing with the type of its block (0 free, 128 and 129
//   data, 251 dictionary, 252 map, 254 key), no entry for a block beyond
//   the end, no map before freeBlockHint with a free block and none before
//   freeRecordHint with a data block marked as having room, no key block
//   that no tree reaches. Whether a data block marked 128 really has room,
//   or one marked 129 really has none, is not checked: the marks only
//   guide placement, which looks at the block itself;
// - space, files without data blocks: the free-block chain and the
//   deleted-record chain well formed (no cycle, every member a free block
//   or a deleted slot), and every free block and deleted slot on its chain;
// - the dictionary chain: links, slots and entry lengths inside their
//   blocks, each entry's previous link naming the entry before it, every
//   dictionary block reached.
//
// The file is opened read-only through the library (KVK_OpenExt) in an
// environment of the check's own, which is freed again at the end; the
// check holds the file's header lock while it works, so that no writer
// changes the file meanwhile (other readers go on). Every read is bounded,
// every chain and tree walk detects cycles, and time and memory grow with
// the file's length only: a damaged file gives violations, never a crash
// or a hang. Nothing in the file is changed.
//
// Any thread may call checkFile, outside the library's exports or inside
// one (it saves and restores the calling thread's current environment,
// current file and error number). It must not be called while the calling
// process holds the file's header lock through another handle (an open
// transaction that changed the file, burst mode): the check waits for it as
// any operation does, and may end with error 38.
//
// The records themselves are found by the physical scan of record_scan.h,
// which a rebuild can use on its own.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kv {

enum class CheckKind : int32_t {
  kFile,          // the file cannot be opened or checked at all
  kHeader,        // a header field disagrees with the file
  kKeyTree,       // a key tree is not well formed
  kKeyEntry,      // a leaf entry names no live record, or not with that record's key
  kKeyMissing,    // a record is missing from a key it belongs in, or is in it twice
  kRecord,        // a record or piece cannot be read, or a piece chain is broken
  kDataBlock,     // a data block's counts, slot table or packing do not add up
  kBlockTypeMap,      // a block map is missing or damaged, or an entry disagrees with its block
  kHint,          // a free-space hint of the header passes space it should lead to
  kFreeBlocks,    // the free-block chain is damaged, or a free block is not on it
  kDeletedChain,  // the deleted-record chain is damaged, or a deleted slot is not on it
  kRecordCount,   // recordCount disagrees with the records found
  kDictionary,    // the dictionary chain is damaged
  kLostBlock,     // a key or dictionary block, or a continuation piece, that nothing reaches
  kBlock,         // a block cannot be read, or has a type its file does not use
};

// A short name of a kind, for messages.
const char* checkKindText(CheckKind kind);

struct CheckViolation {
  CheckKind kind;
  int32_t address;    // the block, record or piece concerned; 0 when none
  int32_t keyNumber;  // the key concerned; -1 when none
  std::string message;
};

struct CheckCounts {
  bool indexed = false;      // an indexed file: only records is counted
  int64_t records = 0;       // live records found (key 0 entries in files without record data)
  int64_t pieces = 0;        // continuation pieces
  int64_t deletedSlots = 0;  // files without data blocks
  // Blocks by what they hold, as their type bytes say.
  int64_t freeBlocks = 0;
  int64_t dataBlocks = 0;
  int64_t mapBlocks = 0;
  int64_t keyBlocks = 0;
  int64_t dictionaryBlocks = 0;
  int64_t unreadableBlocks = 0;
  int32_t segments = 0;          // segment files, the keyed file included
  int32_t lastKey = -1;          // keys 0..lastKey are defined
  int32_t treeDepth[16] = {};    // levels of each key's tree; 0 when empty
  int64_t keyEntries[16] = {};   // leaf entries of each key, end entry not counted
  int64_t dictionaryEntries = 0;
};

struct CheckReport {
  // 0, or the error number that kept the check from running at all (the
  // open's error, 38 when the header lock could not be had); a violation
  // of kind kFile describes it.
  int32_t error = 0;
  std::vector<CheckViolation> violations;  // the first CheckOptions::maxViolations found
  int64_t violationCount = 0;              // all that were found
  CheckCounts counts;
  bool ok() const { return error == 0 && violationCount == 0; }
};

struct CheckOptions {
  std::string password;         // of a protected file; empty for none
  size_t maxViolations = 1000;  // violations kept in the report; the rest are only counted
};

// Checks the file named `path` (the library's path form, as KVK_OpenExt
// takes it).
CheckReport checkFile(const std::string& path);
CheckReport checkFile(const std::string& path, const CheckOptions& options);

// The report as text: one line per violation, then the counts.
std::string describeReport(const CheckReport& report);

}  // namespace kv
