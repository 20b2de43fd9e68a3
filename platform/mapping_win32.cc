// The mapping of a file's first bytes on Windows: none is made.
//
// A view of a file (CreateFileMapping, MapViewOfFile) would be coherent with
// ReadFile and WriteFile on a local volume, but while any process has a
// section of a file, no process can cut the file shorter: SetEndOfFile fails
// with ERROR_USER_MAPPED_FILE (Windows refuses a cut into the section, Wine
// refuses every cut). The rollback journal cuts a data file back to its
// length before the operation, in whatever process rolls back, so a mapping
// held by one process could keep another from undoing a failed write. The
// header is therefore read through the handle on Windows, as mapping.h
// allows for file systems that cannot be mapped.
#include "platform/mapping.h"

namespace kvp {

struct FileStartMapping {};

bool mappingCoherent(FileDesc, const std::string&) { return false; }

FileStartMapping* mapFileStart(FileDesc, const std::string&, uint32_t) { return nullptr; }

int64_t copyFileStart(const FileStartMapping*, void*, uint32_t) { return -1; }

void unmapFileStart(FileStartMapping*) {}

}  // namespace kvp
