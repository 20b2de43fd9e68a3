// The position of an open file and the steps that move it.
//
// Every open file has one position (currentKey, positionAddress,
// positionBlock, positionIndex, positionKey), from which reads take the
// current, next or previous record: in the order of the current key, in the
// physical order of the data blocks (flag 0x0008), or by record number in
// indexed files. A step leaves the record it reached fetched in recordBuf
// (record_fetch.h) and lets the position take over the entry only after
// that fetch succeeded, so that a failed step leaves the position as it was.
//
// Contract of everything here: the file is selected (selectFile) and the
// calling thread holds the operationLock of its environment, under the
// header lock or in the unlocked first try (unlocked_try.h), unless a
// function says otherwise. The key search work area of the calling thread
// is used and overwritten.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

enum : int32_t { kPhysicalOrderKey = -1000 };

// Refuses a view for the key utilities: a view has no keys to build or
// to hand out. Raises 17.
void refuseView(const OpenFile& file);

// Selects the key a caller's key number names, as KVK_seek and
// KVK_keyadjust take it: k above 0 is key k - 1 (6 unless it is at most
// lastKey), anything else the current key.
void selectCallerKey(OpenFile& file, int32_t keyNumber);

// The length rule of a caller's key value for the selected key: at most
// keySize (keySize - 4 for keys with a 4-byte suffix), and below keySize
// with fixed-length keys. Raises 7.
void checkCallerKeyLength(const OpenFile& file, int32_t length);

// The position takes over the result of the last search or step: currentKey,
// positionAddress, positionBlock, positionIndex and positionKey (keySize
// bytes of the selected key).
void takeOverSearchResult(OpenFile& file);

// KVK_seek on a selected file without a lock held: indexed files, physical
// order and every key. Returns 0 when the key was found, -1 with error
// number 3 set (not raised) when it was not. Raises 6, 7 and the search's
// errors.
int32_t seekFile(OpenFile& file, const uint8_t* key, int32_t length, int32_t keyNumber);

// The seek worker: converts the value (selected key) and searches it; the
// position takes over what the search reached, and when nothing equal was
// found, its key becomes the converted value itself, so that a next read
// returns the first record above it.
int32_t seekWorker(OpenFile& file, const uint8_t* key, int32_t length);

// The read step of a keyed file: moves the position as the low byte of
// `flags` says (1 current, 2 next, 3 previous, any other value the record at
// `address`) and leaves the record fetched. 0x2000 in `flags` releases every
// kept record lock before the record is fetched. Raises 4 at either end, 17
// for a read by address 0 or in a file without record data, and every
// failure of the fetch.
void readStep(OpenFile& file, int32_t flags, int32_t address);

// The step of an indexed file (modes 1, 2, 3; 17 otherwise): record number
// positionAddress + step, which must exist (4 otherwise), is read and
// becomes the position.
void indexedStep(OpenFile& file, int32_t flags);

// Dirty-read step (the environment's dirtyRead mode): moves within the
// cached leaf block of the position without reading any key block, when the
// neighbouring entry is there and its record still carries the entry's key.
// Returns false when it does not apply (the normal step then runs); raises
// only what the fetch raises.
bool fastStep(OpenFile& file, int32_t step, int32_t flags);

// Physical-order step (files with data blocks): the next or previous record
// start in block and slot order, across the segment files, skipping
// continuation pieces and blocks that are not data blocks; step 0 fetches
// the position's record again. Raises 4 past the end of the last segment or
// before the first block, 3 for step 0 on a position without a slot.
void physicalStep(OpenFile& file, int32_t step, int32_t flags);

// The position value of KVK_getpos: the record address (record number in
// indexed files), or in files without record data the leaf block OR the
// entry index.
int32_t positionValue(const OpenFile& file);

// KVK_setpos on a selected file without a lock held. Returns 0, or the
// number of a fetch failure that the fetch returns (the position stays as
// it was); raises what the fetch raises.
int32_t setPositionValue(OpenFile& file, int32_t value);

}  // namespace kv
