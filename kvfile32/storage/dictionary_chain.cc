/*
 * Walks a dictionary chain from the root link in the header: one block is read per entry into a
 * reused buffer, checked, and the entry copied out. A failed check returns at once and leaves the
 * entries gathered so far in the vector.
 */
#include "kvfile32/storage/dictionary_chain.h"

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/file_header.h"

namespace kv {

int32_t readDictionaryChain(kvp::FileDesc fd, const uint8_t* header, std::vector<StoredDictionaryEntry>& entries,
                            size_t limit) {
  entries.clear();
  const int32_t blockSize = blockSizeFromCode(header[kHdrBlockSizeCode]);
  const bool dataBlocks = (header[kHdrFlagsA] & kFlagADataBlocks) != 0;
  std::vector<uint8_t> block(blockSize > 0 ? static_cast<size_t>(blockSize) : 0);
  uint32_t link = getBE32(header + kHdrDictionaryRoot);
  while (link != 0) {
    // A cyclic chain never reaches link 0, so this bound is what ends the walk; a chain of exactly
    // `limit` entries still succeeds.
    if (entries.size() >= limit) return kErrOffset;
    const uint32_t slot = dictionaryLinkSlot(link);
    if (slot == 0) return kErrOffset;
    BlockLocation where;
    const int32_t located = locateBlock(dictionaryLinkBlock(link), blockSize, dataBlocks, where);
    if (located != kOkay) return located;
    if (where.segment != 0) return kErrSegmentNumber;
    if (kvp::readAt(fd, static_cast<uint64_t>(where.offset), block.data(), static_cast<uint32_t>(blockSize)) !=
        blockSize) {
      return kErrKeyBufferRead;
    }
    if (block[0] != kBlockTypeDictionary || getBE32(&block[kBlockOwnAddress]) != dictionaryLinkBlock(link)) {
      return kErrKeyHeaderAddress;
    }
    // Slot s has its word at 6 + 2s, so slot 1 is read from bytes 8 and 9.
    if (slot > block[5] || 6 + 2 * static_cast<int32_t>(slot) + 2 > blockSize) return kErrOffset;
    const int32_t offset = getBE16s(&block[6 + 2 * slot]);
    // Slot words count from block offset 6: a word of 8 puts the entry at 14.
    const int32_t start = 6 + offset;
    if (offset <= 0 || start + 10 > blockSize) return kErrOffset;
    const int32_t entryLength = getBE16s(&block[start + 8]);
    if (entryLength > blockSize - start) return kErrOffset;
    StoredDictionaryEntry entry;
    entry.link = link;
    entry.next = getBE32(&block[start]);
    entry.previous = getBE32(&block[start + 4]);
    // The length includes the 10 header bytes; a smaller or negative one gives empty data, not an
    // error.
    if (entryLength > 10) entry.data.assign(&block[start + 10], &block[start] + entryLength);
    entries.push_back(entry);
    link = entry.next;
  }
  return kOkay;
}

}  // namespace kv
