// The registry on a POSIX host: a REGEDIT4 text file (see registry.h and
// registry_file.h), read afresh by every call and replaced whole, under a
// lock, by every change.
#include "platform/registry.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>

#include "platform/registry_file.h"

namespace kvp {
namespace {

constexpr const char* kDefaultPath = "/var/lib/kvnsrv32/registry.reg";

// A registry file is a few kilobytes; one beyond this is not ours.
constexpr off_t kMaxFileSize = 16 * 1024 * 1024;

// Each thread keeps its own last message, so one thread's failure does not replace another's.
// Success does not clear it, so it has meaning only right after a call that failed.
thread_local std::string failureMessage;

// Stores the message and hands the code back, so that a caller can report and return in one
// statement.
RegError fail(RegError error, const std::string& message) {
  failureMessage = message;
  return error;
}

RegError systemFailure(const std::string& what, const std::string& path) {
  // errno is copied first, because building the message may change it. Callers in turn must come
  // here before they close or unlink anything.
  int code = errno;
  std::string message = what + " " + path + ": " + std::strerror(code);
  // Missing rights and a read-only file system count as AccessDenied; other codes, such as a full
  // disk, become Other.
  return fail(code == EACCES || code == EPERM || code == EROFS ? RegError::AccessDenied : RegError::Other, message);
}

// Reads and parses the file; a missing file is an empty tree.
RegError load(const std::string& path, regfile::Tree& tree) {
  // Cleared first, so that the early returns for a missing or empty file leave an empty tree
  // whatever it held before. After an error the callers do not use the tree.
  tree.keys.clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return RegError::None;
    return systemFailure("cannot open the registry file", path);
  }
  struct stat info;
  if (fstat(fd, &info) != 0) {
    RegError error = systemFailure("cannot read the registry file", path);
    ::close(fd);
    return error;
  }
  // The check is made on the open descriptor, so it concerns the very file that is read. A folder
  // can be opened for reading and is turned away here. A file of exactly 16 MiB still passes.
  if (!S_ISREG(info.st_mode) || info.st_size > kMaxFileSize) {
    ::close(fd);
    return fail(RegError::BadFile, path + ": not a registry file (not a plain file or larger than 16 MiB)");
  }
  std::string text;
  char buffer[65536];
  for (;;) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0) {
      // A signal interrupted the read before it got any data, so it is simply tried again.
      if (errno == EINTR) continue;
      RegError error = systemFailure("cannot read the registry file", path);
      ::close(fd);
      return error;
    }
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
    // The file may grow after fstat, so the limit is applied again to what was really read.
    if (text.size() > static_cast<size_t>(kMaxFileSize)) {
      ::close(fd);
      return fail(RegError::BadFile, path + ": not a registry file (larger than 16 MiB)");
    }
  }
  ::close(fd);
  if (text.empty()) return RegError::None;  // an empty file is an empty registry
  std::string error;
  // The parser's message starts with "line N:", so the result reads as path, line and reason.
  if (!regfile::parse(text, tree, error)) return fail(RegError::BadFile, path + " " + error);
  return RegError::None;
}

