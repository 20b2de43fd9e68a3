// The server's own file system for remote clients: directory searches, file
// status and settings (INI) files, with the Windows behaviour that client
// drivers rely on.
//
// Paths are Windows paths and go through the path layer (path.h): on Windows
// they are the system's own; elsewhere a drive letter selects a configured
// root and components are matched without regard to letter case.
//
// On Windows the calls are FindFirstFileA/FindNextFileA/FindClose, the
// runtime's _stat and GetPrivateProfileStringA. Elsewhere this layer does the
// same work itself:
// - a search lists the entries of the pattern's folder whose names match
//   the pattern's last component, "*" standing for any run of characters and
//   "?" for one, without regard to letter case; a pattern ending in ".*"
//   also matches names without a dot and one ending in "." matches names
//   without a dot ("*.*" is "*"); "." and ".." come first, as Windows lists
//   them, in every folder but a drive's root;
// - file status gives the mode bits of the Windows runtime's _stat;
// - settings files are read with the rules of GetPrivateProfileStringA
//   (see readProfileString).
//
// Every function may be called from any thread; a search is used by one
// thread at a time.
#pragma once

#include <cstdint>
#include <string>

namespace kvp {

struct HostFindEntry {
  std::string name;  // the file name only, without its folder
  bool isDirectory = false;
  bool isReadOnly = false;
  uint64_t size = 0;
};

// An open directory search; owned by the caller until hostFindClose.
struct HostSearch;

// Starts a search for `pattern` (a path whose last component may hold "*"
// and "?"). nullptr when nothing matches or the folder cannot be read;
// otherwise `entry` is the first match.
HostSearch* hostFindFirst(const std::string& pattern, HostFindEntry& entry);

// The next match; false at the end (and then `entry` is unchanged).
bool hostFindNext(HostSearch* search, HostFindEntry& entry);

// Ends a search and frees it. nullptr is ignored.
void hostFindClose(HostSearch* search);

// Mode bits of the Windows runtime's _stat.
constexpr uint16_t kStatDirectory = 0x4000;
constexpr uint16_t kStatRegular = 0x8000;
constexpr uint16_t kStatRead = 0x0100;
constexpr uint16_t kStatWrite = 0x0080;
constexpr uint16_t kStatExecute = 0x0040;

// File status as _stat gives it: 0x4000 for a folder or 0x8000 for a file;
// 0x0100 always; 0x0080 unless read-only; 0x0040 for folders and for files
// ending in .exe, .com, .bat or .cmd (any case); each of the three
// permission bits repeated shifted right by 3 and by 6. Gives 0 with `mode`
// set, or the runtime's error number (2 when the path does not exist, as
// ENOENT is on both hosts), which is also left in errno.
int hostStat(const std::string& path, uint16_t& mode);

// POSIX: the folder in which a bare settings-file name ("KVN.INI") is
// looked up, as Windows looks in its own folder: the environment variable
// KVN_PROFILE_DIR (a Windows or host path), or /var/lib/kvnsrv32. On
// Windows, the Windows folder.
std::string profileFolder();

// GetPrivateProfileStringA: copies into `result` (`size` bytes) and gives
// the number of characters placed there without the final zero.
// - `section` and `key` given: the key's value in the section, or the
//   default text (trailing blanks removed) when the file, the section or the
//   key is missing; the value is trimmed of blanks and of one pair of
//   surrounding matching quotes. Names compare without regard to case.
// - `section` nullptr: all section names, each followed by a zero byte, and
//   a final extra zero.
// - `key` nullptr: all key names of the section the same way.
// A result that does not fit is cut: a single text to size - 1 characters
// (the result is then size - 1); a list to size - 2 characters with two
// zeros (the result size - 2); a list that would fill the area exactly
// counts as cut. `size` 0 gives 0 and writes nothing. The file name may be
// bare (see profileFolder). The key list of a section that is missing or has
// no keys is the default text as it stands. profile_file.h gives the rules
// of the file's lines.
uint32_t readProfileString(const char* section, const char* key, const char* defaultText,
                           char* result, uint32_t size, const std::string& fileName);

}  // namespace kvp
