// Handlers for restriction criteria and restricted reads, with the
// read-ahead that answers one scan request with up to three records.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "kvfile32.h"
#include "kvfile32/byte_order.h"
#include "server/field_codec.h"
#include "server/handlers.h"

namespace kvs {
namespace {

constexpr uint32_t kCriterionValueSize = 4096;  // the value and its added zero
constexpr int32_t kStopKeyReceived = 241;       // stop keys are read when 0 < n < 241
constexpr uint32_t kStopKeyLimit = 240;
// The stop key area: the library compares (length mod 256) bytes of it, so
// it holds 256 bytes of 255 whatever length the client names, and a zero.
constexpr uint32_t kStopKeyArea = 257;
// The key output area: at least the file's key buffer size.
constexpr int32_t kKeyOutArea = 512;
constexpr uint32_t kFixedRecordArea = 8192;
constexpr uint32_t kFixedCriteriaArea = 256;
constexpr int32_t kReadNext = 2;
constexpr int32_t kReadAheadBit = 4;
constexpr int32_t kBatchReads = 3;

bool noFile(const OpenFile* file) {
  return file == nullptr || file == reinterpret_cast<const OpenFile*>(static_cast<intptr_t>(-1));
}

// The record buffer of one read request: s + 1 zero-filled bytes, in the
// fixed area when they fit, else allocated for the request.
struct RecordArea {
  uint8_t fixed[kFixedRecordArea];
  uint8_t* bytes = nullptr;
  RecordArea() = default;
  RecordArea(const RecordArea&) = delete;
  RecordArea& operator=(const RecordArea&) = delete;
  ~RecordArea() {
    if (bytes != fixed) std::free(bytes);
  }
  // False for a negative size or one larger than any reply may carry, and
  // when memory runs out.
  bool take(int32_t size, uint32_t maxBody) {
    if (size < 0 || static_cast<uint32_t>(size) > maxBody) return false;
    const size_t n = static_cast<size_t>(size) + 1;
    bytes = n <= kFixedRecordArea ? fixed : static_cast<uint8_t*>(std::malloc(n));
    if (bytes == nullptr) return false;
    std::memset(bytes, 0, n);
    return true;
  }
};

// The stop key fields common to both reads. Gives the length to pass.
int32_t readStopKey(NetConn& conn, int32_t announced, uint8_t (&area)[kStopKeyArea]) {
  std::memset(area, 255, sizeof area - 1);
  area[sizeof area - 1] = 0;
  if (announced <= 0 || announced >= kStopKeyReceived) return announced;
  const int32_t n = getBlock(conn, area, kStopKeyLimit);
  if (n < 0) return 0;
  area[n] = 0;
  return n;
}

// Appends a 4-byte big-endian number at `at` (room checked by the caller).
uint8_t* put32(uint8_t* at, int32_t value) {
  kv::putBE32(at, static_cast<uint32_t>(value));
  return at + 4;
}

void putRecordReply(NetConn& conn, const RecordArea& record, int32_t size, const uint8_t* key, int32_t keyLength) {
  putLong(conn, size);
  if (size != 0) putBlock(conn, record.bytes, size);
  putLong(conn, keyLength);
  if (keyLength != 0) putBlock(conn, key, keyLength);
}

}  // namespace

void handlePutRestrictInfo(NetConn& conn) {
  const int32_t handle = getLong(conn);
  const int32_t slot = getShort(conn);
  const int32_t field = getShort(conn);
  const int32_t offset = getShort(conn);
  const int32_t reserved = getShort(conn);
  const int32_t op = getShort(conn);
  const int32_t announced = getShort(conn);
  char value[kCriterionValueSize];
  value[0] = 0;
  int32_t length = 0;
  if (announced != 0) {
    length = getBlock(conn, value, kCriterionValueSize - 1);
    if (length >= 0) value[length] = 0;
  }
  if (!conn.badRequest) {
    KVK_PutRestrictInfo(fileForLibrary(conn.owned, handle), slot, field, offset, reserved, op, value, length);
  }
  resetReply(conn);
  putShort(conn, 0);
}

void handleReadFirst(NetConn& conn) {
  const int32_t handle = getLong(conn);
  const int32_t size = getLong(conn);
  const int32_t flags = getShort(conn);
  const int32_t announcedStop = getShort(conn);
  uint8_t stopKey[kStopKeyArea];
  const int32_t stopLength = readStopKey(conn, announcedStop, stopKey);
  const int32_t criteriaSize = getLong(conn);
  // The criteria block is read in place from the request: it stays there
  // until the reply is started after the call.
  const uint8_t* criteria = nullptr;
  int32_t criteriaLength = 0;
  if (criteriaSize > 0) {
    const uint32_t limit = static_cast<uint32_t>(criteriaSize) > kFixedCriteriaArea
                               ? static_cast<uint32_t>(criteriaSize)
                               : kFixedCriteriaArea;
    criteriaLength = getBlockInPlace(conn, limit, criteria);
  }
  RecordArea record;
  const OpenFile* file = nullptr;
  const int32_t libraryHandle = fileForLibrary(conn.owned, handle);
  if (!conn.badRequest && record.take(size, conn.maxBody)) file = KVK_deffh(libraryHandle);
  if (noFile(file) || file->keyBufSize > kKeyOutArea) {
    resetReply(conn);
    putLong(conn, -1);
    return;
  }
  uint8_t key[kKeyOutArea] = {};
  uint8_t keyLength = 0;
  const int32_t result = KVK_read_FIRST(libraryHandle, record.bytes, size, flags, key, &keyLength, stopKey,
                                        stopLength, criteria, criteriaLength);
  resetReply(conn);
  putLong(conn, result);
  putRecordReply(conn, record, size, key, keyLength);
}

void handleRestrictedRead(NetConn& conn) {
  const int32_t handle = getLong(conn);
  const int32_t size = getLong(conn);
  const int32_t flags = getShort(conn);
  const int32_t announcedStop = getShort(conn);
  const int32_t mode = getShort(conn);
  uint8_t stopKey[kStopKeyArea];
  const int32_t stopLength = readStopKey(conn, announcedStop, stopKey);

  RecordArea record;
  OpenFile* file = nullptr;
  const int32_t libraryHandle = fileForLibrary(conn.owned, handle);
  if (!conn.badRequest && record.take(size, conn.maxBody)) file = KVK_deffh(libraryHandle);
  if (noFile(file) || file->keyBufSize > kKeyOutArea) {
    resetReply(conn);
    putLong(conn, -1);
    return;
  }
  const int32_t maxRecord = file->maxRecordLength;
  const int32_t keyBufSize = file->keyBufSize;
  uint8_t key[kKeyOutArea] = {};
  uint8_t keyLength = 0;

  resetReply(conn);
  if ((mode & kReadAheadBit) == 0 || file->scanContinues == 0) {
    const int32_t result = KVK_RestrictedRead(libraryHandle, record.bytes, size, flags, key, &keyLength, stopKey,
                                              stopLength, mode);
    file->scanContinues = 1;
    putLong(conn, 0);
    putLong(conn, result);
    if (result != -1) putRecordReply(conn, record, size, key, keyLength);
    return;
  }

  putLong(conn, 1);
  // The batch is built in the reply itself: L total, then the block of
  // entries, whose length fields are filled in at the end.
  const uint64_t recordPart = static_cast<uint64_t>(maxRecord < 0 ? 0 : maxRecord) + keyBufSize + 2;
  const uint64_t entryMax = 16ull + (recordPart > static_cast<uint64_t>(size) ? recordPart : size) + keyBufSize;
  const uint64_t batchMax = entryMax * kBatchReads;
  const uint64_t need = conn.length + 8ull + batchMax;
  if (need > 0xFFFFF000ull ||
      (need >= conn.capacity && !ensureCapacity(conn, static_cast<uint32_t>(need), true))) {
    putLong(conn, -1);
    return;
  }
  const uint32_t totalAt = conn.length;
  uint8_t* const start = conn.buffer + totalAt + 8;
  uint8_t* at = start;
  int32_t readFlags = flags;
  for (int i = 0; i < kBatchReads; ++i, readFlags = kReadNext) {
    keyLength = 0;
    const int32_t r = KVK_RestrictedRead(libraryHandle, record.bytes, size, readFlags, key, &keyLength, stopKey,
                                         stopLength, mode);
    if (r == -1) break;
    at = put32(at, r);
    const int32_t position = KVK_getpos(libraryHandle);
    if (position == -1) break;
    at = put32(at, position);
    if (r > 0 && r <= maxRecord + keyBufSize + 2 && r <= size) {
      at = put32(at, r);
      std::memcpy(at, record.bytes, static_cast<size_t>(r));
      at += r;
    } else if (r == -2) {
      at = put32(at, size);
      std::memcpy(at, record.bytes, static_cast<size_t>(size));
      at += size;
    } else {
      at = put32(at, 0);
    }
    if (keyLength >= 1 && keyLength <= keyBufSize) {
      at = put32(at, keyLength);
      std::memcpy(at, key, keyLength);
      at += keyLength;
    } else {
      at = put32(at, 0);
    }
  }
  const int32_t total = static_cast<int32_t>(at - start);
  kv::putBE32(conn.buffer + totalAt, static_cast<uint32_t>(total));
  if (total == 0) {
    conn.length = totalAt + 4;
  } else {
    kv::putBE32(conn.buffer + totalAt + 4, static_cast<uint32_t>(total));
    conn.length = totalAt + 8 + static_cast<uint32_t>(total);
  }
}

}  // namespace kvs
