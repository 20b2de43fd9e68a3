// Test support for the cache and lock tests and their helper process: raw
// keyed files written byte by byte (so that a fault of the code under test
// cannot hide in the fixture), and an OpenFile filled with the fields the
// block cache, the segment files and the locks use.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "kvfile32/byte_order.h"
#include "kvfile32/env_lock.h"
#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/thread_state.h"
#include "kvfile32/storage/block_cache.h"
#include "kvfile32/storage/header_mapping.h"
#include "kvfile32/storage/block_cipher.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/segment_files.h"
#include "platform/file.h"
#include "testing/peer_process.h"  // writeMarker, for the helper programs

namespace kvtest {

// The content byte a raw block k (0-based) carries at offsets 5.. .
inline uint8_t rawBlockFill(int32_t k) { return static_cast<uint8_t>(0x40 + k); }

struct RawKeyedFile {
  int32_t blockSize = 1024;
  uint8_t flagsA = 0;
  uint8_t lastSegment = 0;
  uint32_t freeBlockHint = 0;
  uint32_t changeCounter = 0;
  // One block per entry, at 512 + k x blockSize with its own address there.
  std::vector<uint8_t> types;
  // endAddress; 0 = just behind the last block.
  uint32_t endAddress = 0;
};

inline uint32_t rawBlockAddress(const RawKeyedFile& f, int32_t k) {
  return static_cast<uint32_t>(512 + k * f.blockSize);
}

// The 512-byte head of a raw keyed file.
inline std::vector<uint8_t> rawHead(const RawKeyedFile& f) {
  std::vector<uint8_t> head(512, 0);
  std::memcpy(head.data(), "[Kvnkey]", 8);
  head[kv::kHdrDescriptors] = 255;  // no descriptor entries: one key from the key area
  kv::putBE32(&head[kv::kHdrFreeBlockHint], f.freeBlockHint);
  const uint32_t end =
      f.endAddress != 0 ? f.endAddress : rawBlockAddress(f, static_cast<int32_t>(f.types.size()));
  kv::putBE32(&head[kv::kHdrEndAddress], end);
  kv::putLE32(&head[kv::kHdrChangeCounter], f.changeCounter);
  head[kv::kHdrBlockSizeCode] = static_cast<uint8_t>(f.blockSize / 1024 - 1);
  head[kv::kHdrFlagsA] = f.flagsA;
  head[kv::kHdrLastSegment] = f.lastSegment;
  return head;
}

// A block with its type, its own address and the fill byte of block k.
inline std::vector<uint8_t> rawBlock(int32_t blockSize, uint8_t type, uint32_t address, int32_t k) {
  std::vector<uint8_t> block(static_cast<size_t>(blockSize), rawBlockFill(k));
  block[0] = type;
  kv::putBE32(&block[1], address);
  return block;
}

inline bool writeBytes(const std::string& path, uint64_t offset, const std::vector<uint8_t>& bytes) {
  kvp::OpenResult o = kvp::openFile(path, kvp::Access::ReadWrite, kvp::Share::DenyNone);
  if (o.fd == 0) return false;
  bool ok = kvp::writeAt(o.fd, offset, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
            static_cast<int64_t>(bytes.size());
  kvp::closeFile(o.fd);
  return ok;
}

inline std::vector<uint8_t> readBytes(const std::string& path, uint64_t offset, uint32_t length) {
  std::vector<uint8_t> bytes(length);
  kvp::OpenResult o = kvp::openFile(path, kvp::Access::Read, kvp::Share::DenyNone);
  if (o.fd == 0) return {};
  int64_t got = kvp::readAt(o.fd, offset, bytes.data(), length);
  kvp::closeFile(o.fd);
  bytes.resize(got < 0 ? 0 : static_cast<size_t>(got));
  return bytes;
}

inline bool createWithBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  kvp::OpenResult o = kvp::createFileExclusive(path, kvp::Share::DenyNone);
  if (o.fd == 0) return false;
  bool ok = bytes.empty() || kvp::writeAt(o.fd, 0, bytes.data(), static_cast<uint32_t>(bytes.size())) ==
                                 static_cast<int64_t>(bytes.size());
  kvp::closeFile(o.fd);
  return ok;
}

// Writes the whole raw file (head and blocks).
inline bool writeRawKeyedFile(const std::string& path, const RawKeyedFile& f) {
  std::vector<uint8_t> image = rawHead(f);
  for (size_t k = 0; k < f.types.size(); ++k) {
    std::vector<uint8_t> b =
        rawBlock(f.blockSize, f.types[k], rawBlockAddress(f, static_cast<int32_t>(k)), static_cast<int32_t>(k));
    image.insert(image.end(), b.begin(), b.end());
  }
  return createWithBytes(path, image);
}

inline uint32_t changeCounterOnDisk(const std::string& path) {
  std::vector<uint8_t> h = readBytes(path, 0, 256);
  return h.size() == 256 ? kv::getLE32(&h[kv::kHdrChangeCounter]) : 0xFFFFFFFFu;
}

// An OpenFile on a keyed file, with the fields that the cache and the locks
// use, as the open path fills them. Not linked into its environment unless
// `listed`.
class TestFile {
 public:
  TestFile(kv::Environment& env, const std::string& path, bool listed = false) : env_(env) {
    file_ = std::make_unique<::OpenFile>();
    std::memset(file_.get(), 0, sizeof(::OpenFile));
    ::OpenFile& f = *file_;
    kvp::OpenResult o = kvp::openFile(path, kvp::Access::ReadWrite, kvp::Share::DenyNone);
    if (o.fd == 0) return;
    f.fd = o.fd;
    f.segFd[0] = o.fd;
    f.writable = 1;
    std::strncpy(f.path, path.c_str(), sizeof f.path - 1);
    if (kvp::readAt(o.fd, 0, f.header, 256) != 256) return;
    f.blockSize = (f.header[kv::kHdrBlockSizeCode] + 1) * 1024;
    f.flagsA = f.header[kv::kHdrFlagsA];
    f.flagsB = f.header[kv::kHdrFlagsB];
    f.duplicateCounter = kv::getBE32(&f.header[kv::kHdrDuplicateCounter]);
    f.recordCount = kv::getBE32s(&f.header[kv::kHdrRecordCount]);
    f.env = &env;
    f.cipherStart = -1;
    f.autoSegment = -1;
    f.burstCountdown = env.burstMode.load() == 1 ? 50 : 0;
    kv::createCache(f);
    if (listed) {
      kv::ListLockGuard guard(env);
      f.nextInEnv = env.openFiles;
      env.openFiles = &f;
      listed_ = true;
    }
    ok_ = true;
  }

