// What the host says about a file beyond what the library's file layer
// tells: why it cannot be opened, who owns it and who may read it, and why a
// write into it failed. kvnutil is built for POSIX hosts only.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace kvnutil {

// Why `hostPath` cannot be opened for reading (or, with `writing`, for
// writing): "there is no such file", "it is a folder, not a data file",
// "no permission to read it" / "no permission to write it"; "" when the
// host sees no reason (the cause lies elsewhere: a lock, a password).
std::string openFailureCause(const std::string& hostPath, bool writing);
constexpr const char* kNoSuchFile = "there is no such file";

// Why a new file `hostPath` cannot be created: "the folder ... does not
// exist", "no permission to create files in ...", "" when the host sees no
// reason.
std::string createFailureCause(const std::string& hostPath);

// The owner, group and permission bits of a file.
struct FileOwner {
  bool known = false;
  uint32_t user = 0;
  uint32_t group = 0;
  uint32_t mode = 0;  // the permission bits (07777)
};

FileOwner ownerOf(const std::string& hostPath);

// The owner a copy of `source` gets: the caller, with the source's mode
// bits for the owner and the others, and for the group only when the
// caller's group is the source's.
FileOwner ownerForCopy(const FileOwner& source);

// Makes `hostPath` readable and writable by its owner only: new files hold
// records before they are given their final owner and mode.
bool makePrivate(const std::string& hostPath);

// Gives `hostPath` the owner, group and mode of `like`. False with `message`
// when the owner or group cannot be given (the caller may not) and the mode
// would let people other than the owner read the file; then the file keeps
// mode 0600, so that it is never readable by more people than before.
bool giveOwner(const std::string& hostPath, const FileOwner& like, std::string& message);

// The real cause of a write into `hostPath` that the library reported as
// failing (a write error, a full file): "the disk is full", "the file-size
// limit of this process (N bytes) is reached", or "" when neither applies.
// `files` are the file and its segment files (the write may have gone to
// any); `needed` is about the bytes the write wanted (a block).
std::string writeFailureCause(const std::vector<std::string>& files, uint64_t needed);

// Asks for a password on the terminal, without echo. False when there is no
// terminal (or reading it fails).
bool promptPassword(const std::string& prompt, std::string& password);

}  // namespace kvnutil
