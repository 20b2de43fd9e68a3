/*
 * Turns the head of a file into readable text, one property to a line, and reads the dictionary
 * chain of keyed files. describeFile opens the path, reads up to 512 bytes and passes them to
 * describeHead, which chooses the description by file kind; if that succeeds for a keyed file with
 * a dictionary, the entries follow. Text is appended to the caller's string as it is found, so a
 * damaged file still yields everything up to the point of damage, and the return value carries the
 * error number.
 */
#include "kvfile32/storage/file_description.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"
#include "kvfile32/storage/block_address.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/key_descriptors.h"

namespace kv {

namespace {

// A dictionary chain longer than this is taken for a cycle.
constexpr size_t kDescribedEntryLimit = 10000;

// Adds at most 511 characters a call. vsnprintf returns the length the full text would have had,
// so a larger value means the line was cut and only what is in the buffer is appended; a negative
// value adds nothing.
void appendf(std::string& out, const char* format, ...) {
  char line[512];
  va_list args;
  va_start(args, format);
  const int n = std::vsnprintf(line, sizeof line, format, args);
  va_end(args);
  if (n > 0) out.append(line, static_cast<size_t>(n) < sizeof line ? static_cast<size_t>(n) : sizeof line - 1);
}

// Field bytes as text: printable characters as they are, others as \xNN.
std::string printable(const uint8_t* p, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The backslash is escaped too, so that \x in the output can only come from an escaped byte.
    if (p[i] >= 0x20 && p[i] < 0x7F && p[i] != '\\') {
      s.push_back(static_cast<char>(p[i]));
    } else {
      // Room for backslash, x, two digits and the terminating zero.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02X", p[i]);
      s += hex;
    }
  }
  return s;
}

void describeIndexed(const uint8_t* head, std::string& out) {
  const IndexedHeader f = decodeIndexedHeader(head);
  appendf(out, "kind: indexed file (\"%s\")\n", f.qrtMagic ? kMagicQrtInd : kMagicKvnInd);
  appendf(out, "record length: %u\n", f.recordLength);
  appendf(out, "max records: %u%s\n", f.maxRecords, f.maxRecords == 0 ? " (no limit)" : "");
  appendf(out, "records: %u\n", f.highestRecord);
}

// Expects descriptions that decodeKeyDescriptors has filled without an error.
void describeKeys(const KeyDescriptions& keys, std::string& out) {
  appendf(out, "keys: %d (last key %d), key buffer %d bytes%s\n", keys.lastKey + 1, keys.lastKey, keys.keyBufSize,
          keys.implicitKey ? ", key 0 from an empty first descriptor" : "");
  for (int32_t k = 0; k < 16; ++k) {
    // Key numbers without segments are passed over, so the loop can run over all 16 places.
    if (keys.keySegCount[k] == 0) continue;
    // Each flag is named only where it has a meaning: duplicates for key 0, unique for the other
    // keys. The raw value is printed in any case.
    appendf(out, "  key %d: length %u, %u segment(s), flags 0x%02X%s%s\n", k, keys.keyLen[k], keys.keySegCount[k],
            keys.keyFlags[k], (k == 0 && (keys.keyFlags[0] & kSegDuplicatesAllowed)) ? ", duplicates allowed" : "",
            (k != 0 && (keys.keyFlags[k] & kSegUniqueKey)) ? ", unique" : "");
    for (int32_t i = 0; i < keys.keySegCount[k]; ++i) {
      // The segments of all keys share one array, so the numbers run on from key to key: if key 0
      // has one segment, key 1 starts at segment 1.
      const int32_t index = keys.keyFirstSeg[k] + i;
      const SegmentDescription& s = keys.segments[index];
      char source[32];
      if (s.field == kFieldKeyArea) {
        std::snprintf(source, sizeof source, "key area");
      } else if (s.field == kFieldWholeData) {
        std::snprintf(source, sizeof source, "data part");
      } else {
        std::snprintf(source, sizeof source, "field %u", s.field);
      }
      // The top bit of the length byte is the direction: 0x86 prints as length 6 descending.
      appendf(out, "    segment %d: %s, offset %u, length %u%s, flags 0x%04X, null 0x%02X\n", index, source,
              s.offset, s.length & 0x7F, (s.length & 0x80) ? " descending" : "", s.flags, s.nullChar);
    }
  }
  if (keys.autoSegment >= 0) appendf(out, "  automatic sequence up to segment %d\n", keys.autoSegment);
}

// Returns kOkay only when the key descriptors could be decoded as well. The header properties are
// printed before that, so they appear even for a bad descriptor table.
int32_t describeKeyed(const uint8_t* head, size_t length, std::string& out) {
  const KeyedHeader f = decodeKeyedHeader(head);
  appendf(out, "kind: keyed file (\"%s\")\n", f.qrtMagic ? kMagicQrtKey : kMagicKvnKey);
  const int32_t blockSize = blockSizeFromCode(f.blockSizeCode);
  // A block size of 0 stands for a code that is not valid; the description goes on regardless.
  appendf(out, "block size: %d (code %u)%s\n", blockSize, f.blockSizeCode, blockSize == 0 ? " INVALID" : "");
  const bool dataBlocks = (f.flagsA & kFlagADataBlocks) != 0;
  appendf(out, "organisation: %s\n",
          f.maxRecordLength == 0 ? (dataBlocks ? "keys only, block maps" : "keys only")
                                 : (dataBlocks ? "records in data blocks" : "records in fixed-size slots"));
  appendf(out, "max record length: %u\n", f.maxRecordLength);
  appendf(out, "key area length: %u\n", f.keyLength);
  appendf(out, "max records: %u%s\n", f.maxRecords, f.maxRecords == 0 ? " (no limit)" : "");
  appendf(out, "records: %u\n", f.recordCount);
  appendf(out, "free record hint: %u\nfree block hint: %u\nend address: %u\n", f.freeRecordHint, f.freeBlockHint,
          f.endAddress);
  // The flag alone does not put the check in force: counterCheckInForce has to agree with the rest
  // of the header.
  appendf(out, "change counter: %u%s\n", f.changeCounter,
          (f.flagsA & kFlagACounterCheck) ? (counterCheckInForce(head) ? ", counter check in force"
                                                                       : ", counter check does not match (off)")
                                          : "");
  for (int32_t k = 0; k < 16; ++k) {
    // A root of 0 is an empty key tree and is left out.
    if (f.keyRoot[k] != 0) appendf(out, "key %d root: %u\n", k, f.keyRoot[k]);
  }
  appendf(out, "flags A: 0x%02X%s%s%s%s%s\n", f.flagsA, dataBlocks ? " data-blocks" : "",
          (f.flagsA & kFlagADescriptorExtension) ? " descriptor-extension" : "",
          (f.flagsA & kFlagAFixedKeys) ? " fixed-keys" : "", (f.flagsA & kFlagASeparatorByte) ? " separator-byte" : "",
          (f.flagsA & kFlagANoSeparator) ? " no-separator" : "");
  appendf(out, "flags B: 0x%02X%s%s\n", f.flagsB, (f.flagsB & kFlagBCompressed) ? " compressed" : "",
          (f.flagsB & kFlagBCommitWriting) ? " commit-was-writing" : "");
  // No separator wins over the separator byte, and without either flag the default separator
  // applies, whatever the header's separator byte holds.
  if ((f.flagsA & kFlagANoSeparator) != 0) {
    appendf(out, "field separator: none\n");
  } else {
    appendf(out, "field separator: %u\n", (f.flagsA & kFlagASeparatorByte) ? static_cast<unsigned>(f.separator)
                                                                              : static_cast<unsigned>(kDefaultFieldSeparator));
  }
  if (dataBlocks) appendf(out, "fill percent: %u\n", f.fillPercent);
  appendf(out, "last segment: %u\nduplicate counter: %u\n", f.lastSegment, f.duplicateCounter);
  appendf(out, "dictionary root: block %u slot %u\n", dictionaryLinkBlock(f.dictionaryRoot),
          dictionaryLinkSlot(f.dictionaryRoot));

  const bool extension = (f.flagsA & kFlagADescriptorExtension) != 0;
  // The extension fills bytes 256 to 511. The length counts the bytes really read, so a file cut
  // short in this range is noticed even if the caller's buffer is larger.
  if (extension && length < static_cast<size_t>(kFileHeadSize)) {
    appendf(out, "keys: the descriptor extension is missing (file shorter than 512 bytes)\n");
    return kErrCantOpen;
  }
  DescriptorTable table;
  assembleDescriptorTable(head, extension ? head + kDescriptorExtensionOffset : nullptr, table);
  KeyDescriptions keys;
  // The decoder reports a bad table by raising KvError; it is turned into a return value here, so
  // that describeFile still gets to close the file.
  try {
    decodeKeyDescriptors(table, f.keyLength, keys);
  } catch (const KvError& e) {
    appendf(out, "keys: invalid descriptor table (error %d)\n", e.number);
    return e.number;
  }
  describeKeys(keys, out);
  return kOkay;
}

}  // namespace

