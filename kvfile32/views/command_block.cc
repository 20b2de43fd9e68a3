/*
 * These functions fill a command block for one call to the runtime and read the answer back out of
 * the same bytes. startCommand must come first, because the argument functions append at the
 * position given by the count stored in the block. takeResult comes last and clears the result
 * record it has read.
 */
#include "kvfile32/views/command_block.h"

#include <cstring>

#include "kvfile32/byte_order.h"
#include "platform/global_memory.h"

namespace kv {
namespace {

// Claims the next argument record and raises the stored count before the caller fills the record.
// With a count of 2 the record starts at 36 + 2 * 20 = 76; the last one, at count 19, starts at
// 416 and ends exactly at byte 436.
uint8_t* nextArgument(CommandBlock& block) {
  const uint32_t count = getLE32(block.bytes + kArgumentCountOffset);
  if (count >= kMaxCommandArguments) return nullptr;
  putLE32(block.bytes + kArgumentCountOffset, count + 1);
  return block.bytes + kArgumentsOffset + count * kValueRecordSize;
}

}  // namespace

void startCommand(CommandBlock& block, int32_t request, int32_t object, const char* name) {
  // Zeroing also sets the argument count to 0 and the result type to 0, so a call that writes no
  // result leaves takeResult no text to free.
  std::memset(block.bytes, 0, sizeof block.bytes);
  putLE32(block.bytes, static_cast<uint32_t>(request));
  putLE32(block.bytes + 4, static_cast<uint32_t>(object));
  // Names come from memory below 4 GiB (runtime_binding.h).
  putLE32(block.bytes + 8, static_cast<uint32_t>(reinterpret_cast<uintptr_t>(name)));
}

bool addIntegerArgument(CommandBlock& block, int32_t value) {
  uint8_t* record = nextArgument(block);
  if (record == nullptr) return false;
  putLE32(record, kValueInteger);
  putLE32(record + 12, static_cast<uint32_t>(value));
  return true;
}

bool addTextArgument(CommandBlock& block, const char* text, int32_t length) {
  uint8_t* record = nextArgument(block);
  if (record == nullptr) return false;
  putLE32(record, kValueText);
  // A negative length is sent as 0, since the cast alone would turn -1 into 4294967295.
  putLE32(record + 4, static_cast<uint32_t>(length < 0 ? 0 : length));
  putLE64(record + 12, static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text)));
  return true;
}

RuntimeResult takeResult(CommandBlock& block) {
  RuntimeResult result;
  uint8_t* record = block.bytes + kResultOffset;
  result.type = static_cast<int32_t>(getLE32(record));
  if (result.isNumber()) {
    result.integer = static_cast<int32_t>(getLE32(record + 12));
  } else if (result.type == kValueReal) {
    const uint64_t bits = getLE64(record + 12);
    std::memcpy(&result.real, &bits, sizeof result.real);
  } else if (result.type == kValueText) {
    const uint64_t address = getLE64(record + 12);
    void* text = reinterpret_cast<void*>(static_cast<uintptr_t>(address));
    // On a host with 32-bit pointers the cast drops the upper half of the address. If that half
    // was not zero, the comparison fails and the text is neither read nor freed.
    if (text != nullptr && static_cast<uint64_t>(reinterpret_cast<uintptr_t>(text)) == address) {
      // The length is the runtime's word; the block's own size bounds what
      // is read, so a wrong length cannot make the copy leave the block.
      size_t length = getLE32(record + 4);
      const size_t available = kvp::globalTextSize(text);
      if (length > available) length = available;
      if (length > kMaxResultText) length = kMaxResultText;
      result.text.assign(static_cast<const char*>(text), length);
      result.hasText = true;
      kvp::freeGlobalText(text);
    }
  }
  // The record is consumed: taking it again finds nothing to free.
  std::memset(record, 0, kValueRecordSize);
  return result;
}

}  // namespace kv
