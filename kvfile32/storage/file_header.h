// The file head of keyed and indexed files: field offsets of the 256-byte
// header, file kind recognition, header decoding and encoding, the counter
// check, and the in-memory part of a header write.
//
// Every multi-byte header field is big-endian except the change counter,
// which is little-endian. The functions here work on a caller's 256-byte
// array and never touch bytes they do not name: header bytes 20..23 and
// 236..239 of a keyed header, and bytes 18..255 of an indexed header, belong
// to other programs and are carried along unchanged.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/file.h"

namespace kv {

// Sizes of the file head.
enum : int32_t {
  kHeaderSize = 256,    // the header proper, at file offset 0
  kFileHeadSize = 512,  // header plus descriptor extension; blocks start here
  kMagicLength = 8,
};

// Offsets of the fields of a keyed file header.
enum : int32_t {
  kHdrMagic = 0,
  kHdrMaxRecordLength = 8,   // 16-bit
  kHdrMaxRecords = 10,       // 32-bit, 0 = no limit
  kHdrRecordCount = 14,      // 32-bit
  kHdrKeyLength = 18,        // 16-bit, length of the record key area
  kHdrForeign1 = 20,         // 4 bytes, not ours; preserved
  kHdrFreeRecordHint = 24,   // 32-bit
  kHdrFreeBlockHint = 28,    // 32-bit
  kHdrEndAddress = 32,       // 32-bit
  kHdrChangeCounter = 36,    // 32-bit little-endian
  kHdrKeyRoot = 40,          // 16 x 32-bit root block addresses
  kHdrDescriptors = 104,     // 32 descriptor entries of 4 bytes
  kHdrProtectionInput = 232, // 4 bytes entering the protection check value
  kHdrForeign2 = 236,        // 4 bytes, not ours; preserved
  kHdrBlockSizeCode = 240,
  kHdrFlagsA = 241,
  kHdrFillPercent = 242,
  kHdrDictionaryRoot = 243,  // 4-byte dictionary link
  kHdrSeparator = 247,
  kHdrLastSegment = 248,
  kHdrDuplicateCounter = 249,  // 32-bit
  kHdrCounterCheck1 = 253,     // byte 36 XOR byte 38
  kHdrCounterCheck2 = 254,     // byte 37 XOR byte 39
  kHdrFlagsB = 255,
};

// The descriptor table: 128 bytes in the header, continued by 256 bytes at
// file offset 256 when kFlagADescriptorExtension is set.
enum : int32_t {
  kHeaderDescriptorBytes = 128,
  kDescriptorExtensionOffset = 256,
  kDescriptorExtensionBytes = 256,
};

// Offsets of the fields of an indexed file header.
enum : int32_t {
  kIdxRecordLength = 8,    // 16-bit
  kIdxMaxRecords = 10,     // 32-bit, 0 = no limit
  kIdxHighestRecord = 14,  // 32-bit
};

// Header byte 241.
enum : uint8_t {
  kFlagADataBlocks = 0x01,           // data blocks, block maps, segment numbers
  kFlagADescriptorExtension = 0x02,  // the descriptor table continues at 256
  kFlagAFixedKeys = 0x04,            // every key segment is padded
  kFlagASeparatorByte = 0x08,        // byte 247 holds the field separator
  kFlagANoSeparator = 0x10,          // records have no field separator (wins over 0x08)
  kFlagACounterCheck = 0x40,         // bytes 253 and 254 hold the counter check
};

// Header byte 255.
enum : uint8_t {
  kFlagBCompressed = 0x01,         // records stored compressed
  kFlagBStoreReplacedAnew = 0x08,  // a replaced record is stored anew, its old storage given back
  kFlagBCommitWriting = 0x20,      // a commit was writing its blocks
};

// Block types (byte 0 of every block) and the block header.
enum : uint8_t {
  kBlockTypeFree = 0,
  kBlockTypeData = 128,
  kBlockTypeDictionary = 251,
  kBlockTypeMap = 252,
  kBlockTypeKey = 254,
};
enum : int32_t {
  kBlockHeaderSize = 5,   // type byte and own address
  kBlockOwnAddress = 1,   // offset of the own-address field
};

// Field separator of records when the flags name none.
enum : int32_t { kDefaultFieldSeparator = 138 };

// Block size codes 0..127 give 1 KiB to 128 KiB.
enum : int32_t { kMaxBlockSizeCode = 127, kBlockSizeUnit = 1024 };

// The largest block of a file with data blocks. A data block's slot words
// are 16-bit area offsets, and a word with bit 15 set names no record; since
// records are packed from the end of the block, a data area of more than
// 32,768 bytes would put its first records where no slot word can reach
// them, and every read of them would fail with error 9 ("Offset error").
// Files without data blocks take every block size.
enum : int32_t { kMaxDataBlockSize = 32768 };

// The magic texts of byte 0..7.
extern const char kMagicKvnKey[kMagicLength + 1];  // "[Kvnkey]"
extern const char kMagicQrtKey[kMagicLength + 1];  // "[Qrtkey]"
extern const char kMagicKvnInd[kMagicLength + 1];  // "[Kvnind]"
extern const char kMagicQrtInd[kMagicLength + 1];  // "[Qrtind]"

enum class FileKind { Keyed, Indexed, Segment, Link, Unknown };

// The kind of a file from its first bytes. Fewer than 8 bytes is Unknown.
// The indexed magics are compared first, then the keyed ones, then the
// segment and link marks of bytes 4..7.
FileKind recognizeFileKind(const uint8_t* bytes, size_t length);

// (code + 1) x 1024 for codes 0..127; 0 for any other code.
int32_t blockSizeFromCode(int32_t code);
// The code of a block size; -1 unless it is a multiple of 1024 from 1 KiB
// to 128 KiB.
int32_t blockSizeCode(int32_t blockSize);

// All fields of a keyed header that this system uses.
struct KeyedHeader {
  bool qrtMagic = false;  // "[Qrtkey]" rather than "[Kvnkey]"
  uint16_t maxRecordLength = 0;
  uint32_t maxRecords = 0;
  uint32_t recordCount = 0;
  uint16_t keyLength = 0;
  uint32_t freeRecordHint = 0;
  uint32_t freeBlockHint = 0;
  uint32_t endAddress = 0;
  uint32_t changeCounter = 0;
  uint32_t keyRoot[16] = {};
  uint8_t protectionInput[4] = {};
  uint8_t blockSizeCode = 0;
  uint8_t flagsA = 0;
  uint8_t fillPercent = 0;
  uint32_t dictionaryRoot = 0;  // link: block address | slot number
  uint8_t separator = 0;
  uint8_t lastSegment = 0;
  uint32_t duplicateCounter = 0;
  uint8_t counterCheck1 = 0;
  uint8_t counterCheck2 = 0;
  uint8_t flagsB = 0;
};

// Decodes the fields of a 256-byte keyed header. The magic is not checked
// (recognizeFileKind does that); qrtMagic tells which form it has.
KeyedHeader decodeKeyedHeader(const uint8_t* header);

// Writes every field of `fields` (magic included) into the 256-byte array;
// the descriptor bytes 104..231 and the foreign bytes are left as they are.
void encodeKeyedHeader(const KeyedHeader& fields, uint8_t* header);

// Fields of an indexed file header.
struct IndexedHeader {
  bool qrtMagic = false;
  uint16_t recordLength = 0;
  uint32_t maxRecords = 0;
  uint32_t highestRecord = 0;
};
IndexedHeader decodeIndexedHeader(const uint8_t* header);
void encodeIndexedHeader(const IndexedHeader& fields, uint8_t* header);

// A dictionary link (header bytes 243..246, and the next and previous links
// of dictionary entries) read as one big-endian number is the dictionary
// block's address with the slot number in its low byte.
inline uint32_t dictionaryLinkBlock(uint32_t link) { return link & 0xFFFFFF00u; }
inline uint32_t dictionaryLinkSlot(uint32_t link) { return link & 0xFFu; }

// The counter check of an open: true when kFlagACounterCheck is set and
// bytes 253 and 254 match the change counter, i.e. when the flag stays in
// force for the open file. A mismatch switches the check off rather than failing.
bool counterCheckInForce(const uint8_t* header);

// The in-memory part of writing the header: increments the change counter
// (little-endian), stores duplicateCounter in bytes 249..252, and either
// sets bit 6 of byte 241 with the counter check in bytes 253 and 254
// (counterCheck true) or clears bit 6 and zeroes bytes 253 and 254. Every
// other byte keeps its value.
void prepareHeaderWrite(uint8_t* header, uint32_t duplicateCounter, bool counterCheck);

// Writes the 256 header bytes at file offset 0 of `fd`, as they are. Raises
// error 19 when the write fails or is short.
void writeHeaderBytes(kvp::FileDesc fd, const uint8_t* header);

}  // namespace kv
