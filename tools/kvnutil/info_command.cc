// kvnutil info: what a data file's head, keys and dictionary say, read
// directly from the file (no password needed; the password is never shown).
#include <cstdio>

#include <nlohmann/json.hpp>

#include "kvfile32/error.h"
#include "tools/kvnutil/byte_text.h"
#include "tools/kvnutil/commands.h"
#include "tools/kvnutil/file_facts.h"
#include "tools/kvnutil/work_start.h"

namespace kvnutil {

namespace {

using Json = nlohmann::ordered_json;

// Turns the facts gathered about one data file into a layout, a JSON description or plain text.
// runInfo checks the options, has startWork fill a FileFacts and passes it to one of the three
// outputs. For a keyed file printText builds the same JSON as describe and reads part of its
// values back, so the member names and value types set there are also what the text output depends
// on. Both outputs finish early for an indexed file, before the keyed header, keys and dictionary
// are touched. Both also replace the dictionary entry at protectionEntry with a fixed label.
const char* protectionMeaning(uint8_t mode) {
  switch (mode) {
    case 0: return "the password is needed to open the file";
    case 1: return "without the password the file opens read-only";
    case 2: return "the password is needed to open the file; key and data blocks enciphered";
    case 3: return "without the password the file opens read-only; key and data blocks enciphered";
  }
  // The switch has no default, so a mode outside 0 to 3 ends here and the caller still gets text
  // to print.
  return "no restriction (unknown mode)";
}

// 255 and 0 are tested before the conversion because they mean the key and the data part, not a
// numbered field; 3 simply gives "3".
std::string fieldName(uint8_t field) {
  if (field == 255) return "key";
  if (field == 0) return "data";
  return std::to_string(field);
}

// The result has a mixed type: a string for "none" and "default", otherwise the separator byte as
// a number. Callers must test is_string() before reading it, as printText does. The no-separator
// bit is tested first and wins when both bits are set.
Json separatorJson(const kv::KeyedHeader& h) {
  if (h.flagsA & kv::kFlagANoSeparator) return "none";
  if (h.flagsA & kv::kFlagASeparatorByte) return h.separator;
  return "default";
}

// Pads to four digits, so 0x12 becomes "0x0012". That takes seven bytes with the final null, which
// fits the buffer for a 16-bit value.
std::string hex16(unsigned value) {
  char text[8];
  std::snprintf(text, sizeof text, "0x%04X", value);
  return text;
}

// The JSON type keeps insertion order, so the order of the assignments below is the order of the
// printed members.
Json describe(const FileFacts& f, const std::string& name) {
  Json j = Json::object();
  j["file"] = name;
  j["organisation"] = organisationName(f);
  if (f.indexed) {
    j["kind"] = "indexed";
    j["recordLength"] = f.indexedHeader.recordLength;
    j["maxRecords"] = f.indexedHeader.maxRecords;
    // For an indexed file the number reported as records is the highest record number in its
    // header.
    j["records"] = f.indexedHeader.highestRecord;
    j["fileLength"] = f.fileLength;
    return j;
  }
  const kv::KeyedHeader& h = f.header;
  j["kind"] = "keyed";
  j["magic"] = h.qrtMagic ? "[Qrtkey]" : "[Kvnkey]";
  j["blockSize"] = kv::blockSizeFromCode(h.blockSizeCode);
  j["dataBlocks"] = (h.flagsA & kv::kFlagADataBlocks) != 0;
  j["maxRecordLength"] = h.maxRecordLength;
  j["keyLength"] = h.keyLength;
  j["maxRecords"] = h.maxRecords;
  j["records"] = h.recordCount;
  // This member is present only when the file has data blocks, so a reader of the JSON must test
  // for it first.
  if (h.flagsA & kv::kFlagADataBlocks) j["fillPercent"] = h.fillPercent;
  j["compressed"] = (h.flagsB & kv::kFlagBCompressed) != 0;
  j["separator"] = separatorJson(h);
  j["fixedKeys"] = (h.flagsA & kv::kFlagAFixedKeys) != 0;
  // Three outcomes: the flag is clear and the head is not examined; the flag is set and the check
  // is in force; or the flag is set but the head does not bear it out, which gets its own wording.
  j["counterCheck"] = (h.flagsA & kv::kFlagACounterCheck) == 0 ? "off"
                      : kv::counterCheckInForce(f.head)       ? "on"
                                                              : "off (does not match the change counter)";
  j["fileLength"] = f.fileLength;
  j["endAddress"] = h.endAddress;
  j["lastSegment"] = h.lastSegment;
  j["segmentFiles"] = h.lastSegment;
  j["changeCounter"] = h.changeCounter;
  j["duplicateCounter"] = h.duplicateCounter;
  j["freeRecordHint"] = h.freeRecordHint;
  j["freeBlockHint"] = h.freeBlockHint;
  j["commitWasWriting"] = (h.flagsB & kv::kFlagBCommitWriting) != 0;
  Json keys = Json::array();
  // The list ends at the first key without segments, so segment counts of 1, 2, 0 give keys 0 and
  // 1. The bound is tested first so that the count is not read beyond kMaxKeys.
  for (int32_t k = 0; k < kMaxKeys && f.keys.keySegCount[k] != 0; ++k) {
    Json key = Json::object();
    key["number"] = k;
    key["length"] = f.keys.keyLen[k];
    // Key 0 gets a "duplicates" member and the other keys get "unique", because the two flags have
    // opposite senses. printText picks the member by the same key number; asking for the other one
    // would read a member that does not exist.
    if (k == 0) {
      key["duplicates"] = (f.keys.keyFlags[0] & kv::kSegDuplicatesAllowed) != 0;
    } else {
      key["unique"] = (f.keys.keyFlags[k] & kv::kSegUniqueKey) != 0;
    }
    key["root"] = h.keyRoot[k];
    Json segments = Json::array();
    for (int32_t i = 0; i < f.keys.keySegCount[k]; ++i) {
      // The segments of all keys share one array, and each key owns a run of it: a first segment
      // of 3 and a count of 2 give indexes 3 and 4.
      const int32_t index = f.keys.keyFirstSeg[k] + i;
      const kv::SegmentDescription& s = f.keys.segments[index];
      Json seg = Json::object();
      seg["index"] = index;
      seg["field"] = s.field == 255 ? Json("key") : s.field == 0 ? Json("data") : Json(s.field);
      seg["offset"] = s.offset;
      // The length byte carries two things: the low seven bits are the length and the top bit
      // marks descending order. 0x8A therefore reads as length 10, descending.
      seg["length"] = s.length & 0x7F;
      seg["descending"] = (s.length & 0x80) != 0;
      // The two bits that apply to the whole key are masked out here since the key reports them
      // itself; flagsNumber below keeps the unmasked value.
      seg["flags"] = segmentFlagsToJson(
          static_cast<uint16_t>(s.flags & ~(kv::kSegUniqueKey | kv::kSegDuplicatesAllowed)));
      seg["flagsNumber"] = s.flags;
      seg["nullChar"] = s.nullChar;
      segments.push_back(seg);
    }
    key["segments"] = segments;
    keys.push_back(key);
  }
  j["keys"] = keys;
  if (f.keys.implicitKey) j["implicitKey"] = true;
  Json dictionary = Json::array();
  for (size_t i = 0; i < f.dictionary.size(); ++i) {
    Json entry = Json::object();
    entry["index"] = i;
    if (static_cast<int32_t>(i) == f.protectionEntry) {
      entry["name"] = "EXT";
      entry["protection"] = true;  // its fields hold the password: not shown
    } else {
      Json fields = Json::array();
      // The fields are raw bytes and go through bytesToJson first, because dump() throws on a
      // string that is not valid UTF-8.
      for (const std::string& field : dictionaryFields(f.dictionary[i].data)) fields.push_back(bytesToJson(field));
      entry["fields"] = fields;
    }
    dictionary.push_back(entry);
  }
  j["dictionary"] = dictionary;
  // The entries collected above stay in the list even when an error is reported with them.
  if (f.dictionaryError != 0) j["dictionaryError"] = libraryError(f.dictionaryError);
  if (f.protectedFile) {
    Json p = Json::object();
    p["mode"] = f.protectionMode;
    p["meaning"] = protectionMeaning(f.protectionMode);
    j["protection"] = p;
  } else {
    // An explicit null keeps the member present for each keyed file, so a reader can tell "none"
    // from a missing answer.
    j["protection"] = nullptr;
  }
  return j;
}

void printText(Io& io, const FileFacts& f, const std::string& name) {
  std::ostream& out = io.out;
  out << "file: " << name << "\n" << "kind: " << organisationName(f) << "\n";
  if (f.indexed) {
    out << "record length: " << f.indexedHeader.recordLength << "\n"
        << "max records: " << f.indexedHeader.maxRecords << (f.indexedHeader.maxRecords == 0 ? " (no limit)" : "")
        << "\n"
        << "records: " << f.indexedHeader.highestRecord << "\n"
        << "file length: " << f.fileLength << "\n";
    return;
  }
  const kv::KeyedHeader& h = f.header;
  const Json d = describe(f, name);
  out << "magic: " << d["magic"].get<std::string>() << "\n"
      << "block size: " << d["blockSize"].get<int>() << "\n"
      << "records: " << h.recordCount << "\n"
      << "max records: " << h.maxRecords << (h.maxRecords == 0 ? " (no limit)" : "") << "\n"
      << "max record length: " << h.maxRecordLength << "\n"
      << "key area length: " << h.keyLength << "\n";
  // The cast matters for byte-sized integers, which a stream would write as a character: 65 would
  // come out as A.
  if (h.flagsA & kv::kFlagADataBlocks) out << "fill percent: " << static_cast<int>(h.fillPercent) << "\n";
  out << "compressed: " << ((h.flagsB & kv::kFlagBCompressed) ? "yes" : "no") << "\n";
  const Json sep = separatorJson(h);
  // The separator is a word or a byte value, so the type decides how it is read; get<int>() on a
  // string would throw.
  out << "field separator: " << (sep.is_string() ? sep.get<std::string>() : std::to_string(sep.get<int>()))
      << (sep == "default" ? " (byte 138)" : "") << "\n"
      << "fixed-length keys: " << ((h.flagsA & kv::kFlagAFixedKeys) ? "yes" : "no") << "\n"
      << "counter check: " << d["counterCheck"].get<std::string>() << "\n"
      << "segment files in use: " << static_cast<int>(h.lastSegment)
      << (h.lastSegment == 0 ? " (all blocks in the file itself)" : "") << "\n"
      << "file length: " << f.fileLength << "\n"
      << "end address: " << h.endAddress << "\n"
      << "change counter: " << h.changeCounter << "\n"
      << "duplicate counter: " << h.duplicateCounter << "\n"
      << "free record hint: " << h.freeRecordHint << "\n"
      << "free block hint: " << h.freeBlockHint << "\n";
  if (h.flagsB & kv::kFlagBCommitWriting) out << "a commit was writing when the file was last closed\n";
  const int32_t keyCount = static_cast<int32_t>(d["keys"].size());
  out << "keys: " << keyCount << (f.keys.implicitKey ? " (key 0 is the whole key area)" : "") << "\n";
  for (const Json& key : d["keys"]) {
    const int k = key["number"].get<int>();
    out << "  key " << k << ": " << key["length"].get<int>() << " bytes stored";
    if (k == 0) {
      out << (key["duplicates"].get<bool>() ? ", duplicates allowed" : ", unique");
    } else {
      out << (key["unique"].get<bool>() ? ", unique" : ", duplicates allowed");
    }
    out << (h.keyRoot[k] == 0 ? ", empty" : "") << "\n";
    for (const Json& s : key["segments"]) {
      // Turns the words from describe back into the field codes, "key" to 255 and "data" to 0, so
      // that the next statement can choose its wording by number.
      const uint8_t field = s["field"].is_string() ? (s["field"] == "key" ? 255 : 0) : s["field"].get<uint8_t>();
      out << "    segment " << s["index"].get<int>() << ": "
          << (field == 255 ? "key area" : field == 0 ? "data part" : "field " + fieldName(field)) << ", offset "
          << s["offset"].get<int>() << ", length " << s["length"].get<int>()
          << (s["descending"].get<bool>() ? ", descending" : "");
      const uint16_t flags = s["flagsNumber"].get<uint16_t>();
      // The key-wide bits are shown with the key.
      const uint16_t own = static_cast<uint16_t>(flags & ~(kv::kSegUniqueKey | kv::kSegDuplicatesAllowed));
      if (own != 0) out << ", flags " << segmentFlagsText(own) << " (" << hex16(own) << ")";
      // A null character of 0 is left out of the text, while the JSON output lists it for each
      // segment.
      if (s["nullChar"].get<int>() != 0) out << ", null character " << s["nullChar"].get<int>();
      out << "\n";
    }
  }
  out << "dictionary: " << f.dictionary.size() << (f.dictionary.size() == 1 ? " entry" : " entries") << "\n";
  for (size_t i = 0; i < f.dictionary.size(); ++i) {
    out << "  entry " << i << ":";
    if (static_cast<int32_t>(i) == f.protectionEntry) {
      out << " EXT (access protection; not shown)\n";
      continue;
    }
    for (const std::string& field : dictionaryFields(f.dictionary[i].data)) out << " [" << escapeBytes(field) << "]";
    out << "\n";
  }
  if (f.dictionaryError != 0) out << "  the chain breaks off: " << libraryError(f.dictionaryError) << "\n";
  if (f.protectedFile) {
    out << "protection: mode " << static_cast<int>(f.protectionMode) << " (" << protectionMeaning(f.protectionMode)
        << ")\n";
  } else {
    out << "protection: none\n";
  }
}

}  // namespace

// Contradictory options are refused before the file is touched. A status other than kExitOk from
// startWork is passed on unchanged, and nothing is written to io.out here in that case.
int runInfo(Io& io, const InfoOptions& o) {
  if (o.json && o.layout) {
    report(io, "info: give --json or --layout, not both");
    return kExitUnusable;
  }
  WorkStart start;
  const int started = startWork(io, "info", o.file, "", Work::Describing, start);
  if (started != kExitOk) return started;
  // Only a reference into start, which must stay alive until the output is written.
  const FileFacts& facts = start.facts;
  if (o.layout) {
    io.out << layoutToJson(layoutOfFile(facts)).dump(2) << "\n";
  } else if (o.json) {
    io.out << describe(facts, o.file).dump(2) << "\n";
  } else {
    printText(io, facts, o.file);
  }
  return kExitOk;
}

}  // namespace kvnutil
