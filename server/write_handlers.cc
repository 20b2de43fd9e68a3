// Handlers for writing, inserting, updating and removing records.
//
// A record travels as an announced size s and a block of at most s bytes.
// The library is handed the block where it lies in the request buffer: it
// is read before the reply overwrites the buffer, so no record area is
// needed.
#include <cstdint>

#include "kvfile32.h"
#include "server/field_codec.h"
#include "server/handlers.h"

namespace kvs {
namespace {

constexpr uint32_t kKeySize = 244;

using WriteCall = int32_t (*)(int32_t, const void*, int32_t, const void*, int32_t);

// L size, then the record block, which may not exceed the size.
int32_t readRecord(NetConn& conn, const uint8_t*& record) {
  const int32_t size = getLong(conn);
  if (size < 0) {
    conn.badRequest = true;
    record = nullptr;
    return -1;
  }
  return getBlockInPlace(conn, static_cast<uint32_t>(size), record);
}

void writeRecord(NetConn& conn, WriteCall call) {
  const int32_t handle = getLong(conn);
  const uint8_t* record = nullptr;
  const int32_t recordLength = readRecord(conn, record);
  const int32_t announcedKey = getShort(conn);
  uint8_t key[kKeySize] = {};
  int32_t keyLength = 0;
  if (announcedKey != 0) keyLength = getBlock(conn, key, sizeof key);
  int32_t result = -1;
  if (!conn.badRequest) result = call(fileForLibrary(conn.owned, handle), record, recordLength, key, keyLength);
  resetReply(conn);
  putShort(conn, result);
}

}  // namespace

void handleWrite(NetConn& conn) { writeRecord(conn, KVK_write); }
void handleInsert(NetConn& conn) { writeRecord(conn, KVK_insert); }
void handleUpdate(NetConn& conn) { writeRecord(conn, KVK_update); }

void handleExtWrite(NetConn& conn) {
  const int32_t handle = getLong(conn);
  const uint8_t* record = nullptr;
  const int32_t recordLength = readRecord(conn, record);
  const int32_t announcedKey = getShort(conn);
  uint8_t key[kKeySize] = {};
  int32_t keyLength = -1;
  if (announcedKey > 0) keyLength = getBlock(conn, key, sizeof key);
  const int32_t mode = getShort(conn);
  const int32_t offset = getLong(conn);
  int32_t result = -1;
  if (!conn.badRequest) {
    result = KVK_ExtWrite(fileForLibrary(conn.owned, handle), record, recordLength, key, keyLength, mode, offset);
  }
  resetReply(conn);
  putShort(conn, result);
}

void handleRemove(NetConn& conn) {
  const int32_t handle = getLong(conn);
  const int32_t announcedKey = getShort(conn);
  uint8_t key[kKeySize] = {};
  int32_t keyLength = 0;
  if (announcedKey != 0) keyLength = getBlock(conn, key, sizeof key);
  int32_t result = -1;
  if (!conn.badRequest) result = KVK_remove(fileForLibrary(conn.owned, handle), key, keyLength);
  resetReply(conn);
  putShort(conn, result);
}

}  // namespace kvs
