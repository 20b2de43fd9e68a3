// The client library: one call per request of the server's wire protocol,
// over one TCP connection. Used by the kvnclient tool, the end-to-end tests
// and the wire benchmark.
//
// A Connection carries one request at a time: each call sends its request
// frame and waits for the one reply frame that answers it. A call returns
// the reply's values (statuses and handles pass through as the server sends
// them). When the connection fails (the server closed it, a receive timed
// out, a reply was cut short or malformed) the call returns -1 values,
// `broken` becomes true and `problem` tells what happened; every later call
// on that connection fails at once. A Connection belongs to one thread at a
// time.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/socket.h"
#include "server/opcodes.h"

namespace kvc {

// Opcodes of the requests: the server's own list.
using namespace kvs::opcodes;

constexpr uint16_t kDefaultPort = 20222;

struct Connection {
  Connection() = default;
  ~Connection();  // disconnects
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  kvp::SocketHandle socket = kvp::kInvalidSocket;
  bool broken = false;
  std::string problem;  // why the connection failed; "" while it works
  // Largest reply body accepted; a longer announced length breaks the
  // connection instead of allocating it.
  uint32_t maxReplyBody = 16u * 1024 * 1024;
};

// Connects to `host`:`port` with bounded waits: `timeoutMs` for the
// connection and for every later reply (0: no bound on replies). False with
// `problem` set when it fails. Starts the socket layer for the connection.
bool connect(Connection& c, const std::string& host, uint16_t port, int timeoutMs = 30000);
// Closes the connection (the server's loop then ends); safe to repeat.
void disconnect(Connection& c);

// Sends one request body (opcode and fields, without the length prefix) and
// receives the reply body. False when the connection failed. For requests
// that the calls below do not cover and for tests of malformed requests.
bool exchange(Connection& c, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply);
// Sends raw bytes as they are (a frame of one's own making, or part of one).
bool sendRaw(Connection& c, const std::vector<uint8_t>& bytes);
// Receives one reply frame's body.
bool receiveReply(Connection& c, std::vector<uint8_t>& reply);

// --- Environments, sign-on, modes -----------------------------------------
int32_t allocEnv(Connection& c);                  // environment handle
void freeEnv(Connection& c, int32_t environment);  // the server echoes the request
// Sign-on: the rights (-1 no entry, 0 denied, 0x001/0x002/0x100/0x200 bits).
int16_t signOn(Connection& c, const std::string& user, const std::string& company,
               const std::string& thirdText, const std::string& dictionaryPath,
               const std::string& settingsPath, const std::string& identity);
// Selectors 6, 7 and 8 carry a text, the others a number.
int16_t setEnvMode(Connection& c, int32_t environment, int32_t selector, int32_t value);
int16_t setEnvModeText(Connection& c, int32_t environment, int32_t selector, const std::string& text);
void setPrefix(Connection& c, const std::string& prefix);
void setWorkingDirectory(Connection& c, const std::string& directory);
int16_t dirty(Connection& c, int16_t value);
int16_t burst(Connection& c, int16_t value);
int16_t checkLock(Connection& c, int32_t value);
int32_t getErrno(Connection& c);
int32_t serverErrno(Connection& c);

// --- Files -----------------------------------------------------------------
int32_t open(Connection& c, const std::string& path);  // file handle or -1
// A password of 1 to 63 bytes is sent; an empty one sends the length 0.
int32_t openEx(Connection& c, const std::string& path, const std::string& password, int32_t flags);
int32_t openExt(Connection& c, int32_t environment, const std::string& path, const std::string& password,
                int32_t flags);
int16_t close(Connection& c, int32_t file);

// The open file's description as the server sends it.
struct FileInfo {
  int16_t status = -1;  // 0 when the fields below were sent
  std::vector<uint8_t> endAddress;
  int32_t handle = 0, fd = 0, recordCount = 0, blockSize = 0, currentKey = 0, dataLength = 0;
  int32_t maxRecordLength = 0, recordBufSize = 0, keyLength = 0, keyBufSize = 0, lastKey = 0;
  std::vector<uint8_t> positionKey;
  uint8_t keyLen[16] = {};
  std::vector<uint8_t> keySegCount;
  int32_t keyFirstSeg[16] = {};
  uint8_t segField[96] = {};
  uint8_t segLength[96] = {};
  int16_t segOffset[96] = {};
  int32_t positionAddress = 0, positionBlock = 0, positionIndex = 0;
  uint8_t flagsA = 0, flagsB = 0;
  int32_t fieldSeparator = 0, flags = 0, viewObject = 0;
  int16_t view = 0;
};
FileInfo fileInfo(Connection& c, int32_t file);

struct DictReply {
  int16_t size = -1;  // the buffer length sent back (-1: refused)
  std::vector<uint8_t> buffer;
  int16_t result = -1;
};
DictReply dict(Connection& c, int32_t file, int16_t index, int16_t bufferLength);

// --- Positioning and keys ----------------------------------------------------
int16_t seek(Connection& c, int32_t file, int16_t keyNumber, const std::vector<uint8_t>& key);
int32_t getPos(Connection& c, int32_t file);
int16_t setPos(Connection& c, int32_t file, int32_t position);
struct KeyReply {
  int16_t result = -1;
  std::vector<uint8_t> key;  // sent when the result is positive and the buffer fits
};
KeyReply getKey(Connection& c, int32_t file, int16_t bufferLength, int16_t keyNumber);

// --- Restricted reads ------------------------------------------------------------
int16_t putRestrictInfo(Connection& c, int32_t file, int16_t slot, int16_t field, int16_t offset,
                        int16_t reserved, int16_t op, const std::vector<uint8_t>& value);

// One record as a read returns it.
struct ReadEntry {
  int32_t result = -1;
  int32_t position = -1;      // read-ahead entries only; -1 when absent
  std::vector<uint8_t> record;
  std::vector<uint8_t> key;
};

struct ReadReply {
  int32_t first = -1;  // REQ_RESTRICTED_READ: batch indicator 0/1; REQ_READ_FIRST: the result
  bool batch = false;
  // One entry for a single read (none when its result was -1 and nothing
  // else came), up to three for a read-ahead batch.
  std::vector<ReadEntry> entries;
  int32_t total = 0;  // a batch's byte count
};
// `stopKey` of 1 to 240 bytes is sent as a block; `stopKeyLength` is the
// length field (normally the stop key's size; other values are sent as they
// are, with no block).
ReadReply restrictedRead(Connection& c, int32_t file, int32_t recordSize, int16_t readFlags,
                         const std::vector<uint8_t>& stopKey, int16_t mode);
ReadReply restrictedRead(Connection& c, int32_t file, int32_t recordSize, int16_t readFlags,
                         int16_t stopKeyLength, const std::vector<uint8_t>& stopKey, int16_t mode);
ReadReply readFirst(Connection& c, int32_t file, int32_t recordSize, int16_t readFlags,
                    const std::vector<uint8_t>& stopKey, const std::vector<uint8_t>& criteria);

// --- Writes -------------------------------------------------------------------------
int16_t write(Connection& c, int32_t file, const std::vector<uint8_t>& record, const std::vector<uint8_t>& key);
int16_t insert(Connection& c, int32_t file, const std::vector<uint8_t>& record, const std::vector<uint8_t>& key);
int16_t update(Connection& c, int32_t file, const std::vector<uint8_t>& record, const std::vector<uint8_t>& key);
int16_t extWrite(Connection& c, int32_t file, const std::vector<uint8_t>& record, const std::vector<uint8_t>& key,
                 int16_t mode, int32_t offset);
int16_t remove(Connection& c, int32_t file, const std::vector<uint8_t>& key);

// --- The server's host -----------------------------------------------------------------
struct FindReply {
  int32_t result = -1;  // search handle (find first) or more-found flag (find next)
  std::string name;
};
FindReply findFirst(Connection& c, const std::string& pattern);
FindReply findNext(Connection& c, int32_t search);
int32_t findClose(Connection& c, int32_t search);
struct StatReply {
  int32_t result = -1;
  int16_t mode = 0;
};
StatReply stat(Connection& c, const std::string& path);
struct ProfileReply {
  int16_t length = -1;
  std::vector<uint8_t> text;  // zero bytes separate names in the list forms
};
// An empty section or key is sent as an empty text (absent).
ProfileReply profileString(Connection& c, const std::string& section, const std::string& key,
                           const std::string& defaultText, const std::string& file);

}  // namespace kvc
