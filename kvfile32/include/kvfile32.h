/* kvfile32: the keyed file library's exported interface.
 *
 * Handles and numbers are 32-bit. An environment handle is an opaque value
 * returned by KVK_AllocEnv (never 0: 0 stands for the thread's current
 * environment where an environment may be null). A file handle names one
 * open file. Every handle is validated: any 32-bit value may be passed, and
 * one that names nothing live is refused.
 *
 * Failure: exports that return a number return -1 and leave the reason in
 * the calling thread's error number (KVK_geterrno, KVK_strerr); a success
 * never clears it.
 */
#ifndef KVFILE32_H
#define KVFILE32_H

#include <stdint.h>

#include "open_file.h"

#if defined(_WIN32)
#if defined(KVFILE32_BUILD)
#define KVK_API __declspec(dllexport)
#else
#define KVK_API __declspec(dllimport)
#endif
#else
#define KVK_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* Environments and errors */
KVK_API int32_t KVK_AllocEnv(void);
KVK_API void KVK_DeAllocEnv(int32_t environment);
KVK_API int32_t KVK_geterrno(void);
KVK_API const char* KVK_strerr(void);

/* Modes. Selectors: 1 burst mode (0/1), 2 dirty reads (0/1), 3 lock mode
 * (1..12; flags 1, 4, 8), 4 read-only fallback (0/1), 5 segment size limit in
 * megabytes (0..2000, 0 counts as 2000), 6 working directory, 7 prefix,
 * 8 runtime library directory. For selectors 6..8 the value is a pointer to
 * a zero-terminated text; it is pointer-wide so that 64-bit builds can pass
 * it. Texts longer than their field are cut to fit. */
KVK_API int32_t KVSetEnvMode(int32_t environment, int32_t selector, intptr_t value);
KVK_API int32_t KVGetEnvMode(int32_t environment, int32_t selector);
KVK_API int32_t KVK_burst(int32_t value);
KVK_API int32_t KVK_BurstMode(int32_t environment, int32_t value);
KVK_API int32_t KVK_dirty(int32_t value);
KVK_API int32_t KVK_CheckLock(int32_t value);
KVK_API int32_t KVK_LockMode(int32_t environment, int32_t value);
KVK_API int32_t KVK_set_max_mb(int32_t megabytes);
KVK_API int32_t KVK_get_max_mb(void);
KVK_API void KVK_setWDir(const char* text);
KVK_API void KVK_setPrefix(const char* text);

/* Files. A file handle names one open file; it is never 0 or -1. Every
 * export that takes one refuses a handle that names no open file with error
 * 2, whatever its value.
 *
 * KVK_OpenExt opens `name` in `environment` (0: the thread's current one)
 * and returns its handle, or -1. `password` (null or length 0 for none) is
 * the password of a protected file. Flags: 0x0200 open read-only, 0x0400
 * open exclusively (other openers are refused while it is open); other bits
 * are ignored. Errors: 33 no such file; 1 the file cannot be opened (sharing,
 * access, a name that fits no path, an environment that does not exist);
 * 5 not a keyed or indexed file; 31 wrong password or damaged protection;
 * 8 memory. Returns 0 when the calling thread's library state cannot be
 * created. KVK_openEx and KVK_open open in the thread's current environment
 * (KVK_open: no password, flags 0).
 *
 * A name that contains "@" opens a view of the views runtime: the text
 * after the first "@" names the view, and a second "@" adds a company and a
 * user ("X@ORDERS@AB/JOE"). No file is opened. -1 without a new error
 * number when the runtime cannot be found or refuses the view; 40 when its
 * view object has a wrong version; 1 when the working folder, the prefix or
 * the company or user holds a quotation mark or a control character. A view
 * reads next (2) and current (1) records only, seeks with its key number,
 * and hands out positions as tokens that only KVK_setpos of the same view
 * takes back (the most recent 10000); writes and the key utilities are
 * refused with 17. */
KVK_API int32_t KVK_OpenExt(int32_t environment, const char* name, const char* password,
                            int32_t passwordLength, int32_t flags);
KVK_API int32_t KVK_openEx(const char* name, const char* password, int32_t passwordLength, int32_t flags);
KVK_API int32_t KVK_open(const char* name);

/* Closes the file: 0, or -1 (38: the header lock could not be had, the file
 * stays open). During a transaction the handle becomes invalid at once and
 * the file is finished when the transaction ends. */
