#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "kvfile32/environment.h"
#include "kvfile32/error.h"
#include "kvfile32/export_guard.h"
#include "kvfile32/thread_state.h"
#include "kvfile32.h"

namespace kv {
namespace {

TEST(ErrorTable, TextsByNumber) {
  const struct {
    int32_t number;
    const char* text;
  } cases[] = {
      {0, "Okay"},
      {2, "Bad file handle number"},
      {5, "Bad file type -- Not a KEYED file"},
      {23, "File header or record busy -- retry later"},
      {24, "File full"},
      {26, "Duplicate key not allowed"},
      {31, "File error : Password Incorrect"},
      {35, "Access Violation: File is in Read Only mode"},
      {38, "File header is busy -- retry later"},
      {40, "Views object version wrong"},
      {25, "Unknown error"},
      {41, "Unknown error"},
      {-1, "Unknown error"},
      {0x7fffffff, "Unknown error"},
  };
  for (const auto& c : cases) EXPECT_STREQ(errorText(c.number), c.text) << c.number;
}

TEST(ErrorModel, FreshThreadStartsAtZeroAndFailuresStick) {
  std::thread([] {
    EXPECT_EQ(KVK_geterrno(), 0);
    EXPECT_STREQ(KVK_strerr(), "Okay");
    EXPECT_EQ(KVSetEnvMode(0, 99, 0), -1);
    EXPECT_EQ(KVK_geterrno(), 5);
    EXPECT_EQ(KVSetEnvMode(0, 1, 0), 0);  // a success does not clear it
    EXPECT_EQ(KVK_geterrno(), 5);
    EXPECT_STREQ(KVK_strerr(), "Bad file type -- Not a KEYED file");
  }).join();
}

TEST(ErrorModel, RaiseReturnsThroughInnermostTrap) {
  std::thread([] {
    int32_t inner = 0;
    int32_t outer = guardedCall<int32_t>(-1, [&] {
      inner = guardedCall<int32_t>(-1, [&]() -> int32_t { raise(kErrFileFull); });
      EXPECT_EQ(threadState()->errorNumber, kErrFileFull);
      return 7;
    });
    EXPECT_EQ(inner, -1);
    EXPECT_EQ(outer, 7);
    EXPECT_EQ(KVK_geterrno(), kErrFileFull);
    EXPECT_EQ(guardedCall<int32_t>(-1, []() -> int32_t { throw std::bad_alloc(); }), -1);
    EXPECT_EQ(KVK_geterrno(), kErrNoMemory);
  }).join();
}

// A failure while the thread holds the listLock and the operationLock of its
// current file leaves neither held: another thread can take both at once.
TEST(ErrorModel, RaiseReleasesLocksOfCurrentFile) {
  int32_t handle = KVK_AllocEnv();
  ASSERT_GT(handle, 0);
  Environment* env = findEnvironment(handle);
  ASSERT_NE(env, nullptr);
  OpenFile file{};
  file.env = env;
  std::thread([&] {
    int32_t r = guardedCall<int32_t>(-1, [&]() -> int32_t {
      threadState()->currentFile = &file;
      enterListLock(*env);  // held without a guard, as a faulty path might
      enterOperationLock(file);
      enterOperationLock(file);  // second entry for the same file does nothing
      EXPECT_EQ(file.lockDepth, 1);
      raise(kErrWrite);
    });
    EXPECT_EQ(r, -1);
    EXPECT_EQ(KVK_geterrno(), kErrWrite);
  }).join();
  EXPECT_EQ(file.lockOwner, nullptr);
  EXPECT_EQ(file.lockDepth, 0);
  std::atomic<bool> took{false};
  std::thread([&] {
    ListLockGuard list(*env);
    OperationLockGuard op(file);
    took = true;
  }).join();
  EXPECT_TRUE(took);
  KVK_DeAllocEnv(handle);
}

// The start-up registers the teardown and failure hooks of every part by
// name: none may be missing however the library is linked.
TEST(Environments, StartUpRegistersEveryPartsHooks) {
  defaultEnvironment();
  LibraryHooks& hooks = libraryHooks();
  EXPECT_NE(hooks.rollback.load(), nullptr);
  EXPECT_NE(hooks.closeFile.load(), nullptr);
  EXPECT_NE(hooks.unlockHeaderForce.load(), nullptr);
  EXPECT_NE(hooks.freeRestrictions.load(), nullptr);
}

TEST(Environments, HandlesAreDistinctOpaqueAndBecomeCurrent) {
  std::thread([] {
    int32_t a = KVK_AllocEnv();
    int32_t b = KVK_AllocEnv();
    ASSERT_NE(a, -1);
    ASSERT_NE(b, -1);
    EXPECT_NE(a, 0);
    EXPECT_NE(b, 0);
    EXPECT_NE(a, b);
    EXPECT_EQ(&currentEnvironment(), findEnvironment(b));
    // Modes of a new environment start at their defaults, copied from nothing.
    ASSERT_EQ(KVK_LockMode(a, 9), 1);
    EXPECT_EQ(KVGetEnvMode(b, 3), 1);
    EXPECT_EQ(KVGetEnvMode(a, 3), 9);
    KVK_DeAllocEnv(a);
    KVK_DeAllocEnv(b);
    EXPECT_EQ(findEnvironment(a), nullptr);
  }).join();
}

TEST(Environments, DeAllocOfCurrentFallsBackToDefault) {
  std::thread([] {
    int32_t e = KVK_AllocEnv();
    ASSERT_EQ(KVK_dirty(1), 0);  // in e
    KVK_DeAllocEnv(e);
    EXPECT_EQ(&currentEnvironment(), &defaultEnvironment());
    EXPECT_EQ(KVGetEnvMode(0, 2), defaultEnvironment().dirtyRead.load());
    EXPECT_EQ(KVGetEnvMode(e, 2), -1);  // the handle is dead
  }).join();
}

TEST(Environments, DeAllocOfUnknownHandleChangesNothing) {
  int32_t e = KVK_AllocEnv();
  ASSERT_EQ(KVK_BurstMode(e, 1), 0);
  for (int32_t h : {0, -1, e + 1000, 0x7fffffff, static_cast<int32_t>(0x80000000)}) KVK_DeAllocEnv(h);
  EXPECT_EQ(KVGetEnvMode(e, 1), 1);
  KVK_DeAllocEnv(e);
  KVK_DeAllocEnv(e);  // twice: the second finds nothing
}

// Many live environments: each handle names its own until it is freed,
// whatever the order of freeing, and freed ones name nothing.
TEST(Environments, ManyEnvironmentsAreFoundAndFreedInAnyOrder) {
  std::thread([] {
    std::vector<int32_t> handles;
    for (int i = 0; i < 3000; ++i) {
      handles.push_back(KVK_AllocEnv());
      ASSERT_GT(handles.back(), 0);
      ASSERT_EQ(KVK_LockMode(handles.back(), 2 + i % 3), 1);
    }
    for (size_t i = 0; i < handles.size(); i += 2) KVK_DeAllocEnv(handles[i]);  // every other one, oldest first
    for (size_t i = 0; i < handles.size(); ++i) {
      if (i % 2 == 0) {
        ASSERT_EQ(findEnvironment(handles[i]), nullptr) << i;
      } else {
        ASSERT_NE(findEnvironment(handles[i]), nullptr) << i;
        ASSERT_EQ(KVGetEnvMode(handles[i], 3), static_cast<int32_t>(2 + i % 3)) << i;
      }
    }
    const int32_t fresh = KVK_AllocEnv();
    for (int32_t h : handles) ASSERT_NE(fresh, h) << "a handle of a live environment is never given again";
    KVK_DeAllocEnv(fresh);
    for (size_t i = handles.size(); i-- > 0;) {
      if (i % 2 == 1) KVK_DeAllocEnv(handles[i]);
    }
    for (int32_t h : handles) ASSERT_EQ(findEnvironment(h), nullptr);
  }).join();
}

// Another thread's current environment is forgotten when the environment is
// freed, so that thread falls back to the DefaultEnvironment instead of
// using freed memory.
TEST(Environments, DeAllocForgetsItForEveryThread) {
  std::atomic<int32_t> handle{0};
  std::atomic<int> step{0};
  std::thread user([&] {
    handle = KVK_AllocEnv();
    step = 1;
    while (step.load() != 2) std::this_thread::yield();
    EXPECT_EQ(&currentEnvironment(), &defaultEnvironment());
  });
  while (step.load() != 1) std::this_thread::yield();
  KVK_DeAllocEnv(handle);
  step = 2;
  user.join();
}

TEST(Threads, StateIsFreedWhenThreadEnds) {
  threadState();
  const int before = threadListSize();
  std::thread([&] {
    KVK_geterrno();
    EXPECT_EQ(threadListSize(), before + 1);
  }).join();
  EXPECT_EQ(threadListSize(), before);
}

TEST(Threads, EnvironmentOutlivesTheThreadThatMadeIt) {
  int32_t handle = 0;
  std::thread([&] {
    handle = KVK_AllocEnv();
    KVK_LockMode(handle, 5);
  }).join();
  EXPECT_EQ(KVGetEnvMode(handle, 3), 5);
  KVK_DeAllocEnv(handle);
}

TEST(Threads, NeverAllocatingThreadWorksInDefault) {
  std::thread([] { EXPECT_EQ(&currentEnvironment(), &defaultEnvironment()); }).join();
}

}  // namespace
}  // namespace kv
