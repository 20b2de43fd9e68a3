// The per-file block cache.
//
// Buffers are found through an address hash (chains through hashNext, as
// many buckets as buffers or more), so a hit costs no scan, no system call
// and no allocation. Replacement is least recently used: every use moves a
// buffer to the end of its list, so the head of the clean list is the
// victim, and empty buffers are put at its head to be taken first. Dirty
// buffers have their own list, in order of use too: flushing, committing
// and checking for changes visit only them. Emptying the whole
// cache starts a new generation instead of visiting the clean buffers.
//
// The ages of the file's 32-bit clock are still stamped on every use: other
// code reads them, and outside a transaction the older of the clean and the
// dirty list's heads is the one replaced.
#include "kvfile32/storage/block_cache.h"

#include <cstring>
#include <new>
#include <utility>

#include "kvfile32/byte_order.h"
#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/block_cipher.h"
#include "kvfile32/storage/cache_budget.h"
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
constexpr uint32_t kMinBucketBits = 4;

int32_t ownAddress(const BlockBuffer& b) {
  return static_cast<int32_t>(getBE32(b.bytes + kBlockOwnAddress));
}

// ---- lists in order of use ------------------------------------------------

BufferList& listOf(BlockCache& c, const BlockBuffer& b) { return b.onList == kOnDirtyList ? c.dirty : c.clean; }

void unlinkUse(BlockCache& c, BlockBuffer& b) {
  if (b.onList == kOnNoList) return;
  BufferList& list = listOf(c, b);
  if (b.usePrev != nullptr) b.usePrev->useNext = b.useNext; else list.head = b.useNext;
  if (b.useNext != nullptr) b.useNext->usePrev = b.usePrev; else list.tail = b.usePrev;
  b.usePrev = b.useNext = nullptr;
  --list.count;
  b.onList = kOnNoList;
}

void pushTail(BlockCache& c, BlockBuffer& b, int32_t which) {
  unlinkUse(c, b);
  BufferList& list = which == kOnDirtyList ? c.dirty : c.clean;
  b.usePrev = list.tail;
  b.useNext = nullptr;
  if (list.tail != nullptr) list.tail->useNext = &b; else list.head = &b;
  list.tail = &b;
  ++list.count;
  b.onList = which;
}

void pushCleanHead(BlockCache& c, BlockBuffer& b) {
  unlinkUse(c, b);
  BufferList& list = c.clean;
  b.usePrev = nullptr;
  b.useNext = list.head;
  if (list.head != nullptr) list.head->usePrev = &b; else list.tail = &b;
  list.head = &b;
  ++list.count;
  b.onList = kOnCleanList;
}

// ---- the address hash -----------------------------------------------------

uint32_t bucketOf(const BlockCache& c, int32_t address) {
  return (static_cast<uint32_t>(address) * 0x9E3779B1u) >> (32 - c.bucketBits);
}

void hashInsert(BlockCache& c, BlockBuffer& b) {
  BlockBuffer*& chain = c.buckets[bucketOf(c, b.address)];
  b.hashNext = chain;
  chain = &b;
}

void hashRemove(BlockCache& c, BlockBuffer& b) {
  for (BlockBuffer** link = &c.buckets[bucketOf(c, b.address)]; *link != nullptr; link = &(*link)->hashNext) {
    if (*link == &b) {
      *link = b.hashNext;
      b.hashNext = nullptr;
      return;
    }
  }
}

// Doubles the buckets once there are more buffers than buckets. A failed
// allocation keeps the table as it is: chains get longer, nothing is lost.
void growHash(BlockCache& c, const OpenFile& file) {
  if (static_cast<uint32_t>(c.buffers) <= c.bucketCount || c.bucketBits >= 30) return;
  const uint32_t bits = c.bucketBits + 1;
  const uint32_t count = 1u << bits;
  BlockBuffer** buckets = new (std::nothrow) BlockBuffer*[count]();
  if (buckets == nullptr) return;
  chargeCacheBytes(c.env, static_cast<int64_t>(count - c.bucketCount) * static_cast<int64_t>(sizeof(BlockBuffer*)),
                   true);
  c.bytes += static_cast<int64_t>(count - c.bucketCount) * static_cast<int64_t>(sizeof(BlockBuffer*));
  delete[] c.buckets;
  c.buckets = buckets;
  c.bucketCount = count;
  c.bucketBits = bits;
  for (BlockBuffer* b = file.cache; b != nullptr; b = b->next) {
    b->hashNext = nullptr;
    if (b->address != 0) hashInsert(c, *b);
  }
}

