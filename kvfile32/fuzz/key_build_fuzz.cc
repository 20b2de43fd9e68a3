// Fuzz target: key building and conversion under any key descriptors. The
// input replaces the key segment descriptor table and the key flags of a
// fresh file of one of three organisations, then gives a record (written,
// so that every key is built from it and inserted) and key values (sought
// on every key, converted by KVK_keyadjust, read back by KVK_GetKey). The
// file is checked at the end. Descriptors that make no sense may give any
// error number; nothing may crash or reach outside a buffer.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "kvfile32.h"
#include "kvfile32/check/structure_check.h"
#include "kvfile32/fuzz/fuzz_file.h"
#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/file_header.h"

namespace {

enum : size_t {
  kDescriptorBytes = 128,  // header bytes 104..231
  kHeaderPart = kDescriptorBytes + 2,
};

// The three base files as bytes: records in compressed data blocks, direct
// records, keys only.
const std::vector<std::vector<uint8_t>>& baseFiles() {
  static const std::vector<std::vector<uint8_t>>* files = [] {
    auto* all = new std::vector<std::vector<uint8_t>>();
    for (int kind = 0; kind < 3; ++kind) {
      kv::FileLayout l;
      l.blockSize = 1024;
      l.dataBlocks = kind == 0;
      l.compressed = kind == 0;
      l.fillPercent = kind == 0 ? 50 : 0;
      l.keyLength = 16;
      l.maxRecordLength = kind == 2 ? 0 : 200;
      const std::string name = "BASE" + std::to_string(kind) + ".DAT";
      kv::createKeyedFile(kvfuzz::scratch().file(name), l);
      std::vector<uint8_t> bytes(512 + 2 * 1024);
      kvp::OpenResult opened = kvp::openFile(kvfuzz::scratch().hostFile(name), kvp::Access::Read,
                                             kvp::Share::DenyNone);
      const int64_t got = opened.fd != 0 ? kvp::readAt(opened.fd, 0, bytes.data(), static_cast<uint32_t>(bytes.size())) : 0;
      if (opened.fd != 0) kvp::closeFile(opened.fd);
      bytes.resize(got > 0 ? static_cast<size_t>(got) : 0);
      all->push_back(bytes);
    }
    return all;
  }();
  return *files;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const int32_t environment = KVK_AllocEnv();
  if (size < kHeaderPart + 1) return 0;
  std::vector<uint8_t> file = baseFiles()[data[kDescriptorBytes] % 3];
  if (file.size() < 512) return 0;
  std::memcpy(file.data() + kv::kHdrDescriptors, data, kDescriptorBytes);
  // Flags A: fixed-length keys, the separator kinds and the counter check
  // from the input; data blocks and the table's extension as created.
  const uint8_t flags = data[kDescriptorBytes + 1];
  file[kv::kHdrFlagsA] = static_cast<uint8_t>((file[kv::kHdrFlagsA] & 0x03) | (flags & 0x5C));
  file[kv::kHdrSeparator] = static_cast<uint8_t>(flags >> 1);
  const std::string path = kvfuzz::writeScratch("KEYS.DAT", file.data(), file.size());

  const uint8_t* rest = data + kHeaderPart;
  const size_t restSize = size - kHeaderPart;
  const int32_t handle = KVK_OpenExt(environment, path.c_str(), nullptr, 0, 0);
  if (handle > 0) {
    // The rest: a key area value (its length first), then record data.
    const size_t keyLength = rest[0] % 17 < restSize - 1 ? rest[0] % 17 : restSize - 1;
    const uint8_t* key = rest + 1;
    const uint8_t* record = key + keyLength;
    const int32_t recordLength = static_cast<int32_t>(restSize - 1 - keyLength);
    KVK_write(handle, record, recordLength, key, static_cast<int32_t>(keyLength));
    KVK_write(handle, record, recordLength / 2, key, static_cast<int32_t>(keyLength / 2));
    std::vector<uint8_t> buffer(512);
    for (int32_t k = 1; k <= 17; ++k) {
      const int32_t length = recordLength < 255 ? recordLength : 255;
      KVK_seek(handle, record, length, k);
      KVK_read(handle, buffer.data(), static_cast<int32_t>(buffer.size()), 2);
      KVK_GetKey(handle, buffer.data(), 300, k - 1);
      std::memcpy(buffer.data(), record, static_cast<size_t>(length));
      KVK_keyadjust(handle, buffer.data(), length, k);
      KVK_seek(handle, buffer.data(), length, k);
    }
    KVK_seek(handle, key, static_cast<int32_t>(keyLength), 1);
    KVK_remove(handle, nullptr, 0);
    KVK_close(handle);
  }
  kv::checkFile(path);
  return 0;
}
