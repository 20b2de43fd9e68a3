// The per-file block cache.
//
// A file's buffers form one list in creation order. Lookup is a scan of that
// list: with 8 to 48 slots outside transactions a scan is cheaper than any
// index, and a hit touches nothing but the list (no system call, no
// allocation). Replacement is least recently used by the file's 32-bit
// clock; empty buffers have age 0 and so are taken first.
#include "kvfile32/storage/block_cache.h"

#include <cstring>
#include <new>
#include <utility>

#include "kvfile32/byte_order.h"
#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/block_cipher.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/storage/header_write.h"
#include "kvfile32/storage/journal.h"
#include "kvfile32/storage/open_file_facts.h"
#include "kvfile32/storage/segment_files.h"
#include "platform/file.h"

namespace kv {

namespace {

constexpr uint32_t kClockHighBit = 0x80000000u;
constexpr int32_t kMinCacheSlots = 8;
constexpr int32_t kSlotsPerKey = 3;

int32_t ownAddress(const BlockBuffer& b) {
  return static_cast<int32_t>(getBE32(b.bytes + kBlockOwnAddress));
}

// Brings the ages back to small numbers once the clock reaches bit 31, so it
// can never wrap and turn the oldest buffer into the youngest. Only buffers
// that hold a block take part: empty ones stay at age 0, which keeps them
// first in line and lets the least recently used block end up with age 1.
void renormaliseClock(OpenFile& file) {
  uint32_t smallest = kClockHighBit;
  uint32_t largest = 0;
  bool any = false;
  for (BlockBuffer* b = file.cache; b != nullptr; b = b->next) {
    if (b->address == 0) continue;
    any = true;
    if (b->age < smallest) smallest = b->age;
    if (b->age > largest) largest = b->age;
  }
  if (!any) {
    file.cacheClock = 1;
    return;
  }
  if (smallest == 0) smallest = 1;  // cannot happen for a stamped buffer; keeps the arithmetic sound
  for (BlockBuffer* b = file.cache; b != nullptr; b = b->next) {
    if (b->address != 0) b->age -= smallest - 1;
  }
  file.cacheClock = largest - smallest + 2;
}

// Advances the clock by one and returns the new value.
uint32_t tick(OpenFile& file) {
  ++file.cacheClock;
  if ((file.cacheClock & kClockHighBit) != 0) renormaliseClock(file);
  return file.cacheClock;
}

BlockBuffer* newBuffer(OpenFile& file) {
  BlockBuffer* b = new (std::nothrow) BlockBuffer();
  if (b == nullptr) raise(kErrNoMemory);
  b->bytes = new (std::nothrow) uint8_t[static_cast<size_t>(file.blockSize)]();
  if (b->bytes == nullptr) {
    delete b;
    raise(kErrNoMemory);
  }
  b->owner = &file;
  b->size = file.blockSize;
  return b;
}

void deleteBuffer(BlockBuffer* b) {
  delete[] b->bytes;
  delete[] b->image;
  delete b;
}

// Keeps the disk bytes of the block for the journal (allocating the copy
// the first time).
void keepImage(BlockBuffer& b, const uint8_t* disk) {
  b.imageValid = 0;
  if (b.image == nullptr) {
    b.image = new (std::nothrow) uint8_t[static_cast<size_t>(b.size)];
    if (b.image == nullptr) return;  // the journal reads the block instead
  }
  std::memcpy(b.image, disk, static_cast<size_t>(b.size));
  b.imageValid = 1;
}

// Appends a new buffer to the end of the list, for a transaction whose dirty
// blocks must stay in memory until commit.
BlockBuffer& growCache(OpenFile& file) {
  BlockBuffer* b = newBuffer(file);
  BlockBuffer** link = &file.cache;
  while (*link != nullptr) link = &(*link)->next;
  *link = b;
  ++file.cacheExtra;
  return *b;
}

// The buffer a missing block goes into.
BlockBuffer& chooseBuffer(OpenFile& file) {
  const bool tx = inTransaction(file);
  BlockBuffer* victim = file.cache;
  int32_t clean = 0;
  for (BlockBuffer* b = file.cache; b != nullptr; b = b->next) {
    if (b->address == 0) b->age = 0;
    if (b->dirty == 0) ++clean;
    if (b == victim) continue;
    // During a transaction a dirty block must stay in memory, so a clean
    // buffer is preferred over a dirty one whatever their ages.
    if (tx && b->dirty != 0) continue;
    if (b->age < victim->age || (tx && victim->dirty != 0)) victim = b;
  }
  if (victim == nullptr) raise(kErrNoMemory);  // a file without a cache: nothing to read into
  if (tx && clean < file.cacheSlots) return growCache(file);
  if (victim->dirty != 0) {
    if (tx) return growCache(file);
    writeBack(*victim);
  }
  return *victim;
}

// Raises `physicalEnd` when the failure is the end of a physical-order
// scan, else `otherwise`.
[[noreturn]] void raiseRead(bool physicalEnd, int32_t otherwise) {
  raise(physicalEnd ? kErrEndOfFile : otherwise);
}

}  // namespace

BlockBuffer& getBlock(OpenFile& file, int32_t address, int32_t expectedType) {
  if (address == 0) raise(kErrBadAddress);
  const BlockLocation where =
      requireBlockLocation(static_cast<uint32_t>(address), file.blockSize, hasDataBlocks(file));
  if (file.segFd[where.segment] == 0) {
    if (where.segment > file.header[kHdrLastSegment]) raise(kErrSegmentNumber);
    openSegment(file, where.segment);
  }
  const kvp::FileDesc fd = file.segFd[where.segment];

  for (BlockBuffer* b = file.cache; b != nullptr; b = b->next) {
    if (b->address == address) {
      b->age = tick(file);
      return *b;
    }
  }

  BlockBuffer& buffer = chooseBuffer(file);
  buffer.address = 0;
  buffer.age = 0;
  buffer.dirty = 0;
  buffer.imageValid = 0;
  buffer.journaled = 0;
  buffer.owner = &file;
  const bool journal = journalEnabled(file);
  const uint32_t size = static_cast<uint32_t>(buffer.size);
  const int32_t endAddress = static_cast<int32_t>(getBE32(file.header + kHdrEndAddress));

  if (address == endAddress && expectedType == kExpectFresh) {
    for (uint32_t i = 0; i < size; ++i) buffer.bytes[i] = 0;
    buffer.bytes[0] = kBlockTypeFree;
    putBE32(buffer.bytes + kBlockOwnAddress, static_cast<uint32_t>(address));
    // The file must never reach the lock regions above 2 GiB.
    if (static_cast<uint64_t>(where.offset) + size > kRecordLockBase) raise(kErrFileFull);
    if (journaledWrite(file, where.segment, static_cast<uint64_t>(where.offset), buffer.bytes, size) !=
        static_cast<int64_t>(size)) {
      raise(kErrFileFull);
    }
    if (journal) keepImage(buffer, buffer.bytes);  // plain: a fresh block is never enciphered
    buffer.dirty = 1;
    putBE32(file.header + kHdrEndAddress, static_cast<uint32_t>(endAddress) + size);
    file.flags |= kFileHeaderChanged;
  } else {
    const bool physicalEnd =
        (file.flags & kFilePhysical) != 0 && address == endAddress && expectedType == kExpectAny;
    const int64_t got = kvp::readAt(fd, static_cast<uint64_t>(where.offset), buffer.bytes, size);
    if (got != static_cast<int64_t>(size)) raiseRead(physicalEnd && got == 0, kErrKeyBufferRead);
    if (journal) keepImage(buffer, buffer.bytes);
    decipherBlock(file, buffer.bytes, size);
    if (ownAddress(buffer) != address) raiseRead(physicalEnd, kErrKeyHeaderAddress);
    const int32_t type = buffer.bytes[0];
    if (expectedType != kExpectAny && type != expectedType) {
      // The head of the free-block chain of a file without data blocks may
      // still carry the type of the key block it was.
      const bool freeChainHead = expectedType == kExpectFresh && type == kBlockTypeKey && !hasDataBlocks(file) &&
                                 address == static_cast<int32_t>(getBE32(file.header + kHdrFreeBlockHint));
      if (!freeChainHead) raise(kErrKeyHeaderAddress);
    }
  }

  buffer.address = address;
  buffer.age = tick(file);
  buffer.fd = fd;
  buffer.fileOffset = static_cast<int32_t>(where.offset);
  return buffer;
}

void writeBack(BlockBuffer& buffer) {
  OpenFile& file = *buffer.owner;
  if (buffer.address == 0 || ownAddress(buffer) != buffer.address) raise(kErrWrite);
  // Other processes must see the change counter move before any block of
  // the file changes on disk: the first write-back of a lock period writes
  // the header. Later ones leave it alone; the header needs writing again at
  // the unlock only when the copy changes after that first write (whoever
  // changes it marks it so), not because more blocks followed.
  if (file.headerTouched == 0) {
    file.flags |= kFileHeaderChanged;
    touchHeader(file);
  }
  const uint32_t size = static_cast<uint32_t>(buffer.size);
  // What the write replaces goes to the journal first.
  const int32_t segment = segmentOfDescriptor(file, buffer.fd);
  const bool enciphered = encipherBlock(file, buffer.bytes, size);
  try {
    // flushCache may have saved the block's span already (journaled 1).
    if (buffer.journaled == 0) {
      journalSaveBlock(file, segment, static_cast<uint32_t>(buffer.fileOffset), size,
                       buffer.imageValid != 0 ? buffer.image : nullptr, buffer.bytes);
    }
    buffer.journaled = 0;
    journalFlush(file);
  } catch (...) {
    if (enciphered) decipherBlock(file, buffer.bytes, size);
    throw;
  }
  const int64_t written = kvp::writeAt(buffer.fd, static_cast<uint32_t>(buffer.fileOffset), buffer.bytes, size);
  buffer.imageValid = 0;
  if (written == static_cast<int64_t>(size) && journalEnabled(file)) keepImage(buffer, buffer.bytes);
  if (enciphered) decipherBlock(file, buffer.bytes, size);
  if (written != static_cast<int64_t>(size)) raise(kErrWrite);
  buffer.dirty = 0;
}

void exchangeBlockIdentities(BlockBuffer& a, BlockBuffer& b) {
  std::swap(a.address, b.address);
  std::swap(a.fileOffset, b.fileOffset);
  std::swap(a.fd, b.fd);
  // The disk image of a block belongs to its place in the file: it goes
  // with the address, or the journal would save the other block's old bytes
  // as this one's (and a rollback would write them there).
  std::swap(a.image, b.image);
  std::swap(a.imageValid, b.imageValid);
  std::swap(a.journaled, b.journaled);
  uint8_t own[4];
  std::memcpy(own, a.bytes + kBlockOwnAddress, sizeof own);
  std::memcpy(a.bytes + kBlockOwnAddress, b.bytes + kBlockOwnAddress, sizeof own);
  std::memcpy(b.bytes + kBlockOwnAddress, own, sizeof own);
  a.dirty = 1;
  b.dirty = 1;
}

void flushCache(OpenFile& file) {
  bool any = false;
  for (BlockBuffer* b = file.cache; b != nullptr && !any; b = b->next) any = b->dirty != 0;
  if (!any) return;
  if (journalEnabled(file)) {
    // Every old image goes to the journal in one write, the header's first
    // (the first write-back touches it).
    if (file.headerTouched == 0) journalSave(file, 0, 0, kHeaderSize, nullptr);
    const bool plain = file.cipherStart <= 0;
    for (BlockBuffer* b = file.cache; b != nullptr; b = b->next) {
      if (b->dirty == 0 || b->address == 0) continue;
      // The spans of enciphered blocks are found at their write-back (the
      // cipher runs through the whole block).
      if (!plain) continue;
      journalSaveBlock(file, segmentOfDescriptor(file, b->fd), static_cast<uint32_t>(b->fileOffset),
                       static_cast<uint32_t>(b->size), b->imageValid != 0 ? b->image : nullptr, b->bytes);
      b->journaled = 1;  // saved: its write-back below need not save it again
    }
  }
  try {
    journalFlush(file);
    for (BlockBuffer* b = file.cache; b != nullptr; b = b->next) {
      if (b->dirty != 0) writeBack(*b);
    }
  } catch (...) {
    for (BlockBuffer* b = file.cache; b != nullptr; b = b->next) b->journaled = 0;
    throw;
  }
}

void discardCache(OpenFile& file) {
  for (BlockBuffer* b = file.cache; b != nullptr; b = b->next) {
    b->address = 0;
    b->age = 0;
    b->dirty = 0;
    b->imageValid = 0;
    b->journaled = 0;
  }
}

void createCache(OpenFile& file) {
  if (blockSizeCode(file.blockSize) < 0) raise(kErrNotKeyed);
  const int32_t keys = (file.lastKey >= 0 && file.lastKey < kMaxKeys) ? file.lastKey + 1 : kMaxKeys;
  const int32_t slots = keys * kSlotsPerKey > kMinCacheSlots ? keys * kSlotsPerKey : kMinCacheSlots;
  file.cacheSlots = slots;
  file.cacheExtra = 0;
  BlockBuffer** link = &file.cache;
  while (*link != nullptr) link = &(*link)->next;
  for (int32_t i = 0; i < slots; ++i) {
    *link = newBuffer(file);  // a failure leaves the buffers made so far listed, for freeCache
    link = &(*link)->next;
  }
}

void freeCache(OpenFile& file) {
  BlockBuffer* b = file.cache;
  while (b != nullptr) {
    BlockBuffer* next = b->next;
    deleteBuffer(b);
    b = next;
  }
  file.cache = nullptr;
  file.cacheExtra = 0;
}

void releaseExtraBuffers(OpenFile& file) {
  BlockBuffer** link = &file.cache;
  for (int32_t i = 0; i < file.cacheSlots && *link != nullptr; ++i) link = &(*link)->next;
  BlockBuffer* b = *link;
  *link = nullptr;
  while (b != nullptr) {
    BlockBuffer* next = b->next;
    deleteBuffer(b);
    b = next;
  }
  file.cacheExtra = 0;
}

}  // namespace kv