// ---- buffers --------------------------------------------------------------

bool isEmpty(const BlockCache& c, const BlockBuffer& b) { return b.address == 0 || b.generation != c.generation; }

// Makes a buffer empty and puts it first in line for reuse.
void emptyBuffer(BlockCache& c, BlockBuffer& b) {
  if (b.address != 0) hashRemove(c, b);
  b.address = 0;
  b.age = 0;
  b.dirty = 0;
  b.imageValid = 0;
  b.journaled = 0;
  pushCleanHead(c, b);
}

// The bytes one buffer costs: its record and block, and the copy of the
// disk image when the journal keeps one.
int64_t bufferCost(int32_t blockSize, bool image) {
  return static_cast<int64_t>(sizeof(BlockBuffer)) + blockSize + (image ? blockSize : 0);
}

void deleteBuffer(BlockBuffer* b) {
  delete[] b->bytes;
  delete[] b->image;
  delete b;
}

// Adds a buffer to the file's cache, charged to the budget (beyond it when
// `force`; as a transaction's extra when `extra`); null when the budget or
// the memory says no.
BlockBuffer* addBuffer(OpenFile& file, bool force, bool extra) {
  BlockCache& c = *file.cacheIndex;
  const bool image = journalEnabled(file);
  const int64_t cost = bufferCost(file.blockSize, image);
  if (!chargeCacheBytes(c.env, cost, force)) return nullptr;
  BlockBuffer* b = new (std::nothrow) BlockBuffer();
  if (b != nullptr) {
    b->bytes = new (std::nothrow) uint8_t[static_cast<size_t>(file.blockSize)]();
    if (image && b->bytes != nullptr) b->image = new (std::nothrow) uint8_t[static_cast<size_t>(file.blockSize)];
    if (b->bytes == nullptr || (image && b->image == nullptr)) {
      deleteBuffer(b);
      b = nullptr;
    }
  }
  if (b == nullptr) {
    releaseCacheBytes(c.env, cost);
    return nullptr;
  }
  b->owner = &file;
  b->size = file.blockSize;
  b->generation = c.generation;
  b->previous = c.last;
  if (c.last != nullptr) c.last->next = b; else file.cache = b;
  c.last = b;
  ++c.buffers;
  c.bytes += cost;
  if (extra) ++file.cacheExtra;
  pushCleanHead(c, *b);
  growHash(c, file);
  return b;
}

void removeBuffer(OpenFile& file, BlockBuffer& b) {
  BlockCache& c = *file.cacheIndex;
  if (b.address != 0) hashRemove(c, b);
  unlinkUse(c, b);
  if (b.previous != nullptr) b.previous->next = b.next; else file.cache = b.next;
  if (b.next != nullptr) b.next->previous = b.previous; else c.last = b.previous;
  const int64_t cost = bufferCost(b.size, b.image != nullptr);
  --c.buffers;
  c.bytes -= cost;
  releaseCacheBytes(c.env, cost);
  deleteBuffer(&b);
}

// Brings the ages back to small numbers once the clock reaches bit 31, so it
// can never wrap and turn the oldest buffer into the youngest. Only buffers
// that hold a block take part: empty ones go to age 0, which keeps them
// first in line and lets the least recently used block end up with age 1.
// Visits every buffer, once in two thousand million uses.
void renormaliseClock(OpenFile& file) {
  const BlockCache& c = *file.cacheIndex;
  uint32_t smallest = kClockHighBit;
  uint32_t largest = 0;
  bool any = false;
  for (BlockBuffer* b = file.cache; b != nullptr; b = b->next) {
    if (isEmpty(c, *b)) {
      b->age = 0;
      continue;
    }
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
    if (!isEmpty(c, *b)) b->age -= smallest - 1;
  }
  file.cacheClock = largest - smallest + 2;
}

// Advances the clock by one and returns the new value.
uint32_t tick(OpenFile& file) {
  ++file.cacheClock;
  if ((file.cacheClock & kClockHighBit) != 0) renormaliseClock(file);
  return file.cacheClock;
}

// Marks a use: the buffer goes to the end of its list.
void touch(OpenFile& file, BlockBuffer& b) {
  b.age = tick(file);
  BlockCache& c = *file.cacheIndex;
  if (b.onList != kOnNoList && listOf(c, b).tail != &b) pushTail(c, b, b.onList);
}

