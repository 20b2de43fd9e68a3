// Record storage: placing a record, rewriting it where it is or moving it,
// and giving its storage back.
//
// A keyed file keeps its records in one of three ways:
//
// - In data blocks (kFlagADataBlocks). A data block (type 128) holds a slot
//   count n at block byte 5 and a data area of segUnit = blockSize - 6 bytes
//   from block byte 6. In the area, offsets 0..1 hold the free count F (the
//   bytes used neither by slot words nor by records), the word at 2k the
//   slot word of slot k (1..n): the area offset of its record, 0 for a free
//   slot. Records are packed at the end of the area, from F + 2n + 2 on; a
//   new record goes directly below them. A record's address is the block's
//   address with the slot number in the low byte.
// - In fixed-size slots of recordBufSize bytes at file offsets (files
//   without data blocks), the address being the offset. A freed slot starts
//   with 255 and the next freed slot's address negated (4 bytes); the
//   header's freeRecordHint heads that chain, last freed first.
// - Nowhere (maxRecordLength 0): every record has address 0 and only keys.
//
// A record image, as the writer builds it and as fetchRecord leaves it in
// recordBuf: the key-area length byte (bit 7 set on continuation pieces),
// the key area (keyLength bytes), a big-endian length word whose low 15
// bits count the data bytes, and the data. The stored form in a data block
// is the same, with the data compressed when kFlagBCompressed is set; a record
// that continues in another piece has bit 15 of its length word set and the
// next piece's address (4 bytes) behind its data. Whether it continues is
// decided by the file's nextPiece when the record is stored: not 0, and
// the record is stored with nextPiece as its continuation.
//
// Contract of every function here: the calling thread holds the
// environment's operationLock on behalf of the file and the file's header
// lock; the image lies in one of the file's record buffers (recordBuf or
// recordBuf2; recordBuf3 is the scratch space of compression and must not
// hold anything the caller needs). Header fields change only in the header
// copy, always with flags bit 0x0004. Data block changes are made in cache
// buffers (dirty); slot writes go to the file at once, and inside a
// transaction their old bytes are saved in the undo log first.
//
// Nothing read from the file is trusted: a data block whose counts do not
// add up, a slot word or record outside the data area, a deleted-record
// chain that leads outside the file, are refused with error numbers before
// anything is written.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

// Whether a record placed anew in a data block is locked. Nothing of it
// reaches the disk before the header unlock or the commit, and the header
// lock that the write holds keeps every other writer out until then (and
// readers that do not take the header lock discard what they read when the
// change counter moved), so its lock matters only when it may outlive the
// call: kept by the write (mode 0x1000), or taking over the kept lock of the
// record it replaces. Skip still gives up the current lock, as taking the
// new one would. Records in fixed-size slots are always locked: their
// writes go to the file at once.
enum class NewRecordLock { Take, Skip };

// Stores `image` as a new record and returns its address. `counted` adds 1
// to recordCount (continuation pieces are not counted). Takes the record
// lock of the new record (a busy lock is not raised), in a data block only
// with NewRecordLock::Take. Raises 13 for an
// image whose data length exceeds maxRecordLength or that no data block
// could hold, 12 for a key-area length above keyLength, 24 when the file
// cannot grow, 21 for a damaged deleted-record chain, 14, 15, 19 and 4 for
// slot I/O, and the errors of the block cache and block allocation.
int32_t storeNewRecord(OpenFile& file, const uint8_t* image, bool counted,
                       NewRecordLock lock = NewRecordLock::Take);

// Replaces the record at `address` by `image` and returns the address it
// has afterwards: the same, unless a data block had no room for the larger
// record and it moved. Takes the record lock of the record (a busy lock is
// raised: 23); a record that moves takes its new place's lock as `lock`
// says. Raises 20 for an address that names no record slot, 9 for a
// damaged slot, and the errors of storeNewRecord.
int32_t rewriteRecord(OpenFile& file, int32_t address, const uint8_t* image,
                      NewRecordLock lock = NewRecordLock::Take);

// Gives back the storage of the record at `address` and of its
// continuation pieces, and subtracts 1 from recordCount. The record must
// have been fetched just before (fetchRecord), so that nextPiece names its
// first continuation piece. Pieces are followed only while they are
// continuation pieces (bit 7 of their first byte), so a damaged chain that
// leads into another record does not take that record with it. Clears
// positionAddress and foundAddress.
void freeRecordData(OpenFile& file, int32_t address);

// Gives back the continuation pieces of a chain that begins at `first` (0:
// nothing), as freeRecordData does for a record's chain; recordCount does
// not change. Uses recordBuf (each piece is fetched there, locked) and
// leaves nextPiece 0.
void freePieceChain(OpenFile& file, int32_t first);

// freePieceChain for the failure path of a write: pieces stored for a record
// that is not going to be stored after all. Whatever fails while they are
// given back is swallowed; the thread's error number stays that of the
// failure being handled.
void discardPieces(OpenFile& file, int32_t first);

// The data-block side, apart for the record writer's tests.

// Puts the image into a data block with room: the block that last had room
// (dataBlockHint), else one the block maps mark as having room (at most 8
// tried), else a new one. Returns the record's address.
int32_t placeInDataBlock(OpenFile& file, const uint8_t* image, NewRecordLock lock = NewRecordLock::Take);

// Rewrites the record at `address` in its block, moving the records below
// it when its size changes; a record that grows by more than the block's
// free count is removed and placed anew. Returns the address afterwards.
int32_t rewriteInDataBlock(OpenFile& file, int32_t address, const uint8_t* image,
                           NewRecordLock lock = NewRecordLock::Take);

// Removes the record at `address` from its block, closing the gap; a block
// left without records is given back.
void removeFromDataBlock(OpenFile& file, int32_t address);

// The fixed-size slot side.
int32_t allocateSlot(OpenFile& file, const uint8_t* image);
void freeSlot(OpenFile& file, int32_t address);
int32_t rewriteSlot(OpenFile& file, int32_t address, const uint8_t* image);

// Checks an image before it is stored: key-area length at most keyLength
// (else 12) and data length at most maxRecordLength (else 13). Returns the
// data length.
int32_t checkedImageDataLength(const OpenFile& file, const uint8_t* image);

}  // namespace kv
