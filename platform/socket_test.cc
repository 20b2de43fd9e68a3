// Sockets: listening on a chosen port, connecting, whole transfers, time-outs,
// the peer's close and waking a waiting accept.
#include "platform/socket.h"

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

namespace {

class SocketTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(kvp::startSockets()); }
  void TearDown() override {
    for (kvp::SocketHandle s : open_) kvp::closeSocket(s);
    kvp::stopSockets();
  }

  kvp::SocketHandle keep(kvp::SocketHandle s) {
    if (s != kvp::kInvalidSocket) open_.push_back(s);
    return s;
  }

  // A connected pair over loopback: [0] the client's end, [1] the server's.
  void connectPair(kvp::SocketHandle pair[2]) {
    kvp::SocketHandle listener = keep(kvp::openListenSocket("127.0.0.1", 0, 5));
    ASSERT_NE(listener, kvp::kInvalidSocket);
    uint16_t port = kvp::localPort(listener);
    ASSERT_NE(port, 0);
    kvp::SocketError error = kvp::SocketError::Other;
    pair[0] = keep(kvp::connectTo("127.0.0.1", port, 10000, &error));
    ASSERT_NE(pair[0], kvp::kInvalidSocket);
    EXPECT_EQ(error, kvp::SocketError::None);
    kvp::AcceptResult accepted = kvp::acceptConnection(listener);
    ASSERT_EQ(accepted.error, kvp::SocketError::None);
    pair[1] = keep(accepted.socket);
    EXPECT_EQ(accepted.peerAddress, "127.0.0.1");
  }

  std::vector<kvp::SocketHandle> open_;
};

TEST_F(SocketTest, LargeTransfersArriveWholeBothWays) {
  kvp::SocketHandle pair[2];
  connectPair(pair);
  ASSERT_TRUE(kvp::setConnectionOptions(pair[1], 30000));
  ASSERT_TRUE(kvp::setNoDelay(pair[0], true));

  // Larger than any socket buffer, so that sends are partial and receives
  // come in pieces.
  std::vector<char> data(3 * 1024 * 1024 + 17);
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 31 + i / 4096);
  kvp::SocketError sent = kvp::SocketError::Other;
  std::thread sender([&] { sent = kvp::sendAll(pair[0], data.data(), data.size()); });
  std::vector<char> got(data.size());
  size_t received = 0;
  EXPECT_EQ(kvp::receiveAll(pair[1], got.data(), got.size(), &received), kvp::SocketError::None);
  sender.join();
  EXPECT_EQ(sent, kvp::SocketError::None);
  EXPECT_EQ(received, data.size());
  EXPECT_TRUE(got == data);

  // And back: the server's end sends, the client reads.
  ASSERT_EQ(kvp::sendAll(pair[1], "reply", 5), kvp::SocketError::None);
  char reply[5];
  EXPECT_EQ(kvp::receiveAll(pair[0], reply, 5), kvp::SocketError::None);
  EXPECT_EQ(std::string(reply, 5), "reply");
}

TEST_F(SocketTest, ReceiveTimeOutAndWaitReadable) {
  kvp::SocketHandle pair[2];
  connectPair(pair);
  ASSERT_TRUE(kvp::setConnectionOptions(pair[1], 300));
  char byte = 0;
  size_t received = 99;
  EXPECT_EQ(kvp::receiveSome(pair[1], &byte, 1, received), kvp::SocketError::TimedOut);
  EXPECT_EQ(received, 0u);

  EXPECT_EQ(kvp::waitReadable(pair[0], 50), kvp::SocketError::TimedOut);
  ASSERT_EQ(kvp::sendAll(pair[1], "x", 1), kvp::SocketError::None);
  EXPECT_EQ(kvp::waitReadable(pair[0], 20000), kvp::SocketError::None);
  EXPECT_EQ(kvp::receiveSome(pair[0], &byte, 1, received), kvp::SocketError::None);
  EXPECT_EQ(received, 1u);
  EXPECT_EQ(byte, 'x');
}

