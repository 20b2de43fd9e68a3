// The structure check of the file's space: block maps and the header's
// hints (files with data blocks), the free-block and deleted-record chains
// (files without), the dictionary chain, and the blocks that nothing
// reaches.
#include <algorithm>
#include <climits>
#include <cstring>
#include <unordered_set>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/check/record_scan.h"
#include "kvfile32/check/structure_check_state.h"
#include "kvfile32/error.h"
#include "kvfile32/keys/record_fetch.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/write/block_alloc.h"

namespace kv {

namespace {

enum : int32_t {
  kFreeLinkOffset = 6,  // block bytes 6..9 of a free block: the next free block
  kSlotMask = 0xFF,
};

// The block type a map entry stands for: 128 and 129 are both data blocks.
int32_t typeOfEntry(int32_t entry) { return entry == kMapDataFull ? kBlockTypeData : entry; }

// A map entry passes here, but checkMapEntries refuses it anywhere except at entry 0.
bool knownEntry(int32_t entry) {
  return entry == kMapFree || entry == kMapDataRoom || entry == kMapDataFull || entry == kBlockTypeDictionary ||
         entry == kMapMap || entry == kMapKey;
}

// What one map said, for the checks of the hints.
struct MapSummary {
  int32_t address;
  int32_t firstFree;  // an existing block the map lists as free, 0 when none
  int32_t firstRoom;  // a data block it lists as having room, 0 when none
};

// A segment is divided into groups of segUnit blocks, and the first block of each group is the map
// for that group. Entry e describes the block e places after the map: with 4096-byte blocks, entry
// 3 stands for the address of the map plus 12288. A map that cannot be used adds no summary, so
// the hint checks pass over it.
void checkMapEntries(CheckState& st, int32_t segment, int64_t group, int64_t blocks, std::vector<MapSummary>& maps) {
  OpenFile& f = st.file;
  const int64_t first = group * f.segUnit;
  const int32_t map = static_cast<int32_t>(firstBlockOfSegment(segment) + first * f.blockSize);
  const int32_t type = st.blockType(map);
  if (type != kBlockTypeMap) {
    // Type -1 is an unreadable block, which the scan has already reported. Other types are
    // reported here, among them -2 for a place where the scan met no block.
    if (type != -1) {
      st.add(CheckKind::kBlockTypeMap, map, -1,
             CheckState::text("block %d, where a block map belongs, has type %d", map, type));
    }
    return;
  }
  std::vector<uint8_t> entries;
  try {
    const BlockBuffer& buffer = getBlock(f, map, kBlockTypeMap);
    // The entries are copied, so the loop below does not depend on the cache's buffer. Entry 0,
    // the map's own, comes first in the copy.
    entries.assign(buffer.bytes + kMapEntryOffset, buffer.bytes + f.blockSize);
  } catch (const KvError& e) {
    st.add(CheckKind::kBlockTypeMap, map, -1, CheckState::text("block map %d cannot be read (error %d)", map, e.number));
    return;
  }
  if (entries[0] != kMapMap) {
    st.add(CheckKind::kBlockTypeMap, map, -1,
           CheckState::text("the entry of block map %d for itself is %d, not 252", map, entries[0]));
  }
  // Entries from this index on are still compared with the blocks they name, but they do not count
  // as an offer of free space or room in the summary.
  const int32_t usable = usableMapEntries(f, map);
  MapSummary summary{map, 0, 0};
  for (int32_t e = 1; e < f.segUnit; ++e) {
    const int32_t value = entries[static_cast<size_t>(e)];
    // The entries of a map reach further than any address goes: the ones
    // past the largest address name no block.
    const int64_t reach = static_cast<int64_t>(map) + static_cast<int64_t>(e) * f.blockSize;
    if (reach > INT32_MAX) {
      if (value != kMapFree) {
        st.add(CheckKind::kBlockTypeMap, map, -1,
               CheckState::text("block map %d lists entry %d as %d, beyond the largest block address", map, e,
                                value));
      }
      continue;
    }
    const int32_t block = static_cast<int32_t>(reach);
    // first + e is the block's index within the segment. With a segUnit of 256, entry 5 of group 1
    // is block 261, which lies beyond the end of a segment of 260 blocks and may only be listed as
    // free.
    if (first + e >= blocks) {
      if (value != kMapFree) {
        st.add(CheckKind::kBlockTypeMap, block, -1,
               CheckState::text("block map %d lists block %d as %d, but the block lies beyond the end", map, block,
                                value));
      }
      continue;
    }
    if (e < usable) {
      // The first block of each sort is enough, since checkHint only asks whether the map offers
      // one at all.
      if (value == kMapFree && summary.firstFree == 0) summary.firstFree = block;
      if (value == kMapDataRoom && summary.firstRoom == 0) summary.firstRoom = block;
    }
    // Only entry 0 describes a map, so the map value is refused here too. The type byte is not
    // compared after that, which keeps it to one violation for the entry.
    if (!knownEntry(value) || value == kMapMap) {
      st.add(CheckKind::kBlockTypeMap, block, -1,
             CheckState::text("block map %d lists block %d as %d, which is no type of block the maps keep", map, block,
                              value));
      continue;
    }
    const int32_t actual = st.blockType(block);
    if (actual == -1) continue;  // unreadable: reported by the scan
    // A block the scan never met has type -2, which matches no known entry, so it is reported here
    // as well.
    if (actual != typeOfEntry(value)) {
      st.add(CheckKind::kBlockTypeMap, block, -1,
             CheckState::text("block map %d lists block %d as %d, but its type byte is %d", map, block, value, actual));
    }
  }
  maps.push_back(summary);
}

// No map before a hint may offer what the hint leads to: allocation and
// placement never look before it.
void checkHint(CheckState& st, const std::vector<MapSummary>& maps, int32_t field, bool free) {
  OpenFile& f = st.file;
  const int32_t hint = getBE32s(f.header + field);
  const char* name = free ? "freeBlockHint" : "freeRecordHint";
  // A hint of 0 names no map, so there is nothing to compare.
  if (hint == 0) return;
  // A type byte alone does not prove a map: the address must also be the place where a map
  // belongs, that is, entry 0 of its own group. An error from mapPositionOf counts as no map.
  bool isMap = st.blockType(hint) == kBlockTypeMap;
  if (isMap) {
    try {
      const MapPosition at = mapPositionOf(f, hint);
      isMap = at.map == hint && at.entry == 0;
    } catch (const KvError&) {
      isMap = false;
    }
  }
  if (!isMap) {
    st.add(CheckKind::kHint, hint, -1, CheckState::text("%s %d names no block map", name, hint));
    return;
  }
  for (const MapSummary& m : maps) {
    // The map the hint names does not come before itself, so its own free blocks are no violation.
    // If maps A, B and C follow each other and the hint names B, only an offer in A is reported,
    // once for the map however many blocks it lists.
    if (!addressComesBefore(f, m.address, hint)) continue;
    const int32_t block = free ? m.firstFree : m.firstRoom;
    if (block == 0) continue;
    st.add(CheckKind::kHint, m.address, -1,
           CheckState::text(free ? "block map %d lists block %d as free, but %s %d lies after it"
                                 : "block map %d lists data block %d as having room, but %s %d lies after it",
                            m.address, block, name, hint));
  }
}

}  // namespace

void checkBlockMaps(CheckState& st) {
  OpenFile& f = st.file;
  // The header byte may name more segments than the block size allows, so it is held to the last
  // segment that can be addressed.
  const int32_t last = std::min<int32_t>(f.header[kHdrLastSegment], segmentLimit(f.blockSize) - 1);
  std::vector<MapSummary> maps;
  for (int32_t s = 0; s <= last; ++s) {
    const int64_t blocks = segmentBlockCount(f, s);
    // A segment of 600 blocks with a segUnit of 256 has groups 0, 1 and 2, the last of them only
    // partly filled.
    for (int64_t group = 0; blocks > 0 && group * f.segUnit < blocks; ++group) {
      checkMapEntries(st, s, group, blocks, maps);
    }
  }
  // The hints are checked once the maps of all segments are collected, because a hint is compared
  // with maps in other segments too.
  checkHint(st, maps, kHdrFreeBlockHint, true);
  checkHint(st, maps, kHdrFreeRecordHint, false);
}

// In a file without data blocks the two header fields that are hints elsewhere hold the heads of
// chains. Both walks need the block types and the sorted lists from the scan, and the first also
// needs the blocks of the key trees. checkLostBlocks later uses the freeChainBlocks set filled
// here.
void checkFreeChains(CheckState& st) {
  OpenFile& f = st.file;
  // The free-block chain: free blocks linked through bytes 6..9.
  const int32_t head = getBE32s(f.header + kHdrFreeBlockHint);
  for (int32_t at = head; at != 0;) {
    // The address is noted before the block is looked at, so a chain that runs in a circle ends at
    // the first block met twice.
    if (!st.freeChainBlocks.insert(at).second) {
      st.add(CheckKind::kFreeBlocks, at, -1, CheckState::text("the free-block chain comes back to block %d", at));
      break;
    }
    const int32_t type = st.blockType(at);
    // The head may still carry the type of the key block it was.
    if (type != kBlockTypeFree && !(type == kBlockTypeKey && at == head)) {
      st.add(CheckKind::kFreeBlocks, at, -1,
             type == -2 ? CheckState::text("the free-block chain leads to %d, where no block starts", at)
                        : CheckState::text("the free-block chain leads to block %d of type %d", at, type));
      break;
    }
    const auto inTree = st.treeBlocks.find(at);
    // This does not end the walk: the block is a free link as well, and the rest of the chain can
    // still be followed.
    if (inTree != st.treeBlocks.end()) {
      st.add(CheckKind::kFreeBlocks, at, inTree->second,
             CheckState::text("block %d is on the free-block chain and in the tree of key %d", at, inTree->second));
    }
    try {
      // No type is demanded, because the head may still be marked as a key block. If the read
      // throws, at keeps its old value and the message below names the right block.
      at = getBE32s(getBlock(f, at, kExpectAny).bytes + kFreeLinkOffset);
    } catch (const KvError& e) {
      st.add(CheckKind::kFreeBlocks, at, -1, CheckState::text("free block %d cannot be read (error %d)", at, e.number));
      break;
    }
  }

  // The deleted-record chain: deleted slots linked through their negated
  // links, last freed first.
  std::unordered_set<int32_t> onChain;
  const auto findSlot = [&](int32_t slot) {
    // Pairing the address with INT32_MIN finds its entry whatever its link is. With the slots
    // (100, 0) and (200, 100), a search for 200 lands on (200, 100).
    const auto it = std::lower_bound(st.deletedSlots.begin(), st.deletedSlots.end(), std::make_pair(slot, INT32_MIN));
    return it != st.deletedSlots.end() && it->first == slot ? it : st.deletedSlots.end();
  };
  for (int32_t at = getBE32s(f.header + kHdrFreeRecordHint); at != 0;) {
    if (!onChain.insert(at).second) {
      st.add(CheckKind::kDeletedChain, at, -1, CheckState::text("the deleted-record chain comes back to slot %d", at));
      break;
    }
    const auto slot = findSlot(at);
    // Once the chain leaves the deleted slots there is no link left to follow. The slots behind
    // the break are then reported one by one in the last loop.
    if (slot == st.deletedSlots.end()) {
      const bool live = std::binary_search(st.records.begin(), st.records.end(), at);
      st.add(CheckKind::kDeletedChain, at, -1,
             live ? CheckState::text("the deleted-record chain leads to %d, a live record", at)
                  : CheckState::text("the deleted-record chain leads to %d, which is no deleted slot", at));
      break;
    }
    // The scan hands over the link already negated, so a stored link above 0 arrives here as a
    // negative number. A link of 0 ends the chain.
    if (slot->second < 0) {
      st.add(CheckKind::kDeletedChain, at, -1,
             CheckState::text("deleted slot %d links to no slot (a link above 0)", at));
      break;
    }
    at = slot->second;
  }
  for (const auto& slot : st.deletedSlots) {
    if (onChain.count(slot.first) == 0) {
      st.add(CheckKind::kDeletedChain, slot.first, -1,
             CheckState::text("deleted slot %d is not on the deleted-record chain", slot.first));
    }
  }
}

// Follows the chain of entries from the header. Each entry starts with ten bytes: the link to the
// next entry, the link back to the one before, and a two-byte length. A link holds both a block
// and a slot, and 0 ends the chain. Each position is tested against the block size before it is
// read, so the order of the tests matters.
void checkDictionary(CheckState& st) {
  OpenFile& f = st.file;
  std::unordered_set<uint32_t> seen;
  uint32_t previous = 0;
  bool first = true;
  // Entries behind a break are never reached. Clearing dictionaryComplete keeps checkLostBlocks
  // from calling their blocks lost.
  const auto broken = [&](int32_t address, const std::string& message) {
    st.add(CheckKind::kDictionary, address, -1, message);
    st.dictionaryComplete = false;
  };
  for (uint32_t link = getBE32(f.header + kHdrDictionaryRoot); link != 0;) {
    const int32_t block = static_cast<int32_t>(dictionaryLinkBlock(link));
    const int32_t slot = static_cast<int32_t>(dictionaryLinkSlot(link));
    // The whole link is remembered, not just the block, because several entries may share one
    // block.
    if (!seen.insert(link).second) {
      broken(block, CheckState::text("the dictionary chain comes back to block %d slot %d", block, slot));
      return;
    }
    if (slot == 0) {
      broken(block, CheckState::text("a dictionary link names slot 0 of block %d", block));
      return;
    }
    std::vector<uint8_t> bytes;
    try {
      // Any type is let through, so that the test below can name the type it found.
      const BlockBuffer& buffer = getBlock(f, block, kExpectAny);
      bytes.assign(buffer.bytes, buffer.bytes + f.blockSize);
    } catch (const KvError& e) {
      broken(block, CheckState::text("dictionary block %d cannot be read (error %d)", block, e.number));
      return;
    }
    if (bytes[0] != kBlockTypeDictionary) {
      broken(block, CheckState::text("a dictionary link names block %d of type %d", block, bytes[0]));
      return;
    }
    const int32_t size = f.blockSize;
    // Byte 5 bounds the slot numbers in use. The second test makes sure that both bytes of the
    // slot word lie inside the block.
    if (slot > bytes[5] || kDataAreaOffset + 2 * slot + 2 > size) {
      broken(block, CheckState::text("dictionary block %d has no slot %d", block, slot));
      return;
    }
    const int32_t offset = getBE16s(&bytes[static_cast<size_t>(kDataAreaOffset + 2 * slot)]);
    const int32_t start = kDataAreaOffset + offset;
    // The offset counts from the start of the data area. The ten fixed bytes have to fit before
    // the length at byte 8 can be read.
    if (offset <= 0 || start + 10 > size) {
      broken(block, CheckState::text("slot %d of dictionary block %d names offset %d, outside the block", slot, block,
                                     offset));
      return;
    }
    const int32_t length = getBE16s(&bytes[static_cast<size_t>(start + 8)]);
    // The length includes the ten fixed bytes, so a smaller one is impossible. With 1024-byte
    // blocks, an entry that starts at 1000 may be at most 24 bytes long.
    if (length < 10 || start + length > size) {
      broken(block, CheckState::text("the entry at block %d slot %d is %d bytes long, which does not fit", block,
                                     slot, length));
      return;
    }
    const uint32_t back = getBE32(&bytes[static_cast<size_t>(start + 4)]);
    // A wrong back link is reported without ending the walk, since the forward link still leads
    // on. The first entry has none before it, so its back link is not compared.
    if (!first && back != previous) {
      st.add(CheckKind::kDictionary, block, -1,
             CheckState::text("the entry at block %d slot %d links back to %u, not to the entry before it (%u)", block,
                              slot, back, previous));
    }
    st.dictionaryBlocks.insert(block);
    ++st.report.counts.dictionaryEntries;
    first = false;
    previous = link;
    link = getBE32(&bytes[static_cast<size_t>(start)]);
  }
}

// Has to run last, because a block counts as lost only when the trees, the chains and the
// dictionary have all been walked and did not reach it.
void checkLostBlocks(CheckState& st) {
  OpenFile& f = st.file;
  std::vector<std::pair<int32_t, int32_t>> lost;
  // Only blocks the scan met carry a type; a walk over the ones the trees,
  // the chains and the dictionary reached finds those nothing reached.
  const auto consider = [&](int32_t address, int32_t type) {
    // If a tree is not sound, part of it may not have been walked, and its blocks would wrongly
    // look lost. The free chain is asked too, since its head may still carry the key type.
    if (type == kBlockTypeKey && st.allTreesSound && st.treeBlocks.count(address) == 0 &&
        st.freeChainBlocks.count(address) == 0) {
      lost.emplace_back(address, type);
    } else if (type == kBlockTypeDictionary && st.dictionaryComplete && st.dictionaryBlocks.count(address) == 0) {
      // Where there are data blocks, the block maps keep track of free blocks and there is no
      // chain to be missing from.
      lost.emplace_back(address, type);
    } else if (type == kBlockTypeFree && !hasDataBlocks(f) && st.freeChainBlocks.count(address) == 0) {
      st.add(CheckKind::kFreeBlocks, address, -1,
             CheckState::text("free block %d is not on the free-block chain", address));
    }
  };
  st.forEachBlock(consider);
  for (const auto& block : lost) {
    st.add(CheckKind::kLostBlock, block.first, -1,
           block.second == kBlockTypeKey
               ? CheckState::text("key block %d is in no key's tree", block.first)
               : CheckState::text("dictionary block %d holds no entry of the dictionary chain", block.first));
  }
}

}  // namespace kv