// Keeps the disk bytes of the block for the journal (allocating the copy
// the first time). Buffers added while the file keeps a journal have their
// copy from the start, counted in the budget; only those made before (the
// minimum, at open) get it here, beyond the budget if need be.
void keepImage(BlockBuffer& b, const uint8_t* disk) {
  b.imageValid = 0;
  if (b.image == nullptr) {
    BlockCache& c = *b.owner->cacheIndex;
    chargeCacheBytes(c.env, b.size, true);
    b.image = new (std::nothrow) uint8_t[static_cast<size_t>(b.size)];
    if (b.image == nullptr) {
      releaseCacheBytes(c.env, b.size);
      return;  // the journal reads the block instead
    }
    c.bytes += b.size;
  }
  std::memcpy(b.image, disk, static_cast<size_t>(b.size));
  b.imageValid = 1;
}

// Brings a valid image up to what was just written: only the 64-byte pieces
// that differ are copied. A block written back usually differs from its
// image in a few places, and writing the whole copy costs more than
// comparing it (the copy is seldom in the processor's cache any more).
void refreshImage(BlockBuffer& b, const uint8_t* disk) {
  if (b.image == nullptr || b.imageValid == 0) {
    keepImage(b, disk);
    return;
  }
  constexpr size_t kPiece = 64;
  const size_t size = static_cast<size_t>(b.size);
  for (size_t at = 0; at < size; at += kPiece) {
    const size_t n = size - at < kPiece ? size - at : kPiece;
    if (std::memcmp(b.image + at, disk + at, n) != 0) std::memcpy(b.image + at, disk + at, n);
  }
}

// Takes a buffer off its list and out of the hash, for a new block.
BlockBuffer& take(BlockCache& c, BlockBuffer& b) {
  if (b.address != 0) hashRemove(c, b);
  unlinkUse(c, b);
  b.address = 0;
  return b;
}

// The buffer a missing block goes into. `stale` is an empty buffer that
// held the address before the cache was last emptied, if there is one.
BlockBuffer& chooseBuffer(OpenFile& file, BlockBuffer* stale) {
  BlockCache& c = *file.cacheIndex;
  if (stale != nullptr) return take(c, *stale);
  // A buffer made dirty behind the cache's back is moved where it belongs
  // rather than reused.
  while (c.clean.head != nullptr && c.clean.head->dirty != 0) pushTail(c, *c.clean.head, kOnDirtyList);
  BlockBuffer* head = c.clean.head;
  if (head != nullptr && isEmpty(c, *head)) return take(c, *head);
  if (c.buffers < file.cacheSlots) {
    // Never fewer than the minimum, whatever the budget says.
    BlockBuffer* added = addBuffer(file, true, false);
    if (added == nullptr) raise(kErrNoMemory);
    return take(c, *added);
  }
  if (BlockBuffer* added = addBuffer(file, false, false)) return take(c, *added);
  if (inTransaction(file)) {
    // A dirty block must stay in memory until commit: while fewer than
    // cacheSlots buffers are clean the cache grows, beyond the budget.
    if (c.clean.count < file.cacheSlots || head == nullptr) {
      BlockBuffer* added = addBuffer(file, true, true);
      if (added == nullptr) raise(kErrNoMemory);
      return take(c, *added);
    }
    return take(c, *head);
  }
  BlockBuffer* victim = head;
  BlockBuffer* dirty = c.dirty.head;
  if (victim == nullptr || (dirty != nullptr && dirty->age < victim->age)) victim = dirty;
  if (victim == nullptr) raise(kErrNoMemory);
  if (victim->dirty != 0) writeBack(*victim);
  return take(c, *victim);
}

// Raises `physicalEnd` when the failure is the end of a physical-order
// scan, else `otherwise`.
[[noreturn]] void raiseRead(bool physicalEnd, int32_t otherwise) {
  raise(physicalEnd ? kErrEndOfFile : otherwise);
}

