// The listener with a stand-in connection routine (an echo of frames), so
// that accepting, the connection limit and stopping are tested on their own.
#include "server/listener.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "client/kvn_client.h"

namespace {

// Echoes every frame back until the peer leaves.
void echoFrames(kvp::SocketHandle socket) {
  std::vector<uint8_t> buffer(65536);
  for (;;) {
    uint8_t prefix[4];
    // A peer that leaves and a receive time-out both end the loop here.
    if (kvp::receiveAll(socket, prefix, 4) != kvp::SocketError::None) break;
    // The length is sent high byte first: the prefix 0, 0, 1, 2 means 258 bytes.
    const uint32_t length = (uint32_t(prefix[0]) << 24) | (uint32_t(prefix[1]) << 16) | (uint32_t(prefix[2]) << 8) |
                            prefix[3];
    if (length > buffer.size()) break;
    // An empty frame has no body to receive, and only its prefix is echoed.
    if (length != 0 && kvp::receiveAll(socket, buffer.data(), length) != kvp::SocketError::None) break;
    if (kvp::sendAll(socket, prefix, 4) != kvp::SocketError::None) break;
    if (length != 0 && kvp::sendAll(socket, buffer.data(), length) != kvp::SocketError::None) break;
  }
  // The routine owns the socket, and every way out of the loop is a break that leads here.
  kvp::closeSocket(socket);
}

// A port that nobody listens on right now.
uint16_t freePort() {
  EXPECT_TRUE(kvp::startSockets());
  // Port 0 lets the system choose a free port. The probe is closed again before the number is
  // returned, so that the server can open it.
  kvp::SocketHandle probe = kvp::openListenSocket("127.0.0.1", 0, 1);
  EXPECT_NE(probe, kvp::kInvalidSocket);
  const uint16_t port = kvp::localPort(probe);
  kvp::closeListenSocket(probe);
  kvp::stopSockets();
  return port;
}

// Waits (bounded) until `condition` holds.
template <typename Condition>
bool eventually(Condition condition) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  // The condition is tested before any sleep, so one that already holds returns at once. Otherwise
  // it is polled every 10 ms for about 20 seconds.
  while (!condition()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

// Runs an echo server on a free loopback port. Starting is a separate call and not part of SetUp,
// so that a test can choose its connection limit or set its own options.
struct ListenerFixture : ::testing::Test {
  void start(uint32_t maxConnections = 4096) {
    // Connections of an earlier test in this process end first.
    ASSERT_TRUE(eventually([] { return kvsrv::activeConnections() == 0; }));
    kvsrv::ListenerOptions options;
    options.address = "127.0.0.1";
    options.maxConnections = maxConnections;
    options.idleTimeoutMs = 20000;
    // A port that cannot be opened then writes to the debugger output instead of showing a message
    // box that would hold up the test.
    options.interactive = false;
    options.routine = echoFrames;
    // Must come before startServer, as the accepting thread reads the options without a lock.
    kvsrv::setListenerOptions(options);
    port = freePort();
    kvsrv::serverPort.store(port);
    ASSERT_EQ(kvsrv::startServer(), 0);
  }
  void TearDown() override {
    kvsrv::stopServer();
    // Connection threads end before the process does.
    eventually([] { return kvsrv::activeConnections() == 0; });
  }

  bool echoes(kvc::Connection& c, uint8_t value) {
    std::vector<uint8_t> reply;
    // The first byte tells the connections apart, so a reply that reached the wrong client would
    // not compare equal.
    return kvc::exchange(c, {value, 1, 2, 3}, reply) && reply == std::vector<uint8_t>({value, 1, 2, 3});
  }

  uint16_t port = 0;
};

TEST_F(ListenerFixture, ServesConnectionsEachOnItsOwnThread) {
  start();
  EXPECT_NE(kvsrv::listenSocket.load(), kvp::kInvalidSocket);
  std::vector<kvc::Connection> clients(8);
  for (auto& c : clients) ASSERT_TRUE(kvc::connect(c, "127.0.0.1", port, 20000)) << c.problem;
  // Interleaved: a connection waiting for its next request holds up no other.
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < clients.size(); ++i) EXPECT_TRUE(echoes(clients[i], static_cast<uint8_t>(i)));
  }
  EXPECT_TRUE(eventually([] { return kvsrv::activeConnections() == 8; }));
  for (auto& c : clients) kvc::disconnect(c);
  // The count drops in the connection's own thread after its routine returns, some time after the
  // client has left, so it has to be waited for.
  EXPECT_TRUE(eventually([] { return kvsrv::activeConnections() == 0; }));
}

