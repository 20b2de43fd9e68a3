// Host files on a POSIX host: directory searches, file status and settings
// files with the behaviour of their Windows calls (see host_files.h).
#include "platform/host_files.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/path.h"
#include "platform/profile_file.h"
#include "platform/text_case.h"
#include "platform/wildcard.h"

namespace kvp {

// Answers searches, status queries and settings lookups by turning each Windows path into a host
// path with toHostPath and working on what lies there. A search is a snapshot: hostFindFirst
// reads, filters and sorts the whole folder and keeps the matches in a heap object, hostFindNext
// only moves an index along them, and hostFindClose deletes the object. Changes to the folder
// after the first call are therefore not seen. Status bits are computed from the host's stat
// result, while settings lookups only locate and load the file and leave the answer to
// profileLookup.
struct HostSearch {
  std::vector<HostFindEntry> matches;
  size_t next = 0;
};

namespace {

constexpr const char* kDefaultProfileFolder = "/var/lib/kvnsrv32";

bool isSeparator(char c) { return c == '\\' || c == '/'; }

bool endsWithIgnoringCase(const std::string& name, const char* suffix) {
  std::string tail(suffix);
  return name.size() >= tail.size() && sameTextIgnoringCase(name.substr(name.size() - tail.size()), tail);
}

HostFindEntry describe(const std::string& name, const struct stat& info) {
  HostFindEntry entry;
  entry.name = name;
  entry.isDirectory = S_ISDIR(info.st_mode);
  // Only the owner's write bit counts: mode 0444 is read-only and 0644 is not, whichever user the
  // process runs as.
  entry.isReadOnly = (info.st_mode & S_IWUSR) == 0;
  entry.size = entry.isDirectory ? 0 : static_cast<uint64_t>(info.st_size);
  return entry;
}

// True when the host folder is the root of a drive, where Windows lists no
// "." and "..".
bool isDriveRoot(const std::string& hostFolder) {
  // Links and dot components are resolved first, so another spelling of a root is recognised too.
  // A root comes back as three characters, such as "Q:\".
  char* real = realpath(hostFolder.c_str(), nullptr);
  if (real == nullptr) return false;
  std::string windows = fromHostPath(real);
  std::free(real);
  return windows.size() == 3 && windows[1] == ':' && windows[2] == '\\';
}

}  // namespace

HostSearch* hostFindFirst(const std::string& pattern, HostFindEntry& entry) {
  // "Q:\Data\*.dat" splits into "Q:\Data\" and "*.dat", "Q:*.dat" into "Q:" and "*.dat"; a bare
  // "*.dat" leaves the folder empty and searches ".".
  size_t split = pattern.find_last_of("\\/");
  std::string folder;
  std::string name = pattern;
  if (split != std::string::npos) {
    folder = pattern.substr(0, split + 1);
    name = pattern.substr(split + 1);
  } else if (pattern.size() >= 2 && pattern[1] == ':') {
    folder = pattern.substr(0, 2);
    name = pattern.substr(2);
  }
  if (name.empty() || pattern.find('\0') != std::string::npos) return nullptr;
  std::string hostFolder = toHostPath(folder.empty() ? std::string(".") : folder);
  if (hostFolder.empty()) return nullptr;

  DIR* directory = opendir(hostFolder.c_str());
  if (directory == nullptr) return nullptr;
  std::vector<HostFindEntry> found;
  while (dirent* item = readdir(directory)) {
    std::string itemName = item->d_name;
    if (itemName == "." || itemName == "..") continue;
    if (!matchesWildcard(name, itemName)) continue;
    struct stat info;
    std::string full = hostFolder + (hostFolder.back() == '/' ? "" : "/") + itemName;
    // stat follows links; the lstat fallback keeps a dangling link in the list. An entry deleted
    // since readdir fails both and is skipped.
    if (::stat(full.c_str(), &info) != 0 && ::lstat(full.c_str(), &info) != 0) continue;
    found.push_back(describe(itemName, info));
  }
  closedir(directory);
  // readdir promises no order. Comparing upper-cased bytes puts "b.dat" before "Data", and a name
  // that is a prefix of another comes first.
  std::sort(found.begin(), found.end(), [](const HostFindEntry& a, const HostFindEntry& b) {
    size_t n = std::min(a.name.size(), b.name.size());
    for (size_t i = 0; i < n; ++i) {
      unsigned char x = upperWindows1252(static_cast<unsigned char>(a.name[i]));
      unsigned char y = upperWindows1252(static_cast<unsigned char>(b.name[i]));
      if (x != y) return x < y;
    }
    return a.name.size() < b.name.size();
  });

  auto search = new HostSearch;
  if (!isDriveRoot(hostFolder)) {
    // Added after the sort, because a name such as "!a" would otherwise sort ahead of the dots.
    // They still have to match the pattern.
    for (const char* dots : {".", ".."}) {
      struct stat info;
      std::string full = hostFolder + (hostFolder.back() == '/' ? "" : "/") + dots;
      if (matchesWildcard(name, dots) && ::stat(full.c_str(), &info) == 0) {
        search->matches.push_back(describe(dots, info));
      }
    }
  }
  search->matches.insert(search->matches.end(), found.begin(), found.end());
  if (search->matches.empty()) {
    delete search;
    return nullptr;
  }
  entry = search->matches[0];
  // Entry 0 has just been handed out, so hostFindNext continues at 1.
  search->next = 1;
  return search;
}

bool hostFindNext(HostSearch* search, HostFindEntry& entry) {
  if (search == nullptr || search->next >= search->matches.size()) return false;
  entry = search->matches[search->next++];
  return true;
}

void hostFindClose(HostSearch* search) { delete search; }

int hostStat(const std::string& path, uint16_t& mode) {
  std::string host = toHostPath(path);
  // As the Windows runtime, a path that ends in a separator names no file
  // unless it is a root.
  bool trailing = path.size() > 1 && isSeparator(path.back()) && !(path.size() == 3 && path[1] == ':');
  struct stat info;
  if (host.empty() || trailing || ::stat(host.c_str(), &info) != 0) {
    // errno is meaningful only when stat really ran; the two earlier conditions skip it.
    int code = host.empty() || trailing ? ENOENT : errno;
    if (code != EACCES) code = ENOENT;  // the runtime knows no ENOTDIR, ELOOP, ...
    errno = code;
    return code;
  }
  uint16_t bits = kStatRead;
  if ((info.st_mode & S_IWUSR) != 0) bits |= kStatWrite;
  if (S_ISDIR(info.st_mode)) {
    bits |= kStatExecute;
  } else {
    for (const char* extension : {".exe", ".com", ".bat", ".cmd"}) {
      if (endsWithIgnoringCase(path, extension)) bits |= kStatExecute;
    }
  }
  // A writable plain file has 0x0180; the shifted copies add 0x0030 and 0x0006, and the type bit
  // makes it 0x81B6.
  mode = static_cast<uint16_t>((S_ISDIR(info.st_mode) ? kStatDirectory : kStatRegular) | bits | (bits >> 3) |
                               (bits >> 6));
  return 0;
}

std::string profileFolder() {
  const char* folder = std::getenv("KVN_PROFILE_DIR");
  return folder != nullptr && *folder != '\0' ? std::string(folder) : std::string(kDefaultProfileFolder);
}

uint32_t readProfileString(const char* section, const char* key, const char* defaultText, char* result,
                           uint32_t size, const std::string& fileName) {
  std::string path = fileName;
  if (path.find_first_of("\\/") == std::string::npos && !(path.size() >= 2 && path[1] == ':')) {
    std::string folder = profileFolder();
    path = folder + (isSeparator(folder.back()) ? "" : "\\") + fileName;
  }
  std::string text;
  // An empty file name has to stay empty here, since the path built above would name the profile
  // folder itself.
  std::string host = fileName.empty() ? std::string() : toHostPath(path);
  bool present = !host.empty() && readProfileFile(host, text);
  // A null text stands for a file that is missing or unreadable, so the default text rules are
  // applied in one place.
  return profileLookup(present ? &text : nullptr, section, key, defaultText, result, size);
}

}  // namespace kvp
