// The per-file block cache.
//
// Every block of a keyed file is read and written through a small list of
// BlockBuffers owned by its OpenFile. Buffers always hold blocks deciphered;
// blocks of protected files are enciphered only for the write and
// deciphered again at once.
//
// Contract: only the thread that holds the environment's operationLock on
// behalf of the file uses its cache (so it needs no lock of its own). Other
// processes' changes are detected through the header's change counter when
// the header lock is taken (header_lock.h), which then discards the cache.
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
  int32_t dirty;      // 1: the bytes differ from the file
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
// change the bytes and then sets `dirty` itself. The reference is valid
// until the next getBlock on the file.
BlockBuffer& getBlock(OpenFile& file, int32_t address, int32_t expectedType);

// Writes one dirty buffer to its file, touching the header first (so the
// change counter moves before any block changes on disk); key and data
// blocks of protected files are enciphered for the write only. Raises 19
// (own address wrong, short write) and the header write's 14 and 19.
void writeBack(BlockBuffer& buffer);

// Exchanges the identities of two buffers of one file: the block address,
// the segment file and offset each stands for, the disk image kept for the
// journal, and the own-address field in their bytes, so that each buffer's contents become the block the other
// buffer was. Both are marked dirty; their ages stay. Nothing is read or
// written, nothing raises.
void exchangeBlockIdentities(BlockBuffer& a, BlockBuffer& b);

// Writes back every dirty buffer of the file, in list order.
void flushCache(OpenFile& file);

// Empties every buffer (address and age 0, not dirty) without writing.
void discardCache(OpenFile& file);

// Creates the cache at open: max(8, 3 x (lastKey + 1)) zero-filled buffers.
// Raises 8.
void createCache(OpenFile& file);

// Frees every buffer of the file (at close).
void freeCache(OpenFile& file);

// Gives back the buffers a transaction added (those beyond cacheSlots), at
// commit and rollback; their contents must already be written or dropped.
void releaseExtraBuffers(OpenFile& file);

}  // namespace kv
