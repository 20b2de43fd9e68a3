// SQLite in the compare benchmark: one table of a blob key (primary key,
// WITHOUT ROWID) and a blob value, journal_mode=WAL, synchronous=OFF, a
// 256 MiB page cache; prepared statements; each write without begin() is a
// transaction of its own (autocommit). Each reading thread has its own
// read-only connection.
#include <sqlite3.h>

#include <cstring>
#include <string>

#include "bench/compare_store.h"

namespace bench {
namespace {

// Has a connection of its own because SQLITE_OPEN_NOMUTEX forbids using one connection from two
// threads at the same time.
class SqliteReader : public Reader {
 public:
  explicit SqliteReader(const std::string& path) {
    if (sqlite3_open_v2(path.c_str(), &db_, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, "PRAGMA cache_size=-262144", nullptr, nullptr, nullptr) != SQLITE_OK ||
        sqlite3_prepare_v2(db_, "SELECT v FROM kv WHERE k = ?1", -1, &select_, nullptr) != SQLITE_OK) {
      // A null select_ is what ok() reports as failure. db_ is kept, since a failed open can still
      // leave a handle that the destructor must close.
      select_ = nullptr;
    }
  }
  ~SqliteReader() override {
    // The statement goes first, because sqlite3_close refuses a connection that still has
    // unfinalized statements. Both calls accept null.
    sqlite3_finalize(select_);
    sqlite3_close(db_);
  }
  bool ok() const { return select_ != nullptr; }
  bool get(const char* key, char* data) override {
    // SQLITE_STATIC means SQLite does not copy the key, so the caller's buffer must stay unchanged
    // until the step is done.
    sqlite3_bind_blob(select_, 1, key, kKeyLength, SQLITE_STATIC);
    bool found = false;
    if (sqlite3_step(select_) == SQLITE_ROW && sqlite3_column_bytes(select_, 0) == kDataLength) {
      std::memcpy(data, sqlite3_column_blob(select_, 0), kDataLength);
      found = true;
    }
    // The reset ends the read and allows the next bind. It also invalidates the column's blob
    // pointer, hence the copy before it.
    sqlite3_reset(select_);
    return found;
  }

 private:
  sqlite3* db_ = nullptr;
  sqlite3_stmt* select_ = nullptr;
};

class SqliteStore : public Store {
 public:
  bool create(const std::string& folder, uint32_t, std::string& error) override {
    path_ = folder + "/compare.sqlite";
    const char* setup =
        "PRAGMA journal_mode=WAL; PRAGMA synchronous=OFF; PRAGMA cache_size=-262144;"
        "CREATE TABLE kv (k BLOB PRIMARY KEY, v BLOB NOT NULL) WITHOUT ROWID;";
    // The order matters: the table must exist before the statements that name it can be prepared,
    // and the first failure skips the rest.
    if (sqlite3_open_v2(path_.c_str(), &db_, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX,
                        nullptr) != SQLITE_OK ||
        sqlite3_exec(db_, setup, nullptr, nullptr, nullptr) != SQLITE_OK ||
        !prepare("INSERT INTO kv (k, v) VALUES (?1, ?2)", &insert_) ||
        !prepare("UPDATE kv SET v = ?2 WHERE k = ?1", &update_) || !prepare("DELETE FROM kv WHERE k = ?1", &remove_) ||
        !prepare("BEGIN", &begin_) || !prepare("COMMIT", &commit_)) {
      error = db_ != nullptr ? sqlite3_errmsg(db_) : "cannot open";
      return false;
    }
    return true;
  }
  bool begin() override { return run(begin_, nullptr, nullptr); }
  bool commit() override { return run(commit_, nullptr, nullptr); }
  bool insert(const char* key, const char* data) override { return run(insert_, key, data); }
  bool update(const char* key, const char* data) override {
    // An UPDATE that matches no row still finishes normally, so only the change count reveals a
    // missing key. remove() relies on the same test.
    return run(update_, key, data) && sqlite3_changes(db_) == 1;
  }
  bool remove(const char* key) override { return run(remove_, key, nullptr) && sqlite3_changes(db_) == 1; }
  int64_t scan() override {
    sqlite3_stmt* all = nullptr;
    // SQLite compares blobs byte by byte, the same order that memcmp checks below.
    if (!prepare("SELECT k, v FROM kv ORDER BY k", &all)) return -1;
    char last[kKeyLength] = {};
    char data[kDataLength];
    int64_t seen = 0;
    bool ordered = true;
    int rc;
    while ((rc = sqlite3_step(all)) == SQLITE_ROW) {
      if (sqlite3_column_bytes(all, 0) != kKeyLength || sqlite3_column_bytes(all, 1) != kDataLength ||
          (seen > 0 && std::memcmp(last, sqlite3_column_blob(all, 0), kKeyLength) >= 0)) {
        ordered = false;
        break;
      }
      std::memcpy(last, sqlite3_column_blob(all, 0), kKeyLength);
      std::memcpy(data, sqlite3_column_blob(all, 1), kDataLength);
      ++seen;
    }
    // After a break rc is still SQLITE_ROW and ordered is already false; SQLITE_DONE is the normal
    // end.
    if (rc != SQLITE_ROW && rc != SQLITE_DONE) ordered = false;
    sqlite3_finalize(all);
    return ordered ? seen : -1;
  }
  std::unique_ptr<Reader> reader() override {
    auto made = std::make_unique<SqliteReader>(path_);
    if (!made->ok()) return nullptr;
    return made;
  }
  void close() override {
    // Statements are finalized before the connection closes, and the nulls make a repeated close()
    // harmless.
    for (sqlite3_stmt** statement : {&insert_, &update_, &remove_, &begin_, &commit_}) {
      sqlite3_finalize(*statement);
      *statement = nullptr;
    }
    if (db_ != nullptr) sqlite3_close(db_);
    db_ = nullptr;
  }
  std::string lastError() override { return std::string("SQLite: ") + (db_ ? sqlite3_errmsg(db_) : "closed"); }
  ~SqliteStore() override { close(); }

 private:
  bool prepare(const char* sql, sqlite3_stmt** statement) {
    return sqlite3_prepare_v2(db_, sql, -1, statement, nullptr) == SQLITE_OK;
  }
  // Relies on ?1 being the key and ?2 the value in every statement passed here. A null argument is
  // not bound: DELETE has no ?2, and BEGIN and COMMIT take no parameters. The reset readies the
  // statement for its next use, so the step's result is saved first.
  static bool run(sqlite3_stmt* statement, const char* key, const char* data) {
    if (key != nullptr) sqlite3_bind_blob(statement, 1, key, kKeyLength, SQLITE_STATIC);
    if (data != nullptr) sqlite3_bind_blob(statement, 2, data, kDataLength, SQLITE_STATIC);
    const int rc = sqlite3_step(statement);
    sqlite3_reset(statement);
    return rc == SQLITE_DONE;
  }

  std::string path_;
  sqlite3* db_ = nullptr;
  sqlite3_stmt* insert_ = nullptr;
  sqlite3_stmt* update_ = nullptr;
  sqlite3_stmt* remove_ = nullptr;
  sqlite3_stmt* begin_ = nullptr;
  sqlite3_stmt* commit_ = nullptr;
};

}  // namespace

std::unique_ptr<Store> makeSqliteStore() { return std::make_unique<SqliteStore>(); }

}  // namespace bench
