// Windows paths on a POSIX host.
//
// The library and its clients name files the Windows way. Here a drive letter
// selects a root folder from KVFILE32_DRIVES (drive Z is "/" unless that list
// says otherwise), both separators are accepted, and every path component that
// does not exist under its exact name is looked up in its parent folder
// without regard to ASCII letter case, since the names clients send were
// written for a file system that ignores case. The list is read at every call,
// so a change of the environment takes effect at once.
#include "platform/path.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace kvp {
namespace {

// One root folder per drive letter A..Z; empty when the drive is not mapped.
// Roots are absolute host paths without a trailing '/', except "/" itself.
using DriveRoots = std::array<std::string, 26>;

bool isSeparator(char c) { return c == '/' || c == '\\'; }

bool isLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

char foldCase(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c; }

bool sameNameIgnoringCase(const char* a, const std::string& b) {
  size_t i = 0;
  for (; a[i] != '\0' && i < b.size(); ++i) {
    if (foldCase(a[i]) != foldCase(b[i])) return false;
  }
  return a[i] == '\0' && i == b.size();
}

std::string trim(const std::string& text) {
  size_t begin = text.find_first_not_of(" \t");
  if (begin == std::string::npos) return std::string();
  size_t end = text.find_last_not_of(" \t");
  return text.substr(begin, end - begin + 1);
}

// Splits `path` at either separator, dropping empty components and ".", and
// applying ".." to the components before it. A ".." that has nothing left to
// remove is kept only when `keepLeadingUp` (relative paths); at a root it is
// dropped, as Windows drops it, so that no path climbs out of a drive's root.
std::vector<std::string> splitComponents(const std::string& path, bool keepLeadingUp) {
  std::vector<std::string> parts;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = pos;
    while (end < path.size() && !isSeparator(path[end])) ++end;
    std::string part = path.substr(pos, end - pos);
    if (part == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (keepLeadingUp) {
        parts.push_back(part);
      }
    } else if (!part.empty() && part != ".") {
      parts.push_back(part);
    }
    pos = end + 1;
  }
  return parts;
}

// "C=/srv/c;D=/data": entries separated by ';' or ','; a bad entry (no single
// letter, no '=', a root that is not absolute) is ignored.
DriveRoots driveRoots() {
  DriveRoots roots;
  roots['Z' - 'A'] = "/";
  const char* list = std::getenv("KVFILE32_DRIVES");
  if (list == nullptr) return roots;
  std::string text(list);
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t end = text.find_first_of(";,", pos);
    if (end == std::string::npos) end = text.size();
    std::string entry = trim(text.substr(pos, end - pos));
    pos = end + 1;
    size_t equals = entry.find('=');
    if (equals == std::string::npos) continue;
    std::string letter = trim(entry.substr(0, equals));
    std::string root = trim(entry.substr(equals + 1));
    if (letter.size() != 1 || !isLetter(letter[0]) || root.empty() || root[0] != '/') continue;
    std::string normal = "/";
    for (const std::string& part : splitComponents(root, false)) {
      if (normal.size() > 1) normal += '/';
      normal += part;
    }
    roots[foldCase(letter[0]) - 'A'] = normal;
  }
  return roots;
}

std::string join(const std::string& base, const std::string& name) {
  if (base.empty()) return name;
  if (base == "/") return "/" + name;
  return base + "/" + name;
}

// The entry of `dir` (host form, "" for the current folder) whose name equals
// `name` without regard to letter case; the first such in directory order.
bool findIgnoringCase(const std::string& dir, const std::string& name, std::string& found) {
  DIR* handle = opendir(dir.empty() ? "." : dir.c_str());
  if (handle == nullptr) return false;
  bool matched = false;
  while (struct dirent* entry = readdir(handle)) {
    if (sameNameIgnoringCase(entry->d_name, name)) {
      found = entry->d_name;
      matched = true;
      break;
    }
  }
  closedir(handle);
  return matched;
}

bool exists(const std::string& hostPath) {
  struct stat info;
  return lstat(hostPath.empty() ? "." : hostPath.c_str(), &info) == 0;
}

std::string hostWorkingDirectory() {
  std::vector<char> buffer(4096);
  while (buffer.size() <= (1u << 20)) {
    if (getcwd(buffer.data(), buffer.size()) != nullptr) return std::string(buffer.data());
    if (errno != ERANGE) return std::string();
    buffer.resize(buffer.size() * 2);
  }
  return std::string();
}

