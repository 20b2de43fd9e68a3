// The library under test in the compare benchmark: the exported functions,
// with the file created as write_bench creates it (data blocks, 4 KiB blocks).
#include <cstring>
#include <string>

#include "bench/compare_store.h"
#include "kvfile32.h"
#include "kvfile32/storage/file_creator.h"
#include "kvfile32/storage/file_layout.h"
#include "platform/path.h"

namespace bench {
namespace {

std::string libraryError(const char* what) {
  return std::string(what) + ": error " + std::to_string(KVK_geterrno()) + " (" + KVK_strerr() + ")";
}

// Opens the file again in an environment of its own, so the position that get() sets with its seek
// is not shared with another reader's handle.
class Kvfile32Reader : public Reader {
 public:
  // env_ must stay declared before handle_: members are initialised in declaration order, and the
  // open needs the environment.
  Kvfile32Reader(const std::string& path) : env_(KVK_AllocEnv()), handle_(KVK_OpenExt(env_, path.c_str(), nullptr, 0, 0)) {}
  ~Kvfile32Reader() override {
    if (handle_ > 0) KVK_close(handle_);
    KVK_DeAllocEnv(env_);
  }
  bool ok() const { return handle_ > 0; }
  bool get(const char* key, char* data) override {
    if (KVK_seek(handle_, key, kKeyLength, 1) != 0) return false;
    char buffer[kKeyLength + kDataLength];
    // A read delivers the key followed by the data, so a full record is 10 + 100 = 110 bytes;
    // another count is taken as a failed lookup.
    if (KVK_read(handle_, buffer, sizeof buffer, 1) != static_cast<int32_t>(sizeof buffer)) return false;
    std::memcpy(data, buffer + kKeyLength, kDataLength);
    // Checks that the read landed on the key asked for. data has been overwritten by then, so its
    // content counts only when the result is true.
    return std::memcmp(buffer, key, kKeyLength) == 0;
  }

 private:
  int32_t env_;
  int32_t handle_;
};

class Kvfile32Store : public Store {
 public:
  bool create(const std::string& folder, uint32_t, std::string& error) override {
    path_ = kvp::fromHostPath(folder + "/compare.dat");
    if (path_.empty()) {
      error = folder + " has no name the library can open";
      return false;
    }
    kv::FileLayout layout;
    layout.blockSize = 4096;
    layout.dataBlocks = true;
    layout.keyLength = kKeyLength;
    // The record length here is the 100 data bytes alone, although reads return 110 with the key
    // in front.
    layout.maxRecordLength = kDataLength;
    layout.fillPercent = 10;
    const kv::LayoutResult made = kv::createKeyedFile(path_, layout);
    if (!made.ok()) {
      error = made.message;
      return false;
    }
    env_ = KVK_AllocEnv();
    handle_ = KVK_OpenExt(env_, path_.c_str(), nullptr, 0, 0);
    if (handle_ <= 0) {
      error = libraryError("open");
      return false;
    }
    return true;
  }
  // Transactions belong to the environment, while the writes go through the handle opened in it;
  // both must come from the same create().
  bool begin() override { return KVK_BeginTX(env_) == 0; }
  bool commit() override { return KVK_CommitTX(env_) == 0; }
  bool insert(const char* key, const char* data) override {
    return KVK_insert(handle_, data, kDataLength, key, kKeyLength) == 0;
  }
  bool update(const char* key, const char* data) override {
    return KVK_update(handle_, data, kDataLength, key, kKeyLength) == 0;
  }
  bool remove(const char* key) override { return KVK_remove(handle_, key, kKeyLength) == 0; }
  int64_t scan() override {
    char buffer[kKeyLength + kDataLength];
    char last[kKeyLength] = {};
    int64_t seen = 0;
    KVK_seek(handle_, "", 0, 1);  // before the first key: reads next start there
    // The loop stops at the first read that does not return exactly 110 bytes, whether at the end
    // or on an error.
    while (KVK_read(handle_, buffer, sizeof buffer, 2) == static_cast<int32_t>(sizeof buffer)) {
      if (seen > 0 && std::memcmp(last, buffer, kKeyLength) >= 0) return -1;
      std::memcpy(last, buffer, kKeyLength);
      ++seen;
    }
    // Tells the two endings apart: error 4 is accepted as the end of the records, and another
    // number makes the scan fail.
    return KVK_geterrno() == 4 ? seen : -1;
  }
  std::unique_ptr<Reader> reader() override {
    auto made = std::make_unique<Kvfile32Reader>(path_);
    if (!made->ok()) return nullptr;
    return made;
  }
  void close() override {
    // The handle closes before the environment it was opened in. Zeroing both makes a second
    // close(), as from the destructor, do nothing.
    if (handle_ > 0) KVK_close(handle_);
    handle_ = 0;
    if (env_ != 0) KVK_DeAllocEnv(env_);
    env_ = 0;
  }
  std::string lastError() override { return libraryError("kvfile32"); }
  ~Kvfile32Store() override { close(); }

 private:
  std::string path_;
  int32_t env_ = 0;
  int32_t handle_ = 0;
};

}  // namespace

std::unique_ptr<Store> makeKvfile32Store() { return std::make_unique<Kvfile32Store>(); }

}  // namespace bench
