// The dictionary of a keyed file.
//
// Entries are chained by 4-byte links (dictionary block address with the
// slot number in the low byte) in both directions, starting from the
// header's dictionaryRoot. A block's slot table gives each entry's offset;
// the entry starts with its next and previous links and its length.
//
// Everything on this path comes from the file and is checked before use:
// the slot against the block's slot count, the offset and the whole entry
// against the block, and the chain against cycles, which a damaged file can
// hold and which would otherwise keep a walk going for as long as the index
// asks (up to two billion steps) or a search forever. A cycle is reported as
// error 9, like any other link that leads nowhere sound.
#include "kvfile32/storage/dictionary.h"

#include <algorithm>
#include <cstring>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/thread_state.h"

namespace kv {
namespace {

constexpr int32_t kSlotCountOffset = 5;
constexpr int32_t kSlotTableOffset = 6;  // slot s's offset is at 6 + 2 x s
constexpr int32_t kEntryNext = 0;
constexpr int32_t kEntryPrevious = 4;
constexpr int32_t kEntryLength = 8;
constexpr int32_t kEntryHeaderSize = 10;
// The area a named lookup reads each entry into.
constexpr int32_t kLookupArea = 512;
// A lookup gives up after this many entries: a sound dictionary is far
// smaller, and a damaged chain must not make the open search for long.
constexpr int32_t kMaxLookupEntries = 65536;

// Detects a chain that comes back to a link it has passed (Brent's method:
// constant memory, and found within a few times the length of the chain's
// sound part plus its loop).
class CycleGuard {
 public:
  explicit CycleGuard(uint32_t start) : saved_(start) {}
  // True when `link`, the next link of the walk, closes a cycle.
  bool revisits(uint32_t link) {
    if (link == saved_) return true;
    if (++steps_ == power_) {
      saved_ = link;
      power_ *= 2;
      steps_ = 0;
    }
    return false;
  }

