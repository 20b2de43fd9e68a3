// The structure check of the records: the physical scan, each record
// matched against the keys, and the accounts that follow from the scan:
// the pieces on the records' chains, the leaf entries no record claimed,
// the record count.
#include <algorithm>

#include "kvfile32/byte_order.h"
#include "kvfile32/check/record_scan.h"
#include "kvfile32/check/structure_check_state.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_header.h"

namespace kv {

namespace {

// Record and chain faults share one kind in the report. The return after the switch takes a value
// that has no case, so a new ScanFault would be reported as a record fault until it gets its own.
CheckKind kindOf(ScanFault fault) {
  switch (fault) {
    case ScanFault::kBlock:
      return CheckKind::kBlock;
    case ScanFault::kDataBlock:
      return CheckKind::kDataBlock;
    case ScanFault::kRecord:
    case ScanFault::kChain:
      return CheckKind::kRecord;
    case ScanFault::kExtent:
      return CheckKind::kHeader;
  }
  return CheckKind::kRecord;
}

// Types without a case, such as the -1 of a block that could not be read, are counted as
// unreadable.
void countBlock(CheckCounts& counts, int32_t type) {
  switch (type) {
    case kBlockTypeFree:
      ++counts.freeBlocks;
      break;
    case kBlockTypeData:
      ++counts.dataBlocks;
      break;
    case kBlockTypeMap:
      ++counts.mapBlocks;
      break;
    case kBlockTypeKey:
      ++counts.keyBlocks;
      break;
    case kBlockTypeDictionary:
      ++counts.dictionaryBlocks;
      break;
    default:
      ++counts.unreadableBlocks;
      break;
  }
}

}  // namespace

// One physical scan fills the lists and the block types that the later checks search, so it has to
// run before checkRecordAccounting, the space checks and checkLostBlocks. matchRecordKeys is
// called while the scan is still going, so the key trees must have been walked before.
void checkRecords(CheckState& st) {
  OpenFile& f = st.file;
  CheckCounts& counts = st.report.counts;
  RecordScanVisitor visitor;
  visitor.record = [&](const PhysicalRecord& record) {
    st.records.push_back(record.address);
    for (int32_t piece : record.pieces) {
      // emplace keeps the first owner. If piece 500 is met on the chain of record 100 and then on
      // that of record 200, the owner stays 100 and the message names both.
      const auto owned = st.pieceOwner.emplace(piece, record.address);
      if (!owned.second) {
        st.add(CheckKind::kRecord, piece, -1,
               CheckState::text("continuation piece %d is on the chains of records %d and %d", piece,
                                owned.first->second, record.address));
      }
    }
    matchRecordKeys(st, record);
  };
  visitor.piece = [&](int32_t address) { st.pieces.push_back(address); };
  visitor.deletedSlot = [&](int32_t address, int32_t next) { st.deletedSlots.emplace_back(address, next); };
  visitor.block = [&](int32_t address, int32_t type) {
    st.noteBlock(address, type);
    countBlock(counts, type);
  };
  visitor.fault = [&](const ScanFaultInfo& fault) {
    // Chain faults get the same kind but do not enter this set, which widens the record count that
    // checkRecordAccounting accepts.
    if (fault.fault == ScanFault::kRecord) st.damagedRecords.insert(fault.address);
    st.add(kindOf(fault.fault), fault.address, -1, fault.message);
  };
  const RecordScanCounts scanned = scanRecordsPhysically(f, visitor);
  // Without record data the scan's number is not used: checkRecordAccounting puts in the entries
  // of key 0 instead, if that tree was collected.
  counts.records = hasRecordData(f) ? scanned.records : 0;
  counts.pieces = scanned.pieces;
  counts.deletedSlots = scanned.deletedSlots;
  // The header holds the number of the last segment, counted from 0, so a value of 2 means three
  // segments.
  counts.segments = hasDataBlocks(f) ? f.header[kHdrLastSegment] + 1 : 1;
  // checkFreeChains searches records and deletedSlots by bisection and would miss entries in
  // unsorted lists.
  std::sort(st.records.begin(), st.records.end());
  std::sort(st.pieces.begin(), st.pieces.end());
  std::sort(st.deletedSlots.begin(), st.deletedSlots.end());
}

void checkRecordAccounting(CheckState& st) {
  OpenFile& f = st.file;
  CheckCounts& counts = st.report.counts;
  checkUnclaimedEntries(st);

  for (int32_t piece : st.pieces) {
    if (st.pieceOwner.count(piece) == 0) {
      st.add(CheckKind::kLostBlock, piece, -1,
             CheckState::text("continuation piece %d is on no record's chain", piece));
    }
  }

  const uint32_t recordCount = getBE32(f.header + kHdrRecordCount);
  if (hasRecordData(f)) {
    // Records that could not be read are still records: the count may
    // include them.
    const int64_t found = static_cast<int64_t>(st.records.size());
    const int64_t damaged = static_cast<int64_t>(st.damagedRecords.size());
    // With 39 records read and 1 damaged, a header count of 39 or 40 is accepted, while 38 and 41
    // are reported.
    if (static_cast<int64_t>(recordCount) < found || static_cast<int64_t>(recordCount) > found + damaged) {
      st.add(CheckKind::kRecordCount, 0, -1,
             CheckState::text("recordCount is %u, but the file holds %lld records", recordCount,
                              static_cast<long long>(found)));
    }
    return;
  }
  // Without record data the key 0 entries are the records.
  if (st.trees[0].collected) {
    // If the tree of key 0 was not collected, the count stays 0 and the header's count is not
    // judged.
    counts.records = static_cast<int64_t>(st.trees[0].entries.size());
    if (static_cast<int64_t>(recordCount) != counts.records) {
      st.add(CheckKind::kRecordCount, 0, 0,
             CheckState::text("recordCount is %u, but key 0 has %lld entries", recordCount,
                              static_cast<long long>(counts.records)));
    }
  }
}

}  // namespace kv
