// The listener when the process runs out of descriptors: the accept that
// fails meanwhile is retried, and the waiting connection is served once a
// descriptor is free again.
#include <sys/resource.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <thread>
#include <vector>

#include "client/kvn_client.h"
#include "server/listener.h"

namespace {

void echoOnce(kvp::SocketHandle socket) {
  uint8_t frame[5];
  if (kvp::receiveAll(socket, frame, sizeof frame) == kvp::SocketError::None) kvp::sendAll(socket, frame, sizeof frame);
  kvp::closeSocket(socket);
}

TEST(ListenerOutOfDescriptors, AcceptingGoesOnOnceADescriptorIsFree) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' own runtime needs descriptors of its own at odd moments.
  GTEST_SKIP() << "not with the sanitizers";
#endif
  ASSERT_TRUE(kvp::startSockets());
  kvp::SocketHandle probe = kvp::openListenSocket("127.0.0.1", 0, 1);
  const uint16_t port = kvp::localPort(probe);
  kvp::closeListenSocket(probe);
  kvsrv::ListenerOptions options;
  options.address = "127.0.0.1";
  options.interactive = false;
  options.idleTimeoutMs = 20000;
  options.routine = echoOnce;
  kvsrv::setListenerOptions(options);
  kvsrv::serverPort.store(port);
  ASSERT_EQ(kvsrv::startServer(), 0);

  rlimit saved = {};
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
  rlimit low = saved;
  low.rlim_cur = 256;
  ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &low), 0);
  // Every descriptor taken but one, which the client's socket gets.
  std::vector<int> spare;
  for (int fd; (fd = dup(0)) >= 0;) spare.push_back(fd);
  ASSERT_FALSE(spare.empty());
  close(spare.back());
  spare.pop_back();
  kvc::Connection c;
  const bool connected = kvc::connect(c, "127.0.0.1", port, 20000);
  // The server cannot accept now; give it time to fail and retry.
  std::this_thread::sleep_for(std::chrono::milliseconds(400));
  for (int fd : spare) close(fd);
  setrlimit(RLIMIT_NOFILE, &saved);
  ASSERT_TRUE(connected) << c.problem;

  EXPECT_NE(kvsrv::listenSocket.load(), kvp::kInvalidSocket);
  std::vector<uint8_t> reply;
  EXPECT_TRUE(kvc::exchange(c, {7}, reply)) << c.problem;
  EXPECT_EQ(reply, std::vector<uint8_t>({7}));
  kvsrv::stopServer();
  kvp::stopSockets();
}

}  // namespace
