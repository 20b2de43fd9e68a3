// A shared, read-only mapping of the first bytes of an open file.
//
// The library reads the 256 header bytes of a data file before nearly every
// operation, to learn whether another process changed the file. Where the
// file system keeps a shared mapping coherent with every opener's writes
// (local file systems: the mapping and the reads and writes of all
// processes go through one page cache), those bytes can be copied out of a
// mapping instead of being read with a system call. Where it does not
// (network file systems, which cache pages per client, and user-space
// file systems), no mapping is made and the caller reads as before. On
// Windows none is made at all: a mapped file cannot be cut shorter by any
// process, which the rollback journal needs (mapping_win32.cc).
//
// A copy out of the mapping is ordered like a read through the descriptor
// that starts when the copy starts: a full fence comes before it, so that it
// cannot see the file older than the caller's earlier calls did. Like such a
// read, a copy taken while another process writes the same bytes may hold
// some old and some new bytes; callers must cope with that as they do with
// reads.
//
// Lifetime: the mapping belongs to the caller, who unmaps it before closing
// the descriptor. The file stays usable as ever meanwhile: other openers,
// growing and cutting it, removing it once closed.
//
// Every function may be called from any thread; one mapping may be copied
// from by several threads at once.
#pragma once

#include <cstdint>
#include <string>

#include "platform/file.h"

namespace kvp {

// The largest mapping asked for: one page.
constexpr uint32_t kMaxFileStartMapping = 4096;

struct FileStartMapping;

// Maps the first `length` bytes (1 to kMaxFileStartMapping) of the open file
// `fd`, whose name is `path` (the form file.h takes), shared and read-only.
// Null when the file system does not keep the mapping coherent with writes,
// the file is shorter than `length`, `length` is out of range, the
// descriptor names no file or the host refuses the mapping: the caller then
// reads through the descriptor.
FileStartMapping* mapFileStart(FileDesc fd, const std::string& path, uint32_t length);

// Copies the first `length` bytes of the file out of the mapping into
// `buffer`. Returns `length`; 0 when the file has been cut so short that the
// mapped bytes are gone (a read would have found the end of the file); -1
// for a length beyond the mapping or a read failure injected by the tests
// (file_faults.h: a copy counts as one read). A file cut shorter than
// `length` but not to nothing gives zeros for the missing bytes, where a read
// would have come back short.
int64_t copyFileStart(const FileStartMapping* mapping, void* buffer, uint32_t length);

// Removes the mapping; null is allowed.
void unmapFileStart(FileStartMapping* mapping);

// Whether the file system that holds the open file keeps a shared mapping
// coherent with writes (what mapFileStart asks first). False for a bad
// descriptor.
bool mappingCoherent(FileDesc fd, const std::string& path);

}  // namespace kvp
