// Every request through the client library against the real request loop,
// served by the listener in this process over loopback.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <string>
#include <vector>

#include "client/kvn_client.h"
#include "client/wire_message.h"
#include "platform/process.h"
#include "server/listener.h"
#include "server/server_settings.h"
#include "server/startup.h"
#include "platform/registry.h"
#include "testing/temp_dir.h"

namespace {

std::vector<uint8_t> bytes(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// A keyed file: key area of 8 bytes (key 1 on the wire), data up to 200
// bytes, in data blocks; made by a helper program, since this test reaches
// the library only through the server. Its path in the library's form.
std::string makeKeyedFile(const kvtest::TempDir& dir, const std::string& name) {
  const std::string path = dir.file(name);
  kvp::Process maker = kvp::startProcess(kvtest::helperProgram("kvserver_file_maker"), {path, "8", "200"});
  EXPECT_NE(maker.handle, 0) << "kvserver_file_maker did not start";
  if (maker.handle != 0) {
    EXPECT_EQ(kvp::waitProcess(maker), 0) << path;
  }
  return path;
}

// The registry of this test process: on POSIX a file in `dir` (the
// environment keeps the variable's text, which is never freed), on Windows
// the real one; below a key of this process's own in both.
void useTestRegistry(const kvtest::TempDir& dir) {
  putenv(strdup(("KVN_REGISTRY=" + dir.hostFile("registry.reg")).c_str()));
  kvs::setRegistryRootForTesting("Software\\KvClientTest\\P" + std::to_string(kvp::currentProcessId()));
}

void dropTestRegistry() {
  kvp::regDeleteKey("Software\\KvClientTest\\P" + std::to_string(kvp::currentProcessId()));
  kvs::setRegistryRootForTesting("");
}

uint16_t freePort() {
  kvp::startSockets();
  kvp::SocketHandle probe = kvp::openListenSocket("127.0.0.1", 0, 1);
  const uint16_t port = kvp::localPort(probe);
  kvp::closeListenSocket(probe);
  kvp::stopSockets();
  return port;
}

class EndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    useTestRegistry(dir_);
    kvp::regWriteString(kvs::securityKey(), "TESTER/ACME", "[A][RW][*][*]");
    kvp::regWriteString(kvs::securityKey(), "READER/ACME", "[A][R][*][*]");
    kvsrv::ListenerOptions options;
    options.address = "127.0.0.1";
    options.interactive = false;
    options.idleTimeoutMs = 30000;
    options.routine = kvsrv::serveConnection;
    kvsrv::setListenerOptions(options);
    port_ = freePort();
    kvsrv::serverPort.store(port_);
    ASSERT_EQ(kvsrv::startServer(), 0);
    ASSERT_TRUE(kvc::connect(c_, "127.0.0.1", port_, 20000)) << c_.problem;
    env_ = kvc::allocEnv(c_);
    ASSERT_GT(env_, 0);
    ASSERT_EQ(kvc::signOn(c_, "TESTER", "ACME", "", "C:\\DATA", "KVN.INI", "end-to-end"), 0x303);
  }
  void TearDown() override {
    kvc::disconnect(c_);
    kvsrv::stopServer();
    // Connection threads end before the process does.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (kvsrv::activeConnections() != 0 && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    dropTestRegistry();
  }

  // A file with records "K0000001".."K000000n", data "record n".
  int32_t fileWithRecords(int n) {
    const int32_t file = kvc::open(c_, makeKeyedFile(dir_, "DATA.DAT"));
    EXPECT_NE(file, -1);
    for (int i = 1; i <= n; ++i) {
      EXPECT_EQ(kvc::insert(c_, file, bytes("record " + std::to_string(i)), keyOf(i)), 0) << i;
    }
    return file;
  }
  static std::vector<uint8_t> keyOf(int i) {
    char text[16];
    std::snprintf(text, sizeof text, "K%07d", i);
    return bytes(text);
  }
  static std::string dataOf(const kvc::ReadEntry& entry) {
    const size_t length = entry.result > 8 ? static_cast<size_t>(entry.result) : 8;
    return std::string(entry.record.begin() + 8, entry.record.begin() + std::min(length, entry.record.size()));
  }

  kvtest::TempDir dir_;
  uint16_t port_ = 0;
  kvc::Connection c_;
  int32_t env_ = 0;
};

