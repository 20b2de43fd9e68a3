// kvnutil is built for POSIX hosts only, so this file uses the POSIX calls
// directly.
#include "tools/kvnutil/host_file.h"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace kvnutil {

namespace {

std::string folderOf(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

}  // namespace

std::string openFailureCause(const std::string& hostPath, bool writing) {
  struct stat st {};
  if (::stat(hostPath.c_str(), &st) != 0) {
    if (errno == ENOENT || errno == ENOTDIR) return kNoSuchFile;
    if (errno == EACCES) return "no permission to reach it (a folder on its path)";
    return "";
  }
  if (S_ISDIR(st.st_mode)) return "it is a folder, not a data file";
  if (!S_ISREG(st.st_mode)) return "it is not a regular file";
  if (::access(hostPath.c_str(), R_OK) != 0) return "no permission to read it";
  if (writing && ::access(hostPath.c_str(), W_OK) != 0) return "no permission to write it";
  return "";
}

std::string createFailureCause(const std::string& hostPath) {
  const std::string folder = folderOf(hostPath);
  struct stat st {};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return "the folder " + folder + " does not exist";
  if (::access(folder.c_str(), W_OK | X_OK) != 0) return "no permission to create files in " + folder;
  return "";
}

FileOwner ownerOf(const std::string& hostPath) {
  FileOwner o;
  struct stat st {};
  if (::stat(hostPath.c_str(), &st) != 0) return o;
  o.known = true;
  o.user = st.st_uid;
  o.group = st.st_gid;
  o.mode = st.st_mode & 07777;
  return o;
}

FileOwner ownerForCopy(const FileOwner& source) {
  FileOwner o;
  o.known = true;
  o.user = ::geteuid();
  o.group = ::getegid();
  o.mode = source.known ? source.mode & 0666 : 0600;
  if (!source.known || o.group != source.group) o.mode &= ~0070u;
  o.mode |= 0600;
  return o;
}

bool makePrivate(const std::string& hostPath) { return ::chmod(hostPath.c_str(), 0600) == 0; }

bool giveOwner(const std::string& hostPath, const FileOwner& like, std::string& message) {
  if (!like.known) return true;
  struct stat st {};
  if (::stat(hostPath.c_str(), &st) != 0) {
    message = hostPath + ": cannot be examined";
    return false;
  }
  bool userKept = st.st_uid == like.user;
  bool groupKept = st.st_gid == like.group;
  if (!userKept || !groupKept) {
    if (::chown(hostPath.c_str(), like.user, like.group) == 0) {
      userKept = groupKept = true;
    } else if (!groupKept && ::chown(hostPath.c_str(), static_cast<uid_t>(-1), like.group) == 0) {
      groupKept = true;
    }
  }
  // Bits for the group mean other people when the group is not the old
  // one; bits for the others are the same people either way; the owner's
  // bits are another person's when the owner is not the old one.
  const bool widens = (!groupKept && (like.mode & 0070) != 0) || (!userKept && (like.mode & 0077) != 0);
  if (widens) {
    ::chmod(hostPath.c_str(), 0600);
    message = hostPath + ": cannot be given the owner and group of the file it replaces (" +
              std::to_string(like.user) + ":" + std::to_string(like.group) +
              "); it would be readable by other people than before";
    return false;
  }
  if (::chmod(hostPath.c_str(), like.mode) != 0) {
    message = hostPath + ": cannot be given mode " + std::to_string(like.mode);
    return false;
  }
  return true;
}

std::string writeFailureCause(const std::vector<std::string>& files, uint64_t needed) {
  struct rlimit limit {};
  if (files.empty()) return "";
  if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY) {
    for (const std::string& file : files) {
      struct stat st {};
      if (::stat(file.c_str(), &st) == 0 &&
          static_cast<uint64_t>(st.st_size) + needed > static_cast<uint64_t>(limit.rlim_cur)) {
        return "the file-size limit of this process (" + std::to_string(static_cast<uint64_t>(limit.rlim_cur)) +
               " bytes) is reached";
      }
    }
  }
  struct statvfs fs {};
  if (::statvfs(folderOf(files.front()).c_str(), &fs) == 0) {
    const uint64_t available = static_cast<uint64_t>(fs.f_bavail) * fs.f_frsize;
    if (available < needed + 65536) return "the disk is full";
  }
  return "";
}

bool promptPassword(const std::string& prompt, std::string& password) {
  const int fd = ::open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return false;
  struct termios saved {};
  const bool terminal = ::tcgetattr(fd, &saved) == 0;
  if (!terminal) {
    ::close(fd);
    return false;
  }
  struct termios quiet = saved;
  quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  ::tcsetattr(fd, TCSAFLUSH, &quiet);
  const std::string text = prompt + ": ";
  ssize_t ignored = ::write(fd, text.data(), text.size());
  std::string line;
  char c;
  bool ok = false;
  for (;;) {
    const ssize_t n = ::read(fd, &c, 1);
    if (n != 1) break;
    if (c == '\n' || c == '\r') {
      ok = true;
      break;
    }
    if (line.size() < 256) line += c;
  }
  ::tcsetattr(fd, TCSAFLUSH, &saved);
  ignored = ::write(fd, "\n", 1);
  (void)ignored;
  ::close(fd);
  if (ok) password = line;
  return ok;
}

}  // namespace kvnutil
