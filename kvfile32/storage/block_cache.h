// The per-file block cache.
//
// Every block of a keyed file is read and written through the BlockBuffers
// owned by its OpenFile. Buffers always hold blocks deciphered; blocks of
// protected files are enciphered only for the write and deciphered again at
// once.
//
// A file's buffers are found by block address through a hash, and kept in
// two lists in order of use: the clean ones (empty buffers first) and the
// dirty ones. The cache starts with max(8, 3 x keys) buffers and grows on a
// miss while the memory budget allows (cache_budget.h); then it replaces its
// least recently used block. During a transaction a dirty block is never
// replaced: the cache grows instead, beyond the budget if it must, until
// cacheSlots buffers are clean; commit and rollback give those buffers back.
//
// Contract: only the thread that holds the environment's operationLock on
// behalf of the file uses its cache (so it needs no lock of its own). Other
// processes' changes are detected through the header's change counter when
// the header lock is taken (header_lock.h), which then discards the cache.
// A buffer's `dirty` is set through markDirty only, so that the cache knows
// its dirty blocks without looking at every buffer.
#pragma once

#include <cstdint>

#include "kvfile32/storage/file_header.h"
#include "open_file.h"

namespace kv {

struct BlockBuffer {
  BlockBuffer* next;  // next slot of the file's list, in creation order
  OpenFile* owner;
  int32_t address;    // block address held; 0 = empty
  uint32_t age;       // the file's cacheClock at the last use
  int32_t fileOffset; // offset of the block in its segment file
  int32_t fd;         // descriptor of the segment file the block is in
  int32_t dirty;      // 1: the bytes differ from the file (set by markDirty)
  int32_t size;       // block size in bytes
  uint8_t* bytes;     // blockSize bytes, deciphered
  // The block as it stands on disk (enciphered where the file is), kept for
  // the journal while the file keeps one, so that saving the old image of a
  // block costs no read; valid only when imageValid is 1.
  uint8_t* image;
  int32_t imageValid;
  // 1 while flushCache has saved the block's changes in the journal ahead of
  // its write-back.
  int32_t journaled;
  // The cache's own bookkeeping: the list of clean or dirty buffers it is
  // on, its chain in the address hash, and the discard generation it was
  // filled in (a buffer of an older one is empty whatever `address` says).
  BlockBuffer* previous;  // the slot before this one in creation order
  BlockBuffer* usePrev;
  BlockBuffer* useNext;
  BlockBuffer* hashNext;
  uint32_t generation;
  int32_t onList;     // kOnNoList, kOnCleanList or kOnDirtyList
};

enum : int32_t { kOnNoList = 0, kOnCleanList = 1, kOnDirtyList = 2 };

// A buffer list in order of use, least recently used first.
struct BufferList {
  BlockBuffer* head = nullptr;
  BlockBuffer* tail = nullptr;
  int32_t count = 0;
};

// The index of one file's cache (OpenFile::cacheIndex).
struct BlockCache {
  BlockBuffer** buckets = nullptr;  // the address hash: chains through hashNext
  uint32_t bucketCount = 0;         // a power of two
  uint32_t bucketBits = 0;
  BufferList clean;                 // empty and clean buffers
  BufferList dirty;                 // dirty buffers
  BlockBuffer* last = nullptr;      // the end of the creation-order list
  int32_t buffers = 0;
  int64_t bytes = 0;                // charged to the budget
  Environment* env = nullptr;       // the environment charged
  uint32_t generation = 1;
};

// What getBlock expects at an address: a block type (kBlockType* of
// file_header.h) or one of these.
enum : int32_t {
  kExpectFresh = 0,  // a fresh or free block; appends at endAddress
  kExpectAny = 1,
};

// Returns the buffer holding the block at `address`, reading (or, for
// kExpectFresh at endAddress, appending) it when it is not cached. A hit
// costs no system call and no allocation, and its type is not checked.
// Raises 20 (address 0, below the first block, or not a block boundary in a
// file without data blocks), 28 (segment number above lastSegment or the
// block size's limit, segment file missing or of the wrong kind), 4 (end of
// file in physical-order reading), 10 (short read), 11 (own address or type
// wrong), 24 (append short, or beyond 2 GiB), 19 (writing back the dirty
// buffer it had to reuse), 8. A failed read leaves the chosen buffer empty
// and the others unchanged. During a transaction a dirty buffer is never
// reused: the cache grows until cacheSlots buffers are clean. The caller may
// change the bytes and then calls markDirty. The reference is valid until
// the next getBlock on the file.
BlockBuffer& getBlock(OpenFile& file, int32_t address, int32_t expectedType);

// The buffer holding `address`, or null; reads nothing and does not count
// as a use.
BlockBuffer* cachedBlock(const OpenFile& file, int32_t address);

// True when the buffer holds a block (it is not empty).
bool holdsBlock(const BlockBuffer& buffer);

// Marks a buffer of the cache dirty: it is written back before reuse, at
// the header unlock or at commit.
void markDirty(BlockBuffer& buffer);

// True when the file's cache holds a dirty block.
bool hasDirtyBuffers(const OpenFile& file);

// Writes one dirty buffer to its file, touching the header first (so the
// change counter moves before any block changes on disk); key and data
// blocks of protected files are enciphered for the write only. Raises 19
// (own address wrong, short write) and the header write's 14 and 19.
void writeBack(BlockBuffer& buffer);

// Exchanges the identities of two buffers of one file: the block address,
// the segment file and offset each stands for, the disk image kept for the
// journal, and the own-address field in their bytes, so that each buffer's
// contents become the block the other buffer was. Both are marked dirty;
// their ages stay. Nothing is read or written, nothing raises.
void exchangeBlockIdentities(BlockBuffer& a, BlockBuffer& b);

// Writes back every dirty buffer of the file, least recently used first;
// with a journal every old image is saved in one write first.
void flushCache(OpenFile& file);

// Writes back every dirty buffer of the file one by one (writeBack), least
// recently used first.
void writeBackDirty(OpenFile& file);

// Empties every buffer without writing: the dirty ones one by one, the
// clean ones at once (they become empty by a new generation).
void discardCache(OpenFile& file);

// Empties the buffers that hold blocks of the segment file `fd` (before it
// is closed); their changes are dropped.
void forgetSegmentBlocks(OpenFile& file, int32_t fd);

// Creates the cache at open: max(8, 3 x (lastKey + 1)) zero-filled buffers.
// Raises 8 (and then leaves no cache).
void createCache(OpenFile& file);

// Frees every buffer of the file and gives their bytes back (at close).
void freeCache(OpenFile& file);

// Gives back the buffers a transaction added beyond the budget (cacheExtra
// counts them), at commit and rollback; their contents must already be
// written or dropped. The least recently used clean buffers go.
void releaseExtraBuffers(OpenFile& file);

// The number of buffers of the file's cache.
int32_t cacheBufferCount(const OpenFile& file);

}  // namespace kv
