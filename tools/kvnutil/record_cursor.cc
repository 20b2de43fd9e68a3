#include "tools/kvnutil/record_cursor.h"

#include <algorithm>
#include <cstring>

#include "kvfile32.h"
#include "kvfile32/error.h"

namespace kvnutil {

namespace {

// KVK_seek's key number for physical order.
constexpr int32_t kPhysicalOrder = -1000;
// Read modes of KVK_read.
constexpr int32_t kReadCurrent = 1;
constexpr int32_t kReadNext = 2;

bool recordNumber(const std::string& text, uint32_t& n) {
  if (text.empty() || text.size() > 8) return false;
  n = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  return true;
}

}  // namespace

RecordCursor::RecordCursor(int32_t handle, const FileShape& shape, const Selection& selection)
    : handle_(handle), shape_(shape), selection_(selection) {}

bool RecordCursor::start(std::string& message) {
  const Selection& s = selection_;
  key_.assign(static_cast<size_t>(shape_.keyBufSize) + 16, 0);
  buffer_.assign(std::max<size_t>(65536, static_cast<size_t>(shape_.recordBufSize) * 2), 0);
  if (s.physical) {
    if (!shape_.dataBlocks) {
      message = "physical order: only files with data blocks have one";
      return false;
    }
    if (KVK_seek(handle_, "", 0, kPhysicalOrder) != 0) {
      message = "physical order: " + lastLibraryError();
      return false;
    }
    mode_ = kReadNext;  // the position stands before the first slot
    return true;
  }
  if (shape_.indexed) {
    if (s.key != 0) {
      message = "--key " + std::to_string(s.key) + ": indexed files are in record number order only";
      return false;
    }
    uint32_t from = 0;
    if ((s.hasFrom && !recordNumber(s.from, from)) || (s.hasTo && !recordNumber(s.to, toNumber_))) {
      message = "--from and --to are record numbers of at most 8 digits in indexed files";
      return false;
    }
    const std::string digits = s.hasFrom ? s.from : std::string();
    if (KVK_seek(handle_, digits.data(), static_cast<int32_t>(digits.size()), 1) != 0) {
      message = "--from: " + lastLibraryError();
      return false;
    }
    mode_ = kReadCurrent;
    return true;
  }
  if (s.key > shape_.lastKey) {
    message = "--key " + std::to_string(s.key) + ": the file has keys 0.." + std::to_string(shape_.lastKey);
    return false;
  }
  if (shape_.keysOnly && s.key != 0) {
    message = "--key " + std::to_string(s.key) +
              ": a file of keys only keeps no records to build other keys from; dump it by key 0";
    return false;
  }
  if (s.hasTo) {
    adjustedTo_ = s.to;
    if (!s.to.empty() && KVK_keyadjust(handle_, &adjustedTo_[0], static_cast<int32_t>(s.to.size()), s.key + 1) != 0) {
      message = "--to: " + lastLibraryError() + " (longer than the key's value?)";
      return false;
    }
  }
  const std::string from = s.hasFrom ? s.from : std::string();
  if (KVK_seek(handle_, from.data(), static_cast<int32_t>(from.size()), s.key + 1) != 0 &&
      KVK_geterrno() != kv::kErrInvalidKey) {
    message = "--from: " + lastLibraryError() + (KVK_geterrno() == kv::kErrLength ? " (longer than the key's value?)" : "");
    return false;
  }
  // After the seek, a current read gives the first record not below the
  // value, whether or not an equal key was found.
  mode_ = kReadCurrent;
  return true;
}

int RecordCursor::readInto(int32_t mode, int32_t& length, std::string& message) {
  int32_t n = KVK_read(handle_, buffer_.data(), static_cast<int32_t>(buffer_.size()), mode);
  if (n == -2) {
    // A record longer than the buffer (pieces beyond the record length):
    // ask its length and read it again from the position it moved to.
    const int32_t total = KVK_read(handle_, nullptr, 0, kReadCurrent);
    if (total < 0) {
      message = "reading a long record: " + lastLibraryError();
      return -1;
    }
    buffer_.assign(static_cast<size_t>(total) + 16, 0);
    n = KVK_read(handle_, buffer_.data(), static_cast<int32_t>(buffer_.size()), kReadCurrent);
  }
  if (n == -1) {
    if (KVK_geterrno() == kv::kErrEndOfFile) return 0;
    message = "reading: " + lastLibraryError();
    return -1;
  }
  if (n < 0) {
    message = "reading: the record does not fit " + std::to_string(buffer_.size()) + " bytes";
    return -1;
  }
  length = n;
  return 1;
}

int RecordCursor::next(Record& record, std::string& message) {
  int32_t n = 0;
  const int got = readInto(mode_, n, message);
  mode_ = kReadNext;
  if (got <= 0) return got;
  const uint8_t* bytes = buffer_.data();
  const int32_t keyArea = std::min(shape_.keyLength, n);
  if (shape_.indexed) {
    record.key.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(keyArea));
    int32_t end = n;
    while (end > keyArea && bytes[end - 1] == 0) --end;
    record.data.assign(reinterpret_cast<const char*>(bytes) + keyArea, static_cast<size_t>(end - keyArea));
  } else if (shape_.keysOnly) {
    // The record is its primary key: take the key's value, with the
    // transformations that undo themselves undone.
    const int32_t k = KVK_GetKey(handle_, key_.data(), static_cast<int32_t>(key_.size()), 0);
    if (k < 0) {
      message = "reading the key: " + lastLibraryError();
      return -1;
    }
    int32_t end = std::min(k, shape_.keyLength);
    while (end > 0 && key_[end - 1] == 0) --end;
    record.key.assign(reinterpret_cast<const char*>(key_.data()), static_cast<size_t>(end));
    record.data.clear();
  } else {
    // The record's first byte says how much of the key area it uses; the
    // read hands back the whole area, padded with zero bytes.
    const OpenFile* file = KVK_deffh(handle_);
    int32_t used = keyArea;
    if (file != nullptr && file != reinterpret_cast<OpenFile*>(-1) && file->recordBuf != nullptr) {
      used = std::min<int32_t>(file->recordBuf[0] & 0x7F, keyArea);
    }
    record.key.assign(reinterpret_cast<const char*>(bytes), static_cast<size_t>(used));
    record.data.assign(reinterpret_cast<const char*>(bytes) + keyArea, static_cast<size_t>(n - keyArea));
  }
  if (selection_.hasTo && !selection_.physical) {
    bool past = false;
    if (!pastEnd(message, past)) return -1;
    if (past) return 0;
  }
  return 1;
}

bool RecordCursor::pastEnd(std::string& message, bool& past) {
  if (shape_.indexed) {
    const int32_t position = KVK_getpos(handle_);
    past = position < 0 || static_cast<uint32_t>(position) > toNumber_;
    return true;
  }
  const int32_t k = KVK_GetKey(handle_, key_.data(), static_cast<int32_t>(key_.size()), selection_.key);
  if (k < 0) {
    message = "reading the key: " + lastLibraryError();
    return false;
  }
  // Compare in the stored form, the order of the key: the first bytes of
  // this record's key value against the --to value.
  const size_t length = adjustedTo_.size();
  if (length == 0) {
    past = false;
    return true;
  }
  std::string value(reinterpret_cast<const char*>(key_.data()), length);
  if (KVK_keyadjust(handle_, &value[0], static_cast<int32_t>(length), selection_.key + 1) != 0) {
    message = "comparing keys: " + lastLibraryError();
    return false;
  }
  past = std::memcmp(value.data(), adjustedTo_.data(), length) > 0;
  return true;
}

}  // namespace kvnutil
