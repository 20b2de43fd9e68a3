// Test support for the server: a request encoder, a reply decoder and a
// loopback connection whose server side runs handleClientRequests on a
// thread of its own, as a connection thread does.
//
// Every receive of the client side is bounded (20 s), so a test that
// expects a reply that never comes fails instead of hanging.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <list>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gtest/gtest.h"
#include "kvfile32/byte_order.h"
#include "platform/process.h"
#include "platform/registry.h"
#include "platform/socket.h"
#include "server/net_conn.h"
#include "server/opcodes.h"
#include "server/request_loop.h"
#include "server/server_settings.h"
#include "testing/temp_dir.h"

namespace kvstest {

constexpr int kClientTimeoutMs = 20000;

// A request body built field by field (the opcode first).
class Request {
 public:
  explicit Request(int opcode) { bytes.push_back(static_cast<uint8_t>(opcode)); }
  Request() = default;
  Request& b(int v) {
    bytes.push_back(static_cast<uint8_t>(v));
    return *this;
  }
  Request& s(int v) {
    uint8_t t[2];
    kv::putBE16(t, static_cast<uint16_t>(v));
    bytes.insert(bytes.end(), t, t + 2);
    return *this;
  }
  Request& l(int32_t v) {
    uint8_t t[4];
    kv::putBE32(t, static_cast<uint32_t>(v));
    bytes.insert(bytes.end(), t, t + 4);
    return *this;
  }
  Request& blk(const void* data, size_t n) {
    l(static_cast<int32_t>(n));
    const uint8_t* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + n);
    return *this;
  }
  Request& blk(const std::string& data) { return blk(data.data(), data.size()); }
  // A string: the text and its zero.
  Request& str(const std::string& text) { return blk(text.c_str(), text.size() + 1); }
  Request& raw(const std::vector<uint8_t>& more) {
    bytes.insert(bytes.end(), more.begin(), more.end());
    return *this;
  }
  // The frame: prefix and body.
  std::vector<uint8_t> frame() const {
    std::vector<uint8_t> f(4);
    kv::putBE32(f.data(), static_cast<uint32_t>(bytes.size()));
    f.insert(f.end(), bytes.begin(), bytes.end());
    return f;
  }
  std::vector<uint8_t> bytes;
};

// A reply body read field by field. A read past the end records a failure
// and gives 0.
class Reply {
 public:
  Reply() = default;
  explicit Reply(std::vector<uint8_t> b) : body(std::move(b)) {}
  int32_t s() {
    if (!have(2)) return 0;
    const int32_t v = kv::getBE16s(body.data() + pos);
    pos += 2;
    return v;
  }
  int32_t l() {
    if (!have(4)) return 0;
    const int32_t v = kv::getBE32s(body.data() + pos);
    pos += 4;
    return v;
  }
  uint8_t b() {
    if (!have(1)) return 0;
    return body[pos++];
  }
  std::string blk() {
    const int32_t n = l();
    if (n < 0 || !have(static_cast<size_t>(n))) return std::string();
    std::string out(reinterpret_cast<const char*>(body.data() + pos), static_cast<size_t>(n));
    pos += static_cast<size_t>(n);
    return out;
  }
  // A string's text without its zero.
  std::string str() {
    std::string t = blk();
    if (!t.empty() && t.back() == '\0') t.pop_back();
    return t;
  }
  bool atEnd() const { return pos == body.size(); }
  size_t remaining() const { return body.size() - pos; }
  std::vector<uint8_t> body;
  size_t pos = 0;
  bool ok = true;

 private:
  bool have(size_t n) {
    if (body.size() - pos < n) {
      ADD_FAILURE() << "reply too short: " << body.size() << " bytes, reading " << n << " at " << pos;
      ok = false;
      return false;
    }
    return true;
  }
};

// A client socket connected to a server thread that runs the request loop.
class Loopback {
 public:
  Loopback() {
    started_ = kvp::startSockets();
    kvp::SocketHandle listener = kvp::openListenSocket("127.0.0.1", 0, 1);
    if (listener == kvp::kInvalidSocket) {
      ADD_FAILURE() << "no listening socket";
      return;
    }
    const uint16_t port = kvp::localPort(listener);
    client_ = kvp::connectTo("127.0.0.1", port, kClientTimeoutMs);
    kvp::AcceptResult accepted = kvp::acceptConnection(listener);
    kvp::closeListenSocket(listener);
    if (client_ == kvp::kInvalidSocket || accepted.socket == kvp::kInvalidSocket) {
      ADD_FAILURE() << "no loopback connection";
      return;
    }
    kvp::setReceiveTimeout(client_, kClientTimeoutMs);
    kvp::setNoDelay(client_, true);
    kvs::NetConn* conn = kvs::createNetConn(accepted.socket);
    server_ = std::thread([conn]() {
      kvs::handleClientRequests(*conn);
      kvs::destroyNetConn(conn);
    });
  }
  ~Loopback() {
    closeClient();
    if (server_.joinable()) server_.join();
    if (started_) kvp::stopSockets();
  }
  Loopback(const Loopback&) = delete;
  Loopback& operator=(const Loopback&) = delete;

