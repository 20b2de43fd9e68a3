// Files: numbered descriptors, sharing, positioned I/O and byte-range locks.
//
// The library names files by Windows paths (see path.h); every function here
// that takes a path takes that form and maps it to the host itself.
//
// Descriptors are small positive numbers owned by this layer (never 0, so
// that 0 can mean "not open" in the library's tables); any value may be passed
// and one that names no open file fails cleanly.
//
// Sharing follows Windows: an opener either denies nothing to other openers
// or denies them reading and writing (an exclusive open). An exclusive open
// fails while any other descriptor, in this process or another, has the file
// open, and any open fails while an exclusive one is in force.
//
// Byte-range locks follow LockFile: exclusive, owned by the open descriptor
// (not the process), released by unlock, close or the end of the process,
// and lockable at any 64-bit offset whatever the file's length. Two
// descriptors of the same process conflict like two processes do. A
// descriptor cannot lock a region that overlaps one it holds itself: such a
// second request of the same holder is told apart (HeldHere), since waiting
// for it could never end. The
// locks are advisory: they keep out other lockers, not reads and writes.
// (On POSIX a descriptor opened for reading only takes a shared lock, which
// excludes every descriptor opened for writing but not another read-only
// one; see file_posix.cc.)
//
// Every function may be called from any thread; the reads and writes of threads
// that use different descriptors are not serialised, and looking a descriptor
// up takes no lock (see descriptor_table.h).
#pragma once

#include <cstdint>
#include <string>

namespace kvp {

using FileDesc = int32_t;

enum class Access { Read, ReadWrite };
enum class Share { DenyNone, DenyReadWrite };

enum class FileError {
  None,
  NotFound,          // the file (or a folder on its path) does not exist
  AccessDenied,      // permissions refuse the access asked for
  SharingViolation,  // another opener denies it, or it would deny an opener
  Exists,            // exclusive creation found the name taken
  Other,
};

struct OpenResult {
  FileDesc fd = 0;  // 0 on failure
  FileError error = FileError::None;
};

// Opens an existing file in binary mode. Only regular files open: a folder or
// a device gives AccessDenied.
OpenResult openFile(const std::string& path, Access access, Share share);

// Creates a new file for reading and writing, failing with Exists when the
// name is taken (NotFound when its folder does not exist). Permissions allow
// reading and writing.
OpenResult createFileExclusive(const std::string& path, Share share);

// Positioned reads and writes. They return the bytes transferred (fewer at
// the end of the file for reads), or -1 on an error or a bad descriptor.
int64_t readAt(FileDesc fd, uint64_t offset, void* buffer, uint32_t length);
int64_t writeAt(FileDesc fd, uint64_t offset, const void* buffer, uint32_t length);

// Length of the open file in bytes, or -1.
int64_t fileLength(FileDesc fd);

// Sets the length of an open, writable file. False on failure.
bool setFileLength(FileDesc fd, uint64_t length);

// Asks the operating system to put the file's written bytes on the device
// (fsync, FlushFileBuffers). False on failure.
bool syncFile(FileDesc fd);

// Whether the open file has lost its last name: another opener removed it
// while this descriptor stayed open (possible on POSIX only; Windows refuses
// to remove a file that is open without delete sharing).
bool isUnlinked(FileDesc fd);

// Whether the descriptor was opened for writing.
bool isWritable(FileDesc fd);

// Closes the descriptor, releasing its locks. False for a bad descriptor.
// The number is gone at once; a call of another thread that is still using
// it ends on the file it began with, which is closed when that call ends.
bool closeFile(FileDesc fd);

enum class LockResult { Locked, Busy, HeldHere, Error };

// Tries once to lock [offset, offset + length); never waits. Busy when
// another descriptor (of this process or another) holds an overlapping
// region; HeldHere when this descriptor holds one itself; Error for a bad
// descriptor, an empty region or one that ends beyond 2^63.
LockResult tryLockRegion(FileDesc fd, uint64_t offset, uint64_t length);

// Releases a region locked by this descriptor, named exactly as it was
// locked. False when it was not locked so or the descriptor is bad.
bool unlockRegion(FileDesc fd, uint64_t offset, uint64_t length);

// Removes a file by path. False on failure, also while the file is open
// (nothing is opened with delete sharing).
bool removeFile(const std::string& path);

// Whether a file (not a folder) exists at the path.
bool fileExists(const std::string& path);

}  // namespace kvp
