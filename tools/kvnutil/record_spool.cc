/*
 * Keeps records in a temporary file, each part behind its length, and reads them back in the order
 * they were added. The calls run create, add for each record, rewind, then next until it returns
 * 0. One stream serves both directions, so rewind has to stand between the last add and the first
 * next.
 */
#include "tools/kvnutil/record_spool.h"

#include <cstdio>
#include <filesystem>

#include "kvfile32/byte_order.h"

namespace kvnutil {

namespace {

// No record of a keyed file comes near this: a piece holds at most 32767
// data bytes, and a chain is cut at the file's length.
constexpr uint32_t kLargestSpooledPart = 0x7FFFFFFF;

bool readPart(std::fstream& in, std::string& out) {
  uint8_t length[4];
  if (!in.read(reinterpret_cast<char*>(length), sizeof length)) return false;
  const uint32_t n = kv::getBE32(length);
  if (n > kLargestSpooledPart) return false;
  out.resize(n);
  return n == 0 || static_cast<bool>(in.read(&out[0], static_cast<std::streamsize>(n)));
}

}  // namespace

// Closes first because Windows does not delete a file that is open this way. The error_code form
// of remove reports a failure without throwing out of the destructor.
RecordSpool::~RecordSpool() {
  if (file_.is_open()) file_.close();
  if (!path_.empty()) {
    std::error_code ec;
    std::filesystem::remove(path_, ec);
  }
}

bool RecordSpool::create(const std::string& hostPath) {
  path_ = hostPath;
  file_.open(hostPath, std::ios::in | std::ios::out | std::ios::binary | std::ios::trunc);
  return file_.is_open();
}

bool RecordSpool::add(const uint8_t* key, size_t keyLength, const uint8_t* data, size_t dataLength) {
  uint8_t length[4];
  kv::putBE32(length, static_cast<uint32_t>(keyLength));
  file_.write(reinterpret_cast<const char*>(length), sizeof length);
  file_.write(reinterpret_cast<const char*>(key), static_cast<std::streamsize>(keyLength));
  kv::putBE32(length, static_cast<uint32_t>(dataLength));
  file_.write(reinterpret_cast<const char*>(length), sizeof length);
  file_.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(dataLength));
  if (!file_) return false;
  ++count_;
  return true;
}

bool RecordSpool::rewind() {
  file_.flush();
  file_.clear();
  file_.seekg(0);
  return static_cast<bool>(file_);
}

int RecordSpool::next(Record& record) {
  // The end of the file is a normal end only here, between records; running out inside a part
  // gives -1.
  if (file_.peek() == std::char_traits<char>::eof()) return file_.eof() ? 0 : -1;
  if (!readPart(file_, record.key) || !readPart(file_, record.data)) return -1;
  return 1;
}

}  // namespace kvnutil