// Appends the description of the `length` bytes at `head` to `out`. Segment and link files are
// named, but give kErrNotKeyed like unknown ones, because they have no header to describe.
int32_t describeHead(const uint8_t* head, size_t length, std::string& out) {
  if (length < static_cast<size_t>(kHeaderSize)) {
    appendf(out, "kind: unknown (shorter than 256 bytes)\n");
    return kErrNotKeyed;
  }
  switch (recognizeFileKind(head, length)) {
    case FileKind::Indexed:
      describeIndexed(head, out);
      return kOkay;
    case FileKind::Keyed:
      return describeKeyed(head, length, out);
    case FileKind::Segment:
      appendf(out, "kind: segment file of a keyed file\n");
      return kErrNotKeyed;
    case FileKind::Link:
      appendf(out, "kind: link file, naming \"%s\"\n", printable(head + 8, 60).c_str());
      return kErrNotKeyed;
    case FileKind::Unknown:
      break;
  }
  appendf(out, "kind: unknown (\"%s\")\n", printable(head, kMagicLength).c_str());
  return kErrNotKeyed;
}

// Reads the chain from the root in `header` and replaces the contents of `entries`. After an error
// the entries read before the break are still there, so callers can show them. Each link is
// checked before it is used, as the file may be damaged.
int32_t readDictionaryChain(kvp::FileDesc fd, const uint8_t* header, std::vector<StoredDictionaryEntry>& entries,
                            size_t limit) {
  entries.clear();
  const int32_t blockSize = blockSizeFromCode(header[kHdrBlockSizeCode]);
  const bool dataBlocks = (header[kHdrFlagsA] & kFlagADataBlocks) != 0;
  std::vector<uint8_t> block(blockSize > 0 ? static_cast<size_t>(blockSize) : 0);
  uint32_t link = getBE32(header + kHdrDictionaryRoot);
  while (link != 0) {
    // Checked before reading on, so a chain of exactly `limit` entries is still complete and a
    // cycle ends here.
    if (entries.size() >= limit) return kErrOffset;
    const uint32_t slot = dictionaryLinkSlot(link);
    if (slot == 0) return kErrOffset;
    BlockLocation where;
    const int32_t located = locateBlock(dictionaryLinkBlock(link), blockSize, dataBlocks, where);
    if (located != kOkay) return located;
    // Only the file behind `fd` is at hand, so blocks in later segments cannot be read.
    if (where.segment != 0) return kErrSegmentNumber;
    if (kvp::readAt(fd, static_cast<uint64_t>(where.offset), block.data(), static_cast<uint32_t>(blockSize)) !=
        blockSize) {
      return kErrKeyBufferRead;
    }
    // The block stores its own address; a link that leads to some other place, or to a block of
    // another type, is found out by this.
    if (block[0] != kBlockTypeDictionary || getBE32(&block[kBlockOwnAddress]) != dictionaryLinkBlock(link)) {
      return kErrKeyHeaderAddress;
    }
    // The slot must be in use and its two-byte word must lie within the block: slot 1 needs bytes
    // 8 and 9.
    if (slot > block[5] || 6 + 2 * static_cast<int32_t>(slot) + 2 > blockSize) return kErrOffset;
    const int32_t offset = getBE16s(&block[6 + 2 * slot]);
    const int32_t start = 6 + offset;
    // The 10-byte entry head has to fit before its length word can be read.
    if (offset <= 0 || start + 10 > blockSize) return kErrOffset;
    const int32_t entryLength = getBE16s(&block[start + 8]);
    if (entryLength > blockSize - start) return kErrOffset;
    StoredDictionaryEntry entry;
    entry.link = link;
    entry.next = getBE32(&block[start]);
    entry.previous = getBE32(&block[start + 4]);
    // A length of 10 or less leaves the data empty. The end is formed by pointer arithmetic
    // because an entry may reach the block's last byte, and then the end is one past the vector,
    // where indexing is not allowed.
    if (entryLength > 10) entry.data.assign(&block[start + 10], &block[start] + entryLength);
    entries.push_back(entry);
    link = entry.next;
  }
  return kOkay;
}