TEST_F(SocketTest, PeerCloseEndsReceivesAndSends) {
  kvp::SocketHandle pair[2];
  connectPair(pair);
  ASSERT_EQ(kvp::sendAll(pair[0], "abcd", 4), kvp::SocketError::None);
  kvp::shutdownSocket(pair[0]);
  char buffer[10];
  size_t received = 0;
  EXPECT_EQ(kvp::receiveAll(pair[1], buffer, sizeof buffer, &received), kvp::SocketError::Closed);
  EXPECT_EQ(received, 4u);
  EXPECT_EQ(kvp::waitReadable(pair[1], 1000), kvp::SocketError::None);  // end of stream is readable

  // Sending to a peer that has gone fails (and raises no signal on POSIX);
  // the first sends may still be taken by the system.
  kvp::closeSocket(pair[0]);
  open_.erase(open_.begin() + 1);  // pair[0] is the second handle kept
  std::vector<char> block(64 * 1024, 'z');
  kvp::SocketError error = kvp::SocketError::None;
  for (int i = 0; i < 200 && error == kvp::SocketError::None; ++i) {
    error = kvp::sendAll(pair[1], block.data(), block.size());
  }
  EXPECT_NE(error, kvp::SocketError::None);
}

TEST_F(SocketTest, ClosingTheListenerWakesAWaitingAccept) {
  kvp::SocketHandle listener = kvp::openListenSocket("", 0, 5);
  ASSERT_NE(listener, kvp::kInvalidSocket);
  std::atomic<bool> entered{false};
  kvp::AcceptResult result;
  std::thread acceptor([&] {
    entered = true;
    result = kvp::acceptConnection(listener);
  });
  while (!entered) std::this_thread::yield();
  // Give the thread time to block in accept; if it has not yet, it meets a
  // closed socket, which must fail the same way.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  kvp::closeListenSocket(listener);
  acceptor.join();
  EXPECT_EQ(result.socket, kvp::kInvalidSocket);
  EXPECT_NE(result.error, kvp::SocketError::None);
}

TEST_F(SocketTest, SetUpFailuresAreNamed) {
  kvp::SocketHandle listener = keep(kvp::openListenSocket("", 0, 5));
  ASSERT_NE(listener, kvp::kInvalidSocket);
  uint16_t port = kvp::localPort(listener);

  // A second listener on a port in use.
  kvp::SocketError error = kvp::SocketError::None;
  EXPECT_EQ(kvp::openListenSocket("", port, 5, &error), kvp::kInvalidSocket);
  EXPECT_EQ(error, kvp::SocketError::AddressInUse);

  // Nobody listens on a port that was just given back.
  kvp::SocketHandle gone = kvp::openListenSocket("127.0.0.1", 0, 5);
  ASSERT_NE(gone, kvp::kInvalidSocket);
  uint16_t freePort = kvp::localPort(gone);
  kvp::closeListenSocket(gone);
  for (int timeoutMs : {0, 10000}) {
    error = kvp::SocketError::None;
    EXPECT_EQ(kvp::connectTo("127.0.0.1", freePort, timeoutMs, &error), kvp::kInvalidSocket);
    EXPECT_EQ(error, kvp::SocketError::Refused) << timeoutMs;
  }

  error = kvp::SocketError::None;
  EXPECT_EQ(kvp::connectTo("", port, 0, &error), kvp::kInvalidSocket);
  EXPECT_EQ(error, kvp::SocketError::BadAddress);

  // Handles that name no socket fail cleanly.
  char byte;
  size_t received;
  EXPECT_NE(kvp::receiveSome(kvp::kInvalidSocket, &byte, 1, received), kvp::SocketError::None);
  EXPECT_NE(kvp::sendAll(kvp::kInvalidSocket, "x", 1), kvp::SocketError::None);
  EXPECT_EQ(kvp::localPort(kvp::kInvalidSocket), 0);
  kvp::closeSocket(kvp::kInvalidSocket);
}

TEST(SocketErrorTest, TransientAcceptErrors) {
  struct Case {
    kvp::SocketError error;
    bool transient;
  } cases[] = {
      {kvp::SocketError::Interrupted, true}, {kvp::SocketError::ConnectionAborted, true},
      {kvp::SocketError::NoResources, true}, {kvp::SocketError::TimedOut, true},
      {kvp::SocketError::Closed, false},     {kvp::SocketError::Other, false},
      {kvp::SocketError::None, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(kvp::isTransientAcceptError(c.error), c.transient) << static_cast<int>(c.error);
  }
}

}  // namespace