KVK_API int32_t KVK_close(int32_t handle);

/* Selects the file for the caller's next operations and returns its
 * description, or (OpenFile*)-1 with error 2. The record is the library's;
 * the caller reads the fields named in open_file.h and may set
 * scanContinues. */
KVK_API OpenFile* KVK_deffh(int32_t handle);

/* Copies dictionary entry `index` (0 the first, k > 0 following the chain
 * forwards k times, -k backwards) into `buffer`: the buffer's `capacity`
 * bytes are zeroed, then as many data bytes as fit are copied. Returns the
 * entry's full data length, also when it exceeds the capacity, or -1
 * (3 no such entry, 9 damaged chain, 11 not a dictionary block, 7 a negative
 * capacity or a null buffer). A view answers index 0 with 1 and copies
 * nothing; for an index above 0 it leaves the buffer as it is beyond the
 * bytes copied and returns their number; 3 a negative index or no entry. */
KVK_API int32_t KVK_dict(int32_t handle, int32_t index, void* buffer, int32_t capacity);

/* Physical-order reading: mode 1 on, any other value off. Returns the
 * previous state (0 or 1), or -1 (6: the file has no data blocks).
 * KVK_RawReadMode's environment argument is not used. */
KVK_API int32_t KVK_RawRead(int32_t handle, int32_t mode);
KVK_API int32_t KVK_RawReadMode(int32_t environment, int32_t handle, int32_t mode);

/* Transactions of an environment (0: the thread's current one); the _fh
 * forms act on the environment of the file the handle names. While one is
 * open every file of the environment keeps its changed blocks in memory and
 * every changed file keeps its header lock; commit writes them, rollback
 * drops them (and undoes what was written to a file directly). Both end with
 * every kept record lock released and every file closed during the
 * transaction closed for real. 0, or -1: 36 begin with a transaction open
 * (it stays open), 37 commit or rollback without one, 2 an environment or
 * file handle that names nothing, 19 a failed write during commit, 14 or 15
 * a header that cannot be re-read during rollback (the other files are
 * still committed or rolled back). */
KVK_API int32_t KVK_BeginTX(int32_t environment);
KVK_API int32_t KVK_CommitTX(int32_t environment);
KVK_API int32_t KVK_RollbackTX(int32_t environment);
KVK_API int32_t KVK_BeginTX_fh(int32_t handle);
KVK_API int32_t KVK_CommitTX_fh(int32_t handle);
KVK_API int32_t KVK_RollbackTX_fh(int32_t handle);

/* Releases the record lock the file keeps for `address`: -1 every kept lock
 * of the file, 0 the lock of the current record. 0, or -1 (2, 38). */
KVK_API int32_t KVK_UnlockRecord(int32_t handle, int32_t address);

/* Unlocks the file's header as at the end of an operation; with `force` not
 * 0 also when burst mode would keep it. A file changed in the open
 * transaction keeps it all the same. 0, or -1 (2, 19). */
KVK_API int32_t KVK_ExtUnlock(int32_t handle, int32_t force);

/* Positioning. Every file has one position, from which reads take the
 * current, next or previous record.
 *
 * KVK_seek positions on the first entry of a key that is not below `key`
 * (`length` value bytes, at most the key's length). Key number k > 0 selects
 * key k - 1, k of 0 or below the current key, -1000 physical order (files
 * with data blocks only). In an indexed file the key is a record number in
 * up to 8 decimal digits. Returns 0 when an equal key was found, -1
 * otherwise: error 3 leaves the position just before the key sought; 6 a
 * key number, 7 a length out of range.
 *
 * KVK_getpos returns the position value: the record address (the record
 * number in indexed files), or in files without record data the key block
 * address OR the entry index. KVK_setpos restores one: 0; or the number of
 * the error that kept the record from being fetched, returned as a positive
 * value with the thread's error number untouched and the position as it
 * was; or -1 (for a view also a token it did not hand out).
 *
 * KVK_keyadjust turns the `length` value bytes of `key` into the stored form
 * in place (the form in which keys are compared); key numbers as for
 * KVK_seek. Writes no more than `length` bytes. 0, or -1 (6, 7).
 *
 * KVK_GetKey writes the key of the position's record for key `keyNumber`
 * (0-based; -1 the current key) into `buffer`: `size` bytes are cleared,
 * then as many key bytes as fit are copied (an alternate key's value is
 * followed by the 4-byte record address). Returns the number of key bytes
 * placed, or -1 (7 no buffer or a size below the key's value length, 6 a key
 * number out of range). In an indexed file the key is the record number as
 * `size` decimal digits. Afterwards next and previous reads follow that key. */
