// Fetching one record piece into the file's record buffer.
//
// A record of a keyed file, as stored and as held in recordBuf:
//
//   0                 key-area length (bits 0..6); bit 7 marks a continuation piece
//   1                 the key area, keyLength bytes
//   1 + keyLength     length word: bits 0..14 the data bytes of this piece,
//                     bit 15 (data blocks only) the record continues
//   3 + keyLength     the data of this piece (stored compressed when the file
//                     compresses records)
//   after the data    with bit 15: the 4-byte address of the next piece
//
// In recordBuf the length word always holds the plain data length with bit
// 15 clear, and nextPiece the address of the next piece (0 for the last).
//
// Where a record lives depends on the file: in a slot of a data block
// (address = block address OR slot number 1..255), directly at its address
// in recordBufSize bytes (files without data blocks), nowhere (files without
// record data, whose key is all there is), or as record n of an indexed file
// at 512 + n x record length.
//
// Contract: the calling thread holds the operationLock of the file's
// environment (under the header lock, or in the unlocked first try). Every
// length and offset taken from the file is checked against the block or the
// buffer it lies in before it is used; nothing is allocated.
#pragma once

#include <cstdint>

#include "kvfile32/storage/open_file_facts.h"
#include "open_file.h"

namespace kv {

enum : int32_t {
  kRecordKeyArea = 1,    // offset of the key area in a record
  kRecordOverhead = 3,   // the key-area length byte and the length word
  kNextPieceSize = 4,    // the next piece's address behind a continued piece
  kDataAreaOffset = 6,   // block offset of a data block's data area
  kIndexedDigits = 8,    // the record number as digits, recordBuf offsets 1..8
  kIndexedDataOffset = 9,
};

// Read flags of the exported reads.
enum : int32_t {
  kReadModeMask = 0xFF,   // 1 current, 2 next, 3 previous, other values by address
  kReadCurrent = 1,
  kReadNext = 2,
  kReadPrevious = 3,
  kReadKeepLock = 0x1000,      // lock the record and keep the lock after the read
  kReadReleaseLocks = 0x2000,  // release every kept lock of the file first
};

enum : uint16_t { kPieceContinues = 0x8000, kPieceLengthMask = 0x7FFF };
enum : uint8_t { kContinuationPiece = 0x80, kKeyAreaLengthMask = 0x7F, kDeletedRecord = 255 };

// The address `a` to be fetched without a record lock: -|a|. INT32_MIN,
// which has no positive counterpart, stays as it is (and is refused).
inline int32_t unlockedAddress(int32_t a) { return a > 0 ? -a : a; }

// Fetches the record piece at |a| into recordBuf and sets recordData,
// dataLength, nextPiece and currentAddress. `a` above 0 takes the record
// lock first (as the lock mode says), below 0 reads without one. Files
// without record data fetch nothing (dataLength 0).
//
// Returns 0 or an error number: 3 for slot 0, a slot beyond the block's
// count, an empty slot or a block that is no data block; 11 a deleted
// direct record; 12 a key-area length above keyLength; 13 a data length
// above maxRecordLength; 14, 15 a direct record that cannot be read; 20 an
// address that cannot name a record; 23 a busy direct record; 27 a direct
// record whose length word does not fit. Raises 9 for a slot word or a
// piece outside the data area, 13 for a piece larger than recordBufSize, 30
// for compressed data that cannot be expanded, 23 for a busy record in a
// data block, and the block cache's errors.
int32_t fetchRecord(OpenFile& file, int32_t a);

// fetchRecord for callers that raise every failure.
void requireRecord(OpenFile& file, int32_t a);

// Reads record `n` of an indexed file: locks it when `flags` has 0x1000
// (only a busy record is raised, 23), releases every kept lock of the file
// when `flags` has 0x2000, and reads it to recordBuf offset 9 with its
// number as 8 digits at offsets 1..8. Raises 4 when the record lies beyond
// the file. Does not move the position.
void readIndexedRecord(OpenFile& file, int32_t n, int32_t flags);

}  // namespace kv
