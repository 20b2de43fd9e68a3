// Berkeley DB in the compare benchmark: a B-tree database in a private
// environment with a memory pool only (no locking, no logging, no
// transactions: begin() and commit() do nothing), a 256 MiB cache, opened
// free-threaded for the lookups of several threads. Nothing is synced.
#include <db.h>

#include <cstring>
#include <string>

#include "bench/compare_store.h"

namespace bench {
namespace {

// Zeroes the whole DBT first, because Berkeley DB expects the fields a caller does not set to be
// zero. The DBT borrows the pointer and copies nothing.
DBT bytes(const char* data, int length) {
  DBT dbt;
  std::memset(&dbt, 0, sizeof dbt);
  dbt.data = const_cast<char*>(data);
  dbt.size = static_cast<u_int32_t>(length);
  return dbt;
}

// Shares the store's DB handle, which DB_THREAD lets several threads use at once, so the readers
// must be finished before the store closes.
class BerkeleyDbReader : public Reader {
 public:
  explicit BerkeleyDbReader(DB* db) : db_(db) {}
  bool get(const char* key, char* data) override {
    DBT k = bytes(key, kKeyLength);
    DBT v = bytes(data, 0);
    v.ulen = kDataLength;
    // The value is copied straight into the caller's buffer; a handle opened with DB_THREAD needs
    // such a memory flag. A value over 100 bytes makes get fail, and the size test rejects a
    // shorter one.
    v.flags = DB_DBT_USERMEM;
    return db_->get(db_, nullptr, &k, &v, 0) == 0 && v.size == static_cast<u_int32_t>(kDataLength);
  }

 private:
  DB* db_;
};

class BerkeleyDbStore : public Store {
 public:
  bool create(const std::string& folder, uint32_t, std::string& error) override {
    int rc = db_env_create(&env_, 0);
    // The size is 0 GiB plus 256 << 20 = 268435456 bytes in one cache, and it must be set before
    // the environment opens.
    if (rc == 0) rc = env_->set_cachesize(env_, 0, 256u << 20, 1);
    if (rc == 0) rc = env_->open(env_, folder.c_str(), DB_CREATE | DB_INIT_MPOOL | DB_PRIVATE | DB_THREAD, 0);
    if (rc == 0) rc = db_create(&db_, env_, 0);
    if (rc == 0) rc = db_->open(db_, nullptr, "compare.db", nullptr, DB_BTREE, DB_CREATE | DB_THREAD, 0644);
    if (rc != 0) error = db_strerror(rc);
    return rc == 0;
  }
  bool begin() override { return true; }
  bool commit() override { return true; }
  // DB_NOOVERWRITE turns an existing key into an error. update passes no flag, so its put replaces
  // a record and also accepts an absent key.
  bool insert(const char* key, const char* data) override { return put(key, data, DB_NOOVERWRITE); }
  bool update(const char* key, const char* data) override { return put(key, data, 0); }
  bool remove(const char* key) override {
    DBT k = bytes(key, kKeyLength);
    return note(db_->del(db_, nullptr, &k, 0));
  }
  int64_t scan() override {
    DBC* cursor = nullptr;
    if (!note(db_->cursor(db_, nullptr, &cursor, 0))) return -1;
    char keyBuffer[kKeyLength];
    char dataBuffer[kDataLength];
    char last[kKeyLength] = {};
    DBT k = bytes(keyBuffer, 0);
    k.ulen = kKeyLength;
    k.flags = DB_DBT_USERMEM;
    DBT v = bytes(dataBuffer, 0);
    v.ulen = kDataLength;
    v.flags = DB_DBT_USERMEM;
    int64_t seen = 0;
    bool ordered = true;
    int rc;
    while ((rc = cursor->get(cursor, &k, &v, DB_NEXT)) == 0) {
      // Keys must rise strictly, so a repeated key counts as disorder too; seen > 0 skips the
      // comparison while last holds no key yet.
      if (k.size != static_cast<u_int32_t>(kKeyLength) || v.size != static_cast<u_int32_t>(kDataLength) ||
          (seen > 0 && std::memcmp(last, keyBuffer, kKeyLength) >= 0)) {
        ordered = false;
        break;
      }
      std::memcpy(last, keyBuffer, kKeyLength);
      ++seen;
    }
    // After a break rc is still 0 and ordered stays false. DB_NOTFOUND is the normal end of the
    // walk.
    if (rc != 0 && rc != DB_NOTFOUND) ordered = note(rc);
    cursor->close(cursor);
    return ordered ? seen : -1;
  }
  std::unique_ptr<Reader> reader() override { return std::make_unique<BerkeleyDbReader>(db_); }
  void close() override {
    // The database has to close before its environment. Nulling both pointers lets the destructor
    // call close() again without effect.
    if (db_ != nullptr) db_->close(db_, DB_NOSYNC);
    db_ = nullptr;
    if (env_ != nullptr) env_->close(env_, 0);
    env_ = nullptr;
  }
  std::string lastError() override { return std::string("Berkeley DB: ") + db_strerror(last_); }
  ~BerkeleyDbStore() override { close(); }

 private:
  bool note(int rc) {
    if (rc != 0) last_ = rc;
    return rc == 0;
  }
  bool put(const char* key, const char* data, u_int32_t flags) {
    DBT k = bytes(key, kKeyLength);
    DBT v = bytes(data, kDataLength);
    return note(db_->put(db_, nullptr, &k, &v, flags));
  }

  DB_ENV* env_ = nullptr;
  DB* db_ = nullptr;
  int last_ = 0;
};

}  // namespace

std::unique_ptr<Store> makeBerkeleyDbStore() { return std::make_unique<BerkeleyDbStore>(); }

}  // namespace bench