TEST_F(EndToEnd, AdmissionSignOnRightsAndUnknownOpcodes) {
  // A connection must allocate an environment first; then sign on.
  kvc::Connection fresh;
  ASSERT_TRUE(kvc::connect(fresh, "127.0.0.1", port_, 20000));
  std::vector<uint8_t> reply;
  kvc::RequestWriter open(kvc::REQ_OPEN);
  open.putString(dir_.file("DATA.DAT"));
  ASSERT_TRUE(kvc::exchange(fresh, open.body, reply));
  EXPECT_EQ(reply, std::vector<uint8_t>({0, 3}));
  ASSERT_GT(kvc::allocEnv(fresh), 0);
  EXPECT_EQ(kvc::open(fresh, dir_.file("DATA.DAT")), -1);  // not signed on
  ASSERT_TRUE(kvc::exchange(fresh, {4}, reply));
  EXPECT_EQ(reply, std::vector<uint8_t>({0, 3}));
  ASSERT_TRUE(kvc::exchange(fresh, {43, 1, 2}, reply));
  EXPECT_EQ(reply, std::vector<uint8_t>({0, 3}));

  // Read-only rights: writes refused, reads carried out.
  EXPECT_EQ(kvc::signOn(fresh, "READER", "ACME", "", "C:\\DATA", "", "ro"), 0x001);
  const std::string path = makeKeyedFile(dir_, "RO.DAT");
  const int32_t file = kvc::open(fresh, path);
  ASSERT_NE(file, -1);
  EXPECT_EQ(kvc::insert(fresh, file, bytes("x"), keyOf(1)), -1);
  EXPECT_EQ(kvc::fileInfo(fresh, file).recordCount, 0);
  EXPECT_EQ(kvc::signOn(fresh, "NOBODY", "ACME", "", "C:\\DATA", "", "x"), -1);
  EXPECT_EQ(kvc::close(fresh, file), -1);  // an unlisted user works on nothing
  EXPECT_FALSE(fresh.broken);
}

TEST_F(EndToEnd, EnvironmentsModesAndErrorNumbers) {
  EXPECT_EQ(kvc::open(c_, dir_.file("MISSING.DAT")), -1);
  const int32_t error = kvc::getErrno(c_);
  EXPECT_EQ(error, 33);
  EXPECT_EQ(kvc::serverErrno(c_), error);
  EXPECT_EQ(kvc::dirty(c_, 1), 1);
  EXPECT_EQ(kvc::dirty(c_, 0), 0);
  EXPECT_EQ(kvc::burst(c_, 0), 0);
  EXPECT_NE(kvc::checkLock(c_, 1), -1);
  EXPECT_NE(kvc::setEnvMode(c_, env_, 2, 1), -1);
  EXPECT_NE(kvc::setEnvModeText(c_, env_, 7, ""), -1);
  kvc::setPrefix(c_, "");
  kvc::setWorkingDirectory(c_, dir_.path());
  EXPECT_FALSE(c_.broken);

  // REQ_FREE_ENV answers with the request's bytes from offset 4 on.
  const int32_t other = kvc::allocEnv(c_);
  ASSERT_GT(other, 0);
  kvc::RequestWriter free(kvc::REQ_FREE_ENV);
  free.putLong(other);
  std::vector<uint8_t> reply;
  ASSERT_TRUE(kvc::exchange(c_, free.body, reply));
  EXPECT_EQ(reply, std::vector<uint8_t>({static_cast<uint8_t>(other & 0xFF)}));
}

TEST_F(EndToEnd, OpenDescribeDictionaryAndClose) {
  const std::string path = makeKeyedFile(dir_, "DESC.DAT");
  const int32_t file = kvc::open(c_, path);
  ASSERT_NE(file, -1);
  const kvc::FileInfo info = kvc::fileInfo(c_, file);
  ASSERT_EQ(info.status, 0);
  EXPECT_EQ(info.handle, file);
  EXPECT_EQ(info.blockSize, 1024);
  EXPECT_EQ(info.keyLength, 8);
  EXPECT_EQ(info.maxRecordLength, 200);
  EXPECT_EQ(info.recordCount, 0);
  EXPECT_EQ(info.lastKey, 0);
  EXPECT_EQ(info.endAddress.size(), 4u);
  EXPECT_EQ(info.keySegCount.size(), 16u);
  EXPECT_EQ(static_cast<int32_t>(info.positionKey.size()), info.keyBufSize);
  EXPECT_EQ(info.view, 0);

  const kvc::DictReply entry = kvc::dict(c_, file, 0, 64);  // the file has no dictionary
  EXPECT_EQ(entry.size, 64);
  EXPECT_EQ(entry.buffer.size(), 64u);
  EXPECT_EQ(entry.result, -1);
  const kvc::DictReply empty = kvc::dict(c_, file, 0, 0);
  EXPECT_EQ(empty.size, 0);
  EXPECT_TRUE(empty.buffer.empty());
  EXPECT_EQ(kvc::dict(c_, file, 0, 4097).result, -1);  // no buffer of that size

  // Other opens: with a password length outside 1..63 no password is sent.
  const int32_t second = kvc::openEx(c_, path, "", 0);
  EXPECT_NE(second, -1);
  const int32_t third = kvc::openExt(c_, env_, path, "", 0);
  EXPECT_NE(third, -1);
  EXPECT_EQ(kvc::close(c_, second), 0);
  EXPECT_EQ(kvc::close(c_, third), 0);
  EXPECT_EQ(kvc::close(c_, file), 0);
  EXPECT_EQ(kvc::fileInfo(c_, file).status, -1);
  EXPECT_EQ(kvc::close(c_, file), -1);
}

