/*
 * Turns calls on a file server into length-prefixed request frames and decodes the frames that
 * answer them. A typed call writes its opcode and fields into a RequestWriter, and exchange() adds
 * the prefix, sends the frame and reads the reply, which a ReplyReader then takes apart field by
 * field. The Connection carries the shared state: the socket, and a broken flag that is cleared
 * only by connect(). Fields have no tags, so writers and readers must keep exactly the order the
 * server uses. Since -1 can also come from the server, callers tell a failed connection from a
 * refused request by looking at broken.
 */
#include "client/kvn_client.h"

#include <cstring>

#include "client/wire_message.h"
#include "kvfile32/byte_order.h"

namespace kvc {
namespace {

// The phrase ends up in Connection::problem, either alone or after the host and port in connect().
// Codes without a phrase of their own fall to the default.
const char* socketProblem(kvp::SocketError error) {
  switch (error) {
    case kvp::SocketError::None: return "no error";
    case kvp::SocketError::Closed: return "the server closed the connection";
    case kvp::SocketError::TimedOut: return "no reply in time";
    case kvp::SocketError::Refused: return "connection refused (is the server running?)";
    case kvp::SocketError::BadAddress: return "unknown host";
    case kvp::SocketError::AddressInUse: return "address in use";
    case kvp::SocketError::NoResources: return "out of resources";
    default: return "socket error";
  }
}

// The first reason wins. After a timeout, the next call reports "not connected" through here, yet
// problem still reads "no reply in time". The socket is left open; disconnect() or the destructor
// closes it.
void breakConnection(Connection& c, const std::string& why) {
  if (!c.broken) {
    c.broken = true;
    c.problem = why;
  }
}

// Sends the request and gives the reply body; an empty reader body and
// false on failure.
bool call(Connection& c, const RequestWriter& request, std::vector<uint8_t>& reply) {
  return exchange(c, request.body, reply);
}

// A reply that broke off inside a field that had to be there.
void malformed(Connection& c) { breakConnection(c, "malformed reply"); }

// A -1 can be the server's own answer or stand for a failure, and only c.broken separates the two.
// Bytes after the value are not looked at.
int16_t shortReply(Connection& c, const RequestWriter& request) {
  std::vector<uint8_t> reply;
  if (!call(c, request, reply)) return -1;
  ReplyReader in(reply);
  int16_t value = -1;
  if (!in.getShort(value)) malformed(c);
  return value;
}

// Works as shortReply does, for replies that start with an int32_t; handles and positions come
// back this way.
int32_t longReply(Connection& c, const RequestWriter& request) {
  std::vector<uint8_t> reply;
  if (!call(c, request, reply)) return -1;
  ReplyReader in(reply);
  int32_t value = -1;
  if (!in.getLong(value)) malformed(c);
  return value;
}

// Requests whose reply is the request's own bytes sent back.
void echoedReply(Connection& c, const RequestWriter& request) {
  // The echo has to be read although nobody uses it: left in the stream, it would be taken as the
  // reply to the next request. Its content is not compared with the request, and a failure shows
  // only in c.broken.
  std::vector<uint8_t> reply;
  call(c, request, reply);
}

// The length goes first, and the text follows only when that length is not 0. A password of 63
// bytes is sent as 63 and the text; one of 64 bytes is sent as 0 alone, just like an empty one.
void putPassword(RequestWriter& out, const std::string& password) {
  if (password.empty() || password.size() > 63) {
    out.putLong(0);
  } else {
    out.putLong(static_cast<int32_t>(password.size()));
    out.putString(password);
  }
}

// The single-read layout: L result, then unless it is -1: L s, [BLK], L j, [BLK].
bool readSingleEntry(ReplyReader& in, ReadEntry& entry, bool always) {
  if (!in.getLong(entry.result)) return false;
  // A result of -1 ends the entry here, so the caller gets an entry with an empty record and key.
  if (!always && entry.result == -1) return true;
  if (in.atEnd() && entry.result == -1) return true;
  int32_t size = 0;
  if (!in.getLong(size)) return false;
  // A size of 0 has no block behind it. Reading one anyway would consume the key length that comes
  // next; the key below follows the same rule.
  if (size != 0 && !in.getBlock(entry.record)) return false;
  int32_t keyLength = 0;
  if (!in.getLong(keyLength)) return false;
  if (keyLength != 0 && !in.getBlock(entry.key)) return false;
  return true;
}

// A read-ahead batch: entries of 4-byte fields, the last possibly cut after
// its result or its position.
bool parseBatch(const std::vector<uint8_t>& batch, std::vector<ReadEntry>& entries) {
  // Both lambdas advance this one offset, and only after checking the bytes left. It therefore
  // never passes batch.size(), and the unsigned subtraction batch.size() - at cannot wrap.
  size_t at = 0;
  auto get32 = [&](int32_t& value) {
    if (batch.size() - at < 4) return false;
    value = kv::getBE32s(batch.data() + at);
    at += 4;
    return true;
  };
  auto getBytes = [&](std::vector<uint8_t>& data) {
    int32_t length = 0;
    // Length 0 is valid and gives an empty vector. A negative length, or one beyond the bytes
    // left, rejects the batch before anything is copied.
    if (!get32(length) || length < 0 || static_cast<size_t>(length) > batch.size() - at) return false;
    data.assign(batch.begin() + at, batch.begin() + at + length);
    at += length;
    return true;
  };
  // A full entry is result, position, record length, record, key length, key. With a 5-byte record
  // and a 2-byte key that makes 4+4+4+5+4+2 = 23 bytes. An empty batch is valid and adds no
  // entries.
  while (at < batch.size()) {
    ReadEntry entry;
    if (!get32(entry.result)) return false;
    // Ending exactly here is a legal cut: the entry is kept with position still -1. With 6 bytes
    // left instead of 4, the result is read, the position fails on the remaining 2 bytes and the
    // batch is malformed. Entries added before that stay in the list.
    if (at == batch.size()) {
      entries.push_back(entry);
      return true;
    }
    if (!get32(entry.position)) return false;
    if (at == batch.size()) {
      entries.push_back(entry);
      return true;
    }
    if (!getBytes(entry.record) || !getBytes(entry.key)) return false;
    entries.push_back(entry);
  }
  return true;
}

// Common body of write, insert and update, which differ only in the opcode. The record block is
// put even for an empty record, while the key block is left out when the key length is 0. The
// key's size must fit an int16_t.
int16_t recordWrite(Connection& c, uint8_t opcode, int32_t file, const std::vector<uint8_t>& record,
                    const std::vector<uint8_t>& key) {
  RequestWriter out(opcode);
  out.putLong(file);
  out.putLong(static_cast<int32_t>(record.size()));
  out.putBlock(record.data(), record.size());
  out.putShort(static_cast<int16_t>(key.size()));
  if (!key.empty()) out.putBlock(key.data(), key.size());
  return shortReply(c, out);
}

}  // namespace

Connection::~Connection() { disconnect(*this); }

bool connect(Connection& c, const std::string& host, uint16_t port, int timeoutMs) {
  // A Connection can be reused: the old socket goes first. The two resets must come after this
  // call, because disconnect() marks the connection broken.
  disconnect(c);
  c.broken = false;
  c.problem.clear();
  if (!kvp::startSockets()) {
    breakConnection(c, "the socket layer did not start");
    return false;
  }
  kvp::SocketError error = kvp::SocketError::None;
  c.socket = kvp::connectTo(host, port, timeoutMs, &error);
  if (c.socket == kvp::kInvalidSocket) {
    // Balances startSockets() above. It has to happen here, since disconnect() returns early when
    // the socket is invalid and would never do it.
    kvp::stopSockets();
    breakConnection(c, std::string("cannot connect to ") + host + ":" + std::to_string(port) + ": " +
                           socketProblem(error));
    return false;
  }
  kvp::setNoDelay(c.socket, true);
  // With 0 or less, neither limit is put on the socket, so a reply may be awaited without end.
  if (timeoutMs > 0) {
    kvp::setReceiveTimeout(c.socket, timeoutMs);
    kvp::setSendTimeout(c.socket, timeoutMs);
  }
  return true;
}

void disconnect(Connection& c) {
  // This test makes repeated calls and the destructor harmless, and keeps stopSockets() paired one
  // to one with the startSockets() of a successful connect().
  if (c.socket == kvp::kInvalidSocket) return;
  kvp::closeSocket(c.socket);
  c.socket = kvp::kInvalidSocket;
  kvp::stopSockets();
  // Makes later calls fail until connect() is used again. If the connection had already failed,
  // the earlier reason stays in problem.
  breakConnection(c, "disconnected");
}

bool sendRaw(Connection& c, const std::vector<uint8_t>& bytes) {
  // The broken flag is tested as well as the socket, because a failed connection may still have an
  // open socket with an unread or half-read reply in it. For a Connection that was never
  // connected, this is where problem gets its text.
  if (c.broken || c.socket == kvp::kInvalidSocket) {
    breakConnection(c, "not connected");
    return false;
  }
  kvp::SocketError error = kvp::sendAll(c.socket, bytes.data(), bytes.size());
  if (error != kvp::SocketError::None) {
    breakConnection(c, socketProblem(error));
    return false;
  }
  return true;
}

bool receiveReply(Connection& c, std::vector<uint8_t>& reply) {
  // Cleared first, so each failure below leaves the caller an empty reply and not the previous
  // one.
  reply.clear();
  if (c.broken || c.socket == kvp::kInvalidSocket) {
    breakConnection(c, "not connected");
    return false;
  }
  uint8_t prefix[4];
  kvp::SocketError error = kvp::receiveAll(c.socket, prefix, 4);
  if (error != kvp::SocketError::None) {
    breakConnection(c, socketProblem(error));
    return false;
  }
  // The prefix is big-endian and counts the body only: bytes 00 00 00 06 announce 6 more bytes.
  const uint32_t length = kv::getBE32(prefix);
  // A length equal to the limit is still accepted. Past it the body stays unread, so the start of
  // the next frame is lost and the connection must be given up.
  if (length > c.maxReplyBody) {
    breakConnection(c, "reply too long");
    return false;
  }
  reply.resize(length);
  if (length != 0) {
    error = kvp::receiveAll(c.socket, reply.data(), length);
    if (error != kvp::SocketError::None) {
      breakConnection(c, socketProblem(error));
      // The buffer already has its full size but may be only partly filled, so it is dropped.
      reply.clear();
      return false;
    }
  }
  return true;
}

bool exchange(Connection& c, const std::vector<uint8_t>& request, std::vector<uint8_t>& reply) {
  // Prefix and body share one buffer and leave in a single sendAll(). A 5-byte request gives a
  // 9-byte frame whose prefix says 5.
  std::vector<uint8_t> frame(4 + request.size());
  kv::putBE32(frame.data(), static_cast<uint32_t>(request.size()));
  // data() of an empty vector may be null, which memcpy must not be given even for 0 bytes.
  if (!request.empty()) std::memcpy(frame.data() + 4, request.data(), request.size());
  // When sending fails, no reply is awaited, and reply keeps whatever the caller had in it.
  return sendRaw(c, frame) && receiveReply(c, reply);
}

int32_t allocEnv(Connection& c) { return longReply(c, RequestWriter(REQ_ALLOC_ENV)); }

void freeEnv(Connection& c, int32_t environment) {
  RequestWriter out(REQ_FREE_ENV);
  out.putLong(environment);
  echoedReply(c, out);
}

int16_t signOn(Connection& c, const std::string& user, const std::string& company, const std::string& thirdText,
               const std::string& dictionaryPath, const std::string& settingsPath, const std::string& identity) {
  // Six texts with no count in front; the server can tell them apart only by their order.
  RequestWriter out(REQ_SIGN_ON);
  out.putString(user);
  out.putString(company);
  out.putString(thirdText);
  out.putString(dictionaryPath);
  out.putString(settingsPath);
  out.putString(identity);
  return shortReply(c, out);
}

int16_t setEnvMode(Connection& c, int32_t environment, int32_t selector, int32_t value) {
  RequestWriter out(REQ_SET_ENV_MODE);
  out.putLong(environment);
  out.putLong(selector);
  out.putLong(value);
  return shortReply(c, out);
}

// Uses the same opcode as setEnvMode, with a text in the place of the number. Nothing here checks
// the selector, so the caller must pick the variant that matches it.
int16_t setEnvModeText(Connection& c, int32_t environment, int32_t selector, const std::string& text) {
  RequestWriter out(REQ_SET_ENV_MODE);
  out.putLong(environment);
  out.putLong(selector);
  out.putString(text);
  return shortReply(c, out);
}

void setPrefix(Connection& c, const std::string& prefix) {
  RequestWriter out(REQ_SET_PREFIX);
  out.putString(prefix);
  echoedReply(c, out);
}

void setWorkingDirectory(Connection& c, const std::string& directory) {
  RequestWriter out(REQ_SET_WDIR);
  out.putString(directory);
  echoedReply(c, out);
}

int16_t dirty(Connection& c, int16_t value) {
  RequestWriter out(REQ_DIRTY);
  out.putShort(value);
  return shortReply(c, out);
}

int16_t burst(Connection& c, int16_t value) {
  RequestWriter out(REQ_BURST);
  out.putShort(value);
  return shortReply(c, out);
}

int16_t checkLock(Connection& c, int32_t value) {
  RequestWriter out(REQ_CHECK_LOCK);
  out.putLong(value);
  return shortReply(c, out);
}

int32_t getErrno(Connection& c) { return longReply(c, RequestWriter(REQ_GET_ERRNO)); }
int32_t serverErrno(Connection& c) { return longReply(c, RequestWriter(REQ_SERVER_ERRNO)); }

int32_t open(Connection& c, const std::string& path) {
  RequestWriter out(REQ_OPEN);
  out.putString(path);
  return longReply(c, out);
}

int32_t openEx(Connection& c, const std::string& path, const std::string& password, int32_t flags) {
  RequestWriter out(REQ_OPEN_EX);
  out.putString(path);
  putPassword(out, password);
  out.putLong(flags);
  return longReply(c, out);
}

// Same layout as openEx with the environment handle in front of the path.
int32_t openExt(Connection& c, int32_t environment, const std::string& path, const std::string& password,
                int32_t flags) {
  RequestWriter out(REQ_OPEN_EXT);
  out.putLong(environment);
  out.putString(path);
  putPassword(out, password);
  out.putLong(flags);
  return longReply(c, out);
}

int16_t close(Connection& c, int32_t file) {
  RequestWriter out(REQ_CLOSE);
  out.putLong(file);
  return shortReply(c, out);
}

FileInfo fileInfo(Connection& c, int32_t file) {
  FileInfo info;
  RequestWriter out(REQ_FILE_INFO);
  out.putLong(file);
  std::vector<uint8_t> reply;
  if (!call(c, out, reply)) return info;
  ReplyReader in(reply);
  if (!in.getShort(info.status)) {
    malformed(c);
    return info;
  }
  // A nonzero status, or a status with nothing behind it, is a complete answer. The other fields
  // then keep their defaults.
  if (info.status != 0 || in.atEnd()) return info;
  // The && chain reads strictly left to right and stops at the first field that fails. Moving one
  // call would shift every field after it without any error at that point.
  bool ok = in.getBlock(info.endAddress) && in.getLong(info.handle) && in.getLong(info.fd) &&
            in.getLong(info.recordCount) && in.getLong(info.blockSize) && in.getLong(info.currentKey) &&
            in.getLong(info.dataLength) && in.getLong(info.maxRecordLength) && in.getLong(info.recordBufSize) &&
            in.getLong(info.keyLength) && in.getLong(info.keyBufSize) && in.getLong(info.lastKey) &&
            in.getBlock(info.positionKey) && in.getBytes(info.keyLen, 16) && in.getBlock(info.keySegCount);
  // The tables have fixed sizes on the wire: 16 keys and 96 segments are read however many the
  // file uses. Testing ok in the loop condition stops at the first missing element.
  for (int i = 0; ok && i < 16; ++i) ok = in.getLong(info.keyFirstSeg[i]);
  ok = ok && in.getBytes(info.segField, 96) && in.getBytes(info.segLength, 96);
  for (int i = 0; ok && i < 96; ++i) ok = in.getShort(info.segOffset[i]);
  ok = ok && in.getLong(info.positionAddress) && in.getLong(info.positionBlock) && in.getLong(info.positionIndex) &&
       in.getByte(info.flagsA) && in.getByte(info.flagsB) && in.getLong(info.fieldSeparator) &&
       in.getLong(info.flags) && in.getLong(info.viewObject) && in.getShort(info.view);
  if (!ok) {
    malformed(c);
    // The status was 0 to get this far. Resetting it keeps a half-filled description from passing
    // as a complete one.
    info.status = -1;
  }
  return info;
}

DictReply dict(Connection& c, int32_t file, int16_t index, int16_t bufferLength) {
  DictReply result;
  RequestWriter out(REQ_DICT);
  out.putLong(file);
  out.putShort(index);
  out.putShort(bufferLength);
  std::vector<uint8_t> reply;
  if (!call(c, out, reply)) return result;
  ReplyReader in(reply);
  if (!in.getShort(result.size)) {
    malformed(c);
    return result;
  }
  // The size alone is a complete reply; buffer stays empty and result stays -1.
  if (in.atEnd()) return result;
  if (!in.getBlock(result.buffer) || !in.getShort(result.result)) malformed(c);
  return result;
}

int16_t seek(Connection& c, int32_t file, int16_t keyNumber, const std::vector<uint8_t>& key) {
  RequestWriter out(REQ_SEEK);
  out.putLong(file);
  out.putShort(keyNumber);
  // The length is sent even when it is 0, and only the block is left out. The other calls that
  // take a key do the same.
  out.putShort(static_cast<int16_t>(key.size()));
  if (!key.empty()) out.putBlock(key.data(), key.size());
  return shortReply(c, out);
}

int32_t getPos(Connection& c, int32_t file) {
  RequestWriter out(REQ_GET_POS);
  out.putLong(file);
  return longReply(c, out);
}

int16_t setPos(Connection& c, int32_t file, int32_t position) {
  RequestWriter out(REQ_SET_POS);
  out.putLong(file);
  out.putLong(position);
  return shortReply(c, out);
}

KeyReply getKey(Connection& c, int32_t file, int16_t bufferLength, int16_t keyNumber) {
  KeyReply result;
  RequestWriter out(REQ_GET_KEY);
  out.putLong(file);
  out.putShort(bufferLength);
  out.putShort(keyNumber);
  std::vector<uint8_t> reply;
  if (!call(c, out, reply)) return result;
  ReplyReader in(reply);
  if (!in.getShort(result.result)) {
    malformed(c);
    return result;
  }
  // Whether a key follows is decided by the bytes left, not by the value of the result.
  if (!in.atEnd() && !in.getBlock(result.key)) malformed(c);
  return result;
}

int16_t putRestrictInfo(Connection& c, int32_t file, int16_t slot, int16_t field, int16_t offset, int16_t reserved,
                        int16_t op, const std::vector<uint8_t>& value) {
  RequestWriter out(REQ_PUT_RESTRICT_INFO);
  out.putLong(file);
  out.putShort(slot);
  out.putShort(field);
  out.putShort(offset);
  out.putShort(reserved);
  out.putShort(op);
  out.putShort(static_cast<int16_t>(value.size()));
  if (!value.empty()) out.putBlock(value.data(), value.size());
  return shortReply(c, out);
}

ReadReply restrictedRead(Connection& c, int32_t file, int32_t recordSize, int16_t readFlags,
                         const std::vector<uint8_t>& stopKey, int16_t mode) {
  // Derives the length field from the key itself, so the two always agree for keys up to 240
  // bytes.
  return restrictedRead(c, file, recordSize, readFlags, static_cast<int16_t>(stopKey.size()), stopKey, mode);
}

ReadReply restrictedRead(Connection& c, int32_t file, int32_t recordSize, int16_t readFlags, int16_t stopKeyLength,
                         const std::vector<uint8_t>& stopKey, int16_t mode) {
  ReadReply result;
  RequestWriter out(REQ_RESTRICTED_READ);
  out.putLong(file);
  out.putLong(recordSize);
  out.putShort(readFlags);
  out.putShort(stopKeyLength);
  out.putShort(mode);
  // Tests the length field but sends the whole vector. Lengths 1 and 240 carry a block; 0, 241 and
  // negative values go out alone, so a caller can send a length without its key.
  if (stopKeyLength > 0 && stopKeyLength < 241) out.putBlock(stopKey.data(), stopKey.size());
  std::vector<uint8_t> reply;
  if (!call(c, out, reply)) return result;
  ReplyReader in(reply);
  if (!in.getLong(result.first)) {
    malformed(c);
    return result;
  }
  if (in.atEnd()) return result;  // -1 alone: no such file or no record area
  // Only the value 1 means a batch; any other value followed by more bytes is read as a single
  // entry.
  if (result.first == 1) {
    result.batch = true;
    if (!in.getLong(result.total)) {
      malformed(c);
      return result;
    }
    if (result.total == -1 && in.atEnd()) return result;  // no batch area
    std::vector<uint8_t> batch;
    // A total of 0 is an empty batch without a block. The total is not compared with the size of
    // the block received, and parseBatch() goes by the latter.
    if (result.total != 0 && (!in.getBlock(batch) || !parseBatch(batch, result.entries))) malformed(c);
    return result;
  }
  ReadEntry entry;
  // A reply of 0 and then -1 is well formed and adds one entry whose result is -1. Callers must
  // therefore test the entry's result, not just whether entries is empty.
  if (!readSingleEntry(in, entry, false)) {
    malformed(c);
    return result;
  }
  result.entries.push_back(entry);
  return result;
}

ReadReply readFirst(Connection& c, int32_t file, int32_t recordSize, int16_t readFlags,
                    const std::vector<uint8_t>& stopKey, const std::vector<uint8_t>& criteria) {
  ReadReply result;
  RequestWriter out(REQ_READ_FIRST);
  out.putLong(file);
  out.putLong(recordSize);
  out.putShort(readFlags);
  out.putShort(static_cast<int16_t>(stopKey.size()));
  // The length field above is sent in any case; the block follows only for 1 to 240 bytes, as in
  // restrictedRead.
  if (!stopKey.empty() && stopKey.size() < 241) out.putBlock(stopKey.data(), stopKey.size());
  out.putLong(static_cast<int32_t>(criteria.size()));
  if (!criteria.empty()) out.putBlock(criteria.data(), criteria.size());
  std::vector<uint8_t> reply;
  if (!call(c, out, reply)) return result;
  ReplyReader in(reply);
  ReadEntry entry;
  if (!in.getLong(entry.result)) {
    malformed(c);
    return result;
  }
  // There is no batch indicator in this reply, so the first value is the result itself and is kept
  // both here and in the entry.
  result.first = entry.result;
  if (in.atEnd()) return result;  // -1 alone
  int32_t size = 0, keyLength = 0;
  // Unlike readSingleEntry() as restrictedRead calls it, this does not stop at a result of -1: if
  // bytes follow, record and key are read whatever the result. Lengths of 0 again have no block.
  if (!in.getLong(size) || (size != 0 && !in.getBlock(entry.record)) || !in.getLong(keyLength) ||
      (keyLength != 0 && !in.getBlock(entry.key))) {
    malformed(c);
    return result;
  }
  result.entries.push_back(entry);
  return result;
}

int16_t write(Connection& c, int32_t file, const std::vector<uint8_t>& record, const std::vector<uint8_t>& key) {
  return recordWrite(c, REQ_WRITE, file, record, key);
}
int16_t insert(Connection& c, int32_t file, const std::vector<uint8_t>& record, const std::vector<uint8_t>& key) {
  return recordWrite(c, REQ_INSERT, file, record, key);
}
int16_t update(Connection& c, int32_t file, const std::vector<uint8_t>& record, const std::vector<uint8_t>& key) {
  return recordWrite(c, REQ_UPDATE, file, record, key);
}

// Starts with the same fields as recordWrite and appends mode and offset after the key, so with an
// empty key the mode comes directly after the key length 0.
int16_t extWrite(Connection& c, int32_t file, const std::vector<uint8_t>& record, const std::vector<uint8_t>& key,
                 int16_t mode, int32_t offset) {
  RequestWriter out(REQ_EXT_WRITE);
  out.putLong(file);
  out.putLong(static_cast<int32_t>(record.size()));
  out.putBlock(record.data(), record.size());
  out.putShort(static_cast<int16_t>(key.size()));
  if (!key.empty()) out.putBlock(key.data(), key.size());
  out.putShort(mode);
  out.putLong(offset);
  return shortReply(c, out);
}

int16_t remove(Connection& c, int32_t file, const std::vector<uint8_t>& key) {
  RequestWriter out(REQ_REMOVE);
  out.putLong(file);
  out.putShort(static_cast<int16_t>(key.size()));
  if (!key.empty()) out.putBlock(key.data(), key.size());
  return shortReply(c, out);
}

namespace {
FindReply findReply(Connection& c, const RequestWriter& out, bool nameWhenNonMinusOne) {
  FindReply result;
  std::vector<uint8_t> reply;
  if (!call(c, out, reply)) return result;
  ReplyReader in(reply);
  if (!in.getLong(result.result)) {
    malformed(c);
    return result;
  }
  // The two searches use different values for "no name". For findFirst it is -1, so a handle of 0
  // still brings a name; for findNext it is 0.
  const bool hasName = nameWhenNonMinusOne ? result.result != -1 : result.result != 0;
  // A reply that ends before the name is accepted, and name stays empty.
  if (hasName && !in.atEnd() && !in.getString(result.name)) malformed(c);
  return result;
}
}  // namespace

FindReply findFirst(Connection& c, const std::string& pattern) {
  RequestWriter out(REQ_FIND_FIRST);
  out.putString(pattern);
  return findReply(c, out, true);
}

FindReply findNext(Connection& c, int32_t search) {
  RequestWriter out(REQ_FIND_NEXT);
  out.putLong(search);
  return findReply(c, out, false);
}

int32_t findClose(Connection& c, int32_t search) {
  RequestWriter out(REQ_FIND_CLOSE);
  out.putLong(search);
  return longReply(c, out);
}

StatReply stat(Connection& c, const std::string& path) {
  StatReply result;
  RequestWriter out(REQ_STAT);
  out.putString(path);
  std::vector<uint8_t> reply;
  if (!call(c, out, reply)) return result;
  ReplyReader in(reply);
  if (!in.getLong(result.result)) {
    malformed(c);
    return result;
  }
  // The mode is read only after result 0; otherwise it keeps its default 0 and means nothing.
  if (result.result == 0 && !in.atEnd() && !in.getShort(result.mode)) malformed(c);
  return result;
}

ProfileReply profileString(Connection& c, const std::string& section, const std::string& key,
                           const std::string& defaultText, const std::string& file) {
  ProfileReply result;
  RequestWriter out(REQ_PROFILE_STRING);
  out.putString(section);
  out.putString(key);
  out.putString(defaultText);
  // A fixed field between the default text and the file name. Callers cannot set it, but leaving
  // it out would shift the file name.
  out.putLong(0);
  out.putString(file);
  std::vector<uint8_t> reply;
  if (!call(c, out, reply)) return result;
  ReplyReader in(reply);
  if (!in.getShort(result.length)) {
    malformed(c);
    return result;
  }
  // The text is read for any nonzero length, negative ones included, if bytes follow. The length
  // is passed on as sent and not checked against text.size().
  if (result.length != 0 && !in.atEnd() && !in.getBlock(result.text)) malformed(c);
  return result;
}

}  // namespace kvc
