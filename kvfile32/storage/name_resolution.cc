// Name resolution: from the name a caller gives to the path the library opens
// and knows the file by.
//
// A relative name, or one that begins with a single backslash, is composed
// with the process's current directory and converted to its short form, so
// that every spelling of one file ends up as the same path: the path names
// the file's segment files and is compared when two handles of one
// environment share kept record locks. Names with a drive letter and network
// names are taken as given. When no short form can be had (the file does not
// exist, or the result does not fit) the name is opened as given, and the
// open then reports what the system says about it.
#include <string>

#include "kvfile32/storage/file_open.h"
#include "platform/path.h"

namespace kv {
namespace {

// Paths are at most 255 characters: the OpenFile keeps them in 256 bytes.
constexpr size_t kMaxPath = 255;

bool fits(const std::string& path) { return path.size() <= kMaxPath; }

// The root that a name beginning with one backslash is resolved against:
// "C:" for a drive, "\\server\share" for a network directory (or the whole
// directory when nothing follows the share name).
std::string rootOf(const std::string& dir) {
  if (dir.size() >= 2 && dir[1] == ':') return dir.substr(0, 2);
  // Skip the two leading backslashes, the server name, its backslash and the
  // share name; the root ends before the backslash after the share.
  size_t server = dir.find_first_not_of('\\');
  if (server == std::string::npos) return dir;
  size_t afterServer = dir.find('\\', server);
  if (afterServer == std::string::npos) return dir;
  size_t afterShare = dir.find('\\', afterServer + 1);
  if (afterShare == std::string::npos) return dir;
  return dir.substr(0, afterShare);
}

}  // namespace

bool shortFormByComponents(const std::string& path, std::string& out) {
  std::string result;
  size_t pos = 0;
  if (path.size() >= 2 && path[1] == ':') {
    result = path.substr(0, 2);
    pos = 2;
    if (pos < path.size() && path[pos] == '\\') {
      result += '\\';
      ++pos;
    }
  } else if (path.compare(0, 2, "\\\\") == 0) {
    // The server and share of a network path are not directory entries
    // that a search could find; they stay as they are.
    std::string root = rootOf(path);
    if (root.size() >= path.size()) return false;
    result = root + '\\';
    pos = root.size() + 1;
  }
  // `parent` is the composed path up to the component being looked up.
  std::string parent = path.substr(0, pos);
  while (pos < path.size()) {
    size_t end = path.find('\\', pos);
    const bool last = (end == std::string::npos);
    if (last) end = path.size();
    const std::string component = path.substr(pos, end - pos);
    if (!component.empty()) {
      kvp::DirEntry entry;
      std::string dir = parent.empty() ? std::string(".") : parent;
      if (!kvp::findDirEntry(dir, component, entry)) return false;
      result += entry.shortName.empty() ? entry.longName : entry.shortName;
      if (!last) result += '\\';
      if (!fits(result)) return false;
    }
    parent = path.substr(0, end);
    if (!last) parent += '\\';
    pos = end + 1;
  }
  if (result.empty() || !fits(result)) return false;
  out = result;
  return true;
}

namespace {

bool shortForm(const std::string& path, std::string& out) {
  std::string s;
  if (kvp::shortPathName(path, s, kMaxPath + 1) && !s.empty() && fits(s)) {
    out = s;
    return true;
  }
  return shortFormByComponents(path, out);
}

}  // namespace

bool composeName(const std::string& dir, const std::string& name, std::string& composed) {
  const bool hasDrive = name.size() >= 2 && name[1] == ':';
  const bool network = name.compare(0, 2, "\\\\") == 0;
  // A directory longer than the 255 characters the system would hand out
  // counts as none.
  if (dir.size() < 3 || dir.size() > kMaxPath || hasDrive || network) return false;
  if (!name.empty() && name[0] == '\\') {
    composed = rootOf(dir) + name;
  } else {
    composed = dir;
    if (composed.back() != '\\') composed += '\\';
    composed += name;
  }
  return true;
}

bool resolveName(const char* name, std::string& path) {
  if (name == nullptr) return false;
  const std::string given(name);
  std::string composed;
  std::string converted;
  if (composeName(kvp::currentDirectory(), given, composed) && shortForm(composed, converted)) {
    path = converted;
    return true;
  }
  if (!fits(given)) return false;
  path = given;
  return true;
}

}  // namespace kv
