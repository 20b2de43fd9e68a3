#include "kvfile32/storage/key_descriptors.h"

#include <chrono>
#include <cstring>
#include <thread>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/file_header.h"

namespace kv {

void assembleDescriptorTable(const uint8_t* header, const uint8_t* extension, DescriptorTable& table) {
  // Everything not copied reads as the end mark, so a table without the
  // extension ends after its 32nd entry at the latest, and one with it after
  // the 96th.
  std::memset(table.bytes, kDescriptorEnd, sizeof table.bytes);
  std::memcpy(table.bytes, header + kHdrDescriptors, kHeaderDescriptorBytes);
  if (extension != nullptr) {
    std::memcpy(table.bytes + kHeaderDescriptorBytes, extension, kDescriptorExtensionBytes);
  }
}

void readDescriptorTableWith(const uint8_t* header, const ExtensionRead& read, const RetryPause& pause,
                             DescriptorTable& table) {
  if ((header[kHdrFlagsA] & kFlagADescriptorExtension) == 0) {
    assembleDescriptorTable(header, nullptr, table);
    return;
  }
  uint8_t extension[kDescriptorExtensionBytes];
  for (int failures = 0;;) {
    const int64_t n = read(extension, kDescriptorExtensionBytes);
    if (n == kDescriptorExtensionBytes) break;
    // Only a read that reports an error is worth another try (another
    // process may hold the region for a moment); a short read means the
    // file ends inside its own head.
    if (n >= 0 || ++failures > kExtensionReadRetries) raise(kErrCantOpen);
    pause();
  }
  assembleDescriptorTable(header, extension, table);
}

void readDescriptorTable(kvp::FileDesc fd, const uint8_t* header, DescriptorTable& table) {
  readDescriptorTableWith(
      header,
      [fd](uint8_t* buffer, uint32_t length) {
        return kvp::readAt(fd, kDescriptorExtensionOffset, buffer, length);
      },
      [] { std::this_thread::sleep_for(std::chrono::milliseconds(kExtensionRetryPauseMs)); }, table);
}

namespace {

// The one key of a table whose first entry is empty: key 0, one segment of
// the whole record key area.
void decodeImplicitKey(int32_t keyLength, KeyDescriptions& out) {
  // The segment's length byte is the key area length; from 128 on its top
  // bit would read as "descending" and the key would be cut short.
  if (keyLength < 0 || keyLength > kMaxKeyAreaLength) raise(kErrKeySize);
  SegmentDescription& s = out.segments[0];
  s.field = kFieldKeyArea;
  s.offset = 0;
  s.length = static_cast<uint8_t>(keyLength);
  out.segmentCount = 1;
  out.keySegCount[0] = 1;
  out.keyFirstSeg[0] = 0;
  out.keyLen[0] = static_cast<uint8_t>(keyLength);
  out.keyBufSize = 5 + keyLength;
  out.lastKey = 0;
  out.implicitKey = true;
}

}  // namespace

void decodeKeyDescriptors(const DescriptorTable& table, int32_t keyLength, KeyDescriptions& out) {
  out = KeyDescriptions{};
  const uint8_t* t = table.bytes;
  if (t[3] == 0) {
    decodeImplicitKey(keyLength, out);
    return;
  }

  int32_t sums[kMaxKeys] = {};
  int32_t key = -1;           // key of the segment entries read so far
  bool afterSegment = false;  // the entry before was a segment entry
  for (int32_t i = 0; i < kMaxDescriptorEntries; ++i) {
    const uint8_t* e = t + i * kDescriptorEntrySize;
    if (e[0] == kDescriptorEnd) break;
    if (e[0] == kDescriptorAttribute) {
      // An attribute entry belongs to the segment entry just before it; one
      // that follows no segment entry (or another attribute) is ignored.
      if (afterSegment) {
        const int32_t index = out.segmentCount - 1;
        SegmentDescription& s = out.segments[index];
        s.flags = static_cast<uint16_t>((e[2] << 8) | e[1]);
        s.nullChar = e[3];
        out.keyFlags[key] = static_cast<uint8_t>(out.keyFlags[key] | (e[1] & kSegUniqueKey));
        // Only key 0's first segment decides on duplicates: it is the one
        // that makes room for the 4-byte counter in the key length, and the
        // two must agree or the counter would overwrite key bytes.
        if (key == 0 && index == out.keyFirstSeg[0]) {
          out.keyFlags[0] = static_cast<uint8_t>(out.keyFlags[0] | (e[1] & kSegDuplicatesAllowed));
        }
      }
      afterSegment = false;
      continue;
    }
    const int32_t number = e[0] & 0x0F;
    if (number < key) raise(kErrKeySize);  // segments of one key stand together, keys ascend
    if (number != key) {
      key = number;
      out.keyFirstSeg[key] = out.segmentCount;
    }
    SegmentDescription& s = out.segments[out.segmentCount];
    s.field = e[1];
    s.offset = static_cast<uint16_t>(((e[0] & 0xF0) << 4) | e[2]);
    s.length = e[3];
    ++out.segmentCount;
    ++out.keySegCount[key];
    sums[key] += e[3] & 0x7F;
    afterSegment = true;
  }

  if (out.keySegCount[0] == 0) raise(kErrKeySize);  // every record needs its primary key

  out.keyBufSize = 0;
  for (int32_t k = 0; k < kMaxKeys; ++k) {
    if (out.keySegCount[k] == 0) continue;
    // Alternate keys end in the record address, duplicate primary keys in a
    // counter; a stored key's length must fit its one-byte field.
    const bool suffix = k != 0 || (out.keyFlags[0] & kSegDuplicatesAllowed) != 0;
    const int32_t length = sums[k] + (suffix ? 4 : 0);
    if (length > kMaxStoredKeyLength) raise(kErrKeySize);
    out.keyLen[k] = static_cast<uint8_t>(length);
    if (5 + sums[k] > out.keyBufSize) out.keyBufSize = 5 + sums[k];
  }

  out.lastKey = 0;
  while (out.lastKey + 1 < kMaxKeys && out.keySegCount[out.lastKey + 1] != 0) ++out.lastKey;

  out.autoSegment = -1;
  for (int32_t i = 0; i < out.segmentCount; ++i) {
    if ((out.segments[i].flags & kSegAutoSequenceMask) != 0) out.autoSegment = i;
  }
}

int32_t recordBufferSize(int32_t maxRecordLength, int32_t keyLength, uint8_t flagsA, uint8_t flagsB) {
  int32_t size = maxRecordLength + keyLength + 3;
  if ((flagsA & kFlagADataBlocks) != 0) size += 4;
  if ((flagsB & kFlagBCompressed) != 0) size += 1;
  return size < 5 ? 5 : size;
}

void loadKeyTables(OpenFile& file, const DescriptorTable& table) {
  const uint8_t* h = file.header;
  const int32_t keyLength = getBE16(h + kHdrKeyLength);
  if (keyLength > kMaxKeyAreaLength) raise(kErrKeySize);
  KeyDescriptions keys;
  decodeKeyDescriptors(table, keyLength, keys);

  file.maxRecordLength = getBE16(h + kHdrMaxRecordLength);
  file.keyLength = keyLength;
  file.recordBufSize = recordBufferSize(file.maxRecordLength, keyLength, h[kHdrFlagsA], h[kHdrFlagsB]);
  file.keyBufSize = keys.keyBufSize;
  file.lastKey = keys.lastKey;
  for (int32_t k = 0; k < kMaxKeys; ++k) {
    file.keyLen[k] = keys.keyLen[k];
    file.keyFlags[k] = keys.keyFlags[k];
    file.keySegCount[k] = keys.keySegCount[k];
    file.keyFirstSeg[k] = keys.keyFirstSeg[k];
  }
  for (int32_t i = 0; i < kMaxSegments; ++i) {
    const SegmentDescription& s = keys.segments[i];  // zero beyond segmentCount
    file.segField[i] = s.field;
    file.segOffset[i] = s.offset;
    file.segLength[i] = s.length;
    file.segFlags[i] = s.flags;
    file.segNull[i] = s.nullChar;
  }
  file.autoSegment = keys.autoSegment;
}

int64_t maximumSegmentSize(int32_t blockSize, int32_t maxMegabytes) {
  if (blockSize <= 6) return 0;
  const int64_t megabytes = maxMegabytes <= 0 ? 2000 : maxMegabytes;
  const int64_t unit = static_cast<int64_t>(blockSize) * (blockSize - 6);  // one map group
  int64_t groups = (megabytes * 1048576 - 512) / unit;
  if (groups < 1) groups = 1;
  const int64_t size = unit * groups + 512;
  return size < kMaxFileEnd ? size : static_cast<int64_t>(kMaxFileEnd);
}

void loadStorageValues(OpenFile& file, int32_t maxMegabytes, int64_t fileLength) {
  const uint8_t* h = file.header;
  const int32_t blockSize = blockSizeFromCode(h[kHdrBlockSizeCode]);
  if (blockSize == 0) raise(kErrNotKeyed);
  file.blockSize = blockSize;

  const uint8_t flagsA = h[kHdrFlagsA];
  const bool dataBlocks = (flagsA & kFlagADataBlocks) != 0;
  // Records in blocks this large lie beyond what their slot words can name:
  // the file would open and every read of them fail.
  if (dataBlocks && blockSize > kMaxDataBlockSize) raise(kErrOffset);
  file.segUnit = dataBlocks ? blockSize - 6 : 0;
  file.fillLimit = static_cast<int32_t>(static_cast<int64_t>(h[kHdrFillPercent]) * file.segUnit / 100);

  if ((flagsA & kFlagANoSeparator) != 0) {
    file.fieldSeparator = -1;
  } else if ((flagsA & kFlagASeparatorByte) != 0) {
    file.fieldSeparator = h[kHdrSeparator];
  } else {
    file.fieldSeparator = kDefaultFieldSeparator;
  }

  if (h[kHdrLastSegment] != 0) {
    // Every segment file holds as much as the keyed file did when the first
    // segment was started, which is the keyed file's length.
    if (fileLength < 0) raise(kErrRead);
    file.segmentSize = static_cast<int32_t>(fileLength < kMaxFileEnd ? fileLength : kMaxFileEnd);
  } else if (dataBlocks) {
    file.segmentSize = static_cast<int32_t>(maximumSegmentSize(blockSize, maxMegabytes));
  } else {
    file.segmentSize = 0;
  }
}

}  // namespace kv
