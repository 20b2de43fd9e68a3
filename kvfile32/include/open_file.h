/* The state of one open keyed file, indexed file or view.
 *
 * The library creates, owns and frees every OpenFile. The server reads some
 * of its fields through the record that KVK_deffh returns (the header's
 * endAddress bytes, fd, recordCount, blockSize, currentKey, dataLength,
 * recordBufSize, maxRecordLength, keyLength, keyBufSize, lastKey, the
 * positionKey bytes, the key and segment tables, the position, flagsA,
 * flagsB, fieldSeparator, flags, view and viewObject) and reads and writes
 * scanContinues; nothing else of it is the server's business. A connection
 * uses the record only between KVK_deffh and its next call into the library.
 *
 * Locks. Threads may share a handle, so every field that changes while the
 * file is open is read and written only by the thread that holds its
 * environment's operationLock on behalf of some file of that environment
 * (every file operation of an export holds it from the selection on; commit,
 * rollback, close and the burst flusher take it file by file). Among them
 * flags, the position, currentKey, currentAddress, nextPiece, the header
 * copy and the counts taken from it, the cache, the record lock fields and
 * heldLocks, headerTouched, burstCountdown, lastGeneration, lockDepth, the
 * restriction slots, the journal and headerMapping. Exceptions: lockOwner is written under
 * the operationLock but read by any thread, as an atomic, to learn whether
 * it is the holder itself; nextInEnv is guarded by the environment's
 * listLock; handle is set before the file is listed and cleared at close
 * under both locks. The fields set by the open and never changed afterwards
 * (fd, path, writable, env, view, the sizes, the key and segment tables,
 * the buffers' places) need no lock. The selection (KVK_deffh) writes
 * nothing of the file; closed-in-transaction is also kept in the handle
 * table, so that validating a handle never reads flags.
 */
#ifndef KVFILE32_OPEN_FILE_H
#define KVFILE32_OPEN_FILE_H

#include <stdint.h>

#ifdef __cplusplus
namespace kv {
struct Environment;
struct ThreadState;
struct BlockBuffer;
struct BlockCache;
struct RestrictSlot;
struct Journal;
struct ViewPositions;
}  // namespace kv
#define KV_INTERNAL(type) kv::type
#else
#define KV_INTERNAL(type) struct type
#endif

/* flags bits */
enum {
  kFileViewLocked = 0x0002,     /* with 0x0010: a view's header is "locked" */
  kFileHeaderChanged = 0x0004,  /* the header copy must be written */
  kFilePhysical = 0x0008,       /* physical-order reading */
  kFileHeaderLocked = 0x0010,   /* the header lock is held */
  kFileReleaseAsked = 0x0020,   /* the burst flusher asks for the header lock */
  kFileExclusive = 0x0040,      /* opened exclusively */
  kFileLockAsked = 0x0080,      /* the current operation asked for a record lock */
  kFileClosedInTx = 0x0100,     /* closed during a transaction */
  kFileReadOnly = 0x0200,       /* opened read-only */
  kFileClosing = 0x0400,        /* being closed */
  kFileChangedInTx = 0x0800     /* changed in the open transaction */
};

enum { kHeldLocksPerChunk = 20, kMaxKeys = 16, kMaxSegments = 96, kMaxSegmentFiles = 32 };

/* One chunk of the record locks a file keeps beyond one operation. */
typedef struct HeldLockChunk {
  struct HeldLockChunk* next;
  int32_t count;
  int32_t address[kHeldLocksPerChunk];
  int32_t length[kHeldLocksPerChunk];
} HeldLockChunk;

typedef struct OpenFile {
  uint8_t* recordBuf;   /* record buffer for reading */
  uint8_t* recordBuf2;  /* record buffer for writing */
  uint8_t* recordBuf3;  /* third record buffer */
  uint8_t* recordData;  /* data of the record piece last read, inside recordBuf */
  KV_INTERNAL(BlockBuffer) * cache;
  int32_t lockedAddress;
  int32_t maxRecords;
  int32_t recordCount;
  int32_t dataBlockHint;
  char path[256];
  int32_t fd;
  uint8_t writable;
  int32_t lockedLength;
  int32_t segUnit;
  int32_t fillLimit;
  int32_t blockSize;
  int32_t currentKey;
  int32_t flags;
  int32_t dataLength;
  int32_t recordBufSize;
  int32_t maxRecordLength;
  int32_t keyLength;
  int32_t keyBufSize;
  int32_t lastKey;
  uint8_t header[256];
  int32_t positionAddress;
  int32_t positionBlock;
  int32_t positionIndex;
  uint8_t* positionKey;
  uint8_t* writeKey;
  int32_t foundAddress;
  int32_t foundBlock;
  int32_t foundIndex;
  uint8_t* foundKey;
  uint8_t foundKeyNumber;
  uint8_t* workKey;
  uint8_t keyLen[kMaxKeys];
  uint8_t keyFlags[kMaxKeys];
  uint8_t keySegCount[kMaxKeys];
  int32_t keyFirstSeg[kMaxKeys];
  uint8_t segField[kMaxSegments];
  uint16_t segFlags[kMaxSegments];
  uint8_t segLength[kMaxSegments];
  uint16_t segOffset[kMaxSegments];
  uint8_t segNull[kMaxSegments];
  uint8_t flagsA;
  uint8_t flagsB;
  int32_t fieldSeparator;
  uint8_t headerTouched;
  KV_INTERNAL(ThreadState) * lockOwner;
  int32_t segmentSize;
  int32_t segFd[kMaxSegmentFiles];
  uint32_t duplicateCounter;
  struct OpenFile* nextInEnv;
  KV_INTERNAL(RestrictSlot) * restrictSlots;
  int32_t restrictMax;
  int32_t scanContinues;
  KV_INTERNAL(Environment) * env;
  uint8_t cipherState[8];
  int32_t cipherStart;
  uint8_t* cipherTable;
  uint8_t* cipherInverse;
  uint8_t cipherKeyByte;
  int32_t nextPiece;
  int32_t autoSegment;
  int32_t currentAddress;
  int32_t burstCountdown;
  HeldLockChunk heldLocks;
  uint32_t lastGeneration;
  int32_t view;
  int32_t viewObject;
  int32_t lockDepth;
  int32_t cacheSlots;
  int32_t cacheExtra;
  uint32_t cacheClock;
  /* Views only: the last block of records received from the views runtime
   * (viewBlockLength bytes), the records of it not yet handed out and the
   * offset of the next one, and the saved copies of records handed out by
   * KVK_getpos. */
  uint8_t* viewBlock;
  int32_t viewBlockLength;
  int32_t viewBlockLeft;
  int32_t viewBlockNext;
  KV_INTERNAL(ViewPositions) * viewPositions;
  /* Library bookkeeping: the file's own handle and its variable area (the
   * four key buffers and the record buffers point into it), and its rollback
   * journal. */
  int32_t handle;
  uint8_t* variableArea;
  KV_INTERNAL(Journal) * journal; /* the rollback journal, while one is open */
  /* The cache's index of its buffers: the address hash, the lists of clean
   * and dirty buffers in order of use, and the bytes charged to the
   * budget; guarded as the cache is. */
  KV_INTERNAL(BlockCache) * cacheIndex;
  void* headerMapping;             /* the shared mapping of the header bytes, or null */
} OpenFile;

#undef KV_INTERNAL

#endif