  bool sendBytes(const std::vector<uint8_t>& bytes) {
    return kvp::sendAll(client_, bytes.data(), bytes.size()) == kvp::SocketError::None;
  }
  bool send(const Request& r) { return sendBytes(r.frame()); }

  // One reply frame; false when the server closed the connection (or
  // nothing came in time).
  bool receive(Reply& reply) {
    uint8_t prefix[4];
    if (kvp::receiveAll(client_, prefix, 4) != kvp::SocketError::None) return false;
    const uint32_t n = kv::getBE32(prefix);
    reply = Reply(std::vector<uint8_t>(n));
    return n == 0 || kvp::receiveAll(client_, reply.body.data(), n) == kvp::SocketError::None;
  }

  Reply call(const Request& r) {
    Reply reply;
    if (!send(r) || !receive(reply)) {
      ADD_FAILURE() << "no reply to opcode " << (r.bytes.empty() ? -1 : r.bytes[0]);
      reply.ok = false;
    }
    return reply;
  }

  // True when the server ends the connection without sending anything.
  bool serverCloses() {
    uint8_t byte;
    size_t got = 0;
    return kvp::receiveSome(client_, &byte, 1, got) == kvp::SocketError::Closed;
  }

  // Ends the client side and waits until the server loop has finished (and
  // released what the connection held).
  void closeClient() {
    if (client_ != kvp::kInvalidSocket) {
      kvp::closeSocket(client_);
      client_ = kvp::kInvalidSocket;
    }
    if (server_.joinable()) server_.join();
  }

 private:
  bool started_ = false;
  kvp::SocketHandle client_ = kvp::kInvalidSocket;
  std::thread server_;
};

// The registry of this test process: on POSIX a file in `dir`, on Windows
// the real registry; in both below a key of this process's own, so that
// tests running at once do not meet.
inline void useTestRegistry(const kvtest::TempDir& dir) {
  // putenv keeps the text itself, so every one stays for the process.
  static std::list<std::string>* texts = new std::list<std::string>();
  texts->push_back("KVN_REGISTRY=" + dir.hostFile("registry.reg"));
  putenv(&texts->back()[0]);
  kvs::setRegistryRootForTesting("Software\\KvServerTest\\P" + std::to_string(kvp::currentProcessId()));
}

inline void dropTestRegistry() {
  kvp::regDeleteKey("Software\\KvServerTest\\P" + std::to_string(kvp::currentProcessId()));
  kvs::setRegistryRootForTesting("");
}

// A session as a client driver starts one: environment, then a sign-on
// that an entry of the test registry grants (rights 0x303 by default).
class SessionFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    useTestRegistry(dir_);
    kvp::regWriteString(kvs::securityKey(), "TESTER/ACME", grant_);
    conn_ = std::make_unique<Loopback>();
    env_ = conn_->call(Request(kvs::REQ_ALLOC_ENV)).l();
    ASSERT_GT(env_, 0);
    ASSERT_EQ(signOn("TESTER", "ACME"), 0x303);
  }
  void TearDown() override {
    conn_.reset();
    dropTestRegistry();
  }
  int32_t signOn(const std::string& user, const std::string& company, Loopback* on = nullptr) {
    Request r(kvs::REQ_SIGN_ON);
    r.str(user).str(company).str("").str("C:\\DATA\\DD").str("KVN.INI").str("test client");
    return (on != nullptr ? *on : *conn_).call(r).s();
  }

  kvtest::TempDir dir_;
  std::string grant_ = "[A][RW][*][*]";
  std::unique_ptr<Loopback> conn_;
  int32_t env_ = 0;
};

// A keyed file for the tests: key area of 8 bytes (key 0), data of up to
// 200 bytes, in data blocks. Gives its path in the library's form.
std::string makeKeyedFile(const kvtest::TempDir& dir, const std::string& name, int32_t maxRecordLength = 200);

}  // namespace kvstest
