// Request handlers. Each is called by the request loop with the request
// received and `position` just after the opcode byte. It reads its fields
// with the get operations, calls the library (or the host) once, starts
// the reply with resetReply and writes the reply's fields. A request whose
// fields are malformed (badRequest after reading them) is not carried out
// and gets the request's failure reply. Handle arguments pass through
// OwnedHandles: another connection's handle counts as one that names
// nothing. The rights of the sign-on are checked by the loop, not here.
//
// REQ_SET_PREFIX, REQ_SET_WDIR and REQ_FREE_ENV write no reply of their
// own: the frame sent back holds the request's bytes from offset 4 on.
#pragma once

#include "server/net_conn.h"

namespace kvs {

// Environments and modes (env_handlers.cc)
void handleAllocEnv(NetConn& conn);
void handleFreeEnv(NetConn& conn);
void handleSetEnvMode(NetConn& conn);
void handleSetPrefix(NetConn& conn);
void handleSetWDir(NetConn& conn);
void handleDirty(NetConn& conn);
void handleBurst(NetConn& conn);
void handleCheckLock(NetConn& conn);
void handleGetErrno(NetConn& conn);
void handleServerErrno(NetConn& conn);

// Opening, describing and positioning files (file_handlers.cc)
void handleOpen(NetConn& conn);
void handleOpenEx(NetConn& conn);
void handleOpenExt(NetConn& conn);
void handleClose(NetConn& conn);
void handleFileInfo(NetConn& conn);
void handleDict(NetConn& conn);
void handleSeek(NetConn& conn);
void handleGetPos(NetConn& conn);
void handleSetPos(NetConn& conn);
void handleGetKey(NetConn& conn);

// Restricted reads (read_handlers.cc)
void handlePutRestrictInfo(NetConn& conn);
void handleReadFirst(NetConn& conn);
void handleRestrictedRead(NetConn& conn);

// Record writes (write_handlers.cc)
void handleWrite(NetConn& conn);
void handleInsert(NetConn& conn);
void handleUpdate(NetConn& conn);
void handleExtWrite(NetConn& conn);
void handleRemove(NetConn& conn);

// The server's own file system and settings files (host_handlers.cc)
void handleFindFirst(NetConn& conn);
void handleFindNext(NetConn& conn);
void handleFindClose(NetConn& conn);
void handleStat(NetConn& conn);
void handleProfileString(NetConn& conn);

// Sign-on (sign_on.cc)
void handleSignOn(NetConn& conn);

}  // namespace kvs