TEST_F(EndToEnd, WritesPositionsAndKeys) {
  const int32_t file = fileWithRecords(5);
  EXPECT_EQ(kvc::insert(c_, file, bytes("again"), keyOf(3)), -1);  // duplicate key
  EXPECT_EQ(kvc::getErrno(c_), 26);
  EXPECT_EQ(kvc::write(c_, file, bytes("written 3"), keyOf(3)), 0);
  EXPECT_EQ(kvc::seek(c_, file, 1, keyOf(3)), 0);
  EXPECT_EQ(kvc::update(c_, file, bytes("updated 3"), keyOf(3)), 0);
  EXPECT_EQ(kvc::extWrite(c_, file, bytes("ext 6"), keyOf(6), 0x0001, 0), 0);
  EXPECT_EQ(kvc::fileInfo(c_, file).recordCount, 6);

  EXPECT_EQ(kvc::seek(c_, file, 1, keyOf(3)), 0);
  const int32_t position = kvc::getPos(c_, file);
  EXPECT_NE(position, -1);
  kvc::ReadReply read = kvc::restrictedRead(c_, file, 300, 1, {}, 0);
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_EQ(dataOf(read.entries[0]), "updated 3");
  const kvc::KeyReply key = kvc::getKey(c_, file, 20, 0);
  ASSERT_GE(key.result, 8);
  ASSERT_EQ(key.key.size(), static_cast<size_t>(key.result));
  EXPECT_EQ(std::vector<uint8_t>(key.key.begin(), key.key.begin() + 8), keyOf(3));
  EXPECT_EQ(kvc::getKey(c_, file, 242, 0).key.size(), 0u);  // beyond what may be sent

  EXPECT_EQ(kvc::seek(c_, file, 1, bytes("K0000004x")), -1);
  EXPECT_EQ(kvc::setPos(c_, file, position), 0);
  read = kvc::restrictedRead(c_, file, 300, 1, {}, 0);
  ASSERT_EQ(read.entries.size(), 1u);
  EXPECT_EQ(dataOf(read.entries[0]), "updated 3");

  EXPECT_EQ(kvc::remove(c_, file, keyOf(3)), 0);
  EXPECT_EQ(kvc::remove(c_, file, keyOf(3)), -1);
  EXPECT_EQ(kvc::seek(c_, file, 1, keyOf(3)), -1);
  EXPECT_EQ(kvc::fileInfo(c_, file).recordCount, 5);
}