// write may take fewer bytes than asked. If 6 of 10 are taken, the next round starts at offset 6
// with 4 left. On false, errno is still that of the failed write, for the caller to report.
bool writeWhole(int fd, const std::string& text) {
  size_t done = 0;
  while (done < text.size()) {
    ssize_t wrote = ::write(fd, text.data() + done, text.size() - done);
    if (wrote < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += static_cast<size_t>(wrote);
  }
  return true;
}

// Creates the folder of `path` and the folders above it when missing.
void makeFolders(const std::string& path) {
  size_t slash = path.rfind('/');
  // Ends the recursion at a bare file name or at the root.
  if (slash == std::string::npos || slash == 0) return;
  std::string folder = path.substr(0, slash);
  struct stat info;
  if (::stat(folder.c_str(), &info) == 0) return;
  // Goes up before creating, since mkdir needs the parent. For "/a/b/x" it reaches "/a" first,
  // then "/a/b". The result of mkdir is not examined here: if the folder is still missing, opening
  // the lock file in it fails and modify reports that.
  makeFolders(folder);
  ::mkdir(folder.c_str(), 0755);
}

// Writes the new text beside the file and renames it into place.
RegError store(const std::string& path, const regfile::Tree& tree) {
  static std::atomic<unsigned> counter{0};
  // The process id keeps processes apart and the counter keeps threads apart, as in
  // "registry.reg.new.4711.0". Being in the same folder, the file is on the same file system,
  // which rename needs.
  std::string temporary = path + ".new." + std::to_string(getpid()) + "." + std::to_string(counter++);
  mode_t mode = 0644;
  struct stat info;
  // A replaced file keeps its permission bits; the mask strips the file type, so 0100640 gives
  // 0640. A new file gets 0644.
  if (::stat(path.c_str(), &info) == 0) mode = info.st_mode & 07777;
  // Starts out readable by its owner alone and gets its final mode from fchmod, which the umask
  // does not narrow as it does the mode given to open. O_EXCL refuses a name that is already
  // there.
  int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return systemFailure("cannot write the registry file", temporary);
  fchmod(fd, mode);
  // The data must reach the disk before the rename, or a crash could leave the real name on an
  // incomplete file.
  if (!writeWhole(fd, regfile::format(tree)) || fsync(fd) != 0) {
    RegError error = systemFailure("cannot write the registry file", temporary);
    ::close(fd);
    ::unlink(temporary.c_str());
    return error;
  }
  ::close(fd);
  // rename swaps the file in one step. A reader sees the whole old text or the whole new one,
  // which is why load takes no lock.
  if (::rename(temporary.c_str(), path.c_str()) != 0) {
    RegError error = systemFailure("cannot replace the registry file", path);
    ::unlink(temporary.c_str());
    return error;
  }
  return RegError::None;
}

// Holds the lock file's exclusive lock while it lives.
class ChangeLock {
 public:
  // The lock is on a file of its own because store replaces the registry file. A lock on that one
  // would stay with the old file while the next process locked the new one.
  explicit ChangeLock(const std::string& path) : name_(path + ".lock") {
    // The first change may find no folder yet, and the lock file needs one before the registry
    // file does.
    makeFolders(name_);
    fd_ = ::open(name_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    // flock does not need write access, so a lock file that may only be read will do.
    if (fd_ < 0) fd_ = ::open(name_.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd_ < 0) return;
    // Waits until the other holder is done, and waits again after a signal. The lock belongs to
    // this one open of the file, so two threads of one process also exclude each other.
    while (flock(fd_, LOCK_EX) != 0) {
      if (errno != EINTR) {
        ::close(fd_);
        fd_ = -1;
        return;
      }
    }
  }
  ~ChangeLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }
  // A copy would close the same descriptor a second time.
  ChangeLock(const ChangeLock&) = delete;
  ChangeLock& operator=(const ChangeLock&) = delete;

  bool held() const { return fd_ >= 0; }
  const std::string& name() const { return name_; }

 private:
  std::string name_;
  int fd_ = -1;
};

// One change: lock, read, `change` (which gives the result and whether the
// tree changed), write back when it did.
RegError modify(const std::function<RegError(regfile::Tree&, bool&)>& change) {
  std::string path = registryFilePath();
  // Taken before load and held until after store returns. If the read were outside the lock, two
  // writers could start from the same tree and the later one would drop the earlier one's change.
  ChangeLock lock(path);
  if (!lock.held()) return systemFailure("cannot lock the registry file with", lock.name());
  regfile::Tree tree;
  RegError error = load(path, tree);
  if (error != RegError::None) return error;
  bool changed = false;
  error = change(tree, changed);
  // An error or an unchanged tree leaves the file as it is, with no new write.
  if (error != RegError::None || !changed) return error;
  return store(path, tree);
}

RegError badName(const std::string& what) { return fail(RegError::BadName, what); }

// Gives the callers the form of the path that they use in the tree; their messages keep the
// caller's own spelling.
RegError checkPath(const std::string& keyPath, std::string& canonical) {
  if (!regfile::checkKeyPath(keyPath, canonical)) {
    return badName("key path \"" + keyPath + "\": empty, with an empty name or a zero byte");
  }
  return RegError::None;
}

RegError checkValueName(const std::string& name) {
  if (name.find('\0') != std::string::npos) return badName("value name with a zero byte");
  return RegError::None;
}

RegError notFound(const std::string& what) { return fail(RegError::NotFound, what); }

// Reads the key's values into `key` (a copy) when it exists.
RegError readKey(const std::string& keyPath, regfile::Key& key, bool& exists) {
  std::string path;
  RegError error = checkPath(keyPath, path);
  if (error != RegError::None) return error;
  regfile::Tree tree;
  error = load(registryFilePath(), tree);
  if (error != RegError::None) return error;
  // A key that only a deeper key implies exists without an entry of its own. Then exists is true,
  // found is null and the key comes back with no values.
  exists = regfile::keyExists(tree, path);
  const regfile::Key* found = regfile::findKey(tree, path);
  key = found != nullptr ? *found : regfile::Key();
  return RegError::None;
}

RegError writeValue(const std::string& keyPath, const regfile::Value& value) {
  std::string path;
  RegError error = checkPath(keyPath, path);
  // Both names are checked before modify runs, so a bad one takes no lock and creates no folder.
  if (error == RegError::None) error = checkValueName(value.name);
  if (error != RegError::None) return error;
  return modify([&](regfile::Tree& tree, bool& changed) {
    regfile::setValue(regfile::createKey(tree, path), value);
    // Set even when the stored value was already the same, so each accepted write rewrites the
    // file.
    changed = true;
    return RegError::None;
  });
}

}  // namespace

