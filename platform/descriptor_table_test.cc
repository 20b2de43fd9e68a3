// The descriptor table: numbering, reuse, and a hold that outlives a close.
#include "platform/descriptor_table.h"

#include <gtest/gtest.h>

#include <climits>
#include <memory>

namespace {

// Stands for a host file: counts how many are still open.
struct Probe {
  explicit Probe(int* open, int value) : open(open), value(value) { ++*open; }
  ~Probe() { --*open; }
  int* open;
  int value;
};

using Table = kvp::DescriptorTable<Probe>;

TEST(DescriptorTable, NumbersAreSmallAndReusedLowestFirst) {
  int open = 0;
  Table table;
  EXPECT_EQ(table.add(std::make_unique<Probe>(&open, 10)), 1);
  EXPECT_EQ(table.add(std::make_unique<Probe>(&open, 20)), 2);
  EXPECT_EQ(table.add(std::make_unique<Probe>(&open, 30)), 3);
  EXPECT_TRUE(table.remove(2));
  EXPECT_TRUE(table.remove(1));
  EXPECT_EQ(open, 1);
  EXPECT_FALSE(table.find(2));
  EXPECT_FALSE(table.remove(2));  // twice
  EXPECT_EQ(table.add(std::make_unique<Probe>(&open, 40)), 1);
  EXPECT_EQ(table.add(std::make_unique<Probe>(&open, 50)), 2);
  EXPECT_EQ(table.find(2)->value, 50);  // the new file, not the closed one
  EXPECT_EQ(table.find(3)->value, 30);
  for (int32_t fd : {0, -1, INT_MIN, 4, 300, Table::kMaxOpen, Table::kMaxOpen + 1, INT_MAX}) {
    EXPECT_FALSE(table.find(fd)) << fd;
    EXPECT_FALSE(table.remove(fd)) << fd;
  }
}

TEST(DescriptorTable, AHoldKeepsAClosedFileOpenUntilItEnds) {
  int open = 0;
  Table table;
  const int32_t fd = table.add(std::make_unique<Probe>(&open, 7));
  {
    Table::Use first = table.find(fd);
    Table::Use second = table.find(fd);
    ASSERT_TRUE(first);
    EXPECT_TRUE(table.remove(fd));
    EXPECT_FALSE(table.find(fd));  // the number is gone at once
    EXPECT_FALSE(table.remove(fd));
    EXPECT_EQ(open, 1);  // but the file stays open for the calls using it
    EXPECT_EQ(first->value, 7);
    // The slot is not free yet: a new open gets another number.
    EXPECT_EQ(table.add(std::make_unique<Probe>(&open, 8)), fd + 1);
    Table::Use moved = std::move(first);
    EXPECT_FALSE(first);
    EXPECT_EQ(moved->value, 7);
  }
  EXPECT_EQ(open, 1);  // the last hold closed it; the other one stays
  EXPECT_EQ(table.add(std::make_unique<Probe>(&open, 9)), fd);
  EXPECT_EQ(table.find(fd)->value, 9);
}

}  // namespace
