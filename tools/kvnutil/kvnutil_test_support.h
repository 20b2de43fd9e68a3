// Running kvnutil inside a test, the example layouts with records for each,
// and ways to damage a file the way the structure checker must notice.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/byte_order.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/keys/key_build.h"
#include "kvfile32/keys/key_search.h"
#include "kvfile32/storage/file_handles.h"
#include "kvfile32/storage/file_header.h"
#include "kvfile32/storage/header_lock.h"
#include "kvfile32/write/key_delete.h"
#include "platform/file.h"
#include "platform/path.h"
#include "testing/temp_dir.h"
#include "tools/kvnutil/commands.h"

namespace kvnutil_test {

struct RunResult {
  int status = -1;
  std::string out;
  std::string err;
};

// Runs kvnutil in this process with `args` (after the program name) and
// `input` as its standard input.
inline RunResult runTool(const std::vector<std::string>& args, const std::string& input = std::string()) {
  std::vector<const char*> argv{"kvnutil"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  std::istringstream in(input);
  std::ostringstream out;
  std::ostringstream err;
  kvnutil::Io io{in, out, err, false};
  RunResult r;
  r.status = kvnutil::runKvnutil(static_cast<int>(argv.size()), argv.data(), io);
  r.out = out.str();
  r.err = err.str();
  return r;
}

inline std::string layoutFile(const std::string& name) { return std::string(KVNUTIL_LAYOUT_DIR) + "/" + name; }

inline std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

inline void writeText(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
}

// An example layout with records that suit it.
struct Example {
  const char* layout;    // file name in tools/layouts
  const char* password;  // for protected layouts, else ""
  int32_t keys;          // keys 0..keys-1 can order a dump
  bool dataBlocks;
  std::string records;   // JSON lines
};

// The records of each example are its sample file in tools/layouts
// (LAYOUT.jsonl).
inline std::vector<Example> examples() {
  std::vector<Example> list = {
      {"customers.json", "", 4, true, ""},       {"orders-direct.json", "", 2, false, ""},
      {"codes-keys-only.json", "", 1, false, ""}, {"journal-duplicates.json", "", 2, true, ""},
      {"protected.json", "Pay2024", 2, true, ""}, {"numbered-indexed.json", "", 1, false, ""},
  };
  for (Example& e : list) {
    std::string name = e.layout;
    e.records = readText(layoutFile(name.substr(0, name.size() - 5) + ".jsonl"));
  }
  return list;
}

inline void PrintTo(const Example& e, std::ostream* os) { *os << e.layout; }

// Arguments that give an example's password (none when it has none).
inline std::vector<std::string> passwordArgs(const Example& e) {
  if (e.password[0] == '\0') return {};
  return {"--password", e.password};
}

inline std::vector<std::string> join(std::vector<std::string> a, const std::vector<std::string>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// --- Damage ---------------------------------------------------------------

// Removes the leaf entry of key `keyNumber` of the first record whose key
// is not below `value`. True when an entry was removed.
inline bool removeKeyEntry(const std::string& hostPath, const std::string& password, int32_t keyNumber,
                           const std::string& value) {
  const std::string path = kvp::fromHostPath(hostPath);
  const int32_t env = KVK_AllocEnv();
  const int32_t h = KVK_OpenExt(env, path.c_str(), password.empty() ? nullptr : password.c_str(),
                                static_cast<int32_t>(password.size()), 0);
  if (h <= 0) return false;
  bool removed = false;
  KVK_seek(h, value.data(), static_cast<int32_t>(value.size()), keyNumber + 1);
  // The current read puts the position on that record's entry.
  if (KVK_read(h, nullptr, 0, 1) >= 0) {
    OpenFile* f = KVK_deffh(h);
    std::vector<uint8_t> key(f->positionKey, f->positionKey + f->keyLen[keyNumber] + 1);
    removed = kv::guardedCall<int32_t>(-1, [&]() -> int32_t {
                OpenFile& file = kv::selectFile(h);
                kv::HeaderLockScope lock(file);
                kv::selectKey(file, keyNumber);
                if (kv::searchKey(file, key.data(), kv::kSearchExact) != 0) return -1;
                kv::deleteKey(file);
                return 0;
              }) == 0;
  }
  KVK_close(h);
  KVK_DeAllocEnv(env);
  return removed;
}

// Changes a header field of 32 bits by `delta`.
inline bool shiftHeaderField(const std::string& hostPath, int32_t offset, int32_t delta) {
  const kvp::OpenResult f = kvp::openFile(kvp::fromHostPath(hostPath), kvp::Access::ReadWrite, kvp::Share::DenyNone);
  if (f.fd == 0) return false;
  uint8_t field[4];
  bool ok = kvp::readAt(f.fd, static_cast<uint64_t>(offset), field, 4) == 4;
  kv::putBE32(field, kv::getBE32(field) + static_cast<uint32_t>(delta));
  ok = ok && kvp::writeAt(f.fd, static_cast<uint64_t>(offset), field, 4) == 4;
  kvp::closeFile(f.fd);
  return ok;
}

// In a file with data blocks, the first data block that the first block map
// lists: its map entry is made free (`inMap`), or else its own type byte is
// cleared, so that it no longer reads as a data block. True when there was
// one.
inline bool damageDataBlock(const std::string& hostPath, bool inMap) {
  const kvp::OpenResult f = kvp::openFile(kvp::fromHostPath(hostPath), kvp::Access::ReadWrite, kvp::Share::DenyNone);
  if (f.fd == 0) return false;
  uint8_t header[kv::kHeaderSize];
  bool ok = kvp::readAt(f.fd, 0, header, sizeof header) == static_cast<int64_t>(sizeof header);
  const int32_t blockSize = kv::blockSizeFromCode(header[kv::kHdrBlockSizeCode]);
  std::vector<uint8_t> map(static_cast<size_t>(blockSize));
  // The first map is the first block of the file.
  ok = ok && blockSize > 0 && kvp::readAt(f.fd, kv::kFileHeadSize, map.data(), static_cast<uint32_t>(blockSize)) == blockSize;
  bool changed = false;
  for (int32_t e = 1; ok && !changed && 6 + e < blockSize; ++e) {
    if (map[6 + e] == kv::kBlockTypeData || map[6 + e] == kv::kBlockTypeData + 1) {
      const uint8_t zero = 0;
      const int64_t at = inMap ? kv::kFileHeadSize + 6 + e : kv::kFileHeadSize + static_cast<int64_t>(e) * blockSize;
      changed = kvp::writeAt(f.fd, static_cast<uint64_t>(at), &zero, 1) == 1;
    }
  }
  kvp::closeFile(f.fd);
  return changed;
}

}  // namespace kvnutil_test
