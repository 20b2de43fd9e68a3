// LMDB in the compare benchmark: one environment, the unnamed database,
// MDB_NOSYNC (no fsync at commit). Each write without begin() is a
// transaction of its own; each lookup renews a read-only transaction.
#include <lmdb.h>

#include <cstring>
#include <string>

#include "bench/compare_store.h"

namespace bench {
namespace {

// Keeps one read-only transaction for its whole life and only resets and renews it, which saves
// allocating one per lookup. It must be destroyed before the environment closes.
class LmdbReader : public Reader {
 public:
  LmdbReader(MDB_env* env, MDB_dbi dbi) : dbi_(dbi) {
    if (mdb_txn_begin(env, nullptr, MDB_RDONLY, &txn_) != 0) txn_ = nullptr;
    // A reset gives up the snapshot but keeps the transaction object and its reader slot, so get()
    // has to renew it before reading.
    if (txn_ != nullptr) mdb_txn_reset(txn_);
  }
  ~LmdbReader() override {
    if (txn_ != nullptr) mdb_txn_abort(txn_);
  }
  bool ok() const { return txn_ != nullptr; }
  bool get(const char* key, char* data) override {
    if (mdb_txn_renew(txn_) != 0) return false;
    MDB_val k{kKeyLength, const_cast<char*>(key)};
    MDB_val v{};
    const bool found = mdb_get(txn_, dbi_, &k, &v) == 0 && v.mv_size == static_cast<size_t>(kDataLength);
    // mv_data points into LMDB's memory map and is valid only while the transaction is active, so
    // the copy must come before the reset.
    if (found) std::memcpy(data, v.mv_data, kDataLength);
    mdb_txn_reset(txn_);
    return found;
  }

 private:
  MDB_dbi dbi_;
  MDB_txn* txn_ = nullptr;
};

class LmdbStore : public Store {
 public:
  bool create(const std::string& folder, uint32_t expectedRecords, std::string& error) override {
    // The map size is the upper limit of the database, and writes fail once it is full. It allows
    // 512 bytes per record plus 256 MiB: 1000000 records give 512000000 + 268435456 = 780435456
    // bytes.
    size_t mapSize = static_cast<size_t>(expectedRecords) * 512u + (size_t{256} << 20);
    int rc = mdb_env_create(&env_);
    if (rc == 0) rc = mdb_env_set_mapsize(env_, mapSize);
    // Each LmdbReader occupies a slot while it lives, and compare_main.cc accepts at most 64
    // threads. The limit must be set before the environment opens.
    if (rc == 0) rc = mdb_env_set_maxreaders(env_, 64);
    // MDB_NOTLS ties a reader slot to its transaction object instead of to the thread that began
    // it.
    if (rc == 0) rc = mdb_env_open(env_, folder.c_str(), MDB_NOSYNC | MDB_NOTLS, 0644);
    MDB_txn* txn = nullptr;
    if (rc == 0) rc = mdb_txn_begin(env_, nullptr, 0, &txn);
    if (rc == 0) rc = mdb_dbi_open(txn, nullptr, 0, &dbi_);
    // The commit makes dbi_ usable in later transactions. It also frees txn even when it fails, so
    // the abort belongs only to the other branch.
    if (rc == 0) {
      rc = mdb_txn_commit(txn);
    } else if (txn != nullptr) {
      mdb_txn_abort(txn);
    }
    if (rc != 0) error = mdb_strerror(rc);
    return rc == 0;
  }
  bool begin() override { return mdb_txn_begin(env_, nullptr, 0, &group_) == 0; }
  bool commit() override {
    const int rc = mdb_txn_commit(group_);
    // The transaction is gone whether or not the commit succeeded; a stale group_ would send the
    // next write into freed memory.
    group_ = nullptr;
    return note(rc);
  }
  // MDB_NOOVERWRITE makes an existing key an error. update passes no flag and so also stores a key
  // that is absent.
  bool insert(const char* key, const char* data) override { return put(key, data, MDB_NOOVERWRITE); }
  bool update(const char* key, const char* data) override { return put(key, data, 0); }
  bool remove(const char* key) override {
    return write([&](MDB_txn* txn) {
      MDB_val k{kKeyLength, const_cast<char*>(key)};
      return mdb_del(txn, dbi_, &k, nullptr);
    });
  }
  int64_t scan() override {
    MDB_txn* txn = nullptr;
    MDB_cursor* cursor = nullptr;
    if (!note(mdb_txn_begin(env_, nullptr, MDB_RDONLY, &txn))) return -1;
    int64_t seen = 0;
    bool ordered = true;
    if (note(mdb_cursor_open(txn, dbi_, &cursor))) {
      MDB_val k{}, v{};
      char last[kKeyLength] = {};
      char data[kDataLength];
      int rc = mdb_cursor_get(cursor, &k, &v, MDB_FIRST);
      while (rc == 0) {
        if (k.mv_size != static_cast<size_t>(kKeyLength) || v.mv_size != static_cast<size_t>(kDataLength) ||
            (seen > 0 && std::memcmp(last, k.mv_data, kKeyLength) >= 0)) {
          ordered = false;
          break;
        }
        std::memcpy(last, k.mv_data, kKeyLength);
        std::memcpy(data, v.mv_data, kDataLength);
        ++seen;
        rc = mdb_cursor_get(cursor, &k, &v, MDB_NEXT);
      }
      mdb_cursor_close(cursor);
      // After a break rc is 0, which leaves ordered false; MDB_NOTFOUND is the normal end.
      if (rc != 0 && rc != MDB_NOTFOUND) ordered = note(rc);
    } else {
      ordered = false;
    }
    mdb_txn_abort(txn);
    return ordered ? seen : -1;
  }
  std::unique_ptr<Reader> reader() override {
    auto made = std::make_unique<LmdbReader>(env_, dbi_);
    if (!made->ok()) return nullptr;
    return made;
  }
  void close() override {
    if (env_ != nullptr) mdb_env_close(env_);
    env_ = nullptr;
  }
  std::string lastError() override { return std::string("LMDB: ") + mdb_strerror(last_); }
  ~LmdbStore() override { close(); }

 private:
  bool note(int rc) {
    if (rc != 0) last_ = rc;
    return rc == 0;
  }
  template <typename Op>
  bool write(Op op) {
    if (group_ != nullptr) return note(op(group_));
    MDB_txn* txn = nullptr;
    if (!note(mdb_txn_begin(env_, nullptr, 0, &txn))) return false;
    const int rc = op(txn);
    if (rc != 0) {
      mdb_txn_abort(txn);
      return note(rc);
    }
    return note(mdb_txn_commit(txn));
  }
  bool put(const char* key, const char* data, unsigned flags) {
    return write([&](MDB_txn* txn) {
      MDB_val k{kKeyLength, const_cast<char*>(key)};
      MDB_val v{kDataLength, const_cast<char*>(data)};
      return mdb_put(txn, dbi_, &k, &v, flags);
    });
  }

  MDB_env* env_ = nullptr;
  MDB_dbi dbi_ = 0;
  MDB_txn* group_ = nullptr;
  int last_ = 0;
};

}  // namespace

std::unique_ptr<Store> makeLmdbStore() { return std::make_unique<LmdbStore>(); }

}  // namespace bench
