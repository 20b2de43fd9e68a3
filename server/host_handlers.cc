// Handlers for the server's own file system and settings files: directory
// searches, file status and settings-file values.
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "platform/host_files.h"
#include "server/field_codec.h"
#include "server/handlers.h"

namespace kvs {
namespace {

// Answers requests about the host's directories, file status and settings files. A handler reads
// its fields first, makes its host call only if conn.badRequest is still clear, and then starts
// the reply with resetReply. Malformed requests are therefore answered too, with the handler's
// usual reply for no result or, for a search close, the usual 1. Searches outlive a request:
// conn.owned keeps them under the handle that the first reply gave out, and the later requests
// look them up there.
constexpr uint32_t kPatternSize = 256;
constexpr uint32_t kProfileFieldSize = 128;
constexpr uint32_t kProfileResultSize = 65504;

}  // namespace

void handleFindFirst(NetConn& conn) {
  char pattern[kPatternSize] = {};
  getString(conn, pattern, sizeof pattern);
  int32_t handle = -1;
  kvp::HostFindEntry entry;
  if (!conn.badRequest) {
    kvp::HostSearch* search = kvp::hostFindFirst(pattern, entry);
    if (search != nullptr) {
      handle = addSearch(conn.owned, search);
      // With -1 the connection has not taken the search over, so it must be closed here or nothing
      // would close it.
      if (handle == -1) kvp::hostFindClose(search);
    }
  }
  resetReply(conn);
  putLong(conn, handle);
  // The name follows only a valid handle; a client has to look at the handle before reading on.
  if (handle != -1) putString(conn, entry.name.c_str());
}

void handleFindNext(NetConn& conn) {
  const int32_t handle = getLong(conn);
  OwnedSearch* search = conn.badRequest ? nullptr : findSearch(conn.owned, handle);
  kvp::HostFindEntry entry;
  // A handle that names none of this connection's searches is a search
  // without further matches.
  const bool found = search != nullptr && kvp::hostFindNext(search->search, entry);
  resetReply(conn);
  putLong(conn, found ? 1 : 0);
  if (found) putString(conn, entry.name.c_str());
}

void handleFindClose(NetConn& conn) {
  const int32_t handle = getLong(conn);
  if (!conn.badRequest) closeSearch(conn.owned, handle);
  resetReply(conn);
  // The answer is 1 whatever the handle named, so closing twice looks the same as closing once.
  putLong(conn, 1);
}

void handleStat(NetConn& conn) {
  char path[kPatternSize] = {};
  getString(conn, path, sizeof path);
  int32_t result = -1;
  uint16_t mode = 0;
  if (!conn.badRequest) {
    const int error = kvp::hostStat(path, mode);
    if (error == 0) {
      result = 0;
    } else {
      // Kept on the connection for a later error number request, because the reply itself says
      // only -1.
      conn.runtimeErrno = error;
    }
  }
  resetReply(conn);
  putLong(conn, result);
  if (result == 0) putShort(conn, mode);
}

void handleProfileString(NetConn& conn) {
  char section[kProfileFieldSize];
  char key[kProfileFieldSize];
  char defaultText[kProfileFieldSize];
  char fileName[kProfileFieldSize];
  getString(conn, section, sizeof section);
  getString(conn, key, sizeof key);
  getString(conn, defaultText, sizeof defaultText);
  // The read must stay even though its value is dropped: it moves the position on to the file
  // name.
  getLong(conn);  // sent by clients, not used
  getString(conn, fileName, sizeof fileName);
  uint32_t n = 0;
  char* result = nullptr;
  if (!conn.badRequest) {
    // The result is large and rare: it is not kept with every connection.
    result = static_cast<char*>(std::calloc(kProfileResultSize, 1));
    if (result != nullptr) {
      // An empty section or key is passed as null, which asks for a list of names instead of one
      // value. Section Alpha with an empty key gives its key names, each ended by a zero byte.
      n = kvp::readProfileString(section[0] != 0 ? section : nullptr, key[0] != 0 ? key : nullptr, defaultText,
                                 result, kProfileResultSize, fileName);
      // Caps the count at 65503, one less than the buffer, so the buffer's last byte is never
      // sent.
      if (n >= kProfileResultSize) n = kProfileResultSize - 1;
    }
  }
  resetReply(conn);
  putShort(conn, static_cast<int32_t>(n));
  if (n != 0) putBlock(conn, result, static_cast<int32_t>(n));
  // The pointer is still null after a malformed request or a failed allocation, which free
  // accepts.
  std::free(result);
}

}  // namespace kvs
