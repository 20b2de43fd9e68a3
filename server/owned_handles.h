// The environments, file handles and directory searches that one connection
// allocated or opened itself.
//
// Handles travel to the client and come back in requests; a connection may
// use only its own. A handle that this connection does not own is treated
// as one that names nothing (the library's invalid-handle path), so that no
// client can act on another client's files. When the connection ends,
// releaseAll gives back whatever the client left behind.
//
// Used by the connection's own thread only. The lists are small (a client
// holds a few environments and files); lookups are linear.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/host_files.h"

namespace kvs {

// A value that the library never gives as a handle of either kind: handles
// stay positive and environment handles are never -1.
constexpr int32_t kForeignHandle = -1;

struct OwnedFile {
  int32_t handle;
  int32_t environment;  // the environment named at the open; 0 the current one
};

struct OwnedSearch {
  int32_t handle;  // the value the client sees
  kvp::HostSearch* search;
};

struct OwnedHandles {
  std::vector<int32_t> environments;
  std::vector<OwnedFile> files;
  std::vector<OwnedSearch> searches;
  int32_t nextSearch = 1;
};

// Most files one connection may hold open at once; an open beyond it is
// closed again and answered as a failure.
constexpr size_t kMaxOwnedFiles = 65536;
// Likewise for environments: an allocation beyond it is freed again and
// answered as a failure.
constexpr size_t kMaxOwnedEnvironments = 1024;
constexpr size_t kMaxOwnedSearches = 1024;

bool ownsEnvironment(const OwnedHandles& owned, int32_t environment);
bool ownsFile(const OwnedHandles& owned, int32_t handle);

// The handle to pass to the library: `handle` itself when owned, else
// kForeignHandle. Environment 0 (the thread's current one) passes as it is.
int32_t fileForLibrary(const OwnedHandles& owned, int32_t handle);
int32_t environmentForLibrary(const OwnedHandles& owned, int32_t environment);

// False when memory runs out or the connection holds too many of them.
bool addEnvironment(OwnedHandles& owned, int32_t environment);
bool addFile(OwnedHandles& owned, int32_t handle, int32_t environment);
void forgetEnvironment(OwnedHandles& owned, int32_t environment);
void forgetFile(OwnedHandles& owned, int32_t handle);

// Records a search and gives the handle for the client, or -1 (nothing
// recorded: the caller closes the search).
int32_t addSearch(OwnedHandles& owned, kvp::HostSearch* search);
// The search behind a client's handle, or nullptr.
OwnedSearch* findSearch(OwnedHandles& owned, int32_t handle);
// Closes and forgets it; false when the handle names none of ours.
bool closeSearch(OwnedHandles& owned, int32_t handle);

// End of the connection: frees every environment it allocated (the library
// closes their files, rolls back their transactions and releases their
// record locks), closes files it still has open elsewhere and closes its
// searches. Calls into the library, on the connection's thread.
void releaseAll(OwnedHandles& owned);

}  // namespace kvs