std::string registryFailureMessage() { return failureMessage; }

std::string registryFilePath() {
  // Looked up anew on each call, so a change of the variable takes effect at once. An empty value
  // counts as unset.
  const char* path = std::getenv("KVN_REGISTRY");
  return path != nullptr && *path != '\0' ? std::string(path) : std::string(kDefaultPath);
}

RegError regKeyExists(const std::string& keyPath) {
  regfile::Key key;
  bool exists = false;
  RegError error = readKey(keyPath, key, exists);
  if (error != RegError::None) return error;
  return exists ? RegError::None : notFound("no key " + keyPath);
}

RegError regReadValue(const std::string& keyPath, const std::string& name, RegValue& value) {
  regfile::Key key;
  bool exists = false;
  RegError error = readKey(keyPath, key, exists);
  if (error != RegError::None) return error;
  // The exists flag is not needed here: a missing key has no values, so it ends in the same
  // NotFound.
  const regfile::Value* found = regfile::findValue(key, name);
  if (found == nullptr) return notFound("no value \"" + name + "\" in " + keyPath);
  value.name = found->name;
  value.type = found->type;
  // Only the field that fits the type is filled. Any other type gives an empty text and 0, and the
  // type tells the caller which to use.
  value.text = found->type == RegType::String ? found->text : std::string();
  value.number = found->type == RegType::Dword ? found->number : 0;
  return RegError::None;
}

RegError regReadString(const std::string& keyPath, const std::string& name, std::string& text) {
  RegValue value;
  RegError error = regReadValue(keyPath, name, value);
  if (error != RegError::None) return error;
  if (value.type != RegType::String) return fail(RegError::WrongType, "value \"" + name + "\" is not a text");
  // The caller's text is set only after the type check, so a failure leaves it as it was.
  text = value.text;
  return RegError::None;
}

