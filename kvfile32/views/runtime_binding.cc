/*
 * Finds the runtime library, loads it and keeps its command entry point for the rest of the
 * process. bindRuntime puts the fixed names into low memory, walks the candidate list and fills
 * g_binding only once everything has succeeded. sendToRuntime and runtimeName then work from
 * g_binding, and until it is filled they answer false and nullptr.
 */
#include "kvfile32/views/runtime_binding.h"

#include <cstring>

#include "platform/dynlib.h"
#include "platform/global_memory.h"
#include "platform/path.h"
#include "platform/settings.h"

namespace kv {
namespace {

using InitializeFn = void (*)();
using CommandFn = int32_t (*)(void*);
using UnInitializeFn = void (*)();

// The order must match the RuntimeName enumerators, because runtimeName uses the enumerator's
// value as the index: Open is 2 and gives "Open".
const char* const kNameTexts[] = {"*views/view", "Version", "Open", "ReadBlock$", "ReadFirst$",
                                  "GetFakeDictEntry$", "Restrict", "ClearRestrict"};
constexpr size_t kNameCount = sizeof kNameTexts / sizeof kNameTexts[0];

// bindRuntime fills a local Binding first and copies it to g_binding at the end, so a failed
// attempt leaves no half-filled state behind.
struct Binding {
  kvp::DynLib library;
  CommandFn command = nullptr;
  const char* names[kNameCount] = {};
};

// Written under the views lock only.
Binding g_binding;

// `dir` must not be empty, because back() has no character to return then; runtimeCandidates
// checks this before each call.
std::string joinFolder(const std::string& dir, const std::string& file) {
  const char last = dir.back();
  return (last == '\\' || last == '/') ? dir + file : dir + "\\" + file;
}

// The plain file name is passed on unconverted, so that the system's own library search applies to
// it. Other candidates are turned into host paths.
std::string hostForm(const std::string& candidate, const std::string& fileName) {
  return candidate == fileName ? candidate : kvp::toHostPath(candidate);
}

// Loads one candidate and checks its entry points.
bool loadComplete(const std::string& hostPath, kvp::DynLib& library, CommandFn& command,
                  InitializeFn& initialize) {
  // The handle is stored in `library` even when an entry point turns out to be missing. loadFirst
  // relies on this to tell a file that did not load (handle 0) from an incomplete library that it
  // has to unload.
  library = kvp::loadLibrary(hostPath);
  if (library.handle == 0) return false;
  initialize = reinterpret_cast<InitializeFn>(kvp::findSymbol(library, "KvnInitializeViews"));
  command = reinterpret_cast<CommandFn>(kvp::findSymbol(library, "KvnCommand"));
  void* uninitialize = kvp::findSymbol(library, "KvnUnInitialize");
  return initialize != nullptr && command != nullptr && uninitialize != nullptr;
}

enum class Probe { NotFound, Incomplete, Bound };

Probe loadFirst(const std::vector<std::string>& candidates, const std::string& fileName, kvp::DynLib& library,
                CommandFn& command, InitializeFn& initialize) {
  for (const std::string& candidate : candidates) {
    const std::string host = hostForm(candidate, fileName);
    if (host.empty()) continue;
    if (loadComplete(host, library, command, initialize)) return Probe::Bound;
    if (library.handle == 0) continue;  // not there: try the next place
    // Pointers into an unloaded library are dead, so both are cleared before returning. Otherwise
    // a caller that looked only at `command` would take the library for bound.
    kvp::unloadLibrary(library);
    command = nullptr;
    initialize = nullptr;
    return Probe::Incomplete;
  }
  return Probe::NotFound;
}

}  // namespace

std::string runtimeFileName() {
  std::string name;
  // A setting that is empty or holds a NUL character is passed over and the default name is used;
  // a C string made from such a name would end at the NUL.
  if (kvp::readLibrarySetting("ViewsRuntime", name) && !name.empty() && name.find('\0') == std::string::npos) {
    return name;
  }
  return kvp::libraryFileName("KVNWIN32.DLL");
}

std::vector<std::string> runtimeCandidates(const RuntimeSearch& search, const std::string& fileName) {
  std::vector<std::string> candidates;
  if (!search.runtimeDir.empty()) {
    candidates.push_back(joinFolder(search.runtimeDir, fileName));
    return candidates;
  }
  if (!search.workDir.empty()) candidates.push_back(joinFolder(search.workDir, fileName));
  size_t start = 0;
  // The `<=` gives the text after the last comma its turn. In "D:\P,,E:\Q" the elements start at
  // 0, 5 and 6, and the empty one at 5 is skipped. When no comma is left, `start` becomes size + 1
  // and the loop ends.
  while (start <= search.prefix.size()) {
    size_t comma = search.prefix.find(',', start);
    if (comma == std::string::npos) comma = search.prefix.size();
    const std::string element = search.prefix.substr(start, comma - start);
    if (!element.empty()) candidates.push_back(joinFolder(element, fileName));
    start = comma + 1;
  }
  candidates.push_back(fileName);
  return candidates;
}

bool runtimeBound() { return g_binding.command != nullptr; }

bool probeRuntime(const std::vector<std::string>& candidates) {
  kvp::DynLib library;
  CommandFn command = nullptr;
  InitializeFn initialize = nullptr;
  // With an empty file name no candidate counts as the plain name, so each one tried goes through
  // toHostPath; an empty candidate is skipped.
  return loadFirst(candidates, std::string(), library, command, initialize) == Probe::Bound;
}

bool bindRuntime(const RuntimeSearch& search) {
  if (runtimeBound()) return true;
  const std::string fileName = runtimeFileName();
  Binding binding;
  // The name field of the command block holds 32 bits.
  size_t pool = 0;
  for (const char* text : kNameTexts) pool += std::strlen(text) + 1;
  // Static, so that the memory outlives a failed search: the next attempt writes the same names
  // into the same place and allocates nothing new.
  static char* names = nullptr;
  if (names == nullptr) names = static_cast<char*>(kvp::allocateLowMemory(pool));
  if (names == nullptr) return false;
  char* at = names;
  for (size_t i = 0; i < kNameCount; ++i) {
    const size_t n = std::strlen(kNameTexts[i]) + 1;
    std::memcpy(at, kNameTexts[i], n);
    binding.names[i] = at;
    at += n;
  }
  InitializeFn initialize = nullptr;
  if (loadFirst(runtimeCandidates(search, fileName), fileName, binding.library, binding.command, initialize) !=
      Probe::Bound) {
    return false;
  }
  // Runs before g_binding is set, so runtimeBound is still false during this call and no command
  // can reach the runtime ahead of it.
  initialize();
  g_binding = binding;
  return true;
}

bool sendToRuntime(CommandBlock& block) {
  if (g_binding.command == nullptr) return false;
  return g_binding.command(block.bytes) == 1;
}

const char* runtimeName(RuntimeName name) {
  const size_t i = static_cast<size_t>(name);
  return i < kNameCount ? g_binding.names[i] : nullptr;
}

}  // namespace kv
