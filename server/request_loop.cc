// Request loop, opcode table, admission and the refusal of requests.
#include "server/request_loop.h"

#include <cstdio>

#include "server/field_codec.h"
#include "server/handlers.h"
#include "server/opcodes.h"
#include "server/server_settings.h"
#include "server/sign_on.h"

namespace kvs {
namespace {

// The first field of a request's reply, which a refusal sets to -1.
enum class Reply : uint8_t { Short, Long, None };

// Which sign-on rights a request needs.
enum class Needs : uint8_t {
  Nothing,  // environments, error numbers, sign-on
  Work,     // file and host requests: a sign-on that granted something
  Write,    // record writes: write rights as well
};

struct OpcodeEntry {
  void (*handler)(NetConn&) = nullptr;
  Reply reply = Reply::Short;
  Needs needs = Needs::Nothing;
};

struct OpcodeTable {
  OpcodeEntry entries[256];
  OpcodeTable() {
    auto set = [this](uint8_t op, void (*h)(NetConn&), Reply r, Needs n) { entries[op] = OpcodeEntry{h, r, n}; };
    set(REQ_OPEN, handleOpen, Reply::Long, Needs::Work);
    set(REQ_CLOSE, handleClose, Reply::Short, Needs::Work);
    set(REQ_DICT, handleDict, Reply::Short, Needs::Work);
    set(REQ_SEEK, handleSeek, Reply::Short, Needs::Work);
    set(REQ_WRITE, handleWrite, Reply::Short, Needs::Write);
    set(REQ_REMOVE, handleRemove, Reply::Short, Needs::Write);
    set(REQ_FILE_INFO, handleFileInfo, Reply::Short, Needs::Work);
    set(REQ_SERVER_ERRNO, handleServerErrno, Reply::Long, Needs::Nothing);
    set(REQ_GET_ERRNO, handleGetErrno, Reply::Long, Needs::Nothing);
    set(REQ_GET_POS, handleGetPos, Reply::Long, Needs::Work);
    set(REQ_SET_POS, handleSetPos, Reply::Short, Needs::Work);
    set(REQ_INSERT, handleInsert, Reply::Short, Needs::Write);
    set(REQ_UPDATE, handleUpdate, Reply::Short, Needs::Write);
    set(REQ_CHECK_LOCK, handleCheckLock, Reply::Short, Needs::Work);
    set(REQ_DIRTY, handleDirty, Reply::Short, Needs::Work);
    set(REQ_BURST, handleBurst, Reply::Short, Needs::Work);
    set(REQ_PUT_RESTRICT_INFO, handlePutRestrictInfo, Reply::Short, Needs::Work);
    set(REQ_SIGN_ON, handleSignOn, Reply::Short, Needs::Nothing);
    set(REQ_PROFILE_STRING, handleProfileString, Reply::Short, Needs::Work);
    set(REQ_FIND_FIRST, handleFindFirst, Reply::Long, Needs::Work);
    set(REQ_FIND_NEXT, handleFindNext, Reply::Long, Needs::Work);
    set(REQ_FIND_CLOSE, handleFindClose, Reply::Long, Needs::Work);
    set(REQ_STAT, handleStat, Reply::Long, Needs::Work);
    set(REQ_GET_KEY, handleGetKey, Reply::Short, Needs::Work);
    set(REQ_SET_PREFIX, handleSetPrefix, Reply::None, Needs::Work);
    set(REQ_SET_WDIR, handleSetWDir, Reply::None, Needs::Work);
    set(REQ_RESTRICTED_READ, handleRestrictedRead, Reply::Long, Needs::Work);
    set(REQ_OPEN_EX, handleOpenEx, Reply::Long, Needs::Work);
    set(REQ_EXT_WRITE, handleExtWrite, Reply::Short, Needs::Write);
    set(REQ_SET_ENV_MODE, handleSetEnvMode, Reply::Short, Needs::Work);
    set(REQ_ALLOC_ENV, handleAllocEnv, Reply::Long, Needs::Nothing);
    set(REQ_FREE_ENV, handleFreeEnv, Reply::None, Needs::Nothing);
    set(REQ_OPEN_EXT, handleOpenExt, Reply::Long, Needs::Work);
    set(REQ_READ_FIRST, handleReadFirst, Reply::Long, Needs::Work);
  }
};

const OpcodeTable& opcodeTable() {
  static const OpcodeTable table;
  return table;
}

void refuse(NetConn& conn, Reply reply) {
  // A request without a reply of its own is not carried out and is
  // answered, as always, with its own bytes.
  if (reply == Reply::None) return;
  resetReply(conn);
  if (reply == Reply::Short) {
    putShort(conn, -1);
  } else {
    putLong(conn, -1);
  }
}

}  // namespace

void dispatchRequest(NetConn& conn, bool& admitted) {
  int32_t opcode = getByte(conn);  // an empty body counts as opcode 0
  if (!admitted && opcode != REQ_ALLOC_ENV) {
    opcode = kRefusedOpcode;
  } else {
    admitted = true;
  }
  const OpcodeEntry& entry = opcodeTable().entries[opcode & 0xFF];
  if (entry.handler == nullptr) {
    std::fprintf(stderr, "Unknown KVKIO Opcode - %d\n", opcode);
    resetReply(conn);
    putShort(conn, kUnknownOpcodeReply);
    return;
  }
  const bool allowed = entry.needs == Needs::Nothing ||
                       (entry.needs == Needs::Work && rightsAllowWork(conn)) ||
                       (entry.needs == Needs::Write && rightsAllowWrite(conn));
  if (!allowed) {
    refuse(conn, entry.reply);
    return;
  }
  entry.handler(conn);
}

void handleClientRequests(NetConn& conn) {
  const uint32_t idleSeconds = readServerNumber(kSettingIdleTimeout, kDefaultIdleTimeoutSeconds, 1, 86400);
  conn.maxBody = readServerNumber(kSettingMaxRequest, kDefaultMaxRequestBytes, 4096, 0x7FFF0000u);
  kvp::setConnectionOptions(conn.socket, static_cast<int>(idleSeconds * 1000));
  // A peer that stops reading its replies is given up after the same time,
  // rather than holding its thread in a send for ever.
  kvp::setSendTimeout(conn.socket, static_cast<int>(idleSeconds * 1000));
  bool admitted = false;
  while (receiveRequest(conn) == 0) {
    dispatchRequest(conn, admitted);
    if (sendReply(conn) != 0) break;
  }
  releaseAll(conn.owned);
}

}  // namespace kvs