RegError regReadDword(const std::string& keyPath, const std::string& name, uint32_t& number) {
  RegValue value;
  RegError error = regReadValue(keyPath, name, value);
  if (error != RegError::None) return error;
  if (value.type != RegType::Dword) return fail(RegError::WrongType, "value \"" + name + "\" is not a number");
  number = value.number;
  return RegError::None;
}

RegError regWriteString(const std::string& keyPath, const std::string& name, const std::string& text) {
  regfile::Value value;
  value.name = name;
  value.type = RegType::String;
  // Cuts at the first zero byte: five bytes "ab", zero, "cd" become "ab". Without one, find gives
  // npos and the whole text is kept.
  value.text = text.substr(0, text.find('\0'));
  return writeValue(keyPath, value);
}

RegError regWriteDword(const std::string& keyPath, const std::string& name, uint32_t number) {
  regfile::Value value;
  value.name = name;
  value.type = RegType::Dword;
  value.number = number;
  return writeValue(keyPath, value);
}

RegError regCreateKey(const std::string& keyPath) {
  std::string path;
  RegError error = checkPath(keyPath, path);
  if (error != RegError::None) return error;
  return modify([&](regfile::Tree& tree, bool& changed) {
    // A key implied by a deeper one is written out too, so that it stays
    // when the deeper one goes.
    if (regfile::findKey(tree, path) == nullptr) {
      regfile::createKey(tree, path);
      changed = true;
    }
    return RegError::None;
  });
}

RegError regDeleteValue(const std::string& keyPath, const std::string& name) {
  std::string path;
  RegError error = checkPath(keyPath, path);
  if (error != RegError::None) return error;
  return modify([&](regfile::Tree& tree, bool& changed) {
    regfile::Key* key = regfile::findKey(tree, path);
    if (key != nullptr) {
      for (size_t i = 0; i < key->values.size(); ++i) {
        if (regfile::sameName(key->values[i].name, name)) {
          // Erasing shifts the later values down, so the loop must not go on with its index; it
          // returns at once.
          key->values.erase(key->values.begin() + static_cast<std::ptrdiff_t>(i));
          changed = true;
          return RegError::None;
        }
      }
    }
    // findKey also gives null for an implied key, so existence is asked separately to choose the
    // right message. Either error keeps modify from writing.
    if (!regfile::keyExists(tree, path)) return notFound("no key " + keyPath);
    return notFound("no value \"" + name + "\" in " + keyPath);
  });
}

RegError regDeleteKey(const std::string& keyPath) {
  std::string path;
  RegError error = checkPath(keyPath, path);
  if (error != RegError::None) return error;
  return modify([&](regfile::Tree& tree, bool& changed) {
    // Whether something was removed decides both the write and the result.
    changed = regfile::removeKey(tree, path);
    return changed ? RegError::None : notFound("no key " + keyPath);
  });
}

RegError regListSubkeys(const std::string& keyPath, std::vector<std::string>& names) {
  std::string path;
  RegError error = checkPath(keyPath, path);
  if (error != RegError::None) return error;
  regfile::Tree tree;
  error = load(registryFilePath(), tree);
  if (error != RegError::None) return error;
  // Tells a missing key from one without subkeys, which gives None and an empty list.
  if (!regfile::keyExists(tree, path)) return notFound("no key " + keyPath);
  names = regfile::subkeys(tree, path);
  return RegError::None;
}

RegError regListValues(const std::string& keyPath, std::vector<RegValue>& values) {
  regfile::Key key;
  bool exists = false;
  RegError error = readKey(keyPath, key, exists);
  if (error != RegError::None) return error;
  if (!exists) return notFound("no key " + keyPath);
  // Emptied only once the read has succeeded, so an error leaves the caller's list alone.
  values.clear();
  for (const regfile::Value& stored : key.values) {
    RegValue value;
    value.name = stored.name;
    value.type = stored.type;
    if (stored.type == RegType::String) value.text = stored.text;
    if (stored.type == RegType::Dword) value.number = stored.number;
    values.push_back(value);
  }
  return RegError::None;
}

}  // namespace kvp
