// The table that numbers the open files of the file layer.
//
// Descriptors are small positive numbers: the slot index plus one, so that 0
// never names a file. A freed slot is reused by the next open, lowest first,
// which keeps the numbers small as the library's tables expect.
//
// Every read, write and lock of the file layer looks its descriptor up here,
// from any number of threads at once, so the lookup takes no lock: the slots
// live in fixed chunks that are never moved or freed while the table lives,
// and each slot has one atomic state word that says whether the slot names
// an open file and how many calls are using it. Only opening takes a mutex
// (it searches for the lowest free slot); closing and looking up do not.
//
// A call holds a `Use` of its file for as long as it works on it. Closing a
// descriptor takes its number away at once (later lookups fail), but the
// host file itself is closed by whoever lets go of it last: the close itself
// when no call is using it, otherwise the last such call as it ends. A
// thread that is still reading through a descriptor that another thread
// closes therefore keeps a valid host file until its call ends, and a closed
// descriptor number can never reach a host file that a later open got
// through a call that began before the close. (A call that begins after the
// close and after a later open took the same number reaches that later file,
// as any reused number does.)
//
// The library itself never closes a descriptor that another of its threads
// is using: every file is used and closed under its environment's
// operationLock. The guarantees above are for callers that do not keep to
// that, and for tests.
//
// Every member is safe to call from any thread with any descriptor value.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>

namespace kvp {

template <typename HostFile>
class DescriptorTable {
  struct Slot;

 public:
  // The most files open at once; an open beyond it fails rather than growing
  // the table without bound.
  static constexpr int32_t kMaxOpen = 1 << 16;

  // One call's hold on an open file: the host file stays open while any
  // `Use` of it lives. Empty when the lookup found no open file.
  class Use {
   public:
    Use() = default;
    Use(Use&& other) noexcept : slot_(other.slot_) { other.slot_ = nullptr; }
    Use& operator=(Use&& other) noexcept {
      if (this != &other) {
        if (slot_ != nullptr) letGo(*slot_);
        slot_ = other.slot_;
        other.slot_ = nullptr;
      }
      return *this;
    }
    Use(const Use&) = delete;
    Use& operator=(const Use&) = delete;
    ~Use() {
      if (slot_ != nullptr) letGo(*slot_);
    }

    explicit operator bool() const { return slot_ != nullptr; }
    HostFile* operator->() const { return slot_->file; }
    HostFile& operator*() const { return *slot_->file; }

   private:
    friend class DescriptorTable;
    explicit Use(Slot* slot) : slot_(slot) {}
    Slot* slot_ = nullptr;
  };

  DescriptorTable() = default;
  DescriptorTable(const DescriptorTable&) = delete;
  DescriptorTable& operator=(const DescriptorTable&) = delete;

  // Only for tables that no thread uses any more (the file layer's own table
  // is never destroyed): closes what is left open.
  ~DescriptorTable() {
    for (auto& entry : chunks_) {
      Chunk* chunk = entry.load(std::memory_order_acquire);
      if (chunk == nullptr) continue;
      for (Slot& slot : chunk->slots) delete slot.file;
      delete chunk;
    }
  }

  // Stores `file` in the lowest free slot and returns its descriptor, or 0
  // when the table is full or out of memory (the host file is then closed
  // as `file` goes).
  int32_t add(std::unique_ptr<HostFile> file) {
    std::lock_guard<std::mutex> guard(addMutex_);
    for (int32_t i = 0; i < kMaxOpen; ++i) {
      std::atomic<Chunk*>& entry = chunks_[i / kChunkSlots];
      Chunk* chunk = entry.load(std::memory_order_acquire);
      if (chunk == nullptr) {
        chunk = new (std::nothrow) Chunk();
        if (chunk == nullptr) return 0;
        entry.store(chunk, std::memory_order_release);
      }
      Slot& slot = chunk->slots[i % kChunkSlots];
      uint32_t expected = 0;
      // Only openers (under addMutex_) move a slot out of the free state,
      // but the last user of a closed slot frees it at any time.
      if (!slot.state.compare_exchange_strong(expected, kBusy, std::memory_order_acquire)) continue;
      slot.file = file.release();
      slot.state.store(kOpen, std::memory_order_release);
      return i + 1;
    }
    return 0;
  }

  // A hold on the open file named by `fd`, empty when it names none.
  Use find(int32_t fd) const {
    Slot* slot = slotOf(fd);
    if (slot == nullptr) return Use();
    uint32_t state = slot->state.load(std::memory_order_relaxed);
    do {
      if ((state & kOpen) == 0 || (state & kUsers) == kUsers) return Use();
    } while (!slot->state.compare_exchange_weak(state, state + 1, std::memory_order_acquire,
                                                std::memory_order_relaxed));
    return Use(slot);
  }

  // Takes the number `fd` away; true when it named an open file. The host
  // file is closed now, or by the last call still using it.
  bool remove(int32_t fd) {
    Slot* slot = slotOf(fd);
    if (slot == nullptr) return false;
    uint32_t state = slot->state.load(std::memory_order_relaxed);
    for (;;) {
      if ((state & kOpen) == 0) return false;
      if ((state & kUsers) == 0) {
        if (slot->state.compare_exchange_weak(state, kBusy, std::memory_order_acq_rel, std::memory_order_relaxed)) {
          destroy(*slot);
          return true;
        }
      } else if (slot->state.compare_exchange_weak(state, state & ~kOpen, std::memory_order_acq_rel,
                                                   std::memory_order_relaxed)) {
        return true;
      }
    }
  }

 private:
  // The state word of a slot: kOpen while the descriptor names the file,
  // kBusy while an opener fills the slot or the last user empties it, and
  // the number of calls using the file in the bits below. 0 = free.
  static constexpr uint32_t kOpen = 1u << 31;
  static constexpr uint32_t kBusy = 1u << 30;
  static constexpr uint32_t kUsers = kBusy - 1;

  static constexpr int32_t kChunkSlots = 256;
  static constexpr int32_t kChunks = kMaxOpen / kChunkSlots;

  struct Slot {
    std::atomic<uint32_t> state{0};
    HostFile* file = nullptr;  // set while the state is not free
  };
  struct Chunk {
    Slot slots[kChunkSlots];
  };

  Slot* slotOf(int32_t fd) const {
    if (fd <= 0 || fd > kMaxOpen) return nullptr;
    const int32_t index = fd - 1;
    Chunk* chunk = chunks_[index / kChunkSlots].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : &chunk->slots[index % kChunkSlots];
  }

  // Ends one call's use; the last use of a closed descriptor closes the
  // host file and frees the slot.
  static void letGo(Slot& slot) {
    uint32_t state = slot.state.load(std::memory_order_relaxed);
    for (;;) {
      if (state == 1) {
        if (slot.state.compare_exchange_weak(state, kBusy, std::memory_order_acq_rel, std::memory_order_relaxed)) {
          destroy(slot);
          return;
        }
      } else if (slot.state.compare_exchange_weak(state, state - 1, std::memory_order_acq_rel,
                                                  std::memory_order_relaxed)) {
        return;
      }
    }
  }

  static void destroy(Slot& slot) {
    delete slot.file;  // closes the host file
    slot.file = nullptr;
    slot.state.store(0, std::memory_order_release);
  }

  std::mutex addMutex_;
  std::atomic<Chunk*> chunks_[kChunks] = {};
};

}  // namespace kvp