KVK_API int32_t KVK_seek(int32_t handle, const void* key, int32_t length, int32_t keyNumber);
KVK_API int32_t KVK_getpos(int32_t handle);
KVK_API int32_t KVK_setpos(int32_t handle, int32_t position);
KVK_API int32_t KVK_keyadjust(int32_t handle, void* key, int32_t length, int32_t keyNumber);
KVK_API int32_t KVK_GetKey(int32_t handle, void* buffer, int32_t size, int32_t keyNumber);

/* Reading. Read flags: low byte 1 the record at the position again, 2 the
 * next, 3 the previous record, any other value the record at `address`
 * (KVK_ExtReadDirect; files with record data only); 0x1000 lock the record
 * and keep the lock after the read; 0x2000 release every kept record lock of
 * the file first.
 *
 * The buffer receives the record's key area (keyLength bytes), then its
 * data with the first `offset` data bytes skipped. Returns the number of
 * bytes placed; -2 when the record did not fit (the buffer holds what
 * fitted; the error number is not touched); with a null buffer the record's
 * whole length (key area and all data), nothing copied; -1 on failure: 4 end
 * of the key, the file or the physical order, 17 a bad read mode, 32 a
 * negative offset (any offset in an indexed file), 7 a negative size, 23 a
 * busy record, 3, 9, 11, 12, 13, 20, 27, 30 a missing or damaged record. */
KVK_API int32_t KVK_read(int32_t handle, void* buffer, int32_t size, int32_t flags);
KVK_API int32_t KVK_ExtRead(int32_t handle, void* buffer, int32_t size, int32_t flags, int32_t offset);
KVK_API int32_t KVK_ExtReadDirect(int32_t handle, void* buffer, int32_t size, int32_t flags, int32_t offset,
                                  int32_t address);

/* Writing. KVK_ExtWrite writes `recordLength` bytes of `record` as the data
 * part of a record whose key area is the `keyLength` bytes of `key` (0 to the
 * file's key area length; 0 leaves it empty; -1 names the current record,
 * which is replaced, and `key` is not used). Mode bits (low 16 bits): 0x0001
 * the write may add a new record, 0x0002 it may replace the record with the
 * same key 0, 0x0004 the position does not move to the written record,
 * 0x1000 the record's lock is kept after the call. With `offset` above 0 the
 * bytes are written into the existing data from that data byte on (the
 * record must exist; the data grows as needed). Data beyond the file's
 * maximum record length goes into continuation pieces (files with data
 * blocks). Automatic sequence segments that hold 0 receive the next number
 * (inserts only). In files whose key 0 allows duplicates every write that
 * may replace rewrites the current record. On an indexed file the key is
 * the record number in decimal digits, and a write may append the record
 * behind the last. Afterwards the file is positioned on the written record
 * through key 0 (unless 0x0004).
 * KVK_write = mode 0x0003 (insert or replace), KVK_insert = 0x0001,
 * KVK_update = 0x0002, all with offset 0.
 * 0, or -1: 3 no such record (or no current record, or a 0 sequence number
 * in a replace), 4 a sequence number that does not fit, a record number
 * beyond the last, 6 a record number that is not all digits, 7 a null key or
 * record with a length, 12 a key length out of range, 13 a record length out
 * of range, 17 a view, 19 a file opened read-only by its protection, 23 a
 * busy record, 24 the file is full, 26 a duplicate key, 32 a bad offset, 35
 * a file opened for reading only, 38 a busy header, and the errors of a
 * damaged file. Nothing is changed when an argument or key check fails.
 *
 * KVK_remove removes the record whose key 0 is the `keyLength` bytes of
 * `key`, or the current record when `key` is null. 0, or -1: 3 no such
 * record, 7 no current record or a key too long, 18 an indexed file, and
 * the errors of writing. */
KVK_API int32_t KVK_ExtWrite(int32_t handle, const void* record, int32_t recordLength, const void* key,
                             int32_t keyLength, int32_t mode, int32_t offset);
