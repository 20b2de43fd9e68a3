// Binding of the views runtime library.
//
// The runtime (KVNWIN32.DLL on Windows, libkvnwin32.so elsewhere, or the
// file name of the library setting "ViewsRuntime") is loaded at most once
// per process, by the first views open that finds it, and never unloaded.
// It is looked for in the environment's runtime folder alone when one is
// set; otherwise in its working folder, then in each comma-separated element
// of its prefix, then by its plain name through the system's library search.
// Empty folders are not tried (a file at the root of the current drive is
// not the runtime). The library must export KvnInitializeViews,
// KvnCommand and KvnUnInitialize; one without all three is unloaded again
// and the search ends there. KvnInitializeViews is called once, right after
// loading; KvnUnInitialize is never called.
//
// Threads: every function here is called with the views lock held.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "kvfile32/views/command_block.h"

namespace kv {

struct RuntimeSearch {
  std::string runtimeDir;  // the library's path form ("C:\KVN")
  std::string workDir;
  std::string prefix;      // comma-separated folders
};

// The runtime's file name on this host (the setting, or the default).
std::string runtimeFileName();

// The files the search tries, in order, in the library's path form, the
// plain name last (when no runtime folder is set).
std::vector<std::string> runtimeCandidates(const RuntimeSearch& search, const std::string& fileName);

// Binds the runtime if it is not bound yet; true when it is bound.
bool bindRuntime(const RuntimeSearch& search);

// Whether the runtime is bound.
bool runtimeBound();

// Loads the first of `candidates` that loads and checks its entry points,
// without touching the process's binding (for tests of the search); true
// when a complete runtime was found, which then stays loaded.
bool probeRuntime(const std::vector<std::string>& candidates);

// Calls KvnCommand with the block; true when it answered 1. False when the
// runtime is not bound.
bool sendToRuntime(CommandBlock& block);

// The names the library passes, in memory whose addresses fit the block's
// 32-bit name field; nullptr when the runtime is not bound.
enum class RuntimeName { ViewClass, Version, Open, ReadBlock, ReadFirst, GetFakeDictEntry, Restrict, ClearRestrict };
const char* runtimeName(RuntimeName name);

}  // namespace kv