  ~TestFile() {
    ::OpenFile& f = *file_;
    if (listed_) {
      kv::ListLockGuard guard(env_);
      for (::OpenFile** link = &env_.openFiles; *link != nullptr; link = &(*link)->nextInEnv) {
        if (*link == &f) {
          *link = f.nextInEnv;
          break;
        }
      }
    }
    for (::HeldLockChunk* c = f.heldLocks.next; c != nullptr;) {
      ::HeldLockChunk* next = c->next;
      delete c;
      c = next;
    }
    kv::freeCache(f);
    kv::closeSegments(f);
    kv::freeCipher(f);
    kv::unmapHeader(f);
    if (f.fd != 0) kvp::closeFile(f.fd);
  }

  TestFile(const TestFile&) = delete;
  TestFile& operator=(const TestFile&) = delete;

  bool ok() const { return ok_; }
  ::OpenFile& operator*() { return *file_; }
  ::OpenFile* operator->() { return file_.get(); }

 private:
  kv::Environment& env_;
  std::unique_ptr<::OpenFile> file_;
  bool listed_ = false;
  bool ok_ = false;
};

// An environment of its own for a test, not on the environment list.
inline std::unique_ptr<kv::Environment> makeEnvironment(int32_t lockMode = 1) {
  auto env = std::make_unique<kv::Environment>();
  env->locksReady = true;
  env->lockMode.store(lockMode);
  return env;
}

// The error number `body` raises, or 0.
template <typename Body>
int32_t raisedBy(Body&& body) {
  try {
    body();
  } catch (const kv::KvError& e) {
    return e.number;
  }
  return 0;
}

// Runs `body` as an export does: with `file` as the thread's current file
// and the error trap around it. Returns 0, or the error number raised.
template <typename Body>
int32_t asOperation(::OpenFile& file, Body&& body) {
  kv::ThreadState& ts = kv::requireThreadState();
  ts.currentFile = &file;
  const int32_t result = kv::guardedCall<int32_t>(-1, [&] {
    body();
    return 0;
  });
  ts.currentFile = nullptr;
  return result == 0 ? 0 : ts.errorNumber;
}

// The addresses the cache holds, in list order (0 for empty buffers).
inline std::vector<int32_t> cachedAddresses(const ::OpenFile& f) {
  std::vector<int32_t> out;
  for (const kv::BlockBuffer* b = f.cache; b != nullptr; b = b->next) out.push_back(kv::holdsBlock(*b) ? b->address : 0);
  return out;
}

inline bool isCached(const ::OpenFile& f, int32_t address) { return kv::cachedBlock(f, address) != nullptr; }

}  // namespace kvtest