// Looks the address up: the buffer holding it, or null with `stale` set to
// an emptied buffer that held it, if any.
BlockBuffer* lookUp(const BlockCache& c, int32_t address, BlockBuffer*& stale) {
  stale = nullptr;
  if (c.bucketCount == 0) return nullptr;
  for (BlockBuffer* b = c.buckets[bucketOf(c, address)]; b != nullptr; b = b->hashNext) {
    if (b->address != address) continue;
    if (b->generation == c.generation) return b;
    stale = b;
  }
  return nullptr;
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
  if (file.cacheIndex == nullptr) raise(kErrNoMemory);  // a file without a cache: nothing to read into
  BlockCache& c = *file.cacheIndex;

  BlockBuffer* stale = nullptr;
  if (BlockBuffer* hit = lookUp(c, address, stale)) {
    touch(file, *hit);
    return *hit;
  }

  BlockBuffer& buffer = chooseBuffer(file, stale);
  buffer.address = 0;
  buffer.age = 0;
  buffer.dirty = 0;
  buffer.imageValid = 0;
  buffer.journaled = 0;
  buffer.owner = &file;
  buffer.generation = c.generation;
  const bool journal = journalEnabled(file);
  const uint32_t size = static_cast<uint32_t>(buffer.size);
  const int32_t endAddress = static_cast<int32_t>(getBE32(file.header + kHdrEndAddress));
  bool fresh = false;

  try {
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
      fresh = true;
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
  } catch (...) {
    emptyBuffer(c, buffer);
    throw;
  }

  buffer.address = address;
  buffer.fd = fd;
  buffer.fileOffset = static_cast<int32_t>(where.offset);
  hashInsert(c, buffer);
  pushTail(c, buffer, kOnCleanList);
  buffer.age = tick(file);
  if (fresh) markDirty(buffer);
  return buffer;
}

BlockBuffer* cachedBlock(const OpenFile& file, int32_t address) {
  if (file.cacheIndex == nullptr || address == 0) return nullptr;
  BlockBuffer* stale = nullptr;
  return lookUp(*file.cacheIndex, address, stale);
}

bool holdsBlock(const BlockBuffer& buffer) {
  return buffer.owner != nullptr && buffer.owner->cacheIndex != nullptr &&
         !isEmpty(*buffer.owner->cacheIndex, buffer);
}

void markDirty(BlockBuffer& buffer) {
  if (buffer.dirty != 0 && buffer.onList == kOnDirtyList) return;
  buffer.dirty = 1;
  if (buffer.owner == nullptr || buffer.owner->cacheIndex == nullptr || buffer.onList == kOnNoList) return;
  pushTail(*buffer.owner->cacheIndex, buffer, kOnDirtyList);
}

bool hasDirtyBuffers(const OpenFile& file) {
  return file.cacheIndex != nullptr && file.cacheIndex->dirty.count > 0;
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
  if (written == static_cast<int64_t>(size) && journalEnabled(file)) {
    refreshImage(buffer, buffer.bytes);
  } else {
    buffer.imageValid = 0;
  }
  if (enciphered) decipherBlock(file, buffer.bytes, size);
  if (written != static_cast<int64_t>(size)) raise(kErrWrite);
  buffer.dirty = 0;
  if (buffer.onList == kOnDirtyList) pushTail(*file.cacheIndex, buffer, kOnCleanList);
}

void exchangeBlockIdentities(BlockBuffer& a, BlockBuffer& b) {
  BlockCache* c = a.owner != nullptr ? a.owner->cacheIndex : nullptr;
  if (c != nullptr) {
    if (a.address != 0) hashRemove(*c, a);
    if (b.address != 0) hashRemove(*c, b);
  }
  std::swap(a.address, b.address);
  std::swap(a.fileOffset, b.fileOffset);
  std::swap(a.fd, b.fd);
  // The disk image of a block belongs to its place in the file: it goes
  // with the address, or the journal would save the other block's old bytes
  // as this one's (and a rollback would write them there).
  std::swap(a.image, b.image);
  std::swap(a.imageValid, b.imageValid);
  std::swap(a.journaled, b.journaled);
  if (c != nullptr) {
    if (a.address != 0) hashInsert(*c, a);
    if (b.address != 0) hashInsert(*c, b);
  }
  uint8_t own[4];
  std::memcpy(own, a.bytes + kBlockOwnAddress, sizeof own);
  std::memcpy(a.bytes + kBlockOwnAddress, b.bytes + kBlockOwnAddress, sizeof own);
  std::memcpy(b.bytes + kBlockOwnAddress, own, sizeof own);
  markDirty(a);
  markDirty(b);
}

