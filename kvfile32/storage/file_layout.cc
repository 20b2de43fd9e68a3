/*
 * Decides whether a requested file layout can be stored in the file format, and derives the
 * descriptor entries its keys need. checkLayout runs the checks for sizes, keys, dictionary and
 * protection in that order and stops at the first failure, which comes back as an error number
 * with a message naming the setting. The order matters, since later checks calculate with values
 * that earlier ones have bounded. segmentAttributeFlags merges the key-wide settings into a
 * segment's flags, and descriptorEntryCount uses it, so the key check counts the entries with
 * those settings included.
 */
#include "kvfile32/storage/file_layout.h"

#include <algorithm>

#include "kvfile32/error.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/key_descriptors.h"
#include "kvfile32/storage/protection.h"

namespace kv {

namespace {

LayoutResult fail(int32_t error, const std::string& message) {
  LayoutResult r;
  r.error = error;
  r.message = message;
  return r;
}

std::string segmentName(size_t key, size_t segment) {
  return "keys[" + std::to_string(key) + "].segments[" + std::to_string(segment) + "]";
}

LayoutResult checkSizes(const FileLayout& l) {
  // Has to come first: checkDictionary subtracts 10 from the block size as an unsigned number,
  // which would wrap for a size below 10.
  if (blockSizeCode(l.blockSize) < 0) {
    return fail(kErrLength, "blockSize: " + std::to_string(l.blockSize) +
                                " is not a multiple of 1024 from 1024 to 131072");
  }
  // A record piece's length word has 15 bits.
  if (l.maxRecordLength < 0 || l.maxRecordLength > 32767) {
    return fail(kErrRecordSize, "maxRecordLength: " + std::to_string(l.maxRecordLength) +
                                    " is outside 0..32767");
  }
  // A record's key-area length byte has 7 bits; the 8th marks continuation pieces.
  if (l.keyLength < 0 || l.keyLength > kMaxKeyAreaLength) {
    return fail(kErrKeySize, "keyLength: " + std::to_string(l.keyLength) + " is outside 0..127");
  }
  if (l.maxRecords > 0x7FFFFFFFu) {
    return fail(kErrLength, "maxRecords: " + std::to_string(l.maxRecords) + " is above 2147483647");
  }
  if (l.dataBlocks) {
    // 65536 has a valid code (63) and passes the test above, yet is refused here; a file without
    // data blocks may use it.
    if (l.blockSize > kMaxDataBlockSize) {
      return fail(kErrLength, "blockSize: " + std::to_string(l.blockSize) +
                                  " is above 32768, the largest block that holds data blocks (their slot words "
                                  "name area offsets below 32768)");
    }
    if (l.fillPercent < 0 || l.fillPercent > 99) {
      return fail(kErrLength, "fillPercent: " + std::to_string(l.fillPercent) + " is outside 0..99");
    }
  } else {
    if (l.fillPercent != 0) {
      return fail(kErrLength, "fillPercent: only files with data blocks have a fill limit");
    }
    if (l.compressed) {
      return fail(kErrLength, "compressed: only records in data blocks are stored compressed");
    }
  }
  // Compression without data blocks has already been refused, so this concerns files with data
  // blocks only.
  if (l.compressed && l.maxRecordLength == 0) {
    return fail(kErrLength, "compressed: the file keeps no record data (maxRecordLength 0)");
  }
  return LayoutResult{};
}

LayoutResult checkSegment(const FileLayout& l, size_t k, size_t i, const SegmentLayout& s) {
  const std::string name = segmentName(k, i);
  if (s.length < 1 || s.length > 127) {
    return fail(kErrKeySize, name + ".length: " + std::to_string(s.length) + " is outside 1..127");
  }
  // The offset has 12 bits in the entry, so 4095 is the largest that can be stored.
  if (s.offset > 0x0FFF) {
    return fail(kErrKeySize, name + ".offset: " + std::to_string(s.offset) + " is above 4095");
  }
  // Byte 0 of the entry holds the key number and offset bits 8..11; for keys
  // 14 and 15 offsets from 3840 would make it read as an attribute entry or
  // as the end of the table.
  if (k >= 14 && s.offset >= 0x0F00) {
    // For these two keys 3839 (0x0EFF) still passes and 3840 (0x0F00) does not; keys 0..13 go up
    // to 4095.
    return fail(kErrKeySize, name + ".offset: keys 14 and 15 take offsets below 3840 only");
  }
  if (s.field == kFieldKeyArea) {
    // The segment may end exactly at the end of the key area: with keyLength 20, offset 15 takes
    // length 5 but not 6.
    if (s.offset + s.length > l.keyLength) {
      return fail(kErrKeySize, name + ": offset " + std::to_string(s.offset) + " + length " +
                                   std::to_string(s.length) + " passes the key area of " +
                                   std::to_string(l.keyLength) + " bytes");
    }
  } else if (l.maxRecordLength == 0) {
    return fail(kErrKeySize, name + ".field: the file has no data part (maxRecordLength 0)");
  } else if (s.field == kFieldWholeData && s.offset + s.length > l.maxRecordLength) {
    return fail(kErrKeySize, name + ": offset " + std::to_string(s.offset) + " + length " +
                                 std::to_string(s.length) + " passes maxRecordLength " +
                                 std::to_string(l.maxRecordLength));
  }
  // segmentAttributeFlags adds these two bits from the key-wide settings. Accepting them here as
  // well would let a segment contradict those settings, or carry the bits on a segment other than
  // the first.
  if ((s.flags & (kSegUniqueKey | kSegDuplicatesAllowed)) != 0) {
    return fail(kErrKeySize, name + ".flags: bits 0x0001 and 0x0020 are set through "
                                    "KeyLayout::unique and FileLayout::duplicatePrimaryKeys");
  }
  return LayoutResult{};
}

LayoutResult checkKeys(const FileLayout& l) {
  if (l.keys.size() > static_cast<size_t>(kMaxKeys)) {
    return fail(kErrKeyNumber, "keys: " + std::to_string(l.keys.size()) + " keys, at most 16");
  }
  // A layout without segments is accepted as long as there is a key area. It has no segments to
  // measure, so the check ends here; descriptorEntryCount counts one entry for it.
  if (l.keys.empty()) {
    if (l.keyLength == 0) {
      return fail(kErrKeySize, "keys: no key 0 (no segments given and keyLength is 0)");
    }
    if (l.duplicatePrimaryKeys) {
      return fail(kErrKeySize, "duplicatePrimaryKeys: key 0 must be given by segments");
    }
    return LayoutResult{};
  }
  for (size_t k = 0; k < l.keys.size(); ++k) {
    const KeyLayout& key = l.keys[k];
    const std::string name = "keys[" + std::to_string(k) + "]";
    if (key.segments.empty()) return fail(kErrKeySize, name + ".segments: a key needs a segment");
    if (k == 0 && key.unique) {
      return fail(kErrKeySize, name + ".unique: key 0 is unique unless duplicatePrimaryKeys is set");
    }
    int32_t sum = 0;
    for (size_t i = 0; i < key.segments.size(); ++i) {
      const LayoutResult r = checkSegment(l, k, i, key.segments[i]);
      if (!r.ok()) return r;
      sum += key.segments[i].length;
    }
    // Every key but key 0 is stored with 4 more bytes, and key 0 joins them when it may have
    // duplicates. Segments of 127 + 124 = 251 bytes then just fit (255), while a key 0 without
    // duplicates may use all 255 for its segments.
    const bool suffix = k != 0 || l.duplicatePrimaryKeys;
    const int32_t stored = sum + (suffix ? 4 : 0);
    if (stored > kMaxStoredKeyLength) {
      return fail(kErrKeySize, name + ": stored key length " + std::to_string(stored) +
                                   " (segments" + (suffix ? " + 4-byte suffix" : "") +
                                   ") is above 255");
    }
  }
  // The limit follows from the table's size: 128 bytes in the header and 256 in the extension, at
  // 4 bytes an entry, make 96. Sixteen keys of six plain segments fill it, and one attribute more
  // is too much.
  const int32_t entries = descriptorEntryCount(l);
  if (entries > kMaxDescriptorEntries) {
    return fail(kErrKeySize, "keys: " + std::to_string(entries) +
                                 " descriptor entries (segments and attributes), at most 96");
  }
  return LayoutResult{};
}

LayoutResult checkDictionary(const FileLayout& l) {
  for (size_t e = 0; e < l.dictionary.size(); ++e) {
    const DictionaryEntry& entry = l.dictionary[e];
    const std::string name = "dictionary[" + std::to_string(e) + "]";
    if (entry.empty()) return fail(kErrLength, name + ": an entry needs at least its name field");
    // Field 0 is the entry's name; the match is exact, so "ext" is not refused.
    if (entry[0] == "EXT") {
      return fail(kErrLength, name + ": the entry \"EXT\" is written from the protection settings");
    }
    size_t data = 0;
    for (size_t f = 0; f < entry.size(); ++f) {
      if (entry[f].size() > 255) {
        return fail(kErrLength, name + "[" + std::to_string(f) + "]: a field holds at most 255 bytes");
      }
      // Each field costs one byte besides its text, also when it is empty: "NAME" and "" make 5 +
      // 1 = 6.
      data += 1 + entry[f].size();
    }
    // An entry lies in one dictionary block, behind the block header and a
    // slot word, and its length field is a positive 16-bit number.
    const size_t limit = std::min<size_t>(static_cast<size_t>(l.blockSize) - 10, 32767);
    // The 10 on this side is the entry's own overhead, apart from the 10 taken off the block size.
    // A 1024-byte block gives a limit of 1014, so the fields may take 1004 bytes; from 32778 bytes
    // of block size on, the 32767 limit decides.
    if (10 + data > limit) {
      return fail(kErrLength, name + ": " + std::to_string(10 + data) +
                                  " bytes do not fit one dictionary block (at most " +
                                  std::to_string(limit) + ")");
    }
  }
  return LayoutResult{};
}

LayoutResult checkProtection(const FileLayout& l) {
  const ProtectionLayout& p = l.protection;
  // With protection off, the mode and password are not looked at, so leftover values do no harm.
  if (!p.enabled) return LayoutResult{};
  if (p.mode > kProtectReadOnlyCiphered) {
    return fail(kErrLength, "protection.mode: " + std::to_string(p.mode) + " is outside 0..3");
  }
  // Must precede the scrambling below, whose output buffer holds kMaxPasswordLength bytes.
  if (p.password.empty() || p.password.size() > kMaxPasswordLength) {
    return fail(kErrLength, "protection.password: 1 to 8 characters");
  }
  // The cipher key is the stored password up to its first zero byte, so a
  // character that scrambles to 0 would silently shorten it.
  uint8_t scrambled[kMaxPasswordLength];
  scramblePassword(reinterpret_cast<const uint8_t*>(p.password.data()), p.password.size(), scrambled);
  for (size_t i = 0; i < p.password.size(); ++i) {
    if (scrambled[i] == 0) {
      // The message gives the character's position, counted from 1, and leaves the password out.
      return fail(kErrLength, "protection.password: character " + std::to_string(i + 1) +
                                  " cannot be stored");
    }
  }
  return LayoutResult{};
}

}  // namespace

// Counts one entry per segment and one more for a segment with attributes. A unique key of two
// otherwise plain segments takes 3, because the unique bit falls on its first segment.
int32_t descriptorEntryCount(const FileLayout& l) {
  if (l.keys.empty()) return 1;  // the empty first descriptor
  int32_t n = 0;
  for (size_t k = 0; k < l.keys.size(); ++k) {
    for (size_t i = 0; i < l.keys[k].segments.size(); ++i) {
      const SegmentLayout& s = l.keys[k].segments[i];
      n += 1;
      // Flags and a null character share one attribute entry, so having both still adds only 1.
      if (segmentAttributeFlags(l, static_cast<int32_t>(k), static_cast<int32_t>(i)) != 0 || s.nullChar != 0) {
        n += 1;
      }
    }
  }
  return n;
}

// Key-wide settings show up on segment 0 only; later segments return their own flags unchanged.
// Both indexes must name an existing segment, as they are not checked.
uint16_t segmentAttributeFlags(const FileLayout& l, int32_t key, int32_t segment) {
  uint16_t flags = l.keys[key].segments[segment].flags;
  if (segment == 0) {
    if (key == 0 && l.duplicatePrimaryKeys) flags |= kSegDuplicatesAllowed;
    if (key != 0 && l.keys[key].unique) flags |= kSegUniqueKey;
  }
  return flags;
}

LayoutResult checkLayout(const FileLayout& layout) {
  // Each later check runs only while the result is still ok, so the first failure is the one
  // returned.
  LayoutResult r = checkSizes(layout);
  if (r.ok()) r = checkKeys(layout);
  if (r.ok()) r = checkDictionary(layout);
  if (r.ok()) r = checkProtection(layout);
  return r;
}

}  // namespace kv