// Appends the components of `rest` to `base`, each under its exact name when
// that exists and otherwise under the first name that matches it without
// regard to case. Once a component is missing, the ones after it cannot exist
// and are appended as given (a file about to be created keeps its spelling).
std::string resolveBelow(std::string base, const std::string& rest, bool relative) {
  bool missing = false;
  for (const std::string& part : splitComponents(rest, relative)) {
    std::string candidate = join(base, part);
    if (!missing && part != ".." && !exists(candidate)) {
      std::string found;
      if (findIgnoringCase(base, part, found)) {
        candidate = join(base, found);
      } else {
        missing = true;
      }
    }
    base = candidate;
  }
  return base;
}

}  // namespace

std::string toHostPath(const std::string& path) {
  if (path.empty() || path.find('\0') != std::string::npos) return std::string();
  if (path.size() >= 2 && isLetter(path[0]) && path[1] == ':') {
    std::string root = driveRoots()[foldCase(path[0]) - 'A'];
    if (root.empty()) return std::string();  // a drive this host does not map
    // "C:name" (relative to a drive's own current folder) is taken from the
    // root: a POSIX process has one current folder, not one per drive.
    return resolveBelow(root, path.substr(2), false);
  }
  if (path[0] == '\\' && path.size() >= 2 && isSeparator(path[1])) {
    return std::string();  // a network share ("\\server\share"): none here
  }
  if (path[0] == '/') return resolveBelow("/", path, false);
  if (path[0] == '\\') {
    // The root of the current folder's drive.
    std::string current = currentDirectory();
    std::string root = "/";
    if (current.size() >= 2 && current[1] == ':') root = driveRoots()[foldCase(current[0]) - 'A'];
    if (root.empty()) return std::string();
    return resolveBelow(root, path, false);
  }
  return resolveBelow(std::string(), path, true);
}

std::string fromHostPath(const std::string& hostPath) {
  if (hostPath.empty() || hostPath.find('\0') != std::string::npos) return std::string();
  std::string absolute = hostPath;
  if (absolute[0] != '/') {
    std::string current = hostWorkingDirectory();
    if (current.empty()) return std::string();
    absolute = current + "/" + absolute;
  }
  std::string normal = "/";
  for (const std::string& part : splitComponents(absolute, false)) normal = join(normal, part);

  // The drive whose root is the longest that contains the path; on a tie the
  // earlier letter. Without one (drive Z moved away from "/" and no other
  // root containing the path) there is no Windows name for it.
  DriveRoots roots = driveRoots();
  int best = -1;
  for (int i = 0; i < 26; ++i) {
    const std::string& root = roots[i];
    if (root.empty()) continue;
    bool contains = root == "/" || normal == root ||
                    (normal.compare(0, root.size(), root) == 0 && normal[root.size()] == '/');
    if (contains && (best < 0 || root.size() > roots[best].size())) best = i;
  }
  if (best < 0) return std::string();
  std::string rest = roots[best] == "/" ? normal.substr(1)
                                        : normal.substr(std::min(normal.size(), roots[best].size() + 1));
  std::string result;
  result += static_cast<char>('A' + best);
  result += ":\\";
  for (char c : rest) result += (c == '/') ? '\\' : c;
  return result;
}

std::string currentDirectory() {
  std::string host = hostWorkingDirectory();
  if (host.empty()) return std::string();
  return fromHostPath(host);
}

bool setCurrentDirectory(const std::string& path) {
  std::string host = toHostPath(path);
  if (host.empty()) return false;
  return chdir(host.c_str()) == 0;
}

bool shortPathName(const std::string& path, std::string& shortPath, size_t capacity) {
  // This host keeps no 8.3 names: the short form is the long form, spelled as
  // the names are stored and given with its drive.
  std::string host = toHostPath(path);
  if (host.empty()) return false;
  struct stat info;
  if (stat(host.c_str(), &info) != 0) return false;
  std::string windowsForm = fromHostPath(host);
  if (windowsForm.empty() || windowsForm.size() + 1 > capacity) return false;
  shortPath = windowsForm;
  return true;
}

bool findDirEntry(const std::string& dir, const std::string& name, DirEntry& entry) {
  // A name, not a pattern: wildcards and separators never match, so that the
  // search means the same as on Windows, where they would.
  if (name.empty() || name.find_first_of("/\\*?:<>|\"") != std::string::npos ||
      name.find('\0') != std::string::npos) {
    return false;
  }
  std::string host = toHostPath(dir);
  if (host.empty()) return false;
  std::string found;
  if (!findIgnoringCase(host, name, found)) return false;
  struct stat info;
  entry.longName = found;
  entry.shortName.clear();
  entry.isDirectory = stat(join(host, found).c_str(), &info) == 0 && S_ISDIR(info.st_mode);
  return true;
}

}  // namespace kvp
