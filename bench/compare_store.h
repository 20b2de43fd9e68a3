// compare_store: the store interface of the compare benchmark.
//
// Every store under test (this library and its peers) is driven through the
// same small interface, so that the workload in compare_main.cc is the same
// code for each. Records are a 10-byte key and 100 data bytes. A store is
// created empty in a folder of its own; none of them syncs to the device.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace bench {

constexpr int kKeyLength = 10;
constexpr int kDataLength = 100;

// Lookups of one thread. Made and used by that thread only; only made while
// no writer is active.
class Reader {
 public:
  virtual ~Reader() = default;
  // Seeks `key` and reads its record: true when found with kDataLength
  // data bytes (copied to `data`).
  virtual bool get(const char* key, char* data) = 0;
};

class Store {
 public:
  virtual ~Store() = default;
  // Creates the empty store in `folder` (which exists and is empty).
  // False with a message in `error` when it cannot.
  virtual bool create(const std::string& folder, uint32_t expectedRecords, std::string& error) = 0;
  // A group of writes: begin() and commit() around up to 1000 writes. With
  // neither, every write is its own operation.
  virtual bool begin() = 0;
  virtual bool commit() = 0;
  // Writes: true on success. insert fails for an existing key, update and
  // remove for a missing one (where the store says so).
  virtual bool insert(const char* key, const char* data) = 0;
  virtual bool update(const char* key, const char* data) = 0;
  virtual bool remove(const char* key) = 0;
  // Every record in key order: the count seen, -1 on failure or disorder.
  virtual int64_t scan() = 0;
  virtual std::unique_ptr<Reader> reader() = 0;
  // Closes the store (the folder stays; the caller removes it).
  virtual void close() = 0;
  // The last failure in words.
  virtual std::string lastError() = 0;
};

std::unique_ptr<Store> makeKvfile32Store();
std::unique_ptr<Store> makeLmdbStore();
std::unique_ptr<Store> makeBerkeleyDbStore();
std::unique_ptr<Store> makeSqliteStore();

}  // namespace bench
