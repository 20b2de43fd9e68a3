// Restriction criteria of an open file, and their test against a record.
//
// A client that scans a file for records meeting some conditions stores up
// to 50 criteria (restriction slots) in the open file; a restricted read
// then skips every record that fails one of them, so that such records never
// cross the network. A slot names a part of the record (0 the key area, 1
// the first data field, n data field n), a number of bytes to skip within
// it, a comparison operator and a value. The record's bytes, from that
// point, are compared with the value as a zero-terminated string of at most
// the slot's length: unsigned bytes in order, the first difference deciding,
// a 0x00 byte or the end of the length ending the comparison with equality.
// There is no numeric comparison: digits compare as text ("9" is above
// "10").
//
// Ownership: the slots and their value buffers belong to the OpenFile; they
// are created by the first store and freed when the file is freed at close
// (the library's freeRestrictions hook, registered by this code). Slots keep
// their contents until they are stored again; nothing clears them, so a
// later, shorter set of criteria leaves the higher slots of an earlier set in
// force unless one of the new slots ends the list (a slot of length 0).
//
// Threads: the slots are used by one thread at a time, the one operating on
// the file under its environment's operationLock.
#pragma once

#include <atomic>
#include <cstdint>

#include "open_file.h"

namespace kv {

enum : int32_t {
  kRestrictSlotCount = 50,
  // Longest comparison value a slot takes. Longer lengths are stored, but a
  // test of the slot fails with error 7 (see testRestrictions).
  kRestrictMaxValueLength = 32767,
  // A slot of this length tests whether the field is empty at the offset
  // (see testRestrictions); its value buffer has 257 bytes.
  kRestrictEmptyTest = -1,
  kRestrictEmptyTestCapacity = 257,
};

// Restriction mode bits of a restricted read.
enum : int32_t {
  kRestrictSuppress = 1,  // criteria and stop key are not applied, whatever else is set
  kRestrictApply = 2,     // criteria and stop key are applied
  // Bit 4 is the server's read-ahead request; the library does not use it.
};

// Comparison operators: the slot is met when the comparison result c (below,
// equal to or above the value) satisfies the operator.
enum : int32_t {
  kOpAlways = 0,
  kOpEqual = 1,
  kOpNotEqual = 2,
  kOpAtMost = 3,
  kOpBelow = 4,
  kOpAtLeast = 5,
  kOpAbove = 6,
};

enum : uint8_t { kRestrictDefaultSeparator = 0x8A };

// One restriction slot. A slot is set when `handle` is not 0; a slot without
// value buffer or with length 0 ends the list of criteria.
struct RestrictSlot {
  int32_t handle;    // the handle the slot was stored through
  int32_t field;     // 0 the key area, n >= 1 data field n
  int32_t offset;    // bytes skipped within the field
  int32_t reserved;  // stored, never read
  int32_t op;        // kOp*
  int32_t length;    // value bytes compared; 0 ends the list
  uint8_t* value;    // owned, zero-terminated, `capacity` bytes
  int32_t capacity;
};

// Stores slot `slot` of `file` (the body of KVK_PutRestrictInfo after the
// handle has been validated). Slot -1 only clears a view's criteria in the
// views runtime and changes nothing here. Otherwise: a view first hands
// field, operator and value to the views runtime; then the slot takes the
// handle, field, offset, reserved, operator and length, and its value
// buffer is made (length, or 256 for length -1) + 1 bytes long, zero-filled
// (a smaller buffer is replaced, a large enough one is cleared), and for a
// length above 0 receives at most `length` bytes of `value`, ending after
// its first 0x00 byte (a null value is an empty one). restrictMax becomes
// the highest slot number stored.
//
// Lengths below -1 or above kRestrictMaxValueLength, negative fields and
// negative offsets are stored as given, with an empty 1-byte value, and make
// every later test of the slot fail (7 or 32): the client learns of a bad
// criterion when it reads, instead of having it silently ignored. Raises 17
// for a slot number outside -1..49 (nothing is stored), 8 when memory is
// exhausted (the slot keeps its earlier contents).
void storeRestriction(OpenFile& file, int32_t slot, int32_t field, int32_t offset, int32_t reserved, int32_t op,
                      const void* value, int32_t length);

// Frees the slots and their value buffers and clears restrictSlots and
// restrictMax. Safe on a file that never stored a slot.
void freeRestrictions(OpenFile& file);

// Whether a restricted read in restriction mode `mode` applies the criteria
// and the stop key: mode has kRestrictApply, not kRestrictSuppress, and
// slot 0 was stored through `handle`.
bool restrictionsApply(const OpenFile& file, int32_t handle, int32_t mode);

// Start of field `field` (0 the key area, 1 the first data field, n data
// field n) in `record`, the `length` bytes that a read placed in the
// caller's buffer (the key area of keyLength bytes, then the data; in a file
// without record data the data part starts at the buffer's start). Field n
// of 2 or more starts after the (n - 1)th separator byte counted from the
// start of the data part: the file's fieldSeparator when kFlagASeparatorByte is
// set (a file whose fields carry lengths has no separator byte then), 0x8A
// otherwise. The search stops at a 0x00 byte and at the end of the placed
// bytes. Returns the offset of the field's first byte, which may equal or
// pass `length` for fields 0 and 1 (an empty field), or -1 when the
// separator was not found.
int32_t locateRestrictField(const OpenFile& file, const uint8_t* record, int32_t length, int32_t field);

// The bounded string comparison of `available` record bytes at `bytes` with
// the zero-terminated `value`, over at most `length` bytes. Record bytes
// beyond `available` compare as 0x00. Negative, zero or positive as the
// record's bytes are below, equal to or above the value.
int32_t compareRestrictValue(const uint8_t* bytes, int32_t available, const uint8_t* value, int32_t length);

// Whether comparison result `c` meets operator `op`. Raises 34 for an
// operator outside 0..6.
bool restrictOperatorMet(int32_t op, int32_t c);

// The outcome of testing a record against the slots of a file.
enum class RestrictVerdict {
  Accept,        // every slot up to the end of the list is met
  Reject,        // a slot is not met
  FieldMissing,  // a slot's field lies beyond the last separator
};

// Tests slots 0, 1, ... up to restrictMax in order against the `length`
// bytes of `record` (as for locateRestrictField; a null record counts as no
// bytes). The first slot without value buffer or with length 0 ends the
// test with Accept. For every other slot: its field is located (FieldMissing
// at once when it is not found); the bytes from `offset` into the field are
// compared with the value (compareRestrictValue); the operator decides
// (Reject when not met, the test stops). A slot of length -1 compares 0 when
// the field is empty at the offset (the placed bytes end there, or the byte
// there is 0x00 or the separator) and above 0 otherwise; the slot stays as
// it is. Raises 34 for an unknown operator met while testing, 32 for a slot
// stored with a negative field or offset, 7 for a slot stored with a length
// below -1 or above kRestrictMaxValueLength.
RestrictVerdict testRestrictions(const OpenFile& file, const uint8_t* record, int32_t length);

// How criteria reach the views runtime for files that are views. Set once by
// the views bridge by static initialisation; a null hook has nothing to do.
// Each may raise (17 when the runtime refuses).
struct ViewRestrictionHooks {
  // Clears every criterion of the view.
  std::atomic<void (*)(OpenFile&)> clearCriteria{nullptr};
  // Hands one criterion to the view: field, operator and the value as a
  // zero-terminated text of `length` bytes.
  std::atomic<void (*)(OpenFile&, int32_t field, int32_t op, const char* value, int32_t length)> addCriterion{
      nullptr};
};
ViewRestrictionHooks& viewRestrictionHooks();

}  // namespace kv
