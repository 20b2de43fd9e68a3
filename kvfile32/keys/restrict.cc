// Restriction slots: storing them (KVK_PutRestrictInfo) and testing a
// record against them.
#include "kvfile32/keys/restrict.h"

#include <algorithm>
#include <cstring>
#include <string>

#include "kvfile32.h"
#include "kvfile32/env_lock.h"
#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/storage/file_header.h"

namespace kv {

namespace {

bool lengthUsable(int32_t length) { return length >= kRestrictEmptyTest && length <= kRestrictMaxValueLength; }

// Size of the value buffer a slot of `length` needs: the value and its
// terminator; 257 bytes for the emptiness test; one byte (an empty value)
// for a length the slot cannot be tested with.
int32_t valueBufferSize(int32_t length) {
  if (!lengthUsable(length)) return 1;
  if (length == kRestrictEmptyTest) return kRestrictEmptyTestCapacity;
  return length + 1;
}

// The number of value bytes a store copies: at most `length`, up to the
// value's first 0x00 byte.
int32_t boundedValueLength(const uint8_t* value, int32_t length) {
  if (value == nullptr || !lengthUsable(length) || length <= 0) return 0;
  int32_t n = 0;
  while (n < length && value[n] != 0) ++n;
  return n;
}

// The separator byte of restricted reads, or -1 when the file's records have
// no separator byte (length-prefixed fields with kFlagASeparatorByte set).
int32_t restrictSeparator(const OpenFile& file) {
  if ((file.flagsA & kFlagASeparatorByte) == 0) return kRestrictDefaultSeparator;
  return (file.fieldSeparator >= 0 && file.fieldSeparator <= 255) ? file.fieldSeparator : -1;
}

void freeRestrictionsHook(OpenFile& file) { freeRestrictions(file); }

}  // namespace

void registerRestrictionHooks() { libraryHooks().freeRestrictions.store(&freeRestrictionsHook); }

ViewRestrictionHooks& viewRestrictionHooks() {
  static ViewRestrictionHooks hooks;
  return hooks;
}

void storeRestriction(OpenFile& file, int32_t slot, int32_t field, int32_t offset, int32_t reserved, int32_t op,
                      const void* value, int32_t length) {
  if (slot == -1) {
    if (file.view != 0) {
      if (auto clear = viewRestrictionHooks().clearCriteria.load()) clear(file);
    }
    return;
  }
  if (slot < 0 || slot >= kRestrictSlotCount) raise(kErrFunctionCode);

  const uint8_t* bytes = static_cast<const uint8_t*>(value);
  const int32_t copied = boundedValueLength(bytes, length);
  if (file.view != 0) {
    if (auto add = viewRestrictionHooks().addCriterion.load()) {
      const std::string text =
          copied > 0 ? std::string(reinterpret_cast<const char*>(bytes), static_cast<size_t>(copied)) : std::string();
      add(file, field, op, text.c_str(), copied);
    }
  }

  // Everything that can fail comes first, so that a failure leaves the slot
  // as it was.
  if (file.restrictSlots == nullptr) file.restrictSlots = new RestrictSlot[kRestrictSlotCount]();
  RestrictSlot& s = file.restrictSlots[slot];
  const int32_t size = valueBufferSize(length);
  if (s.value == nullptr || s.capacity < size) {
    uint8_t* fresh = new uint8_t[static_cast<size_t>(size)]();
    delete[] s.value;
    s.value = fresh;
    s.capacity = size;
  } else {
    std::memset(s.value, 0, static_cast<size_t>(size));
  }
  if (copied > 0) std::memcpy(s.value, bytes, static_cast<size_t>(copied));

  s.handle = file.handle;
  s.field = field;
  s.offset = offset;
  s.reserved = reserved;
  s.op = op;
  s.length = length;
  file.restrictMax = std::max(file.restrictMax, slot);
}

void freeRestrictions(OpenFile& file) {
  if (file.restrictSlots != nullptr) {
    for (int32_t i = 0; i < kRestrictSlotCount; ++i) delete[] file.restrictSlots[i].value;
    delete[] file.restrictSlots;
  }
  file.restrictSlots = nullptr;
  file.restrictMax = 0;
}

bool restrictionsApply(const OpenFile& file, int32_t handle, int32_t mode) {
  if ((mode & kRestrictApply) == 0 || (mode & kRestrictSuppress) != 0) return false;
  return file.restrictSlots != nullptr && handle != 0 && file.restrictSlots[0].handle == handle;
}

int32_t locateRestrictField(const OpenFile& file, const uint8_t* record, int32_t length, int32_t field) {
  // In a file without record data the key is all the read places, and the
  // first field is that key.
  const int32_t dataStart = file.maxRecordLength == 0 ? 0 : std::max<int32_t>(file.keyLength, 0);
  if (field <= 0) return 0;
  if (field == 1) return dataStart;
  const int32_t separator = restrictSeparator(file);
  if (separator < 0 || record == nullptr) return -1;
  int32_t wanted = field - 1;
  for (int32_t i = dataStart; i < length; ++i) {
    const uint8_t b = record[i];
    if (b == 0) break;
    if (b == separator && --wanted == 0) return i + 1;
  }
  return -1;
}

int32_t compareRestrictValue(const uint8_t* bytes, int32_t available, const uint8_t* value, int32_t length) {
  for (int32_t i = 0; i < length; ++i) {
    const int32_t a = (bytes != nullptr && i < available) ? bytes[i] : 0;
    const int32_t b = value[i];
    if (a != b) return a - b;
    if (a == 0) return 0;
  }
  return 0;
}

bool restrictOperatorMet(int32_t op, int32_t c) {
  switch (op) {
    case kOpAlways:
      return true;
    case kOpEqual:
      return c == 0;
    case kOpNotEqual:
      return c != 0;
    case kOpAtMost:
      return c <= 0;
    case kOpBelow:
      return c < 0;
    case kOpAtLeast:
      return c >= 0;
    case kOpAbove:
      return c > 0;
    default:
      raise(kErrRestrictOperator);
  }
}

RestrictVerdict testRestrictions(const OpenFile& file, const uint8_t* record, int32_t length) {
  if (file.restrictSlots == nullptr) return RestrictVerdict::Accept;
  if (record == nullptr || length < 0) length = 0;
  const int32_t last = std::min<int32_t>(file.restrictMax, kRestrictSlotCount - 1);
  for (int32_t i = 0; i <= last; ++i) {
    const RestrictSlot& slot = file.restrictSlots[i];
    if (slot.value == nullptr || slot.length == 0) return RestrictVerdict::Accept;
    if (slot.field < 0 || slot.offset < 0) raise(kErrRecordOffset);
    if (!lengthUsable(slot.length)) raise(kErrLength);

    const int32_t start = locateRestrictField(file, record, length, slot.field);
    if (start < 0) return RestrictVerdict::FieldMissing;
    const int64_t at = static_cast<int64_t>(start) + slot.offset;
    const int32_t available = at < length ? static_cast<int32_t>(length - at) : 0;
    const uint8_t* bytes = available > 0 ? record + at : nullptr;

    int32_t c;
    if (slot.length == kRestrictEmptyTest) {
      const bool empty = available == 0 || bytes[0] == 0 || bytes[0] == restrictSeparator(file);
      c = empty ? 0 : 1;
    } else {
      // The buffer holds the value and its terminator; never compare past it.
      c = compareRestrictValue(bytes, available, slot.value, std::min(slot.length, slot.capacity - 1));
    }
    if (!restrictOperatorMet(slot.op, c)) return RestrictVerdict::Reject;
  }
  return RestrictVerdict::Accept;
}

}  // namespace kv

extern "C" int32_t KVK_PutRestrictInfo(int32_t handle, int32_t slot, int32_t field, int32_t offset,
                                       int32_t reserved, int32_t op, const void* value, int32_t length) {
  return kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
    OpenFile& file = kv::selectFile(handle);
    kv::OperationLockGuard operation(file);
    kv::storeRestriction(file, slot, field, offset, reserved, op, value, length);
    return 0;
  });
}