TEST_F(ListenerFixture, ConnectionsBeyondTheLimitAreClosedAtOnce) {
  start(2);
  kvc::Connection a, b, c;
  ASSERT_TRUE(kvc::connect(a, "127.0.0.1", port, 20000)) << a.problem;
  ASSERT_TRUE(kvc::connect(b, "127.0.0.1", port, 20000));
  // The echoes prove that both connections are counted before the third one arrives.
  EXPECT_TRUE(echoes(a, 1));
  EXPECT_TRUE(echoes(b, 2));
  // Connecting still succeeds, because the system completes the connection before the server turns
  // it away. The server finds 2 already running with a limit of 2 and closes the socket, which the
  // client notices in its first exchange.
  ASSERT_TRUE(kvc::connect(c, "127.0.0.1", port, 20000));
  EXPECT_FALSE(echoes(c, 3));
  EXPECT_TRUE(c.broken);
  // Once one leaves, a new one is served again.
  kvc::disconnect(a);
  // Without this wait the next client could arrive while the old one is still counted, and be
  // closed as well.
  ASSERT_TRUE(eventually([] { return kvsrv::activeConnections() == 1; }));
  kvc::Connection d;
  ASSERT_TRUE(kvc::connect(d, "127.0.0.1", port, 20000));
  EXPECT_TRUE(echoes(d, 4));
  EXPECT_TRUE(echoes(b, 5));
}

TEST_F(ListenerFixture, StoppingEndsAcceptingButNotRunningConnections) {
  start();
  kvc::Connection running;
  ASSERT_TRUE(kvc::connect(running, "127.0.0.1", port, 20000));
  EXPECT_TRUE(echoes(running, 1));
  kvsrv::stopServer();
  EXPECT_EQ(kvsrv::listenSocket.load(), kvp::kInvalidSocket);
  // A running connection has its own thread and its own hold on the socket layer, so closing the
  // listener does not touch it.
  EXPECT_TRUE(echoes(running, 2));
  kvc::Connection late;
  // Either outcome will do: the connection is refused, or it is made but never served.
  EXPECT_FALSE(kvc::connect(late, "127.0.0.1", port, 5000) && echoes(late, 3));
  kvsrv::stopServer();  // a second stop does nothing
  EXPECT_TRUE(echoes(running, 4));
}

TEST_F(ListenerFixture, AClientIdleBeyondTheTimeoutIsDisconnected) {
  kvsrv::ListenerOptions options;
  options.address = "127.0.0.1";
  // Short enough to expire within the test; start() would set 20 seconds.
  options.idleTimeoutMs = 300;
  options.interactive = false;
  options.routine = echoFrames;
  kvsrv::setListenerOptions(options);
  port = freePort();
  kvsrv::serverPort.store(port);
  ASSERT_EQ(kvsrv::startServer(), 0);
  kvc::Connection c;
  ASSERT_TRUE(kvc::connect(c, "127.0.0.1", port, 20000));
  EXPECT_TRUE(echoes(c, 1));
  // No request follows the echo, so the server's receive times out after 300 ms and the echo
  // routine closes the socket.
  EXPECT_TRUE(eventually([] { return kvsrv::activeConnections() == 0; }));
  EXPECT_FALSE(echoes(c, 2));
}

TEST_F(ListenerFixture, APortInUseMakesTheStartFail) {
  ASSERT_TRUE(kvp::startSockets());
  // The test holds the port itself, so the server's attempt to listen on the same number has to
  // fail.
  kvp::SocketHandle taken = kvp::openListenSocket("127.0.0.1", 0, 1);
  ASSERT_NE(taken, kvp::kInvalidSocket);
  kvsrv::ListenerOptions options;
  options.address = "127.0.0.1";
  options.interactive = false;
  options.routine = echoFrames;
  kvsrv::setListenerOptions(options);
  kvsrv::serverPort.store(kvp::localPort(taken));
  // The accepting thread signals that it gave up, and that ends the wait in startServer with -1.
  EXPECT_EQ(kvsrv::startServer(), -1);
  EXPECT_EQ(kvsrv::listenSocket.load(), kvp::kInvalidSocket);
  kvp::closeListenSocket(taken);
  kvp::stopSockets();
}

}  // namespace
