// wire_bench: kvnsrv32's request handling over loopback, beside a bare
// length-prefixed echo server of the same thread-per-connection shape,
// measured in the same run.
//
//   bench/wire_bench.sh [RECORDS] [SECONDS]
//
// (the script gives the benchmark a scratch registry file). Figures:
// - seek + read: round trips per second of a REQ_SEEK followed by a single
//   REQ_RESTRICTED_READ, against the echo server answering two frames of the
//   same sizes;
// - scan: records per second of a restricted scan with the read-ahead
//   (mode 4, up to three records per reply), against the echo server
//   answering frames of the batch reply's size;
// each with 1 and with 50 connections, every connection on a thread of its
// own; the ratio is the server's figure over the echo server's. Memory per
// idle connection: the growth of the process's resident memory while 500
// connections that signed on sit idle, per connection (hosts with
// /proc/self/status only).
#include <atomic>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "bench/echo_server.h"
#include "client/kvn_client.h"
#include "client/wire_message.h"
#include "kvfile32.h"
#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/file_layout.h"
#include "platform/registry.h"
#include "server/listener.h"
#include "server/startup.h"

namespace {

constexpr int32_t kKeyLength = 10;
constexpr int32_t kDataLength = 100;
constexpr int32_t kRecordSize = kKeyLength + kDataLength + 16;
const char kSecurityKey[] = "Software\\Ostrel Ltd.\\Korvane ODBC Server\\Security";

std::vector<uint8_t> keyOf(uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%010" PRIu32, n);
  return std::vector<uint8_t>(text, text + kKeyLength);
}

bool makeFile(const std::string& path, uint32_t count) {
  kv::FileLayout layout;
  layout.blockSize = 4096;
  layout.dataBlocks = true;
  layout.keyLength = kKeyLength;
  layout.maxRecordLength = kDataLength;
  kv::KeyLayout key;
  kv::SegmentLayout segment;
  segment.field = 255;
  segment.length = kKeyLength;
  key.segments.push_back(segment);
  layout.keys.push_back(key);
  const kv::LayoutResult made = kv::createKeyedFile(path, layout);
  if (!made.ok()) {
    std::fprintf(stderr, "wire_bench: cannot create %s: %s\n", path.c_str(), made.message.c_str());
    return false;
  }
  const int32_t env = KVK_AllocEnv();
  const int32_t handle = KVK_OpenExt(env, path.c_str(), nullptr, 0, 0);
  if (handle <= 0) return false;
  char data[kDataLength];
  for (uint32_t n = 0; n < count; ++n) {
    for (int32_t i = 0; i < kDataLength; ++i) data[i] = static_cast<char>('A' + (n * 7 + i) % 26);
    const std::vector<uint8_t> k = keyOf(n);
    if (KVK_insert(handle, data, kDataLength, k.data(), kKeyLength) != 0) return false;
  }
  KVK_close(handle);
  KVK_DeAllocEnv(env);
  return true;
}

// One client connection to the real server, signed on, with the file open.
struct ServerClient {
  kvc::Connection c;
  int32_t file = -1;
  bool open(uint16_t port, const std::string& path) {
    if (!kvc::connect(c, "127.0.0.1", port, 30000)) return false;
    kvc::allocEnv(c);
    if (kvc::signOn(c, "bench", "BENCH", "", "*", "", "wire_bench") <= 0) return false;
    file = kvc::open(c, path);
    return file != -1 && !c.broken;
  }
};

// Runs `work` on `threads` threads for `seconds`; the sum of what they count.
template <typename Work>
double measure(int threads, double seconds, Work work) {
  std::atomic<bool> stop{false};
  std::atomic<bool> failed{false};
  std::vector<int64_t> counts(threads, 0);
  std::vector<std::thread> pool;
  const auto start = std::chrono::steady_clock::now();
  for (int t = 0; t < threads; ++t) {
    pool.emplace_back([&, t] {
      if (!work(t, stop, counts[t])) failed = true;
    });
  }
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  stop = true;
  for (auto& thread : pool) thread.join();
  const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  if (failed) std::fprintf(stderr, "wire_bench: a connection failed during the run\n");
  int64_t total = 0;
  for (int64_t n : counts) total += n;
  return static_cast<double>(total) / elapsed;
}

long residentKilobytes() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.compare(0, 6, "VmRSS:") == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

struct Sizes {
  unsigned long seekRequest = 0, seekReply = 0, readRequest = 0, readReply = 0;
  unsigned long scanRequest = 0, scanReply = 0;
  double recordsPerScanReply = 0;
};

// Learns the sizes of the frames the server exchanges, for the echo runs.
bool learnSizes(uint16_t port, const std::string& path, Sizes& sizes) {
  ServerClient client;
  if (!client.open(port, path)) return false;
  kvc::RequestWriter seek(kvc::REQ_SEEK);
  const std::vector<uint8_t> key = keyOf(17);
  seek.putLong(client.file);
  seek.putShort(1);
  seek.putShort(kKeyLength);
  seek.putBlock(key.data(), key.size());
  std::vector<uint8_t> reply;
  if (!kvc::exchange(client.c, seek.body, reply)) return false;
  sizes.seekRequest = seek.body.size();
  sizes.seekReply = reply.size();
  kvc::RequestWriter read(kvc::REQ_RESTRICTED_READ);
  read.putLong(client.file);
  read.putLong(kRecordSize);
  read.putShort(1);
  read.putShort(0);
  read.putShort(0);
  if (!kvc::exchange(client.c, read.body, reply)) return false;
  sizes.readRequest = read.body.size();
  sizes.readReply = reply.size();
  // A scan: its requests and the mean reply.
  kvc::seek(client.c, client.file, 1, {});
  unsigned long bytes = 0, replies = 0, records = 0;
  int16_t flags = 2;
  for (int i = 0; i < 200; ++i) {
    kvc::RequestWriter scan(kvc::REQ_RESTRICTED_READ);
    scan.putLong(client.file);
    scan.putLong(kRecordSize);
    scan.putShort(flags);
    scan.putShort(0);
    scan.putShort(4);
    if (!kvc::exchange(client.c, scan.body, reply)) return false;
    sizes.scanRequest = scan.body.size();
    bytes += reply.size();
    ++replies;
    records += reply.size() > 200 ? 3 : 1;  // a batch of three, or the first single read
  }
  sizes.scanReply = bytes / replies;
  sizes.recordsPerScanReply = static_cast<double>(records) / static_cast<double>(replies);
  return true;
}

bool echoExchange(kvc::Connection& c, size_t requestSize, size_t replySize) {
  // The echo server answers with what it got: the frame carries the larger
  // of the two sizes, so that neither direction is cheaper than the server's.
  std::vector<uint8_t> body(std::max(requestSize, replySize), 0x5A);
  std::vector<uint8_t> reply;
  return kvc::exchange(c, body, reply);
}

}  // namespace

