// The table that numbers the open files of the file layer.
//
// Descriptors are small positive numbers: the slot index plus one, so that 0
// never names a file. A freed slot is reused by the next open, lowest first,
// which keeps the numbers small as the library's tables expect.
//
// Each slot holds a shared reference to the host's open file. `find` hands a
// caller its own reference, so a thread that is still reading through a
// descriptor that another thread closes keeps a valid host file until its call
// ends; the host file is closed when the last reference goes. A closed
// descriptor number can therefore never reach a host file that a later open
// got (the number may name that later file, as any reused number does).
//
// Every member is safe to call from any thread with any descriptor value.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

namespace kvp {

template <typename HostFile>
class DescriptorTable {
 public:
  // The most files open at once; an open beyond it fails rather than growing
  // the table without bound.
  static constexpr int32_t kMaxOpen = 1 << 16;

  // Stores `file` in a free slot and returns its descriptor, or 0 when the
  // table is full (the caller then closes the host file by dropping it).
  int32_t add(std::shared_ptr<HostFile> file) {
    std::lock_guard<std::mutex> guard(mutex_);
    for (size_t i = 0; i < slots_.size(); ++i) {
      if (!slots_[i]) {
        slots_[i] = std::move(file);
        return static_cast<int32_t>(i + 1);
      }
    }
    if (slots_.size() >= static_cast<size_t>(kMaxOpen)) return 0;
    slots_.push_back(std::move(file));
    return static_cast<int32_t>(slots_.size());
  }

  // The open file named by `fd`, or an empty reference when it names none.
  std::shared_ptr<HostFile> find(int32_t fd) const {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fd <= 0 || static_cast<uint32_t>(fd) > slots_.size()) return nullptr;
    return slots_[static_cast<size_t>(fd) - 1];
  }

  // Frees the slot of `fd` and returns what it held (empty when it held
  // nothing). The host file closes when the returned reference and every
  // reference handed out by `find` are gone.
  std::shared_ptr<HostFile> remove(int32_t fd) {
    std::lock_guard<std::mutex> guard(mutex_);
    if (fd <= 0 || static_cast<uint32_t>(fd) > slots_.size()) return nullptr;
    std::shared_ptr<HostFile> file = std::move(slots_[static_cast<size_t>(fd) - 1]);
    slots_[static_cast<size_t>(fd) - 1].reset();
    return file;
  }

 private:
  mutable std::mutex mutex_;
  std::vector<std::shared_ptr<HostFile>> slots_;
};

}  // namespace kvp
