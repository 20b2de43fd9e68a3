// Writing and removing records: the work behind KVK_ExtWrite and its short
// forms, KVK_remove, and the numbered-record write of indexed files.
//
// A keyed write builds the record image in recordBuf2 (key-area length
// byte, key area, length word, data), fills in automatic sequence values,
// decides through key 0 whether the record is new or replaces one, refuses
// duplicates of unique keys before anything changes, stores the data (with
// continuation pieces for data beyond maxRecordLength), brings every key up
// to date and leaves the file positioned on the written record through key
// 0. Removal deletes every key of the record and gives its storage back.
//
// Contract of the functions here: the file was selected (selectFile) on the
// calling thread inside an export's error trap; they take the header lock
// themselves (and with it the operationLock) and raise every failure.
#pragma once

#include <cstdint>

#include "open_file.h"

namespace kv {

// Write mode bits (the low 16 bits of the mode argument).
enum : int32_t {
  kWriteCreate = 0x0001,        // may add a new record
  kWriteReplace = 0x0002,       // may replace an existing record
  kWriteKeepPosition = 0x0004,  // the position does not move to the written record
  kWriteKeepLock = 0x1000,      // the record lock is kept after the call
  kWriteModeMask = 0xFFFF,
};

// The largest key buffer a file can have: a stored key's value bytes add up
// to at most 255, plus the length byte and room for a 4-byte suffix.
enum : int32_t { kKeyCopySize = 260 };

// The entry checks and the write: a keyed write, or the numbered write of an
// indexed file. `key` may be null when `keyLength` is 0 or -1 (the current
// record).
void writeRecord(OpenFile& file, const uint8_t* record, int32_t recordLength, const uint8_t* key,
                 int32_t keyLength, int32_t mode, int32_t offset);

// The numbered-record write of an indexed file (after the entry checks).
void writeNumberedRecord(OpenFile& file, const uint8_t* record, int32_t recordLength, const uint8_t* key,
                         int32_t keyLength);

// Removes the record with the key-0 value `key` (keyLength bytes, a
// caller's value), or the current record when `key` is null.
void removeRecord(OpenFile& file, const uint8_t* key, int32_t keyLength);

// Writes `length` bytes of `source` as continuation pieces of the record
// whose image is in recordBuf2, starting at data offset `offset` of the
// pieces (counted behind the first piece). nextPiece names the record's
// existing chain (0: none) and is left naming the first piece. With `exact`
// (a write of the whole record) each piece ends with the bytes written and
// pieces the record no longer needs are given back; otherwise (a partial
// write) pieces only grow. Uses recordBuf, and leaves currentAddress 0 (no
// fetched record there).
void writeContinuation(OpenFile& file, const uint8_t* source, int32_t length, int32_t offset, bool exact);

// Position of the 4-byte counter inside key 0 built from `record` (a record
// image of recordBufSize bytes) of a file with duplicate primary keys, or
// -1 when the built key carries none (a null key). Key 0 must be selected.
// `built` receives the key built with the counter (keySize bytes, at most
// kKeyCopySize).
int32_t keyCounterWindow(OpenFile& file, const uint8_t* record, uint8_t* built);

// Finds the key-0 entry of the record at `address` in a file with duplicate
// primary keys, whose key 0 built from `record` it must carry: the entries
// with that value are walked from the first until the one of the record.
// Leaves the entry in foundKey (and the search result fields on it); the
// position fields are as before except positionAddress, which is
// `address`. Key 0 must be selected. Raises 3 when there is no such entry.
void findOwnKey0Entry(OpenFile& file, const uint8_t* record, int32_t address);

// The key-0 entry of the record at `address`, fetched into recordBuf, as
// it stands in the tree: `out` receives keySize bytes. Built from the
// record when key 0 has no counter; otherwise the position's key when it is
// that entry, else the entry found among the record's equals
// (findOwnKey0Entry). Either way the entry is searched and must name
// `address`. The position's key alone is never trusted: after a seek that
// found no equal key it holds the key sought while positionAddress names
// the record after it; and a position set by an address may name no
// record of the tree at all. Key 0 must be selected; the search result
// fields are left on the entry. Raises 3 when the record has no key-0
// entry.
void currentKey0Entry(OpenFile& file, int32_t address, uint8_t* out);

// Fetches the record at `address` (locked) into recordBuf; raises what the
// fetch returns. In a file without record data there is nothing to fetch:
// recordBuf then gets the image the key-0 entry `key0` stands for (its
// value as the key area, no data), which is what the record was written
// with when key 0 is the key area.
void fetchOldRecord(OpenFile& file, int32_t address, const uint8_t* key0);

}  // namespace kv
