// The physical scan: data blocks through the block cache, record slots of
// files without data blocks through a window on the file.
#include "kvfile32/check/record_scan.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/segment_files.h"
#include "platform/file.h"

namespace kv {

namespace {

enum : int32_t {
  // A data block keeps its slot count in this one byte, so a block has at most 255 slots and a
  // slot number fits in the low byte of an address.
  kSlotCountOffset = 5,
  kFreeCountSize = 2,
  kSlotWordSize = 2,
  // The low byte of an address holds the slot number; a block's own address has zero there. That
  // is why address | slot names a record, and why an endAddress with any of these bits set is
  // rejected.
  kSlotMask = 0xFF,
  kBlockAlignment = 512,          // blocks of files without data blocks start on these
  kWindowSize = 1 << 20,          // bytes read at once from a file without data blocks
};

// Every pattern must use %lld for its values, since all three arguments are passed as long long.
// Arguments the pattern does not use are ignored, and text beyond 199 characters is cut off.
std::string format(const char* pattern, long long a = 0, long long b = 0, long long c = 0) {
  char text[200];
  std::snprintf(text, sizeof text, pattern, a, b, c);
  return text;
}

// The length of segment file s (0 the keyed file), opening it when it is
// not open yet; -1 when it cannot be opened or measured. s must not be
// above lastSegment, so that nothing is created.
int64_t segmentFileLength(OpenFile& file, int32_t s) {
  if (s == 0) return kvp::fileLength(file.fd);
  // A zero entry in segFd means the segment file is not open yet. openSegment reports failure by
  // throwing, which becomes -1 here so that the caller can report it and go on.
  if (file.segFd[s] == 0) {
    try {
      openSegment(file, s);
    } catch (const KvError&) {
      return -1;
    }
  }
  return kvp::fileLength(file.segFd[s]);
}

class Scan {
 public:
  Scan(OpenFile& file, const RecordScanVisitor& visitor) : file_(file), v_(visitor) {}

  RecordScanCounts run() {
    if (hasDataBlocks(file_)) {
      scanDataBlockFile();
    } else {
      scanSlotFile();
    }
    return counts_;
  }

 private:
  // The fault is counted even when the visitor has no fault callback, so the returned counts show
  // damage to a caller that passed an empty visitor.
  void fault(ScanFault kind, int32_t address, int32_t error, const std::string& message) {
    ++counts_.faults;
    if (v_.fault) v_.fault(ScanFaultInfo{kind, address, error, message});
  }

  void reportBlock(int32_t address, int32_t type) {
    ++counts_.blocks;
    if (v_.block) v_.block(address, type);
  }

  // The visitor gets a reference to record_, which the next record overwrites. A callback that
  // wants to keep the record must copy it.
  void reportRecord() {
    ++counts_.records;
    if (v_.record) v_.record(record_);
  }

  // --- Files with data blocks ------------------------------------------------

  void scanDataBlockFile() {
    int32_t lastSegment = file_.header[kHdrLastSegment];
    const int32_t limit = segmentLimit(file_.blockSize);
    if (lastSegment >= limit) {
      fault(ScanFault::kExtent, 0, kErrSegmentNumber,
            format("lastSegment %lld is beyond the %lld segments the block size allows", lastSegment, limit));
      // The number comes from the file's header and may be damaged. Capping it keeps the loop
      // below within the segment numbers the block size allows, and the highest allowed segment is
      // then treated as the last.
      lastSegment = limit - 1;
    }
    for (int32_t s = 0; s <= lastSegment; ++s) {
      const int64_t blocks = extentOf(s, lastSegment);
      for (int64_t k = 0; k < blocks; ++k) {
        // An address is the block's offset in its segment file plus kSegmentStep for each segment
        // below it. With 1024-byte blocks, block 2 of segment 0 has address 512 + 2 * 1024 = 2560.
        scanBlock(static_cast<int32_t>(kFirstBlockOffset + k * file_.blockSize + kSegmentStep * s));
      }
    }
  }

