// The physical scan of a keyed file: every live record as it lies in the
// file, found without the key trees.
//
// A rebuild (of trees that are lost or damaged) and the structure check
// both need the records a file really holds, whatever its trees say. The
// scan finds them where the storage layer puts them:
//
// - Files with data blocks: every block of every segment file, from the
//   first block of segment 0 to the end of the last segment before
//   endAddress (segments below the last up to their length), is read
//   through the block cache. Each data block's slot table is checked (the
//   free count, the slot words, records inside the area and packed
//   together without overlap, the highest slot in use); every slot in use
//   is fetched as fetchRecord fetches it (decompressed). A piece whose
//   first byte has bit 7 set is a continuation piece; any other is a
//   record's first piece, and the record's chain of continuation pieces is
//   followed (each piece must be a continuation piece, none may come round
//   again) and its data joined.
// - Files without data blocks: record slots of recordBufSize bytes lie on
//   the grid that starts behind the first block (512 + blockSize + k x
//   recordBufSize), key blocks and free blocks at multiples of 512 between
//   them. The scan walks the file from 512 to endAddress: a 512-multiple
//   whose first five bytes are a block header (a block type and the
//   block's own address) is a block; a grid slot that no block overlaps is
//   a slot, deleted when its first byte is 255, else a record, checked as
//   the direct fetch checks it. Bytes between a block's end and the next
//   grid slot, and between the last slot and the next block, belong to
//   nothing.
// - Files without record data (maxRecordLength 0) keep their records only
//   as key 0 entries: the scan finds no records there, only blocks.
// - Indexed files have no blocks: the scan is not for them (error 18).
//
// Contract: the file was selected on the calling thread, which holds the
// environment's operationLock on behalf of the file and the file's header
// lock, so that nothing changes meanwhile. The scan reads only: it changes
// nothing in the file, takes no record locks, and leaves recordBuf, the
// read state and the cache's contents as any read leaves them. Every length
// and count read from the file is checked before it is used; a damaged
// block or record is reported to the visitor's `fault` and passed over, and
// the scan goes on. Time and memory are bounded by the file's length.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "open_file.h"

namespace kv {

// One live record found by the scan.
struct PhysicalRecord {
  int32_t address = 0;
  // The record's first piece in recordBuf layout (recordBufSize bytes): the
  // key-area length byte, the key area, the length word of the piece's
  // uncompressed data (bit 15 clear) and that data, zero-padded. This is
  // what the record's keys are built from.
  std::vector<uint8_t> image;
  // The record's whole data part: every piece's data joined, in chain order.
  std::vector<uint8_t> data;
  // The addresses of its continuation pieces, in chain order.
  std::vector<int32_t> pieces;
  // 0, or the error number that cut the chain short (data then holds what
  // the pieces before the break held).
  int32_t chainError = 0;

  int32_t keyAreaLength() const { return image.empty() ? 0 : (image[0] & 0x7F); }
  const uint8_t* keyArea() const { return image.data() + 1; }
};

// What is wrong with a place the scan met.
enum class ScanFault : int32_t {
  kBlock,      // a block that cannot be read (short, wrong own address, no segment file)
  kDataBlock,  // a data block's counts, slot words or record packing do not add up
  kRecord,     // a record or piece that cannot be fetched, or a slot that is no record
  kChain,      // a record's chain of continuation pieces is broken
  kExtent,     // the file or a segment file is shorter than the header says, or ends inside a block
};

struct ScanFaultInfo {
  ScanFault fault;
  int32_t address;  // block, record or piece address (0 when none)
  int32_t error;    // the error number a read gave, or the one that fits the fault
  std::string message;
};

// The visitor's parts may be empty. Records, pieces and blocks are reported
// in physical order (segment by segment, block by block, slot by slot);
// every callback may look at the file (read blocks, build keys) but must
// not change it or fetch records.
struct RecordScanVisitor {
  std::function<void(const PhysicalRecord&)> record;
  // A continuation piece found in a data block (whether a chain reaches it
  // or not).
  std::function<void(int32_t address)> piece;
  // Files without data blocks: a deleted slot and the next slot of the
  // deleted-record chain that it names (the negated link; 0 = end).
  std::function<void(int32_t address, int32_t next)> deletedSlot;
  // Every block met, with its type byte; -1 for a block that cannot be read.
  std::function<void(int32_t address, int32_t type)> block;
  std::function<void(const ScanFaultInfo&)> fault;
};

struct RecordScanCounts {
  int64_t records = 0;
  int64_t pieces = 0;
  int64_t deletedSlots = 0;
  int64_t blocks = 0;
  int64_t faults = 0;
};

// Scans the file as described above, calling `visitor` for what it finds.
// Raises 18 for an indexed file; everything else the file holds is
// reported, not raised.
RecordScanCounts scanRecordsPhysically(OpenFile& file, const RecordScanVisitor& visitor);

// The block extent of segment `segment` of a file with data blocks: the
// number of whole blocks the scan reads there (up to endAddress in the last
// segment, up to the file's length in the others). -1 when the segment file
// cannot be opened or measured. Same contract as the scan.
int64_t segmentBlockCount(OpenFile& file, int32_t segment);

}  // namespace kv
