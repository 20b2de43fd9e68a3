/*
 * Builds keyed files record by record for tests, with control over how records are cut into pieces
 * and how full key blocks get. The constructor creates the file and loads its key tables,
 * addRecord() places each record and builds its keys, and finish() writes the data blocks, key
 * trees, block maps and header. The contents of data blocks, the maps and the header image head_
 * are gathered in memory, so the file is complete only after finish(). Errors become test failures
 * and clear ok_. createIndexedFixture() stands apart and makes a plain indexed file in one call.
 */
#include "testing/record_fixture.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "kvfile32/byte_order.h"
#include "kvfile32/keys/key_block.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/keys/record_compression.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/file_open.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/key_descriptors.h"
#include "kvfile32/thread_state.h"

namespace kvtest {

namespace {

constexpr int32_t kHead = 512;
constexpr int32_t kAreaOffset = 6;     // block offset of a data block's data area
constexpr int32_t kMapEntries = 6;     // block offset of a block map's first entry
constexpr uint8_t kMapRoom = 128;
constexpr uint8_t kMapFull = 129;
// The slot number has one byte, both in the block's slot count and in the low end of a piece
// address, so a block takes no more than 255 slots.
constexpr int32_t kMaxSlots = 255;

}  // namespace

std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

RecordFixture::RecordFixture(const std::string& path, const kv::FileLayout& layout) : path_(path), layout_(layout) {
  if (layout.protection.enabled && layout.protection.mode >= 2) {
    fail("enciphered files are not supported");
    return;
  }
  const kv::LayoutResult made = kv::createKeyedFile(path, layout);
  if (!made.ok()) {
    fail("createKeyedFile: " + made.message);
    return;
  }
  const kvp::OpenResult opened = kvp::openFile(path, kvp::Access::ReadWrite, kvp::Share::DenyNone);
  if (opened.fd == 0) {
    fail("cannot open " + path);
    return;
  }
  segments_.push_back(Segment{opened.fd, 0, {}});
  if (kvp::readAt(opened.fd, 0, head_, sizeof head_) != static_cast<int64_t>(sizeof head_)) {
    fail("cannot read the head");
    return;
  }
  if (!loadTables()) return;
  // The end address tells where new blocks or slots go. With data blocks it becomes a block index:
  // an end of 4608 with 4096-byte blocks gives (4608 - 512) / 4096 = 1, the block behind the map
  // at index 0.
  const uint32_t end = kv::getBE32(head_ + kv::kHdrEndAddress);
  if (dataBlocks()) {
    segments_[0].nextIndex = (static_cast<int64_t>(end) - kHead) / blockSize();
    segments_[0].map = readBlock(kHead);
  } else {
    directEnd_ = end;
  }
  trees_.resize(kMaxKeys);
  ok_ = true;
}

RecordFixture::~RecordFixture() { close(); }

void RecordFixture::close() {
  for (Segment& s : segments_) {
    if (s.fd != 0) kvp::closeFile(s.fd);
    s.fd = 0;
  }
}

// ADD_FAILURE does not leave the calling function, so callers have to return by themselves. With
// ok_ false, later calls of addRecord(), startSegment() and finish() are refused.
void RecordFixture::fail(const std::string& what) {
  ADD_FAILURE() << "record fixture " << path_ << ": " << what;
  ok_ = false;
}

// The key tables as the open path loads them, and buffers for key building.
bool RecordFixture::loadTables() {
  try {
    std::memcpy(file_.header, head_, kv::kHeaderSize);
    kv::DescriptorTable table;
    const bool extension = (head_[kv::kHdrFlagsA] & kv::kFlagADescriptorExtension) != 0;
    kv::assembleDescriptorTable(head_, extension ? head_ + kv::kDescriptorExtensionOffset : nullptr, table);
    kv::loadKeyTables(file_, table);
    kv::loadStorageValues(file_, 0, 0);
  } catch (const kv::KvError& e) {
    fail("key tables refused with error " + std::to_string(e.number));
    return false;
  }
  file_.flagsA = head_[kv::kHdrFlagsA];
  file_.flagsB = head_[kv::kHdrFlagsB];
  file_.cipherStart = -1;
  area_.assign(kv::variableAreaSize(file_), 0);
  kv::layOutVariableArea(file_, area_.data());
  return true;
}

int32_t RecordFixture::encode(int32_t segment, int64_t index) const {
  uint32_t address = 0;
  if (kv::encodeBlockAddress(segment, static_cast<uint32_t>(index), blockSize(), address) != 0) return 0;
  return static_cast<int32_t>(address);
}

bool RecordFixture::locate(int32_t address, int32_t& segment, int64_t& offset) const {
  kv::BlockLocation at;
  if (kv::locateBlock(static_cast<uint32_t>(address), blockSize(), dataBlocks(), at) != 0) return false;
  if (at.segment >= static_cast<int32_t>(segments_.size())) return false;
  segment = at.segment;
  offset = at.offset;
  return true;
}

bool RecordFixture::writeAt(int32_t segment, int64_t offset, const uint8_t* bytes, size_t length) {
  const int64_t wrote =
      kvp::writeAt(segments_[segment].fd, static_cast<uint64_t>(offset), bytes, static_cast<uint32_t>(length));
  if (wrote != static_cast<int64_t>(length)) {
    fail("write of " + std::to_string(length) + " bytes at " + std::to_string(offset) + " failed");
    return false;
  }
  return true;
}

// Adds the next segment file and makes it the one appendBlock() fills; the keyed file itself is
// segment 0. The new last segment and end address stay in head_ until the header is written.
int32_t RecordFixture::startSegment() {
  if (!ok_ || !dataBlocks()) {
    fail("segments need a file with data blocks");
    return -1;
  }
  const int32_t s = static_cast<int32_t>(segments_.size());
  if (s >= kv::segmentLimit(blockSize())) {
    fail("no segment " + std::to_string(s) + " with this block size");
    return -1;
  }
  const std::string name = kv::segmentFileName(path_, s);
  const kvp::OpenResult made = kvp::createFileExclusive(name, kvp::Share::DenyNone);
  if (made.fd == 0) {
    fail("cannot create " + name);
    return -1;
  }
  // nextIndex starts at 1 because block 0 of the segment is its map. The entry joins segments_
  // before the writes below, since writeAt() finds the file there.
  Segment segment{made.fd, 1, std::vector<uint8_t>(static_cast<size_t>(blockSize()), 0)};
  segments_.push_back(segment);
  // The head is the keyed file's as it stands, marked as a segment.
  uint8_t head[kHead];
  std::memcpy(head, head_, sizeof head);
  std::memcpy(head + 4, "seg", 3);
  writeAt(s, 0, head, sizeof head);
  std::vector<uint8_t>& map = segments_[s].map;
  const int32_t mapAddress = static_cast<int32_t>(kv::firstBlockOfSegment(s));
  map[0] = kv::kBlockTypeMap;
  kv::putBE32(map.data() + 1, static_cast<uint32_t>(mapAddress));
  map[kMapEntries] = kv::kBlockTypeMap;
  writeAt(s, kHead, map.data(), map.size());
  segment_ = s;
  // Dropping the current block makes the next piece open one in the new segment, even when the old
  // block still has room.
  current_ = nullptr;
  head_[kv::kHdrLastSegment] = static_cast<uint8_t>(s);
  kv::putBE32(head_ + kv::kHdrEndAddress, static_cast<uint32_t>(encode(s, 1)));
  return s;
}

int32_t RecordFixture::appendBlock() {
  const int32_t size = blockSize();
  int32_t address = 0;
  if (dataBlocks()) {
    Segment& s = segments_[segment_];
    address = encode(segment_, s.nextIndex);
    // A map has one byte per block behind its first 6 bytes, so 512-byte blocks give 506 entries,
    // for indexes 0 to 505.
    if (address == 0 || s.nextIndex >= size - kAreaOffset) {
      fail("the fixture fills one block map group per segment only");
      return 0;
    }
    ++s.nextIndex;
    kv::putBE32(head_ + kv::kHdrEndAddress, static_cast<uint32_t>(encode(segment_, s.nextIndex)));
  } else {
    // Blocks of a file without data blocks lie on 512-byte boundaries,
    // behind the record slots written so far.
    address = static_cast<int32_t>((directEnd_ + kHead - 1) / kHead * kHead);
    // With directEnd_ at 1000 the address is (1000 + 511) / 512 * 512 = 1024; an end already on a
    // boundary stays where it is.
    directEnd_ = address + size;
    kv::putBE32(head_ + kv::kHdrEndAddress, static_cast<uint32_t>(directEnd_));
  }
  std::vector<uint8_t> zero(static_cast<size_t>(size), 0);
  kv::putBE32(zero.data() + 1, static_cast<uint32_t>(address));
  writeBlock(address, zero);
  return address;
}

std::vector<uint8_t> RecordFixture::readBlock(int32_t address) {
  std::vector<uint8_t> bytes(static_cast<size_t>(blockSize()), 0);
  int32_t segment = 0;
  int64_t offset = 0;
  if (!locate(address, segment, offset) ||
      kvp::readAt(segments_[segment].fd, static_cast<uint64_t>(offset), bytes.data(),
                  static_cast<uint32_t>(bytes.size())) != static_cast<int64_t>(bytes.size())) {
    fail("cannot read the block at " + std::to_string(address));
  }
  return bytes;
}

void RecordFixture::writeBlock(int32_t address, const std::vector<uint8_t>& bytes) {
  int32_t segment = 0;
  int64_t offset = 0;
  if (bytes.size() != static_cast<size_t>(blockSize()) || !locate(address, segment, offset)) {
    fail("cannot write a block at " + std::to_string(address));
    return;
  }
  writeAt(segment, offset, bytes.data(), bytes.size());
}

// Reads the whole block, changes it and writes it back. finish() writes the data blocks from
// memory, so a patch to one of them lasts only when made after that.
void RecordFixture::patchBlock(int32_t address, int32_t offset, const std::vector<uint8_t>& bytes) {
  std::vector<uint8_t> block = readBlock(address);
  if (offset < 0 || offset + bytes.size() > block.size()) {
    fail("patch outside the block at " + std::to_string(address));
    return;
  }
  std::copy(bytes.begin(), bytes.end(), block.begin() + offset);
  writeBlock(address, block);
}

// The offset counts from the start of the keyed file; later segments are out of reach. head_ does
// not take up the change, so a later writeHeader() puts its own header bytes back.
void RecordFixture::patchFile(int64_t offset, const std::vector<uint8_t>& bytes) {
  writeAt(0, offset, bytes.data(), bytes.size());
}

// A stored key is a length byte, the value and zeros up to the key size: AB in a 5-byte key
// becomes 2, A, B, 0, 0. A length of 0 or more is stored in place of the real one, and bytes
// beyond the key size are dropped.
std::vector<uint8_t> RecordFixture::storedValue(int32_t key, const std::vector<uint8_t>& bytes,
                                                int32_t length) const {
  std::vector<uint8_t> k(static_cast<size_t>(keySize(key)), 0);
  k[0] = static_cast<uint8_t>(length >= 0 ? length : static_cast<int32_t>(bytes.size()));
  for (size_t i = 0; i < bytes.size() && i + 1 < k.size(); ++i) k[i + 1] = bytes[i];
  return k;
}

std::vector<uint8_t> RecordFixture::endKey(int32_t key) const {
  return std::vector<uint8_t>(static_cast<size_t>(keySize(key)), 0xFF);
}

// Each entry is a 4-byte big-endian pointer and a key of full size, so a 5-byte key takes 9 bytes.
// A count of 0 or more is stored as given, even when it differs from the number of entries. The
// block goes to disk at once, its map entry with finish().
void RecordFixture::writeKeyBlock(int32_t address, int32_t key, const std::vector<FixtureEntry>& entries,
                                  int32_t count) {
  const size_t keyBytes = static_cast<size_t>(keySize(key));
  std::vector<uint8_t> b(static_cast<size_t>(blockSize()), 0);
  b[0] = kv::kBlockTypeKey;
  kv::putBE32(b.data() + 1, static_cast<uint32_t>(address));
  b[kv::kKeyBlockCount] = static_cast<uint8_t>(count >= 0 ? count : static_cast<int32_t>(entries.size()));
  size_t at = kv::kKeyBlockEntries;
  for (const FixtureEntry& e : entries) {
    if (e.key.size() != keyBytes || at + 4 + keyBytes > b.size()) {
      fail("key block entry does not fit");
      return;
    }
    kv::putBE32(b.data() + at, static_cast<uint32_t>(e.pointer));
    std::memcpy(b.data() + at + 4, e.key.data(), keyBytes);
    at += 4 + keyBytes;
  }
  writeBlock(address, b);
  setMapEntry(address, kv::kBlockTypeKey);
}

void RecordFixture::writeHeader() {
  writeAt(0, 0, head_, kv::kHeaderSize);
}

// Works on the header as it is on disk, so changes made there by others survive. The new counter
// also goes into head_, or the next writeHeader() would set it back. It is little-endian, unlike
// the addresses and counts.
void RecordFixture::advanceChangeCounter() {
  uint8_t disk[kv::kHeaderSize];
  if (kvp::readAt(segments_[0].fd, 0, disk, sizeof disk) != static_cast<int64_t>(sizeof disk)) {
    fail("cannot read the header");
    return;
  }
  const uint32_t counter = kv::getLE32(disk + kv::kHdrChangeCounter) + 1;
  kv::putLE32(disk + kv::kHdrChangeCounter, counter);
  kv::putLE32(head_ + kv::kHdrChangeCounter, counter);
  writeAt(0, 0, disk, sizeof disk);
}

// Changes the map in memory only. With 4096-byte blocks, a block at offset 8704 has index 2, so
// its type goes to byte 8. Files without data blocks have no map.
void RecordFixture::setMapEntry(int32_t address, uint8_t type) {
  if (!dataBlocks()) return;
  int32_t segment = 0;
  int64_t offset = 0;
  if (!locate(address, segment, offset)) return;
  const int64_t index = (offset - kHead) / blockSize();
  std::vector<uint8_t>& map = segments_[segment].map;
  if (index + kMapEntries < static_cast<int64_t>(map.size())) map[static_cast<size_t>(index + kMapEntries)] = type;
}

// The image of a record in the record buffer's layout, with all its data:
// what keys are built from.
std::vector<uint8_t> RecordFixture::recordImage(const FixtureRecord& record) const {
  // The key area keeps its full width. With a key area of 8, key AB and data xyz the image has 14
  // bytes: length 2 at 0, the key from 1, the data length at 9 and the data from 11.
  const size_t keyLength = static_cast<size_t>(file_.keyLength);
  std::vector<uint8_t> image(1 + keyLength + 2 + record.data.size(), 0);
  image[0] = static_cast<uint8_t>(record.key.size());
  std::copy(record.key.begin(), record.key.end(), image.begin() + 1);
  kv::putBE16(image.data() + 1 + keyLength, static_cast<uint16_t>(record.data.size()));
  std::copy(record.data.begin(), record.data.end(), image.begin() + 3 + static_cast<long>(keyLength));
  return image;
}

// The record's address goes into buildKey(), so the record must be placed first. Only key 0 takes
// the duplicate counter, which rises once per record, after the loop. Key numbers above lastKey
// keep empty vectors.
void RecordFixture::buildKeys(Stored& stored) {
  const std::vector<uint8_t> image = recordImage(stored.record);
  stored.keys.assign(kMaxKeys, std::vector<uint8_t>());
  for (int32_t k = 0; k <= file_.lastKey; ++k) {
    kv::selectKey(file_, k);
    std::vector<uint8_t> key(static_cast<size_t>(keySize(k)), 0);
    const bool counter = k == 0 && (file_.keyFlags[0] & kv::kKeyFlagDuplicates) != 0;
    if (counter) file_.duplicateCounter = counter_;
    kv::buildKey(file_, image.data(), static_cast<int32_t>(image.size()), key.data(), stored.placement.address,
                 counter);
    stored.keys[k] = key;
  }
  if ((file_.keyFlags[0] & kv::kKeyFlagDuplicates) != 0) ++counter_;
}

// A place for a piece of `size` stored bytes in a data block.
RecordFixture::Slot RecordFixture::placePiece(int32_t size) {
  // Pieces fill the area from its end down, while the slot table grows up from its start by 2
  // bytes a piece. With an area of 506 bytes, free starts at 504; a piece of 20 lies at 486 and
  // leaves 482, and a next one of 30 lies at 456 and leaves 450.
  const int32_t area = file_.segUnit;
  const bool fits = current_ != nullptr && current_->slots < kMaxSlots && current_->free >= size + 2 &&
                    (piecesPerBlock_ == 0 || current_->pieces < piecesPerBlock_);
  if (!fits) {
    if (size + 2 > area - 2) {
      fail("a piece of " + std::to_string(size) + " bytes does not fit a data block");
      return Slot{0, 0, nullptr};
    }
    const int32_t address = appendBlock();
    DataBlock& block = blocks_[address];
    block.address = address;
    block.free = area - 2;
    block.bytes.assign(static_cast<size_t>(blockSize()), 0);
    block.bytes[0] = kv::kBlockTypeData;
    kv::putBE32(block.bytes.data() + 1, static_cast<uint32_t>(address));
    // current_ and the slots handed out point into blocks_, so its elements must keep their place
    // while blocks are added.
    current_ = &block;
  }
  DataBlock& block = *current_;
  ++block.slots;
  block.free -= 2;
  const int32_t offset = block.free + 2 * block.slots + 2 - size;
  block.free -= size;
  ++block.pieces;
  kv::putBE16(block.bytes.data() + kAreaOffset + 2 * block.slots, static_cast<uint16_t>(offset));
  block.bytes[5] = static_cast<uint8_t>(block.slots);
  kv::putBE16(block.bytes.data() + kAreaOffset, static_cast<uint16_t>(block.free));
  // Slot numbers start at 1 and go into the low byte of the block's address: block 0x1200 and slot
  // 3 give 0x1203.
  return Slot{block.address | block.slots, offset, &block};
}

FixturePlacement RecordFixture::addRecord(const std::string& key, const std::string& data) {
  FixtureRecord record;
  record.key = bytesOf(key);
  record.data = bytesOf(data);
  return addRecord(record);
}

// Stores the record as the file's layout asks: not at all, in a fixed slot, or as pieces in data
// blocks. A refused record returns early with an unfinished placement and is not kept for
// finish().
FixturePlacement RecordFixture::addRecord(const FixtureRecord& record) {
  Stored stored;
  stored.record = record;
  if (!ok_ || finished_) {
    fail("records are added before finish()");
    return stored.placement;
  }
  const int32_t keyLength = file_.keyLength;
  if (static_cast<int32_t>(record.key.size()) > keyLength) {
    fail("the key is longer than the key area");
    return stored.placement;
  }
  if (file_.maxRecordLength == 0) {
    // Nothing is stored: the key is all there is.
  } else if (!dataBlocks()) {
    // A direct record slot, zero-padded to recordBufSize.
    if (record.data.size() > static_cast<size_t>(file_.maxRecordLength)) {
      fail("the data is longer than maxRecordLength");
      return stored.placement;
    }
    std::vector<uint8_t> slot = recordImage(record);
    slot.resize(static_cast<size_t>(file_.recordBufSize), 0);
    const int32_t address = static_cast<int32_t>(directEnd_);
    writeAt(0, address, slot.data(), slot.size());
    directEnd_ += file_.recordBufSize;
    kv::putBE32(head_ + kv::kHdrEndAddress, static_cast<uint32_t>(directEnd_));
    stored.placement.address = address;
    stored.placement.pieces.push_back(address);
  } else {
    // Stored data of each piece.
    const bool compressed = (file_.flagsB & kv::kFlagBCompressed) != 0;
    std::vector<std::vector<uint8_t>> plain;
    // storedPieces, when given, are written as they are and set the number of pieces. The data is
    // still cut up for the length check, and the keys still come from it.
    std::vector<std::vector<uint8_t>> storedData = record.storedPieces;
    const size_t count = !storedData.empty() ? storedData.size() : static_cast<size_t>(std::max(1, record.pieces));
    const size_t total = record.data.size();
    for (size_t i = 0; i < count; ++i) {
      // The cuts leave no gap: 10 bytes in 3 pieces give 0 to 3, 3 to 6 and 6 to 10.
      const size_t from = total * i / count;
      const size_t to = total * (i + 1) / count;
      plain.emplace_back(record.data.begin() + static_cast<long>(from), record.data.begin() + static_cast<long>(to));
      if (plain.back().size() > static_cast<size_t>(file_.maxRecordLength)) {
        fail("a piece is longer than maxRecordLength");
        return stored.placement;
      }
    }
    if (storedData.empty()) {
      for (const std::vector<uint8_t>& p : plain) {
        if (!compressed) {
          storedData.push_back(p);
          continue;
        }
        std::vector<uint8_t> in(2 + p.size());
        kv::putBE16(in.data(), static_cast<uint16_t>(p.size()));
        std::copy(p.begin(), p.end(), in.begin() + 2);
        std::vector<uint8_t> out(p.size() + 3);
        const int32_t n = kv::compressRecord(out.data(), static_cast<int32_t>(out.size()), in.data());
        storedData.emplace_back(out.begin() + 2, out.begin() + 2 + n);
      }
    }
    // Places first, so that each piece knows the address of the next.
    std::vector<Slot> slots;
    for (size_t i = 0; i < count; ++i) {
      // A piece that is not the last carries the 4-byte address of the next. With a key area of 8
      // and 10 stored bytes it takes 25 bytes, as the last one 21.
      const int32_t extra = i + 1 < count ? 4 : 0;
      slots.push_back(placePiece(keyLength + 3 + static_cast<int32_t>(storedData[i].size()) + extra));
      if (slots.back().block == nullptr) return stored.placement;
    }
    for (size_t i = 0; i < count; ++i) {
      uint8_t* at = slots[i].block->bytes.data() + kAreaOffset + slots[i].offset;
      // The top bit of the key length marks a piece after the first, so an 8-byte key gives 0x88
      // there. The top bit of the data word says that another piece follows: 10 bytes give 0x800A,
      // and the 4-byte address behind them is not counted.
      at[0] = static_cast<uint8_t>(record.key.size() | (i > 0 ? 0x80 : 0));
      std::copy(record.key.begin(), record.key.end(), at + 1);
      uint16_t word = static_cast<uint16_t>(storedData[i].size());
      if (i + 1 < count) word |= 0x8000;
      kv::putBE16(at + 1 + keyLength, word);
      std::copy(storedData[i].begin(), storedData[i].end(), at + 3 + keyLength);
      if (i + 1 < count) kv::putBE32(at + 3 + keyLength + storedData[i].size(), static_cast<uint32_t>(slots[i + 1].address));
      stored.placement.pieces.push_back(slots[i].address);
    }
    stored.placement.address = slots[0].address;
  }
  buildKeys(stored);
  records_.push_back(stored);
  return records_.back().placement;
}

// Builds one key's tree from the leaves up, each level packed from left to right. With 5 records
// and 2 entries per block, the records and the end entry fill 3 leaves, then 2 blocks, then the
// root at depth 3.
void RecordFixture::buildTree(int32_t key, const TreeShape& shape) {
  Tree& tree = trees_[key];
  std::vector<size_t> order;
  for (size_t i = 0; i < records_.size(); ++i) {
    const std::vector<uint8_t>& k = records_[i].keys[key];
    // A null alternate key is not entered in its tree.
    if (key > 0 && std::all_of(k.begin(), k.end(), [](uint8_t b) { return b == 0; })) continue;
    order.push_back(i);
  }
  const int32_t keyLen = file_.keyLen[key];
  // The sort is stable, so records with equal keys stay in the order they were added.
  std::stable_sort(order.begin(), order.end(), [&](size_t a, size_t b) {
    return kv::compareStoredKeys(records_[a].keys[key].data(), records_[b].keys[key].data(), keyLen) < 0;
  });
  tree.order = order;
  if (order.empty()) return;  // an empty tree has no root

  const int32_t capacity = kv::keyBlockCapacity(blockSize(), keyLen + kv::kEntryOverhead);
  const int32_t leafCap = shape.leafEntries > 0 ? std::min(shape.leafEntries, capacity) : capacity;
  const int32_t innerCap = shape.innerEntries > 0 ? std::min(shape.innerEntries, capacity) : capacity;
  // With one entry per inner block a level would be as long as the one below it, and the loop
  // would never reach a single root.
  if (leafCap < 1 || innerCap < 2) {
    fail("key blocks must hold one leaf entry and two inner entries");
    return;
  }
  std::vector<FixtureEntry> level;
  for (size_t i : order) {
    // In a leaf the pointer is the negated record address; in the levels above it is the plain
    // address of a key block.
    level.push_back(FixtureEntry{-records_[i].placement.address, records_[i].keys[key]});
  }
  level.push_back(FixtureEntry{0, endKey(key)});
  int32_t cap = leafCap;
  for (int32_t depth = 1;; ++depth) {
    std::vector<FixtureEntry> parents;
    for (size_t from = 0; from < level.size(); from += static_cast<size_t>(cap)) {
      const size_t to = std::min(level.size(), from + static_cast<size_t>(cap));
      std::vector<FixtureEntry> entries(level.begin() + static_cast<long>(from), level.begin() + static_cast<long>(to));
      const int32_t address = appendBlock();
      writeKeyBlock(address, key, entries);
      if (depth == 1) tree.leaves.push_back(address);
      // The parent's entry repeats the last key of its child block.
      parents.push_back(FixtureEntry{address, entries.back().key});
    }
    if (parents.size() == 1) {
      tree.root = parents[0].pointer;
      tree.depth = depth;
      return;
    }
    level = parents;
    cap = innerCap;
  }
}

// The order of steps matters. Building the trees appends key blocks and sets their map entries, so
// the maps are written after it, and the header comes last because the end address and the roots
// change until then.
void RecordFixture::finish(const TreeShape& shape) {
  if (!ok_ || finished_) {
    fail("finish() once, on a fixture that is ok");
    return;
  }
  finished_ = true;
  for (auto& entry : blocks_) {
    DataBlock& block = entry.second;
    writeBlock(block.address, block.bytes);
    // A block is marked as having room only while a slot number is left and its free bytes reach
    // fillLimit.
    const bool room = block.slots < kMaxSlots && block.free >= file_.fillLimit;
    setMapEntry(block.address, room ? kMapRoom : kMapFull);
  }
  for (int32_t k = 0; k <= file_.lastKey; ++k) {
    buildTree(k, shape);
    kv::putBE32(head_ + kv::kHdrKeyRoot + 4 * k, static_cast<uint32_t>(trees_[k].root));
  }
  if (dataBlocks()) {
    for (size_t s = 0; s < segments_.size(); ++s) {
      writeAt(static_cast<int32_t>(s), kHead, segments_[s].map.data(), segments_[s].map.size());
    }
  }
  kv::putBE32(head_ + kv::kHdrRecordCount, static_cast<uint32_t>(records_.size()));
  if ((file_.keyFlags[0] & kv::kKeyFlagDuplicates) != 0) kv::putBE32(head_ + kv::kHdrDuplicateCounter, counter_);
  writeHeader();
}

// Record n lies at 512 + n * recordLength, so with length 100 the third starts at 712. Shorter
// records are zero-filled and longer ones cut to recordLength.
bool createIndexedFixture(const std::string& path, int32_t recordLength,
                          const std::vector<std::vector<uint8_t>>& records) {
  const kv::LayoutResult made = kv::createIndexedFile(path, recordLength, 0);
  if (!made.ok()) {
    ADD_FAILURE() << "createIndexedFile " << path << ": " << made.message;
    return false;
  }
  const kvp::OpenResult opened = kvp::openFile(path, kvp::Access::ReadWrite, kvp::Share::DenyNone);
  if (opened.fd == 0) {
    ADD_FAILURE() << "cannot open " << path;
    return false;
  }
  bool ok = true;
  std::vector<uint8_t> bytes(static_cast<size_t>(recordLength));
  for (size_t n = 0; n < records.size(); ++n) {
    std::fill(bytes.begin(), bytes.end(), 0);
    std::copy_n(records[n].begin(), std::min(records[n].size(), bytes.size()), bytes.begin());
    const uint64_t offset = kHead + n * static_cast<uint64_t>(recordLength);
    ok = ok && kvp::writeAt(opened.fd, offset, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
                   static_cast<int64_t>(bytes.size());
  }
  uint8_t count[4];
  kv::putBE32(count, static_cast<uint32_t>(records.size()));
  // The count is written only when every record was, since a failed write leaves ok false and
  // skips the writes after it.
  ok = ok && kvp::writeAt(opened.fd, kv::kIdxHighestRecord, count, 4) == 4;
  kvp::closeFile(opened.fd);
  if (!ok) ADD_FAILURE() << "cannot write the records of " << path;
  return ok;
}

}  // namespace kvtest
