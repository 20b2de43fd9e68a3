// Per-connection ownership of environments, files and searches.
#include "server/owned_handles.h"

#include <algorithm>
#include <new>

#include "kvfile32.h"

namespace kvs {

bool ownsEnvironment(const OwnedHandles& owned, int32_t environment) {
  return std::find(owned.environments.begin(), owned.environments.end(), environment) != owned.environments.end();
}

bool ownsFile(const OwnedHandles& owned, int32_t handle) {
  for (const OwnedFile& f : owned.files) {
    if (f.handle == handle) return true;
  }
  return false;
}

int32_t fileForLibrary(const OwnedHandles& owned, int32_t handle) {
  return ownsFile(owned, handle) ? handle : kForeignHandle;
}

int32_t environmentForLibrary(const OwnedHandles& owned, int32_t environment) {
  if (environment == 0) return 0;
  return ownsEnvironment(owned, environment) ? environment : kForeignHandle;
}

bool addEnvironment(OwnedHandles& owned, int32_t environment) {
  if (owned.environments.size() >= kMaxOwnedEnvironments) return false;
  try {
    owned.environments.push_back(environment);
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

bool addFile(OwnedHandles& owned, int32_t handle, int32_t environment) {
  if (owned.files.size() >= kMaxOwnedFiles) return false;
  try {
    owned.files.push_back(OwnedFile{handle, environment});
  } catch (const std::bad_alloc&) {
    return false;
  }
  return true;
}

void forgetEnvironment(OwnedHandles& owned, int32_t environment) {
  auto& envs = owned.environments;
  envs.erase(std::remove(envs.begin(), envs.end(), environment), envs.end());
  // The library closed the files opened in it by name; files opened in the
  // current environment may have gone too, but their handles are never
  // given out again, so keeping them costs only a closed-file answer.
  auto& files = owned.files;
  files.erase(std::remove_if(files.begin(), files.end(),
                             [environment](const OwnedFile& f) { return f.environment == environment; }),
              files.end());
}

void forgetFile(OwnedHandles& owned, int32_t handle) {
  auto& files = owned.files;
  files.erase(std::remove_if(files.begin(), files.end(), [handle](const OwnedFile& f) { return f.handle == handle; }),
              files.end());
}

int32_t addSearch(OwnedHandles& owned, kvp::HostSearch* search) {
  if (owned.searches.size() >= kMaxOwnedSearches) return -1;
  // Client handles count up from 1 and skip -1 and 0 and any in use.
  int32_t handle = owned.nextSearch;
  while (handle <= 0 || findSearch(owned, handle) != nullptr) handle = (handle <= 0) ? 1 : handle + 1;
  try {
    owned.searches.push_back(OwnedSearch{handle, search});
  } catch (const std::bad_alloc&) {
    return -1;
  }
  owned.nextSearch = handle + 1;
  return handle;
}

OwnedSearch* findSearch(OwnedHandles& owned, int32_t handle) {
  for (OwnedSearch& s : owned.searches) {
    if (s.handle == handle) return &s;
  }
  return nullptr;
}

bool closeSearch(OwnedHandles& owned, int32_t handle) {
  auto& searches = owned.searches;
  for (auto it = searches.begin(); it != searches.end(); ++it) {
    if (it->handle == handle) {
      kvp::hostFindClose(it->search);
      searches.erase(it);
      return true;
    }
  }
  return false;
}

void releaseAll(OwnedHandles& owned) {
  for (int32_t env : owned.environments) KVK_DeAllocEnv(env);
  owned.environments.clear();
  // Files opened in an environment the client did not allocate (it freed its
  // own before opening). Handles already closed by the frees above name
  // nothing any more and are refused harmlessly.
  for (const OwnedFile& f : owned.files) KVK_close(f.handle);
  owned.files.clear();
  for (OwnedSearch& s : owned.searches) kvp::hostFindClose(s.search);
  owned.searches.clear();
}

}  // namespace kvs