KVK_API int32_t KVK_write(int32_t handle, const void* record, int32_t recordLength, const void* key,
                          int32_t keyLength);
KVK_API int32_t KVK_insert(int32_t handle, const void* record, int32_t recordLength, const void* key,
                           int32_t keyLength);
KVK_API int32_t KVK_update(int32_t handle, const void* record, int32_t recordLength, const void* key,
                           int32_t keyLength);
KVK_API int32_t KVK_remove(int32_t handle, const void* key, int32_t keyLength);

/* Restricted reads. A file keeps up to 50 restriction slots (0..49). Slot s
 * holds a criterion: the part of the record tested (`field` 0 the key area,
 * n >= 1 data field n, fields separated by the file's separator byte),
 * `offset` bytes skipped within it, an operator and a value; the record's
 * bytes there are compared with the value as a zero-terminated string of at
 * most `length` bytes (unsigned bytes, text order, no numeric comparison)
 * and the operator says when the slot is met: 0 always, 1 equal, 2 not
 * equal, 3 at most, 4 below, 5 at least, 6 above the value. A slot of
 * length 0 ends the list of criteria; length -1 tests whether the field is
 * empty at the offset (operator 1: empty). Slots stay until stored again.
 *
 * KVK_PutRestrictInfo stores slot `slot` (-1: clears a view's criteria in
 * the views runtime, nothing for a file). The value is copied up to its
 * first 0x00 byte, at most `length` bytes. 0, or -1 (2, 8; 17 a slot number
 * outside -1..49). A negative field or offset, or a length outside
 * -1..32767, is stored and fails every later restricted read (32, 7).
 *
 * KVK_RestrictedRead reads with `readFlags` (as KVK_ExtReadDirect, offset 0)
 * and then, while the record fails the criteria, the next record. Criteria
 * and stop key apply when `mode` has bit 1 (2) and not bit 0 (1) and slot 0
 * was stored. The stop key: when the first (stopKeyLength mod 256) bytes of
 * the position's stored key are above `stopKey`, the scan ends with the
 * record just read: the key output gets that many 0xFF bytes and a 0x00, the
 * key length output keyLen of the current key. Otherwise the key output gets
 * the record's stored key and the key length output its length (indexed
 * files: the 8 record number digits). Result as KVK_ExtReadDirect for the
 * record it ends on; -1 with the error of a failed read (the buffer holds
 * the last record read), with 34 for an unknown operator, or with the error
 * number untouched when a slot's field lies beyond the record's last
 * separator. `keyOut` (null or at least keyBufSize bytes of the file) and
 * `keyLengthOut` (null or one byte) may be null; `stopKey` holds (mod 256)
 * stopKeyLength bytes or is null (no stop key).
 *
 * KVK_read_ODBC is KVK_RestrictedRead with mode 0.
 *
 * KVK_read_FIRST stores the criteria of `criteria` (`criteriaLength` bytes:
 * a 16-bit count N, N criteria of field, offset, reserved, operator and
 * value length L, each 16-bit, with L value bytes, then the seek key length
 * K, key number and K key bytes; numbers most significant byte first) into
 * slots 0..N-1, seeks the key (KVK_seek, result not used) and returns
 * KVK_RestrictedRead with mode 2 when N > 0, else 0. A block that is
 * truncated, has N above 50 or K above 255 fails with 7 before anything is
 * stored. */
KVK_API int32_t KVK_PutRestrictInfo(int32_t handle, int32_t slot, int32_t field, int32_t offset, int32_t reserved,
                                    int32_t op, const void* value, int32_t length);
KVK_API int32_t KVK_RestrictedRead(int32_t handle, void* buffer, int32_t size, int32_t readFlags, void* keyOut,
                                   uint8_t* keyLengthOut, const void* stopKey, int32_t stopKeyLength,
                                   int32_t mode);
KVK_API int32_t KVK_read_ODBC(int32_t handle, void* buffer, int32_t size, int32_t readFlags, void* keyOut,
                              uint8_t* keyLengthOut, const void* stopKey, int32_t stopKeyLength);
KVK_API int32_t KVK_read_FIRST(int32_t handle, void* buffer, int32_t size, int32_t readFlags, void* keyOut,
                               uint8_t* keyLengthOut, const void* stopKey, int32_t stopKeyLength,
                               const void* criteria, int32_t criteriaLength);

#ifdef __cplusplus
}
#endif

#endif
