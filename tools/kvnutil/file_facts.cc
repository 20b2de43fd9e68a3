#include "tools/kvnutil/file_facts.h"

#include <cstring>

#include "kvfile32/error.h"
#include "kvfile32/storage/protection.h"
#include "platform/file.h"

namespace kvnutil {

namespace {

// A chain longer than this is taken for a cycle.
constexpr size_t kDictionaryEntryLimit = 100000;

void findProtection(FileFacts& f) {
  // The open path looks the entry up from the chain's second entry on.
  for (size_t i = 1; i < f.dictionary.size(); ++i) {
    const std::vector<std::string> fields = dictionaryFields(f.dictionary[i].data);
    if (fields.empty() || fields[0] != "EXT") continue;
    f.protectionEntry = static_cast<int32_t>(i);
    if (fields.size() < 3 || fields[2].empty()) return;  // no field 3: unprotected
    f.protectedFile = true;
    const std::string& field3 = fields[2];
    f.protectionMode = static_cast<uint8_t>(field3[0]);
    const int32_t result = field3.size() > kv::kProtectionField3Area ? -2 : static_cast<int32_t>(field3.size());
    const size_t counted = kv::protectionByteCount(result);
    if (counted > 1) {
      std::string plain(counted - 1, '\0');
      kv::scramblePassword(reinterpret_cast<const uint8_t*>(field3.data()) + 1, counted - 1,
                           reinterpret_cast<uint8_t*>(&plain[0]));
      // The password is the text up to its first zero byte.
      const size_t end = plain.find('\0');
      f.password = plain.substr(0, end);
    }
    return;
  }
}

}  // namespace

std::vector<std::string> dictionaryFields(const std::vector<uint8_t>& data) {
  std::vector<std::string> fields;
  size_t p = 0;
  while (p < data.size()) {
    const size_t length = data[p];
    const size_t available = data.size() - p - 1;
    const size_t take = length < available ? length : available;
    fields.emplace_back(reinterpret_cast<const char*>(data.data()) + p + 1, take);
    p += 1 + take;
  }
  return fields;
}

int32_t readFileFacts(const std::string& path, FileFacts& f, std::string& message) {
  f = FileFacts();
  f.path = path;
  const kvp::OpenResult opened = kvp::openFile(path, kvp::Access::Read, kvp::Share::DenyNone);
  if (opened.fd == 0) {
    if (opened.error == kvp::FileError::NotFound) {
      message = kv::errorText(kv::kErrNoSuchFile);
      return kv::kErrNoSuchFile;
    }
    message = kv::errorText(kv::kErrCantOpen);
    return kv::kErrCantOpen;
  }
  struct Closer {
    kvp::FileDesc fd;
    ~Closer() { kvp::closeFile(fd); }
  } closer{opened.fd};

  f.fileLength = kvp::fileLength(opened.fd);
  const int64_t n = kvp::readAt(opened.fd, 0, f.head, sizeof f.head);
  const size_t got = n > 0 ? static_cast<size_t>(n) : 0;
  const kv::FileKind kind = got >= static_cast<size_t>(kv::kHeaderSize) ? kv::recognizeFileKind(f.head, got)
                                                                         : kv::FileKind::Unknown;
  if (kind == kv::FileKind::Indexed) {
    f.indexed = true;
    f.indexedHeader = kv::decodeIndexedHeader(f.head);
    return kv::kOkay;
  }
  if (kind != kv::FileKind::Keyed) {
    message = kv::errorText(kv::kErrNotKeyed);
    return kv::kErrNotKeyed;
  }
  f.header = kv::decodeKeyedHeader(f.head);
  if (kv::blockSizeFromCode(f.header.blockSizeCode) == 0) {
    message = "block size code " + std::to_string(f.header.blockSizeCode) + " is invalid";
    return kv::kErrNotKeyed;
  }
  const bool extension = (f.header.flagsA & kv::kFlagADescriptorExtension) != 0;
  if (extension && got < static_cast<size_t>(kv::kFileHeadSize)) {
    message = "the key descriptor extension is missing (file shorter than 512 bytes)";
    return kv::kErrCantOpen;
  }
  kv::DescriptorTable table;
  kv::assembleDescriptorTable(f.head, extension ? f.head + kv::kDescriptorExtensionOffset : nullptr, table);
  try {
    kv::decodeKeyDescriptors(table, f.header.keyLength, f.keys);
  } catch (const kv::KvError& e) {
    message = std::string("invalid key descriptors: ") + kv::errorText(e.number);
    return e.number;
  }
  if (f.header.dictionaryRoot != 0) {
    f.dictionaryError = kv::readDictionaryChain(opened.fd, f.head, f.dictionary, kDictionaryEntryLimit);
  }
  findProtection(f);
  return kv::kOkay;
}

ToolLayout layoutOfFile(const FileFacts& f) {
  ToolLayout t;
  if (f.indexed) {
    t.indexed = true;
    t.recordLength = f.indexedHeader.recordLength;
    t.maxRecords = f.indexedHeader.maxRecords;
    return t;
  }
  kv::FileLayout& l = t.keyed;
  const kv::KeyedHeader& h = f.header;
  l.blockSize = kv::blockSizeFromCode(h.blockSizeCode);
  l.dataBlocks = (h.flagsA & kv::kFlagADataBlocks) != 0;
  l.maxRecordLength = h.maxRecordLength;
  l.keyLength = h.keyLength;
  l.maxRecords = h.maxRecords;
  l.fillPercent = l.dataBlocks ? h.fillPercent : 0;
  l.compressed = (h.flagsB & kv::kFlagBCompressed) != 0;
  if (h.flagsA & kv::kFlagANoSeparator) {
    l.separator = kv::SeparatorKind::None;
  } else if (h.flagsA & kv::kFlagASeparatorByte) {
    l.separator = kv::SeparatorKind::Byte;
    l.separatorByte = h.separator;
  }
  l.fixedKeys = (h.flagsA & kv::kFlagAFixedKeys) != 0;
  l.counterCheck = (h.flagsA & kv::kFlagACounterCheck) != 0;
  l.duplicatePrimaryKeys = (f.keys.keyFlags[0] & kv::kSegDuplicatesAllowed) != 0;
  if (!f.keys.implicitKey) {
    for (int32_t k = 0; k < kMaxKeys && f.keys.keySegCount[k] != 0; ++k) {
      kv::KeyLayout key;
      key.unique = k != 0 && (f.keys.keyFlags[k] & kv::kSegUniqueKey) != 0;
      for (int32_t i = 0; i < f.keys.keySegCount[k]; ++i) {
        const kv::SegmentDescription& d = f.keys.segments[f.keys.keyFirstSeg[k] + i];
        kv::SegmentLayout s;
        s.field = d.field;
        s.offset = d.offset;
        s.length = static_cast<uint8_t>(d.length & 0x7F);
        s.descending = (d.length & 0x80) != 0;
        // The key-wide bits come back through `unique` and
        // `duplicatePrimaryKeys`.
        s.flags = static_cast<uint16_t>(d.flags & ~(kv::kSegUniqueKey | kv::kSegDuplicatesAllowed));
        s.nullChar = d.nullChar;
        key.segments.push_back(s);
      }
      l.keys.push_back(key);
    }
  }
  for (size_t i = 0; i < f.dictionary.size(); ++i) {
    const std::vector<std::string> fields = dictionaryFields(f.dictionary[i].data);
    if (static_cast<int32_t>(i) == f.protectionEntry || (!fields.empty() && fields[0] == "EXT")) continue;
    // The creator's filler in front of the protection entry.
    if (i == 0 && f.protectionEntry == 1 && fields.size() == 1 && fields[0].empty()) continue;
    l.dictionary.push_back(fields.empty() ? kv::DictionaryEntry{std::string()} : fields);
  }
  if (f.protectedFile) {
    l.protection.enabled = true;
    l.protection.mode = f.protectionMode;
    l.protection.password = f.password;
  }
  return t;
}

int32_t segmentMegabytesOf(const FileFacts& f) {
  if (f.indexed || f.header.lastSegment == 0) return 0;
  // Every segment file holds as many bytes as the keyed file held when the
  // first one was made: the keyed file's length.
  const int64_t megabytes = f.fileLength / (1024 * 1024);
  return static_cast<int32_t>(megabytes < 1 ? 1 : megabytes > 2000 ? 2000 : megabytes);
}

std::string organisationName(const FileFacts& f) {
  if (f.indexed) return "indexed file (numbered records of fixed length)";
  const bool dataBlocks = (f.header.flagsA & kv::kFlagADataBlocks) != 0;
  if (f.header.maxRecordLength == 0) return dataBlocks ? "keyed file, keys only (with block maps)" : "keyed file, keys only";
  return dataBlocks ? "keyed file, records in data blocks" : "keyed file, records stored directly";
}

}  // namespace kvnutil