  // The blocks of segment s the scan reads, reporting where the segment's
  // length disagrees with the header.
  int64_t extentOf(int32_t s, int32_t lastSegment) {
    const int64_t length = segmentFileLength(file_, s);
    if (length < 0) {
      fault(ScanFault::kExtent, static_cast<int32_t>(firstBlockOfSegment(s)), kErrSegmentNumber,
            format("segment file %lld cannot be opened", s));
      return 0;
    }
    // A partial block at the end is left out of the count. With 1024-byte blocks a file of 5000
    // bytes gives (5000 - 512) / 1024 = 4 whole blocks and 392 bytes over; below the last segment
    // that remainder is a fault.
    const int64_t whole = length < kFirstBlockOffset ? 0 : (length - kFirstBlockOffset) / file_.blockSize;
    if (s != lastSegment) {
      if (length < kFirstBlockOffset || (length - kFirstBlockOffset) % file_.blockSize != 0) {
        fault(ScanFault::kExtent, static_cast<int32_t>(firstBlockOfSegment(s)), kErrKeyBufferRead,
              format("segment file %lld is %lld bytes long: it ends inside a block", s, length));
      }
      return whole;
    }
    const uint32_t endAddress = getBE32(file_.header + kHdrEndAddress);
    BlockLocation end;
    // endAddress must lie in this segment and have a zero slot byte before it can bound the scan.
    // Otherwise the scan falls back to the whole blocks the file's length allows, so that a
    // damaged header does not hide them.
    if (locateBlock(endAddress, file_.blockSize, true, end) != kOkay || end.segment != s ||
        (endAddress & kSlotMask) != 0) {
      fault(ScanFault::kExtent, static_cast<int32_t>(endAddress), kErrBadAddress,
            format("endAddress %lld is no block address of the last segment, %lld", endAddress, s));
      return whole;
    }
    // endAddress is the first address behind the used blocks, so its index is also their number:
    // offset 3584 with 1024-byte blocks gives (3584 - 512) / 1024 = 3. A last segment file that is
    // longer than this is no fault; the rest is just not scanned.
    const int64_t endIndex = (end.offset - kFirstBlockOffset) / file_.blockSize;
    if (endIndex > whole) {
      fault(ScanFault::kExtent, static_cast<int32_t>(endAddress), kErrKeyBufferRead,
            format("segment file %lld ends at %lld, before endAddress %lld", s, length, endAddress));
      return whole;
    }
    return endIndex;
  }

  void scanBlock(int32_t address) {
    const BlockBuffer* buffer = nullptr;
    try {
      buffer = &getBlock(file_, address, kExpectAny);
    } catch (const KvError& e) {
      // An unreadable block is still reported and counted, with type -1, so the visitor sees every
      // address the scan tried.
      reportBlock(address, -1);
      fault(ScanFault::kBlock, address, e.number, format("block %lld cannot be read (error %lld)", address, e.number));
      return;
    }
    const int32_t type = buffer->bytes[0];
    reportBlock(address, type);
    if (type != kBlockTypeData) return;
    if (!hasRecordData(file_)) {
      fault(ScanFault::kDataBlock, address, kErrKeyHeaderAddress,
            format("data block %lld in a file without record data", address));
      return;
    }
    // Fetching the records may reuse the block's buffer: the scan works on
    // a copy of the slot table.
    block_.assign(buffer->bytes, buffer->bytes + file_.blockSize);
    scanDataBlock(address);
  }

  // A slot whose record lies wholly inside the block's area. The offset counts from the start of
  // the area, not of the block, and the size covers the fixed part, the key area, the data and the
  // next-piece link if there is one.
  struct Placed {
    int32_t offset;
    int32_t size;
    int32_t slot;
  };