void flushCache(OpenFile& file) {
  if (!hasDirtyBuffers(file)) return;
  BlockCache& c = *file.cacheIndex;
  if (journalEnabled(file)) {
    // Every old image goes to the journal in one write, the header's first
    // (the first write-back touches it).
    if (file.headerTouched == 0) journalSave(file, 0, 0, kHeaderSize, nullptr);
    const bool plain = file.cipherStart <= 0;
    for (BlockBuffer* b = c.dirty.head; b != nullptr; b = b->useNext) {
      if (b->address == 0) continue;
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
    writeBackDirty(file);
  } catch (...) {
    for (BlockBuffer* b = c.dirty.head; b != nullptr; b = b->useNext) b->journaled = 0;
    throw;
  }
}

void writeBackDirty(OpenFile& file) {
  if (file.cacheIndex == nullptr) return;
  BlockCache& c = *file.cacheIndex;
  // Each write-back moves its buffer to the clean list.
  while (c.dirty.head != nullptr) {
    BlockBuffer& b = *c.dirty.head;
    if (b.dirty == 0) {
      pushTail(c, b, kOnCleanList);
      continue;
    }
    writeBack(b);
  }
}

void discardCache(OpenFile& file) {
  if (file.cacheIndex == nullptr) return;
  BlockCache& c = *file.cacheIndex;
  while (c.dirty.head != nullptr) emptyBuffer(c, *c.dirty.head);
  if (++c.generation == 0) {
    // Once in four thousand million discards the generations start again:
    // every buffer is emptied for good.
    c.generation = 1;
    for (BlockBuffer* b = file.cache; b != nullptr; b = b->next) {
      if (b->address != 0) hashRemove(c, *b);
      b->address = 0;
      b->generation = 1;
    }
  }
  // The ages of the emptied buffers no longer count (they read as 0 to the
  // cache); the clean list keeps them ahead of every block read from now on.
}

void forgetSegmentBlocks(OpenFile& file, int32_t fd) {
  if (file.cacheIndex == nullptr) return;
  BlockCache& c = *file.cacheIndex;
  BlockBuffer* b = file.cache;
  while (b != nullptr) {
    BlockBuffer* next = b->next;
    if (b->address != 0 && b->fd == fd) emptyBuffer(c, *b);
    b = next;
  }
}

void createCache(OpenFile& file) {
  if (blockSizeCode(file.blockSize) < 0) raise(kErrNotKeyed);
  const int32_t keys = (file.lastKey >= 0 && file.lastKey < kMaxKeys) ? file.lastKey + 1 : kMaxKeys;
  const int32_t slots = keys * kSlotsPerKey > kMinCacheSlots ? keys * kSlotsPerKey : kMinCacheSlots;
  if (file.cacheIndex != nullptr) freeCache(file);
  BlockCache* c = new (std::nothrow) BlockCache();
  if (c == nullptr) raise(kErrNoMemory);
  c->env = file.env;
  c->bucketBits = kMinBucketBits;
  c->bucketCount = 1u << kMinBucketBits;
  c->buckets = new (std::nothrow) BlockBuffer*[c->bucketCount]();
  if (c->buckets == nullptr) {
    delete c;
    raise(kErrNoMemory);
  }
  c->bytes = static_cast<int64_t>(c->bucketCount) * static_cast<int64_t>(sizeof(BlockBuffer*));
  chargeCacheBytes(c->env, c->bytes, true);
  file.cacheIndex = c;
  file.cache = nullptr;
  file.cacheSlots = slots;
  file.cacheExtra = 0;
  for (int32_t i = 0; i < slots; ++i) {
    if (addBuffer(file, true, false) == nullptr) {
      freeCache(file);
      raise(kErrNoMemory);
    }
  }
}

void freeCache(OpenFile& file) {
  BlockCache* c = file.cacheIndex;
  BlockBuffer* b = file.cache;
  while (b != nullptr) {
    BlockBuffer* next = b->next;
    if (c == nullptr) deleteBuffer(b);
    b = next;
  }
  if (c != nullptr) {
    while (file.cache != nullptr) removeBuffer(file, *file.cache);
    releaseCacheBytes(c->env, c->bytes);
    delete[] c->buckets;
    delete c;
  }
  file.cacheIndex = nullptr;
  file.cache = nullptr;
  file.cacheExtra = 0;
}

void releaseExtraBuffers(OpenFile& file) {
  BlockCache* c = file.cacheIndex;
  if (c == nullptr) return;
  // The least recently used clean buffers go (empty ones first), as many as
  // the transaction added beyond the budget, never below the minimum.
  while (file.cacheExtra > 0 && c->buffers > file.cacheSlots && c->clean.head != nullptr) {
    BlockBuffer& b = *c->clean.head;
    if (b.dirty != 0) {
      pushTail(*c, b, kOnDirtyList);
      continue;
    }
    removeBuffer(file, b);
    --file.cacheExtra;
  }
  file.cacheExtra = 0;
}

int32_t cacheBufferCount(const OpenFile& file) { return file.cacheIndex != nullptr ? file.cacheIndex->buffers : 0; }

}  // namespace kv
