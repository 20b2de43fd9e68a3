// Paths: the library works with Windows paths, as clients and stored link
// files name them (drive letters, backslashes, any letter case).
//
// On Windows these calls are the operating system's own. On other hosts a
// Windows path maps to a host path: a drive letter selects a configured root
// folder, both separators are accepted, and a path component that does not
// exist under its exact name is looked up without regard to letter case.
// The drive roots come from the environment variable KVFILE32_DRIVES, a list
// such as "C=/srv/kvn/c;D=/data" (';' or ',' between entries); drive Z is the
// host's root "/" unless configured otherwise. A path that starts with '/'
// and has no drive letter is a host path as it stands (a path below Z: while
// Z is the root); its components are matched like the others. A drive that is
// not configured and a network name ("\\server\share") have no host path.
#pragma once

#include <string>
#include <vector>

namespace kvp {

// The process's current directory in Windows form ("C:\DATA"), or "" when it
// cannot be had.
std::string currentDirectory();

// Sets the process's current directory (Windows or host form). False on
// failure.
bool setCurrentDirectory(const std::string& path);

// The short (8.3) form of an existing path, as GetShortPathNameA gives it.
// Hosts without short names give the long form. False when the path does not
// exist or the result would not fit `capacity` bytes with its terminator.
bool shortPathName(const std::string& path, std::string& shortPath, size_t capacity = 256);

// One entry of a directory as a directory search reports it.
struct DirEntry {
  std::string longName;
  std::string shortName;  // empty when the entry has no separate short name
  bool isDirectory = false;
};

// Looks up `name` in the directory `dir` (Windows form) without regard to
// letter case. False when there is no such entry.
bool findDirEntry(const std::string& dir, const std::string& name, DirEntry& entry);

// The host path for a Windows path (identity on Windows); "" when the path
// has none. A component that does not exist keeps its spelling, so the
// result also names a file about to be created.
std::string toHostPath(const std::string& path);

// The Windows path for a host path (identity on Windows); used to present
// host folders, such as a test's temporary folder, in the library's form.
// The drive is the one with the longest root that contains the path; ""
// when no configured root does.
std::string fromHostPath(const std::string& hostPath);

}  // namespace kvp
