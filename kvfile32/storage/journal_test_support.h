// Test support of the journal tests and their writer helper: the files they
// write, the records they put there, and reading a file back.
#pragma once

#include <cinttypes>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>

#include "kvfile32.h"
#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/file_layout.h"

namespace kvtest {

constexpr int32_t kJournalKeyLength = 10;
constexpr int32_t kJournalDataLength = 60;
constexpr uint32_t kJournalKeySpace = 400;

// Files with data blocks (and small blocks, so that blocks split and maps
// fill often) and files with record slots.
inline kv::FileLayout journalLayout(bool dataBlocks) {
  kv::FileLayout layout;
  layout.blockSize = 1024;
  layout.dataBlocks = dataBlocks;
  layout.keyLength = kJournalKeyLength;
  layout.maxRecordLength = kJournalDataLength;
  if (dataBlocks) layout.fillPercent = 10;
  return layout;
}

inline std::string journalKey(uint32_t n) {
  char text[16];
  std::snprintf(text, sizeof text, "%010" PRIu32, n);
  return std::string(text, kJournalKeyLength);
}

// The data of version `version` of record `n`: both can be read back from it.
inline std::string journalData(uint32_t n, uint32_t version) {
  std::string data(kJournalDataLength, ' ');
  char text[32];
  std::snprintf(text, sizeof text, "%010" PRIu32 " v%08" PRIu32 " ", n, version);
  std::memcpy(&data[0], text, std::strlen(text));
  for (size_t i = std::strlen(text); i < data.size(); ++i) data[i] = static_cast<char>('a' + (n + version + i) % 26);
  return data;
}

// Every record of the file, key to data, read through key 0 in an
// environment of its own (an open of ours, so a journal left behind is
// replayed first). False when the file cannot be opened or read to its end.
inline bool readAllRecords(const std::string& path, std::map<std::string, std::string>& out, int32_t& error) {
  out.clear();
  error = 0;
  const int32_t env = KVK_AllocEnv();
  const int32_t handle = KVK_OpenExt(env, path.c_str(), nullptr, 0, 0);
  if (handle == -1) {
    error = KVK_geterrno();
    KVK_DeAllocEnv(env);
    return false;
  }
  bool ok = KVK_seek(handle, "", 0, 1) == 0 || KVK_geterrno() == 3;
  char buffer[256];
  char key[64];
  for (uint32_t guard = 0; ok && guard < 100000; ++guard) {
    const int32_t got = KVK_read(handle, buffer, sizeof buffer, 2);
    if (got < 0) {
      if (KVK_geterrno() != 4) {
        error = KVK_geterrno();
        ok = false;
      }
      break;
    }
    if (KVK_GetKey(handle, key, sizeof key, 0) < kJournalKeyLength) {
      error = KVK_geterrno();
      ok = false;
      break;
    }
    // A read gives the key area and then the data.
    if (got < kJournalKeyLength) {
      ok = false;
      break;
    }
    out[std::string(key, kJournalKeyLength)] =
        std::string(buffer + kJournalKeyLength, static_cast<size_t>(got - kJournalKeyLength));
  }
  if (KVK_close(handle) != 0 && ok) {
    error = KVK_geterrno();
    ok = false;
  }
  KVK_DeAllocEnv(env);
  return ok;
}

}  // namespace kvtest