  // The area starts with the free count, followed by the slot words and the free bytes, with the
  // records filling the rest. With a unit of 1000, 3 slots and 100 free bytes, the table takes 2 +
  // 2 * 3 = 8 bytes, records may start at 108, and 892 bytes are left for them.
  void scanDataBlock(int32_t address) {
    const uint8_t* area = block_.data() + kDataAreaOffset;
    const int32_t unit = file_.segUnit;
    const int32_t count = block_[kSlotCountOffset];
    const int32_t free = getBE16(area);
    const int32_t table = kFreeCountSize + kSlotWordSize * count;
    // The table is compared first, so unit - table is not negative when the free count is held
    // against it.
    const bool countsFit = table <= unit && free <= unit - table;
    const int32_t start = free + table;
    if (!countsFit) {
      fault(ScanFault::kDataBlock, address, kErrOffset,
            format("data block %lld: free count %lld and %lld slots do not fit in the block", address, free, count));
    }
    // The count may claim more slots than the area can hold. This limit keeps the slot words read
    // below inside the area even when the counts are wrong.
    const int32_t readable = std::min(count, (unit - kFreeCountSize) / kSlotWordSize);
    const int32_t head = kRecordOverhead + file_.keyLength;
    placed_.clear();
    bool wordsSound = true;
    for (int32_t slot = 1; slot <= readable; ++slot) {
      // Slot numbers start at 1. The free count takes the space of one slot word, so the word of
      // slot 1 lies directly behind it.
      const int32_t o = getBE16(area + kSlotWordSize * slot);
      if (o == 0) continue;
      // The test of o + head must come before the length word is read, because it keeps that word
      // inside the area. The lower bound is applied only when the counts fit, since start means
      // nothing otherwise.
      if ((o & 0x8000) != 0 || o + head > unit || (countsFit && o < start)) {
        wordsSound = false;
        fault(ScanFault::kDataBlock, address | slot, kErrOffset,
              format("data block %lld: slot %lld names area offset %lld, outside the record area", address, slot, o));
        continue;
      }
      const uint16_t word = getBE16(area + o + kRecordKeyArea + file_.keyLength);
      // The word's low part is the length of the data as stored in this piece. The continuation
      // flag adds the link to the next piece, which takes up room in the block as well.
      const int32_t size = head + (word & kPieceLengthMask) + ((word & kPieceContinues) != 0 ? kNextPieceSize : 0);
      if (o + size > unit) {
        wordsSound = false;
        fault(ScanFault::kDataBlock, address | slot, kErrOffset,
              format("data block %lld: the record of slot %lld runs %lld bytes past the block's end", address, slot,
                     o + size - unit));
        continue;
      }
      placed_.push_back(Placed{o, size, slot});
    }
    // An empty block is reported when its slot words are sound. If a bad word kept the records out
    // of placed_, that fault has been reported already and a second one would mislead.
    if (count == 0 || (placed_.empty() && wordsSound)) {
      fault(ScanFault::kDataBlock, address, kErrOffset, format("data block %lld holds no record", address));
    } else if (count <= readable && getBE16(area + kSlotWordSize * count) == 0) {
      fault(ScanFault::kDataBlock, address, kErrOffset,
            format("data block %lld: its highest slot, %lld, is empty", address, count));
    }
    // When the counts do not fit, unit - start can be negative; checkPacking ignores it then,
    // because countsSound is false.
    checkPacking(address, countsFit && wordsSound, unit - start);

    // Every record the slot table can show is fetched, in slot order, even
    // from a block whose counts are wrong: the records may still be sound.
    std::sort(placed_.begin(), placed_.end(), [](const Placed& a, const Placed& b) { return a.slot < b.slot; });
    for (const Placed& p : placed_) fetchSlot(address | p.slot);
  }

  // The records must lie side by side and fill the record area exactly.
  void checkPacking(int32_t address, bool countsSound, int32_t recordArea) {
    // Sorting a copy by offset leaves placed_ itself in slot order.
    std::vector<Placed> byOffset = placed_;
    std::sort(byOffset.begin(), byOffset.end(), [](const Placed& a, const Placed& b) { return a.offset < b.offset; });
    bool overlap = false;
    int64_t total = 0;
    for (size_t i = 0; i < byOffset.size(); ++i) {
      total += byOffset[i].size;
      // With the records sorted by offset, comparing neighbours is enough to learn whether any two
      // overlap. A record at 108 of 50 bytes ends at 158: a next one at 150 overlaps it, one at
      // 158 does not. Two slots naming the same offset also count as overlapping.
      if (i > 0 && byOffset[i - 1].offset + byOffset[i - 1].size > byOffset[i].offset) {
        overlap = true;
        fault(ScanFault::kDataBlock, address | byOffset[i].slot, kErrOffset,
              format("data block %lld: the records of slots %lld and %lld overlap", address, byOffset[i - 1].slot,
                     byOffset[i].slot));
      }
    }
    // The sum means something only when the counts are sound and no byte is counted twice. If 892
    // bytes are left for records, sizes 400 and 492 pass, while 400 and 480 leave 12 bytes
    // unexplained and give a fault.
    if (countsSound && !overlap && total != recordArea) {
      fault(ScanFault::kDataBlock, address, kErrOffset,
            format("data block %lld: its records take %lld bytes, but its free count leaves %lld for them", address,
                   total, recordArea));
    }
  }

