// Handlers for environments, the library's modes and its error numbers.
#include <cstdint>
#include <cstring>

#include "kvfile32.h"
#include "server/field_codec.h"
#include "server/handlers.h"

namespace kvs {
namespace {

constexpr uint32_t kSettingTextSize = 1024;

// Mode selectors whose value is a text.
bool isTextSelector(int32_t selector) { return selector == 6 || selector == 7 || selector == 8; }

}  // namespace

// The environment is recorded as the connection's own; one that cannot be recorded is freed and -1
// goes out, so the client never holds an unowned number.
void handleAllocEnv(NetConn& conn) {
  int32_t env = KVK_AllocEnv();
  if (env != -1 && !addEnvironment(conn.owned, env)) {
    KVK_DeAllocEnv(env);
    env = -1;
  }
  resetReply(conn);
  putLong(conn, env);
}

// Sends no reply. The ownership test comes before the free, so a number this connection does not
// own is ignored.
void handleFreeEnv(NetConn& conn) {
  const int32_t env = getLong(conn);
  if (conn.badRequest || !ownsEnvironment(conn.owned, env)) return;
  KVK_DeAllocEnv(env);
  forgetEnvironment(conn.owned, env);
}

void handleSetEnvMode(NetConn& conn) {
  const int32_t env = getLong(conn);
  const int32_t selector = getLong(conn);
  char text[kSettingTextSize] = {};
  intptr_t value = 0;
  // The selector decides how the value is encoded, so it must be read first: 6 to 8 bring a
  // string, the others a long.
  if (isTextSelector(selector)) {
    getString(conn, text, sizeof text);
    // The text travels as a pointer in the integer argument; it points into this handler's stack
    // frame.
    value = reinterpret_cast<intptr_t>(text);
  } else {
    value = getLong(conn);
  }
  int32_t result = -1;
  if (!conn.badRequest) result = KVSetEnvMode(environmentForLibrary(conn.owned, env), selector, value);
  resetReply(conn);
  putShort(conn, result);
}

void handleSetPrefix(NetConn& conn) {
  char text[kSettingTextSize];
  getString(conn, text, sizeof text);
  if (!conn.badRequest) KVK_setPrefix(text);
}

void handleSetWDir(NetConn& conn) {
  char text[kSettingTextSize];
  getString(conn, text, sizeof text);
  if (!conn.badRequest) KVK_setWDir(text);
}

void handleDirty(NetConn& conn) {
  const int32_t value = getShort(conn);
  if (!conn.badRequest) KVK_dirty(value);
  resetReply(conn);
  // The reply echoes the value received, not an outcome of the call.
  putShort(conn, conn.badRequest ? -1 : value);
}

void handleBurst(NetConn& conn) {
  const int32_t value = getShort(conn);
  if (!conn.badRequest) KVK_burst(value);
  resetReply(conn);
  putShort(conn, conn.badRequest ? -1 : value);
}

void handleCheckLock(NetConn& conn) {
  const int32_t value = getLong(conn);
  const int32_t result = conn.badRequest ? -1 : KVK_CheckLock(value);
  resetReply(conn);
  putShort(conn, result);
}

void handleGetErrno(NetConn& conn) {
  const int32_t number = KVK_geterrno();
  // Kept on the connection, so that handleServerErrno can repeat the number without asking the
  // library.
  conn.runtimeErrno = number;
  resetReply(conn);
  putLong(conn, number);
}

void handleServerErrno(NetConn& conn) {
  resetReply(conn);
  putLong(conn, conn.runtimeErrno);
}

}  // namespace kvs