int main(int argc, char** argv) {
  const uint32_t records = argc > 1 ? static_cast<uint32_t>(std::strtoul(argv[1], nullptr, 10)) : 20000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 2.0;
  const char* scratch = std::getenv("WIRE_BENCH_DIR");
  const std::string dir = scratch != nullptr ? scratch : ".";
  const std::string path = dir + "/WIREBENCH.DAT";
  std::remove(path.c_str());
  if (!makeFile(path, records)) return 1;
  kvp::regWriteString(kSecurityKey, "*/*", "[A][RW][*][*]");

  // The real server, in this process, with its own request loop.
  kvsrv::ListenerOptions options;
  options.address = "127.0.0.1";
  options.interactive = false;
  options.routine = kvsrv::serveConnection;
  kvsrv::setListenerOptions(options);
  kvsrv::serverPort.store(0);
  {
    // The listener takes a fixed port: find a free one.
    kvp::startSockets();
    kvp::SocketHandle probe = kvp::openListenSocket("127.0.0.1", 0, 1);
    kvsrv::serverPort.store(kvp::localPort(probe));
    kvp::closeListenSocket(probe);
  }
  if (kvsrv::startServer() != 0) {
    std::fprintf(stderr, "wire_bench: the server did not start\n");
    return 1;
  }
  const uint16_t serverPort = kvsrv::serverPort.load();
  const uint16_t echoPort = kvbench::startEchoServer();
  if (echoPort == 0) return 1;

  Sizes sizes;
  if (!learnSizes(serverPort, path, sizes)) {
    std::fprintf(stderr, "wire_bench: the server does not answer as expected\n");
    return 1;
  }
  std::printf("wire_bench: %" PRIu32 " records, %.1f s per figure\n", records, seconds);
  std::printf("frames: seek %lu/%lu, read %lu/%lu, scan %lu/%lu bytes (request/reply), %.2f records per scan reply\n",
              sizes.seekRequest, sizes.seekReply, sizes.readRequest, sizes.readReply, sizes.scanRequest,
              sizes.scanReply, sizes.recordsPerScanReply);
  std::printf("%-14s %5s %14s %14s %7s\n", "figure", "conns", "kvnsrv32", "echo", "ratio");

  for (int connections : {1, 50}) {
    // Seek plus a single read.
    std::vector<std::unique_ptr<ServerClient>> clients;
    for (int i = 0; i < connections; ++i) {
      clients.push_back(std::make_unique<ServerClient>());
      if (!clients.back()->open(serverPort, path)) {
        std::fprintf(stderr, "wire_bench: connection %d failed: %s\n", i, clients.back()->c.problem.c_str());
        return 1;
      }
    }
    std::vector<std::unique_ptr<kvc::Connection>> echoes;
    for (int i = 0; i < connections; ++i) {
      echoes.push_back(std::make_unique<kvc::Connection>());
      if (!kvc::connect(*echoes.back(), "127.0.0.1", echoPort, 30000)) return 1;
    }
    const double serverPairs = measure(connections, seconds, [&](int t, std::atomic<bool>& stop, int64_t& count) {
      ServerClient& client = *clients[t];
      uint32_t n = static_cast<uint32_t>(t) * 7919u;
      while (!stop) {
        n = (n * 1103515245u + 12345u) % records;
        if (kvc::seek(client.c, client.file, 1, keyOf(n)) != 0) return false;
        const kvc::ReadReply read = kvc::restrictedRead(client.c, client.file, kRecordSize, 1, {}, 0);
        if (read.entries.empty() || read.entries[0].result < 0) return false;
        ++count;
      }
      return true;
    });
    const double echoPairs = measure(connections, seconds, [&](int t, std::atomic<bool>& stop, int64_t& count) {
      while (!stop) {
        if (!echoExchange(*echoes[t], sizes.seekRequest, sizes.seekReply) ||
            !echoExchange(*echoes[t], sizes.readRequest, sizes.readReply))
          return false;
        ++count;
      }
      return true;
    });
    std::printf("%-14s %5d %12.0f/s %12.0f/s %7.2f\n", "seek+read", connections, serverPairs, echoPairs,
                serverPairs / echoPairs);

    // Restricted scan with the read-ahead, from the start again at the end.
    const double serverScan = measure(connections, seconds, [&](int t, std::atomic<bool>& stop, int64_t& count) {
      ServerClient& client = *clients[t];
      while (!stop) {
        kvc::seek(client.c, client.file, 1, {});
        int16_t flags = 2;
        for (;;) {
          if (stop) return true;
          const kvc::ReadReply reply = kvc::restrictedRead(client.c, client.file, kRecordSize, flags, {}, 4);
          if (client.c.broken) return false;
          bool ended = reply.first == -1 || reply.entries.empty();
          for (const kvc::ReadEntry& entry : reply.entries) {
            if (entry.result == -1) {
              ended = true;
              break;
            }
            ++count;
          }
          if (ended) break;
        }
      }
      return true;
    });
    const double echoScan = measure(connections, seconds, [&](int t, std::atomic<bool>& stop, int64_t& count) {
      double records = 0;
      while (!stop) {
        if (!echoExchange(*echoes[t], sizes.scanRequest, sizes.scanReply)) return false;
        records += sizes.recordsPerScanReply;
      }
      count = static_cast<int64_t>(records);
      return true;
    });
    std::printf("%-14s %5d %10.0f rec/s %10.0f rec/s %5.2f\n", "scan", connections, serverScan, echoScan,
                serverScan / echoScan);
  }

  // Memory per idle connection.
  const long before = residentKilobytes();
  if (before > 0) {
    constexpr int kIdle = 500;
    std::vector<std::unique_ptr<ServerClient>> idle;
    for (int i = 0; i < kIdle; ++i) {
      idle.push_back(std::make_unique<ServerClient>());
      if (!idle.back()->open(serverPort, path)) break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long withServer = residentKilobytes();
    std::vector<std::unique_ptr<kvc::Connection>> idleEchoes;
    for (int i = 0; i < kIdle; ++i) {
      idleEchoes.push_back(std::make_unique<kvc::Connection>());
      kvc::connect(*idleEchoes.back(), "127.0.0.1", echoPort, 30000);
      echoExchange(*idleEchoes.back(), 16, 16);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const long withEcho = residentKilobytes();
    std::printf("memory per idle connection: kvnsrv32 %.1f KiB (signed on, one file open), echo %.1f KiB\n",
                static_cast<double>(withServer - before) / idle.size(),
                static_cast<double>(withEcho - withServer) / kIdle);
  }
  kvbench::stopEchoServer();
  kvsrv::stopServer();
  return 0;
}