  // Fetches a piece without a lock; 0 or the error number.
  int32_t fetch(int32_t address) {
    try {
      return fetchRecord(file_, unlockedAddress(address));
    } catch (const KvError& e) {
      return e.number;
    }
  }

  void fetchSlot(int32_t address) {
    const int32_t r = fetch(address);
    if (r != kOkay) {
      fault(ScanFault::kRecord, address, r, format("record %lld cannot be read (error %lld)", address, r));
      return;
    }
    // A continuation piece is only counted here. Its data reaches the visitor through the record
    // whose chain leads to it, so a piece that no chain reaches shows up in the piece count alone.
    if ((file_.recordBuf[0] & kContinuationPiece) != 0) {
      ++counts_.pieces;
      if (v_.piece) v_.piece(address);
      return;
    }
    record_.address = address;
    // The image and the first piece's data are copied before followChain runs, because its fetches
    // overwrite the file's record buffers.
    record_.image.assign(file_.recordBuf, file_.recordBuf + file_.recordBufSize);
    record_.data.assign(file_.recordData, file_.recordData + file_.dataLength);
    record_.pieces.clear();
    record_.chainError = kOkay;
    // The record is reported even if its chain breaks; chainError then tells the visitor that the
    // data is incomplete.
    followChain(address, file_.nextPiece);
    reportRecord();
  }

  void followChain(int32_t address, int32_t next) {
    if (next == 0) return;
    chain_.clear();
    // The first piece goes into the set too, so a chain leading back to the record itself is
    // caught. If record 2561 continues at 2562 and that piece names 2561, the second insert of
    // 2561 fails and pieces holds just 2562. As every round must add a new address, the loop ends.
    chain_.insert(address);
    while (next != 0) {
      if (!chain_.insert(next).second) {
        chainFault(address, kErrOffset, format("the piece chain of record %lld comes back to %lld", address, next));
        return;
      }
      const int32_t r = fetch(next);
      if (r != kOkay) {
        chainFault(address, r,
                   format("piece %lld of record %lld cannot be read (error %lld)", next, address, r));
        return;
      }
      if ((file_.recordBuf[0] & kContinuationPiece) == 0) {
        chainFault(address, kErrOffset,
                   format("the piece chain of record %lld leads to %lld, which is no continuation piece", address,
                          next));
        return;
      }
      record_.pieces.push_back(next);
      record_.data.insert(record_.data.end(), file_.recordData, file_.recordData + file_.dataLength);
      next = file_.nextPiece;
    }
  }

  // The fault carries the address of the record's first piece, whichever piece broke the chain;
  // the message names the other one.
  void chainFault(int32_t address, int32_t error, const std::string& message) {
    record_.chainError = error;
    fault(ScanFault::kChain, address, error, message);
  }

  // --- Files without data blocks ----------------------------------------------

  // A window of the file: reads a large piece at a time and serves byte
  // ranges from it, never beyond `end`.
  class Window {
   public:
    Window(kvp::FileDesc fd, int64_t end) : fd_(fd), end_(end), bytes_(kWindowSize) {}
    // The `n` bytes at `offset` (n at most kWindowSize), or null when they
    // do not all lie before the end or cannot be read.
    const uint8_t* at(int64_t offset, int32_t n) {
      if (offset < 0 || n < 0 || offset + n > end_) return nullptr;
      // A range that is not wholly in the buffer makes the window start again at the range's own
      // offset. With 1048576 bytes held from 0, a request for 200 bytes at 1048500 reads anew from
      // 1048500.
      if (offset < start_ || offset + n > start_ + have_) {
        start_ = offset;
        const int64_t want = std::min<int64_t>(kWindowSize, end_ - offset);
        have_ = kvp::readAt(fd_, static_cast<uint64_t>(offset), bytes_.data(), static_cast<uint32_t>(want));
        // A failed read counts as zero bytes held, so a later call tries the file again instead of
        // serving stale bytes.
        if (have_ < 0) have_ = 0;
        if (offset + n > start_ + have_) return nullptr;
      }
      return bytes_.data() + (offset - start_);
    }