TEST_F(EndToEnd, RestrictedReadsWithTheReadAhead) {
  const int32_t file = fileWithRecords(7);
  // Right after a seek: a single read; then batches of up to three.
  EXPECT_EQ(kvc::seek(c_, file, 1, {}), -1);
  kvc::ReadReply reply = kvc::restrictedRead(c_, file, 300, 2, {}, 4);
  EXPECT_EQ(reply.first, 0);
  ASSERT_EQ(reply.entries.size(), 1u);
  EXPECT_EQ(dataOf(reply.entries[0]), "record 1");
  std::vector<std::string> seen;
  for (int round = 0; round < 4; ++round) {
    reply = kvc::restrictedRead(c_, file, 300, 2, {}, 4);
    EXPECT_EQ(reply.first, 1);
    for (const kvc::ReadEntry& entry : reply.entries) {
      if (entry.result == -1) continue;
      EXPECT_NE(entry.position, -1);
      EXPECT_EQ(entry.key, keyOf(static_cast<int>(seen.size()) + 2));
      seen.push_back(dataOf(entry));
    }
  }
  ASSERT_EQ(seen.size(), 6u);
  EXPECT_EQ(seen.back(), "record 7");
  EXPECT_EQ(reply.total, 0);  // the scan had ended: nothing entered the batch

  // A stop key ends the scan; criteria pick records.
  EXPECT_EQ(kvc::seek(c_, file, 1, {}), -1);
  reply = kvc::restrictedRead(c_, file, 300, 2, bytes("K000000"), 2);
  ASSERT_EQ(reply.entries.size(), 1u);
  EXPECT_NE(reply.entries[0].result, -1);
  EXPECT_EQ(kvc::putRestrictInfo(c_, file, 0, 1, 0, 0, 1, bytes("record 5")), 0);
  EXPECT_EQ(kvc::putRestrictInfo(c_, -5, 0, 1, 0, 0, 1, bytes("x")), 0);  // 0 even for no file
  EXPECT_EQ(kvc::seek(c_, file, 1, {}), -1);
  reply = kvc::restrictedRead(c_, file, 300, 2, {}, 2);
  ASSERT_EQ(reply.entries.size(), 1u);
  EXPECT_EQ(dataOf(reply.entries[0]), "record 5");

  // REQ_READ_FIRST: criteria block of one criterion and the seek key.
  kvc::RequestWriter criteria(0);
  criteria.body.clear();
  criteria.putShort(1);
  criteria.putShort(1);
  criteria.putShort(0);
  criteria.putShort(0);
  criteria.putShort(1);
  criteria.putShort(8);
  const std::vector<uint8_t> value = bytes("record 6");
  criteria.body.insert(criteria.body.end(), value.begin(), value.end());
  criteria.putShort(0);
  criteria.putShort(1);
  reply = kvc::readFirst(c_, file, 300, 2, {}, criteria.body);
  ASSERT_EQ(reply.entries.size(), 1u);
  EXPECT_NE(reply.first, -1);
  EXPECT_EQ(dataOf(reply.entries[0]), "record 6");
  EXPECT_EQ(kvc::restrictedRead(c_, 12345, 300, 2, {}, 4).first, -1);  // no such file
}

TEST_F(EndToEnd, TheServersHostFilesAndSettings) {
  makeKeyedFile(dir_, "ONE.DAT");
  makeKeyedFile(dir_, "TWO.DAT");
  kvc::FindReply found = kvc::findFirst(c_, dir_.file("*.DAT"));
  ASSERT_NE(found.result, -1);
  std::vector<std::string> names = {found.name};
  for (;;) {
    const kvc::FindReply next = kvc::findNext(c_, found.result);
    if (next.result == 0) break;
    names.push_back(next.name);
  }
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, std::vector<std::string>({"ONE.DAT", "TWO.DAT"}));
  EXPECT_EQ(kvc::findClose(c_, found.result), 1);
  EXPECT_EQ(kvc::findClose(c_, 777), 1);
  EXPECT_EQ(kvc::findFirst(c_, dir_.file("*.NONE")).result, -1);

  const kvc::StatReply directory = kvc::stat(c_, dir_.path());
  EXPECT_EQ(directory.result, 0);
  EXPECT_EQ(directory.mode & 0x4040, 0x4040);
  EXPECT_EQ(kvc::stat(c_, dir_.file("MISSING")).result, -1);
  EXPECT_EQ(kvc::serverErrno(c_), 2);

  const kvc::ProfileReply fallback = kvc::profileString(c_, "S", "K", "default", dir_.file("NONE.INI"));
  EXPECT_EQ(fallback.length, 7);
  EXPECT_EQ(fallback.text, bytes("default"));
}

TEST_F(EndToEnd, MalformedFramesCloseOrRefuseButOthersGoOn) {
  kvc::Connection bad;
  ASSERT_TRUE(kvc::connect(bad, "127.0.0.1", port_, 20000));
  ASSERT_GT(kvc::allocEnv(bad), 0);
  // A block that announces more than the body holds: refused, connection open.
  std::vector<uint8_t> reply;
  ASSERT_TRUE(kvc::exchange(bad, {kvc::REQ_OPEN, 0x7F, 0xFF, 0xFF, 0xFF, 'x'}, reply));
  EXPECT_FALSE(reply.empty());
  // A huge announced body closes the connection.
  ASSERT_TRUE(kvc::sendRaw(bad, {0xFF, 0xFF, 0xFF, 0xF0, 1}));
  EXPECT_FALSE(kvc::receiveReply(bad, reply));
  // The session of the fixture is untouched.
  EXPECT_GT(kvc::allocEnv(c_), 0);
}

}  // namespace