 private:
  uint32_t saved_;
  uint64_t power_ = 1;
  uint64_t steps_ = 0;
};

// One entry, inside the cached block that holds it: valid until the next
// getBlock on the file.
struct EntryView {
  const uint8_t* bytes;  // the entry, from its next link on
  int32_t length;        // entry length, the 10 header bytes included
};

EntryView locateEntry(OpenFile& file, uint32_t link) {
  if (link == 0) raise(kErrInvalidKey);
  const uint32_t slot = dictionaryLinkSlot(link);
  if (slot == 0) raise(kErrOffset);
  BlockBuffer& block = getBlock(file, static_cast<int32_t>(dictionaryLinkBlock(link)), kBlockTypeDictionary);
  const int32_t size = std::min(block.size, file.blockSize);
  const uint8_t* b = block.bytes;
  if (size < kSlotTableOffset || slot > b[kSlotCountOffset]) raise(kErrOffset);
  const int32_t slotPos = kSlotTableOffset + 2 * static_cast<int32_t>(slot);
  if (slotPos + 2 > size) raise(kErrOffset);
  const int32_t offset = getBE16s(b + slotPos);
  if (offset <= 0 || offset > size) raise(kErrOffset);
  const int32_t entryPos = kSlotTableOffset + offset;
  if (entryPos + kEntryHeaderSize > size) raise(kErrOffset);
  const int32_t length = getBE16(b + entryPos + kEntryLength);
  // An entry shorter than its own header, or running past its block, has
  // no data that could be trusted.
  if (length < kEntryHeaderSize || entryPos + length > size) raise(kErrOffset);
  return EntryView{b + entryPos, length};
}

// The link to the first entry. An indexed file has no dictionary: the bytes
// where a keyed header keeps the link belong to other programs there.
uint32_t dictionaryRoot(const OpenFile& file) {
  if (file.blockSize == 0) return 0;
  return getBE32(file.header + kHdrDictionaryRoot);
}

EntryView walkTo(OpenFile& file, int32_t index) {
  uint32_t link = dictionaryRoot(file);
  CycleGuard cycle(link);
  for (;;) {
    EntryView entry = locateEntry(file, link);
    if (index == 0) return entry;
    if (index > 0) {
      link = getBE32(entry.bytes + kEntryNext);
      --index;
    } else {
      link = getBE32(entry.bytes + kEntryPrevious);
      ++index;
    }
    if (cycle.revisits(link)) raise(kErrOffset);
  }
}

// Stores a failure of a quiet read where a raise would have put it.
void noteQuietFailure(const KvError& e) {
  if (ThreadState* ts = threadState()) ts->errorNumber = e.number;
}

enum class FieldMatch { WrongName, Found, Missing };

// Looks for field `field` in the data of one entry (`length` bytes) whose
// field 1 must be `name`. A field whose length byte points past the data is
// not there.
FieldMatch matchField(const uint8_t* data, int32_t length, const uint8_t* name, int32_t nameLength,
                      int32_t field, int32_t& start, int32_t& fieldLength) {
  int32_t pos = 0;
  for (int32_t number = 1; pos < length; ++number) {
    const int32_t len = data[pos];
    const int32_t first = pos + 1;
    if (first + len > length) break;
    if (number == 1 && (len != nameLength || (len > 0 && std::memcmp(data + first, name, len) != 0))) {
      return FieldMatch::WrongName;
    }
    if (number == field) {
      start = first;
      fieldLength = len;
      return FieldMatch::Found;
    }
    pos = first + len;
  }
  // The data ended before field 1 was complete: not the entry sought.
  return pos == 0 || field == 1 ? FieldMatch::WrongName : FieldMatch::Missing;
}

}  // namespace

int32_t readDictionaryEntry(OpenFile& file, int32_t index, uint8_t* buffer, int32_t capacity, bool fatal) {
  try {
    if (capacity < 0 || (capacity > 0 && buffer == nullptr)) raise(kErrLength);
    if (capacity > 0) std::memset(buffer, 0, static_cast<size_t>(capacity));
    EntryView entry = walkTo(file, index);
    const int32_t dataLength = entry.length - kEntryHeaderSize;
    const int32_t n = std::min(dataLength, capacity);
    if (n > 0) std::memcpy(buffer, entry.bytes + kEntryHeaderSize, static_cast<size_t>(n));
    return dataLength;
  } catch (const KvError& e) {
    if (fatal) throw;
    noteQuietFailure(e);
    return -1;
  }
}

int32_t findDictionaryField(OpenFile& file, const uint8_t* name, int32_t nameLength, int32_t field,
                            uint8_t* buffer, int32_t capacity) {
  if (field < 1 || nameLength < 0 || (nameLength > 0 && name == nullptr)) return -1;
  if (capacity < 0 || buffer == nullptr) capacity = 0;
  uint8_t area[kLookupArea];
  uint32_t link = 0;
  try {
    // The search starts at the entry after the first one.
    const uint32_t root = dictionaryRoot(file);
    link = getBE32(locateEntry(file, root).bytes + kEntryNext);
    CycleGuard cycle(root);
    if (cycle.revisits(link)) raise(kErrOffset);
    for (int32_t scanned = 0; scanned < kMaxLookupEntries; ++scanned) {
      EntryView entry = locateEntry(file, link);
      const int32_t length = std::min(entry.length - kEntryHeaderSize, kLookupArea);
      std::memcpy(area, entry.bytes + kEntryHeaderSize, static_cast<size_t>(length));
      link = getBE32(entry.bytes + kEntryNext);

      int32_t start = 0;
      int32_t fieldLength = 0;
      switch (matchField(area, length, name, nameLength, field, start, fieldLength)) {
        case FieldMatch::WrongName:
          break;
        case FieldMatch::Missing:
          return -1;
        case FieldMatch::Found:
          if (fieldLength > capacity) {
            if (capacity > 0) std::memcpy(buffer, area + start, static_cast<size_t>(capacity));
            return -2;
          }
          if (fieldLength > 0) std::memcpy(buffer, area + start, static_cast<size_t>(fieldLength));
          return fieldLength;
      }
      if (cycle.revisits(link)) raise(kErrOffset);
    }
  } catch (const KvError& e) {
    noteQuietFailure(e);
  }
  return -1;
}

}  // namespace kv