   private:
    kvp::FileDesc fd_;
    int64_t end_;
    int64_t start_ = 0;
    int64_t have_ = 0;
    std::vector<uint8_t> bytes_;
  };

  void scanSlotFile() {
    const int64_t length = kvp::fileLength(file_.fd);
    int64_t end = getBE32(file_.header + kHdrEndAddress);
    if (end > length) {
      fault(ScanFault::kExtent, static_cast<int32_t>(end), kErrRead,
            format("the file ends at %lld, before endAddress %lld", length, end));
      // From here on the scan is bounded by the smaller of endAddress and the file's length. If
      // the length cannot be measured it is negative, and the loops below then do nothing.
      end = length;
    }
    end_ = end;
    Window window(file_.fd, end);
    window_ = &window;
    if (!hasRecordData(file_)) {
      scanBlocksOnly();
    } else {
      scanSlots();
    }
    // The window lives on this function's stack, so the pointer must not outlast the call.
    window_ = nullptr;
  }

  // The type of the block at `a`, or -1 when no block starts there.
  int32_t blockAt(int64_t a) {
    if (a % kBlockAlignment != 0 || a + file_.blockSize > end_) return -1;
    const uint8_t* b = window_->at(a, kBlockHeaderSize);
    if (b == nullptr || getBE32(b + kBlockOwnAddress) != static_cast<uint32_t>(a)) return -1;
    switch (b[0]) {
      case kBlockTypeFree:
      case kBlockTypeData:
      case kBlockTypeDictionary:
      case kBlockTypeMap:
      case kBlockTypeKey:
        return b[0];
      default:
        return -1;
    }
  }

  void visitBlock(int64_t a, int32_t type) {
    reportBlock(static_cast<int32_t>(a), type);
    // blockAt accepts these two types so that the block is stepped over whole, and the fault is
    // raised here, instead of its bytes being taken for record slots.
    if (type == kBlockTypeData || type == kBlockTypeMap) {
      fault(ScanFault::kBlock, static_cast<int32_t>(a), kErrKeyHeaderAddress,
            format("block %lld has type %lld, which a file without data blocks does not use", a, type));
    }
  }

  void scanBlocksOnly() {
    for (int64_t a = kFirstBlockOffset; a + file_.blockSize <= end_;) {
      const int32_t type = blockAt(a);
      if (type < 0) {
        fault(ScanFault::kBlock, static_cast<int32_t>(a), kErrKeyHeaderAddress,
              format("no block starts at %lld", a));
        // After a miss the scan moves on by 512 bytes, not by a block, to find the next block
        // wherever it starts. A damaged 1024-byte block at 1536 can thus give two faults, at 1536
        // and 2048, before the scan resumes at 2560.
        a += kBlockAlignment;
        continue;
      }
      visitBlock(a, type);
      a += file_.blockSize;
    }
  }

  void scanSlots() {
    const int64_t size = file_.recordBufSize;
    const int64_t base = kFirstBlockOffset + static_cast<int64_t>(file_.blockSize);
    int64_t p = kFirstBlockOffset;
    while (p < end_) {
      // g is the first grid slot at or after p. With 1024-byte blocks and 100-byte slots the grid
      // starts at 1536; after a block ending at 2560, g is 1536 + 100 * 11 = 2636, and the 76
      // bytes between are skipped.
      const int64_t g = p <= base ? base : base + size * ((p - base + size - 1) / size);
      // A block that starts before the grid slot at g ends, or at it, takes
      // the place: the bytes before it belong to nothing.
      int64_t found = -1;
      int32_t type = -1;
      // The search starts at p rounded up to a multiple of 512 and runs to the end of the slot at
      // g, because a block beginning inside that slot means that the slot does not exist.
      for (int64_t a = (p + kBlockAlignment - 1) / kBlockAlignment * kBlockAlignment; a < g + size && a < end_;
           a += kBlockAlignment) {
        type = blockAt(a);
        if (type >= 0) {
          found = a;
          break;
        }
      }
      if (found >= 0) {
        visitBlock(found, type);
        p = found + file_.blockSize;
        continue;
      }
      // The block search comes first, so the loop stops only when neither a block nor a whole slot
      // fits before the end.
      if (g + size > end_) break;
      visitSlot(g);
      p = g + size;
    }
  }

