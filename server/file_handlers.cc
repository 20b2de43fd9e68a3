// Handlers for opening, closing, describing and positioning files.
#include <cstdint>
#include <cstring>

#include "kvfile32.h"
#include "server/field_codec.h"
#include "server/handlers.h"

namespace kvs {
namespace {

// Counts the terminating zero, so the longest path is 255 characters.
constexpr uint32_t kPathSize = 256;
// Room for the longest password accepted, 63 characters, and its zero.
constexpr uint32_t kPasswordSize = 64;
constexpr uint32_t kKeySize = 244;
constexpr int32_t kDictBufferSize = 4096;
// Largest buffer length a REQ_GET_KEY may name, and the largest for which
// the key is sent back.
constexpr int32_t kGetKeyBuffer = 244;
// Sizes 242 to 244 are still carried out, but the reply then holds the result alone.
constexpr int32_t kGetKeySent = 241;

// A looked-up file counts as missing both when the pointer is null and when it has the value -1.
bool noFile(const OpenFile* file) {
  return file == nullptr || file == reinterpret_cast<const OpenFile*>(static_cast<intptr_t>(-1));
}

// The open fields after the path: password length, the password when the
// length is 1 to 63, the flags. `password` is zero-filled; `length` is 0
// when no password was read.
void readOpenOptions(NetConn& conn, char (&password)[kPasswordSize], int32_t& length, int32_t& flags) {
  length = getLong(conn);
  // A length outside 1 to 63 means no password field follows, and the next long is taken as the
  // flags. The length passed on is this announced one, not the block's; bytes a shorter password
  // leaves are zero.
  if (length >= 1 && length <= 63) {
    getString(conn, password, sizeof password);
  } else {
    length = 0;
  }
  flags = getLong(conn);
}

// Records a file this connection opened; a file that cannot be recorded is
// closed again and the open reported as failed.
int32_t keepOpened(NetConn& conn, int32_t handle, int32_t environment) {
  // 0 and -1 both mean a failed open and become -1, so a client sees one failure value.
  if (handle == -1 || handle == 0) return handle == 0 ? -1 : handle;
  if (!addFile(conn.owned, handle, environment)) {
    // Left open, the file would belong to no connection record and the client would have no handle
    // to close it.
    KVK_close(handle);
    return -1;
  }
  return handle;
}

}  // namespace

void handleOpen(NetConn& conn) {
  char path[kPathSize];
  getString(conn, path, sizeof path);
  int32_t handle = -1;
  if (!conn.badRequest) handle = keepOpened(conn, KVK_open(path), 0);
  resetReply(conn);
  putLong(conn, handle);
}

void handleOpenEx(NetConn& conn) {
  char path[kPathSize];
  char password[kPasswordSize] = {};
  int32_t length = 0, flags = 0;
  getString(conn, path, sizeof path);
  readOpenOptions(conn, password, length, flags);
  int32_t handle = -1;
  if (!conn.badRequest) handle = keepOpened(conn, KVK_openEx(path, length > 0 ? password : nullptr, length, flags), 0);
  resetReply(conn);
  putLong(conn, handle);
}

void handleOpenExt(NetConn& conn) {
  char path[kPathSize];
  char password[kPasswordSize] = {};
  int32_t length = 0, flags = 0;
  const int32_t env = getLong(conn);
  getString(conn, path, sizeof path);
  readOpenOptions(conn, password, length, flags);
  int32_t handle = -1;
  if (!conn.badRequest) {
    // The translated environment serves both the open and the record, so the file is filed under
    // the one it was really opened in.
    const int32_t libraryEnv = environmentForLibrary(conn.owned, env);
    handle = KVK_OpenExt(libraryEnv, path, length > 0 ? password : nullptr, length, flags);
    handle = keepOpened(conn, handle, libraryEnv);
  }
  resetReply(conn);
  putLong(conn, handle);
}

void handleClose(NetConn& conn) {
  const int32_t handle = getLong(conn);
  int32_t result = -1;
  if (!conn.badRequest) {
    result = KVK_close(fileForLibrary(conn.owned, handle));
    // Only a successful close drops the record; after a failed one the connection still owns the
    // file.
    if (result == 0) forgetFile(conn.owned, handle);
  }
  resetReply(conn);
  putShort(conn, result);
}

// Describes the file straight from the library's OpenFile. A failure is the short -1 alone;
// success is 0 and then the fields in a fixed order, which the reader must follow since nothing
// tags them.
void handleFileInfo(NetConn& conn) {
  const int32_t handle = getLong(conn);
  const OpenFile* f = conn.badRequest ? nullptr : KVK_deffh(fileForLibrary(conn.owned, handle));
  resetReply(conn);
  if (noFile(f)) {
    putShort(conn, -1);
    return;
  }
  putShort(conn, 0);
  putBlock(conn, f->header + 32, 4);
  putLong(conn, handle);
  putLong(conn, f->fd);
  putLong(conn, f->recordCount);
  putLong(conn, f->blockSize);
  putLong(conn, f->currentKey);
  putLong(conn, f->dataLength);
  putLong(conn, f->maxRecordLength);
  putLong(conn, f->recordBufSize);
  putLong(conn, f->keyLength);
  putLong(conn, f->keyBufSize);
  putLong(conn, f->lastKey);
  if (f->positionKey != nullptr && f->keyBufSize > 0) {
    putBlock(conn, f->positionKey, f->keyBufSize);
  } else {
    // An empty block (length 0) stands in for a missing key, so the fields after it keep their
    // order.
    putBlock(conn, "", 0);
  }
  for (int k = 0; k < kMaxKeys; ++k) putByte(conn, f->keyLen[k]);
  // Unlike the bare byte runs around it, this array goes as a block, with its length in front.
  putBlock(conn, f->keySegCount, kMaxKeys);
  for (int k = 0; k < kMaxKeys; ++k) putLong(conn, f->keyFirstSeg[k]);
  for (int s = 0; s < kMaxSegments; ++s) putByte(conn, f->segField[s]);
  for (int s = 0; s < kMaxSegments; ++s) putByte(conn, f->segLength[s]);
  for (int s = 0; s < kMaxSegments; ++s) putShort(conn, f->segOffset[s]);
  putLong(conn, f->positionAddress);
  putLong(conn, f->positionBlock);
  putLong(conn, f->positionIndex);
  putByte(conn, f->flagsA);
  putByte(conn, f->flagsB);
  putLong(conn, f->fieldSeparator);
  putLong(conn, f->flags);
  putLong(conn, f->viewObject);
  putShort(conn, f->view);
}

void handleDict(NetConn& conn) {
  const int32_t handle = getLong(conn);
  const int32_t index = getShort(conn);
  int32_t size = getShort(conn);
  uint8_t buffer[kDictBufferSize];
  int32_t result = -1;
  if (conn.badRequest || size < 0 || size > kDictBufferSize) {
    // Not carried out: no buffer of the announced size exists.
    size = 0;
  } else {
    // The whole announced size is sent back even when the call fails, so bytes the library leaves
    // alone must be zero.
    std::memset(buffer, 0, static_cast<size_t>(size));
    result = KVK_dict(fileForLibrary(conn.owned, handle), index, buffer, size);
  }
  resetReply(conn);
  putShort(conn, size);
  putBlock(conn, buffer, size);
  putShort(conn, result);
}

void handleSeek(NetConn& conn) {
  const int32_t handle = getLong(conn);
  const int32_t keyNumber = getShort(conn);
  const int32_t announced = getShort(conn);
  uint8_t key[kKeySize] = {};
  int32_t length = 0;
  // The announced length only tells whether a key block follows; the library gets the block's own
  // length. With 0 the key is 244 zero bytes and the length 0.
  if (announced != 0) length = getBlock(conn, key, sizeof key);
  int32_t result = -1;
  if (!conn.badRequest) result = KVK_seek(fileForLibrary(conn.owned, handle), key, length, keyNumber);
  resetReply(conn);
  putShort(conn, result);
}

void handleGetPos(NetConn& conn) {
  const int32_t handle = getLong(conn);
  const int32_t position = conn.badRequest ? -1 : KVK_getpos(fileForLibrary(conn.owned, handle));
  resetReply(conn);
  putLong(conn, position);
}

void handleSetPos(NetConn& conn) {
  const int32_t handle = getLong(conn);
  const int32_t position = getLong(conn);
  const int32_t result = conn.badRequest ? -1 : KVK_setpos(fileForLibrary(conn.owned, handle), position);
  resetReply(conn);
  putShort(conn, result);
}

void handleGetKey(NetConn& conn) {
  const int32_t handle = getLong(conn);
  const int32_t size = getShort(conn);
  const int32_t keyNumber = getShort(conn);
  uint8_t buffer[kGetKeyBuffer] = {};
  int32_t result = -1;
  // A buffer length beyond the key area is refused rather than carried out
  // with a smaller buffer than announced.
  if (!conn.badRequest && size >= 0 && size <= kGetKeyBuffer) {
    result = KVK_GetKey(fileForLibrary(conn.owned, handle), buffer, size, keyNumber);
  }
  resetReply(conn);
  putShort(conn, result);
  // With size 241 and result 10 the short 10 is followed by a block of 10 bytes; with size 242, or
  // a result above size, no block follows.
  if (result > 0 && size > 0 && size <= kGetKeySent && result <= size) putBlock(conn, buffer, result);
}

}  // namespace kvs
