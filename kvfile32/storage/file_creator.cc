/*
 * Creates data files by building the complete image in memory and writing it out at the end, so a
 * refused layout leaves nothing on disk. For a keyed file the order matters: the descriptors and
 * the protection input go into the head, the protection fields are made from that head, the
 * entries are assigned to blocks, the blocks are filled, and the header is encoded last, once the
 * end address and the root link are known. An indexed file consists of its head alone. Failures
 * come back as an error number with a message.
 */
#include "kvfile32/storage/file_creator.h"

#include <chrono>
#include <cstring>
#include <random>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/key_descriptors.h"
#include "kvfile32/storage/protection.h"
#include "platform/file.h"

namespace kv {

namespace {

LayoutResult fail(int32_t error, const std::string& message) {
  LayoutResult r;
  r.error = error;
  r.message = message;
  return r;
}

// Writes the descriptor table into the head: the header's 32 entries and,
// when more are needed, the extension at 256. Unused entries read 255, so
// the table ends right after its last entry. Returns whether the extension
// is in use.
bool encodeDescriptors(const FileLayout& l, uint8_t* head) {
  uint8_t table[kMaxDescriptorEntries * kDescriptorEntrySize];
  std::memset(table, kDescriptorEnd, sizeof table);
  int32_t n = 0;
  if (l.keys.empty()) {
    // The empty first descriptor: one key 0 of the whole key area.
    std::memset(table, 0, kDescriptorEntrySize);
    n = 1;
  }
  for (size_t k = 0; k < l.keys.size(); ++k) {
    for (size_t i = 0; i < l.keys[k].segments.size(); ++i) {
      const SegmentLayout& s = l.keys[k].segments[i];
      uint8_t* e = table + kDescriptorEntrySize * n++;
      // The segment offset is split: its low 8 bits go to byte 2, the bits above them to the upper
      // half of byte 0 beside the key number. Offset 300 in key 2 gives byte 0 = 2 | 0x10 = 0x12
      // and byte 2 = 44.
      e[0] = static_cast<uint8_t>(k | ((s.offset >> 8) << 4));
      e[1] = s.field;
      e[2] = static_cast<uint8_t>(s.offset);
      // The top bit marks a descending segment and leaves 7 bits for the length: a descending
      // segment of 8 bytes is stored as 0x88.
      e[3] = static_cast<uint8_t>(s.length | (s.descending ? 0x80 : 0));
      const uint16_t flags = segmentAttributeFlags(l, static_cast<int32_t>(k), static_cast<int32_t>(i));
      // An attribute entry follows its segment only when there is something to say, so a plain
      // segment costs one entry. The flags are stored low byte first.
      if (flags != 0 || s.nullChar != 0) {
        uint8_t* a = table + kDescriptorEntrySize * n++;
        a[0] = kDescriptorAttribute;
        a[1] = static_cast<uint8_t>(flags);
        a[2] = static_cast<uint8_t>(flags >> 8);
        a[3] = s.nullChar;
      }
    }
  }
  std::memcpy(head + kHdrDescriptors, table, kHeaderDescriptorBytes);
  const bool extension = n * kDescriptorEntrySize > kHeaderDescriptorBytes;
  if (extension) {
    std::memcpy(head + kDescriptorExtensionOffset, table + kHeaderDescriptorBytes, kDescriptorExtensionBytes);
  }
  return extension;
}

// Appends one field (length byte and bytes) to entry data.
void appendField(std::vector<uint8_t>& data, const uint8_t* bytes, size_t length) {
  // One length byte limits a field to 255 bytes.
  data.push_back(static_cast<uint8_t>(length));
  data.insert(data.end(), bytes, bytes + length);
}

// Where each dictionary entry goes: block number (0 = first dictionary
// block) and slot number (from 1).
struct EntryPlace {
  int32_t block;
  int32_t slot;
};

// Packs entries into dictionary blocks in chain order. A block holds at most
// 255 slots; the slot words follow the block header (slot s at block offset
// 6 + 2s) and the entries follow the slot words. A slot word is a signed
// 16-bit offset from block offset 6, so in large blocks entries must start
// within its reach. Returns the number of blocks.
int32_t placeEntries(const std::vector<std::vector<uint8_t>>& entries, int32_t blockSize,
                     std::vector<EntryPlace>& places, std::vector<int32_t>& slotCounts) {
  places.clear();
  slotCounts.clear();
  int32_t used = 0;  // entry bytes in the current block
  for (const std::vector<uint8_t>& data : entries) {
    const int32_t size = 10 + static_cast<int32_t>(data.size());
    if (!slotCounts.empty()) {
      const int32_t slots = slotCounts.back() + 1;
      // The new entry's own slot word is counted too, since it moves the entries already in the
      // block 2 bytes back. After a first entry with 15 data bytes (25 stored), the second would
      // begin at 8 + 2 * 2 + 25 = 37.
      const int32_t start = 8 + 2 * slots + used;  // where this entry would begin
      if (slots > 255 || start + size > blockSize || start - 6 > 32767) {
        // The entry opens a new block without another size check, so it must fit an empty one: 10
        // bytes in front of it and its own 10-byte header leave blockSize - 20 for data.
        slotCounts.push_back(0);
        used = 0;
      }
    } else {
      slotCounts.push_back(0);
    }
    // The increment hands out slot numbers from 1, because slot 0 is not a valid link.
    places.push_back(EntryPlace{static_cast<int32_t>(slotCounts.size()) - 1, ++slotCounts.back()});
    used += size;
  }
  return static_cast<int32_t>(slotCounts.size());
}

LayoutResult writeNewFile(const std::string& path, const std::vector<uint8_t>& image) {
  const kvp::OpenResult created = kvp::createFileExclusive(path, kvp::Share::DenyNone);
  if (created.fd == 0) {
    const char* why = created.error == kvp::FileError::Exists     ? "the file exists"
                      : created.error == kvp::FileError::NotFound ? "the folder does not exist"
                      : created.error == kvp::FileError::AccessDenied ? "access denied"
                                                                      : "it cannot be created";
    return fail(kErrCantOpen, "path: " + path + ": " + why);
  }
  const bool written = kvp::writeAt(created.fd, 0, image.data(), static_cast<uint32_t>(image.size())) ==
                       static_cast<int64_t>(image.size());
  // The close is checked as well, since a write error may surface only there.
  const bool closed = kvp::closeFile(created.fd);
  if (!written || !closed) {
    // Without the removal, a second attempt would fail because the file exists.
    kvp::removeFile(path);
    return fail(kErrWrite, "path: " + path + ": writing the new file failed");
  }
  return LayoutResult{};
}

void randomBytes(uint8_t out[4]) {
  uint32_t value;
  // random_device may throw when it has no source to draw on; the clock then supplies the value
  // and the creation goes on.
  try {
    std::random_device device;
    value = device();
  } catch (...) {
    value = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
  }
  putBE32(out, value);
}

}  // namespace

// Turns the layout's entries into stored bytes and, with protection on, appends an EXT entry of
// four fields, the second one empty. buildKeyedFile puts the protection input into the header
// before this call, because the fields are made from that header. Returns false when they cannot
// be made.
bool dictionaryEntryData(const FileLayout& l, const uint8_t* header, std::vector<std::vector<uint8_t>>& entries) {
  entries.clear();
  for (const DictionaryEntry& entry : l.dictionary) {
    std::vector<uint8_t> data;
    for (const std::string& field : entry) {
      appendField(data, reinterpret_cast<const uint8_t*>(field.data()), field.size());
    }
    entries.push_back(data);
  }
  if (!l.protection.enabled) return true;

  uint8_t field3[1 + kMaxPasswordLength];
  size_t field3Length = 0;
  uint8_t field4[2];
  if (!makeProtectionFields(l.protection.mode, reinterpret_cast<const uint8_t*>(l.protection.password.data()),
                            l.protection.password.size(), header, field3, &field3Length, field4)) {
    return false;
  }
  // A search by entry name skips the first entry, so EXT must never be the first.
  if (entries.empty()) entries.push_back(std::vector<uint8_t>{0});  // an entry with an empty name
  std::vector<uint8_t> ext;
  appendField(ext, reinterpret_cast<const uint8_t*>("EXT"), 3);
  appendField(ext, nullptr, 0);
  appendField(ext, field3, field3Length);
  appendField(ext, field4, 2);
  entries.push_back(ext);
  return true;
}

LayoutResult buildKeyedFile(const FileLayout& l, const uint8_t protectionInput[4], std::vector<uint8_t>& image) {
  image.assign(kFileHeadSize, 0);
  uint8_t* h = image.data();
  const bool extension = encodeDescriptors(l, h);
  if (l.protection.enabled) std::memcpy(h + kHdrProtectionInput, protectionInput, 4);

  std::vector<std::vector<uint8_t>> entries;
  if (!dictionaryEntryData(l, h, entries)) return fail(kErrLength, "protection: fields cannot be made");
  std::vector<EntryPlace> places;
  std::vector<int32_t> slotCounts;
  const int32_t dictionaryBlocks = placeEntries(entries, l.blockSize, places, slotCounts);

  // With data blocks the first block is the block map, and the dictionary
  // blocks must stay within the blocks it describes.
  const int32_t firstDictionaryIndex = l.dataBlocks ? 1 : 0;
  const int64_t blockCount = firstDictionaryIndex + dictionaryBlocks;
  const int64_t end = kFileHeadSize + blockCount * l.blockSize;
  // The map has one byte for each block behind its 6 header bytes, so a 1024-byte map describes
  // 1018 blocks, itself included.
  if ((l.dataBlocks && blockCount > l.blockSize - 6) || end > kMaxFileEnd) {
    return fail(kErrLength, "dictionary: " + std::to_string(dictionaryBlocks) + " blocks are too many");
  }
  image.resize(static_cast<size_t>(end), 0);
  h = image.data();  // the head moved with the resize
  auto blockAddress = [&](int32_t index) {
    return static_cast<uint32_t>(kFileHeadSize + static_cast<int64_t>(index) * l.blockSize);
  };

  if (l.dataBlocks) {
    uint8_t* map = image.data() + kFileHeadSize;
    map[0] = kBlockTypeMap;
    putBE32(map + kBlockOwnAddress, blockAddress(0));
    map[6] = kBlockTypeMap;  // entry 0 is the map itself
    for (int32_t d = 0; d < dictionaryBlocks; ++d) map[6 + firstDictionaryIndex + d] = kBlockTypeDictionary;
  }

  // All links are computed before any entry is written, because an entry also points to the one
  // after it. In a file without data blocks the first link is 512 | 1 = 0x201.
  std::vector<uint32_t> links(entries.size());
  for (size_t i = 0; i < entries.size(); ++i) {
    links[i] = blockAddress(firstDictionaryIndex + places[i].block) | static_cast<uint32_t>(places[i].slot);
  }
  std::vector<int32_t> used(static_cast<size_t>(dictionaryBlocks), 0);
  for (size_t i = 0; i < entries.size(); ++i) {
    const int32_t b = places[i].block;
    const int32_t slots = slotCounts[b];
    uint8_t* block = image.data() + kFileHeadSize + static_cast<size_t>(firstDictionaryIndex + b) * l.blockSize;
    block[0] = kBlockTypeDictionary;
    putBE32(block + kBlockOwnAddress, blockAddress(firstDictionaryIndex + b));
    block[5] = static_cast<uint8_t>(slots);
    // Uses the block's final slot count, so the entries begin behind the complete slot table: with
    // 3 slots the first starts at 14 and its slot word holds 14 - 6 = 8. Entries are added in the
    // order placeEntries took them, so they end within the room it checked.
    const int32_t start = 8 + 2 * slots + used[b];
    putBE16(block + 6 + 2 * places[i].slot, static_cast<uint16_t>(start - 6));
    uint8_t* e = block + start;
    putBE32(e, i + 1 < entries.size() ? links[i + 1] : 0);
    putBE32(e + 4, i > 0 ? links[i - 1] : 0);
    putBE16(e + 8, static_cast<uint16_t>(10 + entries[i].size()));
    if (!entries[i].empty()) std::memcpy(e + 10, entries[i].data(), entries[i].size());
    used[b] += 10 + static_cast<int32_t>(entries[i].size());
  }

  KeyedHeader f;
  f.maxRecordLength = static_cast<uint16_t>(l.maxRecordLength);
  f.maxRecords = l.maxRecords;
  f.keyLength = static_cast<uint16_t>(l.keyLength);
  f.endAddress = static_cast<uint32_t>(end);
  // Taken back from the head, so the encoded header carries the same bytes the protection fields
  // were made from.
  std::memcpy(f.protectionInput, h + kHdrProtectionInput, 4);
  f.blockSizeCode = static_cast<uint8_t>(blockSizeCode(l.blockSize));
  f.flagsA = static_cast<uint8_t>((l.dataBlocks ? kFlagADataBlocks : 0) | (extension ? kFlagADescriptorExtension : 0) |
                                  (l.fixedKeys ? kFlagAFixedKeys : 0) | (l.counterCheck ? kFlagACounterCheck : 0));
  if (l.separator == SeparatorKind::None) f.flagsA |= kFlagANoSeparator;
  if (l.separator == SeparatorKind::Byte) {
    f.flagsA |= kFlagASeparatorByte;
    f.separator = l.separatorByte;
  }
  f.fillPercent = static_cast<uint8_t>(l.dataBlocks ? l.fillPercent : 0);
  f.dictionaryRoot = entries.empty() ? 0 : links[0];
  f.flagsB = l.compressed ? kFlagBCompressed : 0;
  // Change counter 0: the counter check of a new header is 0 XOR 0.
  encodeKeyedHeader(f, h);
  return LayoutResult{};
}

LayoutResult createKeyedFile(const std::string& path, const FileLayout& layout) {
  // The layout is checked before anything is built, since the encoding steps rely on its limits.
  const LayoutResult checked = checkLayout(layout);
  if (!checked.ok()) return checked;
  uint8_t protectionInput[4] = {};
  if (layout.protection.enabled) randomBytes(protectionInput);
  std::vector<uint8_t> image;
  const LayoutResult built = buildKeyedFile(layout, protectionInput, image);
  if (!built.ok()) return built;
  return writeNewFile(path, image);
}

LayoutResult createIndexedFile(const std::string& path, int32_t recordLength, uint32_t maxRecords) {
  if (recordLength < 1 || recordLength > 65535) {
    return fail(kErrRecordSize, "recordLength: " + std::to_string(recordLength) + " is outside 1..65535");
  }
  if (maxRecords > 0x7FFFFFFFu ||
      kFileHeadSize + static_cast<int64_t>(maxRecords) * recordLength > kMaxFileEnd) {
    return fail(kErrLength, "maxRecords: " + std::to_string(maxRecords) + " records of " +
                                std::to_string(recordLength) + " bytes would pass 2 GiB");
  }
  std::vector<uint8_t> image(kFileHeadSize, 0);
  IndexedHeader f;
  f.recordLength = static_cast<uint16_t>(recordLength);
  f.maxRecords = maxRecords;
  encodeIndexedHeader(f, image.data());
  return writeNewFile(path, image);
}

}  // namespace kv
