// The handles the dynamic-library layer gave out, with the number of loads
// each stands for (a library loaded twice has one handle). findSymbol and
// unloadLibrary accept only these, so a stale or made-up handle never
// reaches the system. Shared by both platforms' dynlib.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

namespace kvp {

class LoadedLibraries {
 public:
  // Never destroyed: libraries may still be unloaded from static destructors.
  static LoadedLibraries& instance() {
    static LoadedLibraries* libraries = new LoadedLibraries();
    return *libraries;
  }

  void add(intptr_t handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    ++counts_[handle];
  }

  bool contains(intptr_t handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    return counts_.count(handle) != 0;
  }

  // Counts one unload; false when the handle was not given out (then the
  // system must not be asked to unload it).
  bool remove(intptr_t handle) {
    std::lock_guard<std::mutex> guard(mutex_);
    auto it = counts_.find(handle);
    if (it == counts_.end()) return false;
    if (--it->second == 0) counts_.erase(it);
    return true;
  }

 private:
  std::mutex mutex_;
  std::map<intptr_t, int> counts_;
};

}  // namespace kvp
