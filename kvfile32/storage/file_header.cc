/*
 * Converts the 256-byte head of a keyed or indexed file between raw bytes and plain structs, tells
 * file kinds apart and readies a header for writing. The kind has to be recognized first, because
 * the decoders do not check the magic. For a write, prepareHeaderWrite works on the array that
 * holds the encoded header, and writeHeaderBytes then puts that array into the file. Nothing is
 * remembered between calls, and only writeHeaderBytes does file access.
 */
#include "kvfile32/storage/file_header.h"

#include <cstring>

#include "kvfile32/byte_order.h"
#include "kvfile32/error.h"

namespace kv {

const char kMagicKvnKey[kMagicLength + 1] = "[Kvnkey]";
const char kMagicQrtKey[kMagicLength + 1] = "[Qrtkey]";
const char kMagicKvnInd[kMagicLength + 1] = "[Kvnind]";
const char kMagicQrtInd[kMagicLength + 1] = "[Qrtind]";

namespace {

// Compares exactly 8 bytes, because the magic in a file has no terminating zero and a string
// compare would run on into the fields behind it.
bool sameMagic(const uint8_t* bytes, const char* magic) {
  return std::memcmp(bytes, magic, kMagicLength) == 0;
}

}  // namespace

FileKind recognizeFileKind(const uint8_t* bytes, size_t length) {
  // The length test comes before every read: the marks below reach byte 7, so a shorter buffer
  // would be read past its end.
  if (bytes == nullptr || length < static_cast<size_t>(kMagicLength)) return FileKind::Unknown;
  if (sameMagic(bytes, kMagicKvnInd) || sameMagic(bytes, kMagicQrtInd)) return FileKind::Indexed;
  if (sameMagic(bytes, kMagicKvnKey) || sameMagic(bytes, kMagicQrtKey)) return FileKind::Keyed;
  // Bytes 0..3 are left out of the comparison, so "XXXXlnk]" counts as a link just as "[Kvnlnk]"
  // does.
  if (std::memcmp(bytes + 4, "seg]", 4) == 0) return FileKind::Segment;
  if (std::memcmp(bytes + 4, "lnk]", 4) == 0) return FileKind::Link;
  return FileKind::Unknown;
}

int32_t blockSizeFromCode(int32_t code) {
  if (code < 0 || code > kMaxBlockSizeCode) return 0;
  return (code + 1) * kBlockSizeUnit;
}

int32_t blockSizeCode(int32_t blockSize) {
  // The lower bound keeps out 0 and negative multiples, which pass the remainder test. 8192 gives
  // 8192 / 1024 - 1 = 7; 132096 gives 128, one above the last code, and so -1.
  if (blockSize < kBlockSizeUnit || blockSize % kBlockSizeUnit != 0) return -1;
  const int32_t code = blockSize / kBlockSizeUnit - 1;
  return code <= kMaxBlockSizeCode ? code : -1;
}

KeyedHeader decodeKeyedHeader(const uint8_t* h) {
  KeyedHeader f;
  f.qrtMagic = sameMagic(h, kMagicQrtKey);
  f.maxRecordLength = getBE16(h + kHdrMaxRecordLength);
  f.maxRecords = getBE32(h + kHdrMaxRecords);
  f.recordCount = getBE32(h + kHdrRecordCount);
  f.keyLength = getBE16(h + kHdrKeyLength);
  f.freeRecordHint = getBE32(h + kHdrFreeRecordHint);
  f.freeBlockHint = getBE32(h + kHdrFreeBlockHint);
  f.endAddress = getBE32(h + kHdrEndAddress);
  f.changeCounter = getLE32(h + kHdrChangeCounter);
  for (int k = 0; k < 16; ++k) f.keyRoot[k] = getBE32(h + kHdrKeyRoot + 4 * k);
  std::memcpy(f.protectionInput, h + kHdrProtectionInput, 4);
  f.blockSizeCode = h[kHdrBlockSizeCode];
  f.flagsA = h[kHdrFlagsA];
  f.fillPercent = h[kHdrFillPercent];
  f.dictionaryRoot = getBE32(h + kHdrDictionaryRoot);
  f.separator = h[kHdrSeparator];
  f.lastSegment = h[kHdrLastSegment];
  f.duplicateCounter = getBE32(h + kHdrDuplicateCounter);
  f.counterCheck1 = h[kHdrCounterCheck1];
  f.counterCheck2 = h[kHdrCounterCheck2];
  f.flagsB = h[kHdrFlagsB];
  return f;
}

// Bytes this function skips keep whatever the array held, so an existing file's header must be in
// the array beforehand, and a fresh array must be cleared.
void encodeKeyedHeader(const KeyedHeader& f, uint8_t* h) {
  std::memcpy(h + kHdrMagic, f.qrtMagic ? kMagicQrtKey : kMagicKvnKey, kMagicLength);
  putBE16(h + kHdrMaxRecordLength, f.maxRecordLength);
  putBE32(h + kHdrMaxRecords, f.maxRecords);
  putBE32(h + kHdrRecordCount, f.recordCount);
  putBE16(h + kHdrKeyLength, f.keyLength);
  putBE32(h + kHdrFreeRecordHint, f.freeRecordHint);
  putBE32(h + kHdrFreeBlockHint, f.freeBlockHint);
  putBE32(h + kHdrEndAddress, f.endAddress);
  putLE32(h + kHdrChangeCounter, f.changeCounter);
  for (int k = 0; k < 16; ++k) putBE32(h + kHdrKeyRoot + 4 * k, f.keyRoot[k]);
  std::memcpy(h + kHdrProtectionInput, f.protectionInput, 4);
  h[kHdrBlockSizeCode] = f.blockSizeCode;
  h[kHdrFlagsA] = f.flagsA;
  h[kHdrFillPercent] = f.fillPercent;
  putBE32(h + kHdrDictionaryRoot, f.dictionaryRoot);
  h[kHdrSeparator] = f.separator;
  h[kHdrLastSegment] = f.lastSegment;
  putBE32(h + kHdrDuplicateCounter, f.duplicateCounter);
  h[kHdrCounterCheck1] = f.counterCheck1;
  h[kHdrCounterCheck2] = f.counterCheck2;
  h[kHdrFlagsB] = f.flagsB;
}

IndexedHeader decodeIndexedHeader(const uint8_t* h) {
  IndexedHeader f;
  f.qrtMagic = sameMagic(h, kMagicQrtInd);
  f.recordLength = getBE16(h + kIdxRecordLength);
  f.maxRecords = getBE32(h + kIdxMaxRecords);
  f.highestRecord = getBE32(h + kIdxHighestRecord);
  return f;
}

void encodeIndexedHeader(const IndexedHeader& f, uint8_t* h) {
  std::memcpy(h + kHdrMagic, f.qrtMagic ? kMagicQrtInd : kMagicKvnInd, kMagicLength);
  putBE16(h + kIdxRecordLength, f.recordLength);
  putBE32(h + kIdxMaxRecords, f.maxRecords);
  putBE32(h + kIdxHighestRecord, f.highestRecord);
}

bool counterCheckInForce(const uint8_t* h) {
  if ((h[kHdrFlagsA] & kFlagACounterCheck) == 0) return false;
  const uint8_t* c = h + kHdrChangeCounter;
  // For counter bytes 12 34 56 78 (hex) the two checks must be 12 ^ 56 = 44 and 34 ^ 78 = 4C.
  return h[kHdrCounterCheck1] == static_cast<uint8_t>(c[0] ^ c[2]) &&
         h[kHdrCounterCheck2] == static_cast<uint8_t>(c[1] ^ c[3]);
}

void prepareHeaderWrite(uint8_t* h, uint32_t duplicateCounter, bool counterCheck) {
  // The counter moves with every write so that other processes, which only
  // compare it, learn that their cached blocks may be stale.
  putLE32(h + kHdrChangeCounter, getLE32(h + kHdrChangeCounter) + 1);
  putBE32(h + kHdrDuplicateCounter, duplicateCounter);
  // Points into the header itself, so the checks below are formed from the counter after its
  // increment; formed earlier, they would not match the stored counter in counterCheckInForce.
  const uint8_t* c = h + kHdrChangeCounter;
  if (counterCheck) {
    h[kHdrFlagsA] = static_cast<uint8_t>(h[kHdrFlagsA] | kFlagACounterCheck);
    h[kHdrCounterCheck1] = static_cast<uint8_t>(c[0] ^ c[2]);
    h[kHdrCounterCheck2] = static_cast<uint8_t>(c[1] ^ c[3]);
  } else {
    h[kHdrFlagsA] = static_cast<uint8_t>(h[kHdrFlagsA] & ~kFlagACounterCheck);
    h[kHdrCounterCheck1] = 0;
    h[kHdrCounterCheck2] = 0;
  }
}

void writeHeaderBytes(kvp::FileDesc fd, const uint8_t* header) {
  // A short write raises too, though part of the header may have reached the file by then.
  if (kvp::writeAt(fd, 0, header, kHeaderSize) != kHeaderSize) raise(kErrWrite);
}

}  // namespace kv