  void visitSlot(int64_t at) {
    const int32_t address = static_cast<int32_t>(at);
    const int32_t size = file_.recordBufSize;
    const uint8_t* s = window_->at(at, size);
    if (s == nullptr) {
      fault(ScanFault::kRecord, address, kErrRead, format("slot %lld cannot be read", at));
      return;
    }
    // This test must come before the key-area checks: the deleted mark, 255, has bit 7 set and
    // would otherwise be reported as a bad key area.
    if (s[0] == kDeletedRecord) {
      const int32_t link = getBE32s(s + 1);
      ++counts_.deletedSlots;
      // The link is stored negated: -4096 names slot 4096, and 0 ends the chain. A positive link,
      // or INT32_MIN, which has no positive counterpart in 32 bits, is passed on as -1.
      if (v_.deletedSlot) v_.deletedSlot(address, link <= 0 && link != INT32_MIN ? -link : -1);
      return;
    }
    const int32_t keyArea = s[0];
    // The length is read as a signed number, so a word with bit 15 set turns negative and fails
    // the range check below.
    const int32_t length = getBE16s(s + kRecordKeyArea + file_.keyLength);
    int32_t error = kOkay;
    if ((keyArea & kContinuationPiece) != 0 || keyArea > file_.keyLength) {
      error = kErrKeySize;
    } else if (length < 0 || length > file_.maxRecordLength) {
      error = kErrRecordSize;
    } else if (file_.keyLength + length + kRecordOverhead > size) {
      error = kErrRecordLength;
    }
    if (error != kOkay) {
      fault(ScanFault::kRecord, address, error,
            format("slot %lld holds no record: key-area byte %lld, data length %lld", at, keyArea, length));
      return;
    }
    record_.address = address;
    record_.image.assign(s, s + size);
    const uint8_t* data = s + kRecordOverhead + file_.keyLength;
    record_.data.assign(data, data + length);
    // Records in these files have no continuation pieces, so the slot holds the whole record and
    // the chain fields are reset.
    record_.pieces.clear();
    record_.chainError = kOkay;
    reportRecord();
  }

  OpenFile& file_;
  const RecordScanVisitor& v_;
  RecordScanCounts counts_;
  // Copy of the data block being checked; the slot table is read from here while fetches may
  // change the cache.
  std::vector<uint8_t> block_;
  std::vector<Placed> placed_;
  PhysicalRecord record_;
  std::unordered_set<int32_t> chain_;
  // Set only while scanSlotFile runs; blockAt and visitSlot depend on it.
  Window* window_ = nullptr;
  int64_t end_ = 0;
};

}  // namespace

RecordScanCounts scanRecordsPhysically(OpenFile& file, const RecordScanVisitor& visitor) {
  // Raised before the scan starts, so the visitor is not called at all for an indexed file.
  if (isIndexedFile(file)) raise(kErrIndexedFile);
  Scan scan(file, visitor);
  return scan.run();
}

// Computes the same extent as the scan does but reports no faults. The segment number is checked
// before the file is opened, as segmentFileLength requires, so asking for a segment that does not
// exist creates nothing.
int64_t segmentBlockCount(OpenFile& file, int32_t segment) {
  if (!hasDataBlocks(file) || segment < 0 || segment > file.header[kHdrLastSegment] ||
      segment >= segmentLimit(file.blockSize)) {
    return -1;
  }
  const int64_t length = segmentFileLength(file, segment);
  if (length < 0) return -1;
  const int64_t whole = length < kFirstBlockOffset ? 0 : (length - kFirstBlockOffset) / file.blockSize;
  if (segment != file.header[kHdrLastSegment]) return whole;
  BlockLocation end;
  const uint32_t endAddress = getBE32(file.header + kHdrEndAddress);
  if (locateBlock(endAddress, file.blockSize, true, end) != kOkay || end.segment != segment ||
      (endAddress & kSlotMask) != 0) {
    return whole;
  }
  // The smaller value wins: a file cut short before endAddress gives the blocks it really has, and
  // blocks behind endAddress are not counted.
  return std::min(whole, (end.offset - kFirstBlockOffset) / file.blockSize);
}

}  // namespace kv
