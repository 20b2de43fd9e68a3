#include "platform/thread_slot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace kvp {
namespace {

std::atomic<int> g_cleaned{0};
std::atomic<intptr_t> g_valueSum{0};

void countCleanup(void* value) {
  g_cleaned.fetch_add(1);
  g_valueSum.fetch_add(reinterpret_cast<intptr_t>(value));
}

// Every thread that stored a value has the clean-up run with it when it
// ends; one that stored null has not.
TEST(ThreadSlot, CleanupRunsWithEachEndingThreadsValue) {
  g_cleaned = 0;
  g_valueSum = 0;
  ThreadSlot slot;
  ASSERT_TRUE(createThreadSlot(slot, countCleanup));
  intptr_t expected = 0;
  for (int round = 0; round < 10; ++round) {
    std::vector<std::thread> threads;
    for (intptr_t t = 1; t <= 8; ++t) {
      const intptr_t value = round * 100 + t;
      if (t != 8) expected += value;
      threads.emplace_back([&slot, value, t] {
        EXPECT_EQ(getThreadSlot(slot), nullptr);
        ASSERT_TRUE(setThreadSlot(slot, reinterpret_cast<void*>(value)));
        EXPECT_EQ(getThreadSlot(slot), reinterpret_cast<void*>(value));
        if (t == 8) {
          ASSERT_TRUE(setThreadSlot(slot, nullptr));
        }
      });
    }
    for (std::thread& t : threads) t.join();
  }
  EXPECT_EQ(g_cleaned.load(), 70);
  EXPECT_EQ(g_valueSum.load(), expected);
  deleteThreadSlot(slot);
  EXPECT_FALSE(slot.valid);
  EXPECT_EQ(getThreadSlot(slot), nullptr);
}

// Slots (and on Windows the callers of their clean-ups) are given back:
// many can be made one after the other.
TEST(ThreadSlot, SlotsCanBeMadeAgainAfterDeletion) {
  for (int i = 0; i < 20; ++i) {
    ThreadSlot slot;
    ASSERT_TRUE(createThreadSlot(slot, countCleanup)) << i;
    ASSERT_TRUE(setThreadSlot(slot, &slot));
    EXPECT_EQ(getThreadSlot(slot), &slot);
    ASSERT_TRUE(setThreadSlot(slot, nullptr));
    deleteThreadSlot(slot);
  }
}

}  // namespace
}  // namespace kvp