// The result is that of the head. A broken dictionary chain is reported in the text only and does
// not change it.
int32_t describeFile(const std::string& path, std::string& out) {
  const kvp::OpenResult opened = kvp::openFile(path, kvp::Access::Read, kvp::Share::DenyNone);
  if (opened.fd == 0) {
    appendf(out, "%s: cannot be opened\n", path.c_str());
    return opened.error == kvp::FileError::NotFound ? kErrNoSuchFile : kErrCantOpen;
  }
  uint8_t head[kFileHeadSize];
  // A short file leaves the rest of the buffer zero, while describeHead gets the true number of
  // bytes; a failed read counts as 0.
  std::memset(head, 0, sizeof head);
  const int64_t n = kvp::readAt(opened.fd, 0, head, sizeof head);
  appendf(out, "file: %s\n", path.c_str());
  int32_t result = describeHead(head, n > 0 ? static_cast<size_t>(n) : 0, out);
  if (result == kOkay && recognizeFileKind(head, sizeof head) == FileKind::Keyed &&
      getBE32(head + kHdrDictionaryRoot) != 0) {
    std::vector<StoredDictionaryEntry> entries;
    const int32_t walked = readDictionaryChain(opened.fd, head, entries, kDescribedEntryLimit);
    appendf(out, "dictionary: %u entr%s\n", static_cast<unsigned>(entries.size()), entries.size() == 1 ? "y" : "ies");
    for (size_t i = 0; i < entries.size(); ++i) {
      const std::vector<uint8_t>& d = entries[i].data;
      appendf(out, "  entry %u (block %u slot %u):", static_cast<unsigned>(i), dictionaryLinkBlock(entries[i].link),
              dictionaryLinkSlot(entries[i].link));
      // The protection entry holds the password (scrambled, not enciphered):
      // only the protection mode is shown of it.
      if (d.size() >= 4 && d[0] == 3 && std::memcmp(d.data() + 1, "EXT", 3) == 0) {
        // Skips the name (4 bytes) and field 2 with its length byte. With an empty field 2 the
        // length of field 3 is at 4 + 1 = 5 and the mode at 6.
        const size_t field3 = 4 + (d.size() > 4 ? 1 + static_cast<size_t>(d[4]) : 0);
        if (field3 + 1 < d.size() && d[field3] > 0) {
          appendf(out, " [EXT] protection mode %u (password not shown)\n", static_cast<unsigned>(d[field3 + 1]));
        } else {
          appendf(out, " [EXT] (protection entry)\n");
        }
        // Leaves before the general field output below, which would print the scrambled password.
        continue;
      }
      // The fields: a length byte and that many bytes each.
      size_t p = 0;
      while (p < d.size()) {
        const size_t len = d[p];
        const size_t avail = d.size() - p - 1;
        // A length byte that claims more than the entry holds is cut to what is left, so the loop
        // stays inside the data and ends.
        const size_t take = len < avail ? len : avail;
        appendf(out, " [%s]", printable(d.data() + p + 1, take).c_str());
        p += 1 + take;
      }
      appendf(out, "\n");
    }
    // Comes after the entries, so the reader sees how far the chain could be followed.
    if (walked != kOkay) appendf(out, "  the chain breaks off: error %d (%s)\n", walked, errorText(walked));
  }
  kvp::closeFile(opened.fd);
  return result;
}

}  // namespace kv
