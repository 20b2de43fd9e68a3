/*
 * Answers reads, seeks, position tokens, dictionary queries and restrictions on an open view by
 * calling methods of its runtime object. Sequential reads unpack records from a block held on the
 * file and ask for another once its count is used up; seeks and restored positions bring one
 * record directly. All three routes end in takeRecord, which fills the record buffer that later
 * copies are made from. Restrictions arrive through hooks registered at static initialisation.
 */
#include "kvfile32/views/view_read.h"

#include <algorithm>
#include <climits>
#include <cstring>
#include <string>

#include "kvfile32/byte_order.h"
#include "kvfile32/env_lock.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/restrict.h"
#include "kvfile32/views/view_commands.h"
#include "kvfile32/views/view_file.h"

namespace kv {
namespace {

// A block starts with a two-byte big-endian count; each record in it is a four-byte big-endian
// length and that many bytes. A block with the one record NY takes 2 + 4 + 2 = 8 bytes.
enum : int32_t { kReadCodeCurrent = 1, kReadCodeNext = 2, kBlockCountSize = 2, kRecordLengthSize = 4 };

ViewPositions& positions(OpenFile& file) {
  if (file.viewPositions == nullptr) file.viewPositions = new ViewPositions();
  return *file.viewPositions;
}

void dropBlock(OpenFile& file) {
  delete[] file.viewBlock;
  file.viewBlock = nullptr;
  file.viewBlockLength = 0;
  file.viewBlockLeft = 0;
  file.viewBlockNext = 0;
}

// A block that is not what the runtime promised is dropped, and the read
// fails as when the runtime refused.
[[noreturn]] void badBlock(OpenFile& file) {
  dropBlock(file);
  raise(kErrFunctionCode);
}

// Cuts the record to the buffer, so 9000 bytes become a dataLength of 8192. The token is cleared
// here, so a caller restoring a saved copy must set its token afterwards.
void takeRecord(OpenFile& file, const uint8_t* bytes, size_t length) {
  const size_t n = std::min<size_t>(length, kViewRecordLength);
  if (n > 0) std::memcpy(file.recordBuf, bytes, n);
  file.recordData = file.recordBuf;
  file.dataLength = static_cast<int32_t>(n);
  positions(file).current = 0;  // no saved copy of this record yet
}

// The old block goes only after the runtime has answered with text; a refused call leaves it as it
// was.
void fetchBlock(OpenFile& file) {
  RuntimeResult result;
  if (!callViewMethod(file.viewObject, RuntimeName::ReadBlock, {RuntimeArgument::number(kViewBlockRequest)},
                      result) ||
      !result.hasText || result.text.empty()) {
    raise(kErrFunctionCode);
  }
  dropBlock(file);
  if (result.text.size() > static_cast<size_t>(INT32_MAX)) raise(kErrFunctionCode);
  file.viewBlock = new uint8_t[result.text.size()];
  std::memcpy(file.viewBlock, result.text.data(), result.text.size());
  file.viewBlockLength = static_cast<int32_t>(result.text.size());
  if (file.viewBlockLength < kBlockCountSize) badBlock(file);
  file.viewBlockLeft = getBE16(file.viewBlock);
  file.viewBlockNext = kBlockCountSize;
  // viewReadStep takes a record right after a fetch without looking at the count again, so a count
  // of zero has to be stopped here.
  if (file.viewBlockLeft == 0) badBlock(file);
}

void raiseUnlessMet(bool ok) {
  if (!ok) raise(kErrFunctionCode);
}

void clearCriteria(OpenFile& file) {
  OperationLockGuard operation(file);
  RuntimeResult result;
  raiseUnlessMet(callViewMethod(file.viewObject, RuntimeName::ClearRestrict, {}, result));
}

void addCriterion(OpenFile& file, int32_t field, int32_t op, const char* value, int32_t length) {
  OperationLockGuard operation(file);
  RuntimeResult result;
  const std::string text(value, static_cast<size_t>(std::max(length, 0)));
  raiseUnlessMet(callViewMethod(
      file.viewObject, RuntimeName::Restrict,
      {RuntimeArgument::number(field), RuntimeArgument::number(op), RuntimeArgument::textValue(text)}, result));
}

const bool g_restrictionHooksRegistered = [] {
  viewRestrictionHooks().clearCriteria.store(&clearCriteria);
  viewRestrictionHooks().addCriterion.store(&addCriterion);
  return true;
}();

}  // namespace

// Takes no lock itself: readView calls it with the operationLock held. For a block counting 2, the
// first call returns 1, the second drops the block and returns 0, and the third fetches.
int32_t viewReadStep(OpenFile& file, int32_t readCode) {
  if (readCode == kReadCodeCurrent) return 0;
  if (readCode != kReadCodeNext) raise(kErrFunctionCode);
  if (file.viewBlock == nullptr || file.viewBlockLeft <= 0) fetchBlock(file);

  // Every length of the block is checked against the block before it is
  // used: a runtime's garbage cannot move the read outside it.
  const int64_t at = file.viewBlockNext;
  if (at + kRecordLengthSize > file.viewBlockLength) badBlock(file);
  const uint32_t length = getBE32(file.viewBlock + at);
  // With a block of 17 bytes and at = 2, up to 17 - 2 - 4 = 11 bytes may follow.
  if (length > static_cast<uint64_t>(file.viewBlockLength - at - kRecordLengthSize)) badBlock(file);
  // Neither viewBlockNext nor viewBlockLeft has moved, so a further read meets the same zero
  // length and raises again without asking the runtime.
  if (length == 0) raise(kErrEndOfFile);  // the end of the view; it stays there
  takeRecord(file, file.viewBlock + at + kRecordLengthSize, length);
  file.viewBlockNext = static_cast<int32_t>(at + kRecordLengthSize + length);
  if (--file.viewBlockLeft <= 0) {
    dropBlock(file);
    return 0;
  }
  return file.viewBlockLeft;
}

int32_t readView(OpenFile& file, uint8_t* buffer, int32_t size, int32_t flags, int32_t offset) {
  if (offset < 0) raise(kErrRecordOffset);
  if (buffer != nullptr && size < 0) raise(kErrLength);
  OperationLockGuard operation(file);
  // The step comes before the tests of buffer and size, so code 2 moves on even when nothing is
  // copied.
  viewReadStep(file, flags & 0xFF);
  if (buffer == nullptr) return file.dataLength;
  if (size == 0) return 0;
  const int32_t skip = std::min(offset, file.dataLength);
  const int32_t left = file.dataLength - skip;
  const int32_t n = offset > file.dataLength ? 0 : std::min(left, size);
  if (n > 0) std::memcpy(buffer, file.recordData + skip, static_cast<size_t>(n));
  // For 11 bytes of data, offset 3 leaves 8: size 4 copies 4 and gives -2, size 8 gives 8. An
  // offset beyond the data gives 0.
  return (offset <= file.dataLength && n < left) ? -2 : n;
}

int32_t seekView(OpenFile& file, const uint8_t* key, int32_t length, int32_t keyNumber) {
  if (length < 0 || (length > 0 && key == nullptr)) raise(kErrLength);
  OperationLockGuard operation(file);
  const std::string keyText =
      length > 0 ? std::string(reinterpret_cast<const char*>(key), static_cast<size_t>(length)) : std::string();
  RuntimeResult result;
  if (!callViewMethod(file.viewObject, RuntimeName::ReadFirst,
                      {RuntimeArgument::textValue(keyText), RuntimeArgument::number(keyNumber - 1)}, result)) {
    raise(kErrFunctionCode);
  }
  // A call that succeeded without text means no record; an empty text is taken as a record of
  // length 0.
  if (!result.hasText) raise(kErrInvalidKey);
  // The record's length is what was kept of it: a longer result is cut to
  // the record buffer, and a later read copies only what it holds.
  takeRecord(file, reinterpret_cast<const uint8_t*>(result.text.data()), result.text.size());
  return 0;
}

int32_t viewPosition(OpenFile& file) {
  OperationLockGuard operation(file);
  ViewPositions& p = positions(file);
  if (p.current == 0) {
    // Tested before the increment, which would overflow at INT32_MAX.
    if (p.nextToken == INT32_MAX) raise(kErrNoMemory);
    const int32_t token = p.nextToken++;
    p.saved[token] = std::string(reinterpret_cast<const char*>(file.recordData),
                                 static_cast<size_t>(std::max(file.dataLength, 0)));
    p.current = token;
    // Tokens grow, so the first copy of the map is the oldest.
    while (p.saved.size() > kMaxSavedPositions) p.saved.erase(p.saved.begin());
  }
  return p.current;
}

int32_t setViewPosition(OpenFile& file, int32_t token) {
  OperationLockGuard operation(file);
  ViewPositions& p = positions(file);
  // A current of 0 means no copy exists, so token 0 must not match it.
  if (token != 0 && token == p.current) return 0;
  auto it = p.saved.find(token);
  if (it == p.saved.end()) return -1;
  takeRecord(file, reinterpret_cast<const uint8_t*>(it->second.data()), it->second.size());
  p.current = token;
  return 0;
}

int32_t viewDictionary(OpenFile& file, int32_t index, uint8_t* buffer, int32_t capacity) {
  if (index < 0) raise(kErrInvalidKey);
  if (index == 0) return 1;
  OperationLockGuard operation(file);
  RuntimeResult result;
  if (!callViewMethod(file.viewObject, RuntimeName::GetFakeDictEntry, {RuntimeArgument::number(index)}, result) ||
      !result.hasText || result.text.empty()) {
    raise(kErrInvalidKey);
  }
  const size_t room = buffer == nullptr || capacity < 0 ? 0 : static_cast<size_t>(capacity);
  const size_t n = std::min(result.text.size(), room);
  if (n > 0) std::memcpy(buffer, result.text.data(), n);
  return static_cast<int32_t>(n);
}

}  // namespace kv
