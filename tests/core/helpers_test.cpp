/*
 * Checks three small helpers: ids built from a time and a counter, the tick clock, and a linked
 * list whose entries carry their own links. The id and clock tests compare against std::time read
 * around or just before the call, so they rely on the system clock not being set back meanwhile.
 * The list tests read the order back through a walk from front to end.
 */
#include <gtest/gtest.h>

#include <ctime>
#include <set>
#include <thread>
#include <vector>

#include "oxel/core/list.h"
#include "oxel/core/time.h"
#include "oxel/core/timestamped_id.h"

namespace oxel {
namespace {

TEST(NewTimestampedId, PutsTheSecondsAboveADistinctCounter) {
  const auto before = static_cast<uint32_t>(std::time(nullptr));
  const uint64_t first = core::NewTimestampedId();
  const uint64_t second = core::NewTimestampedId();
  const auto after = static_cast<uint32_t>(std::time(nullptr));
  EXPECT_GE(first >> 32, before);
  EXPECT_LE(second >> 32, after);
  // The casts keep the low 32 bits, and unsigned addition lets the step from the largest counter
  // to 0 pass too. It holds as long as no other thread takes an id between the two calls.
  EXPECT_EQ(static_cast<uint32_t>(second), static_cast<uint32_t>(first) + 1);
}

TEST(NewTimestampedId, IsUniqueAcrossThreads) {
  std::vector<std::vector<uint64_t>> ids(4);
  std::vector<std::thread> threads;
  for (auto& list : ids) {
    threads.emplace_back([&list] {
      for (int i = 0; i < 10000; ++i) list.push_back(core::NewTimestampedId());
    });
  }
  for (auto& thread : threads) thread.join();
  // Comparing counters without the seconds is stricter: a counter repeated in a later second would
  // still give a different full id.
  std::set<uint32_t> counters;
  for (const auto& list : ids)
    for (uint64_t id : list) counters.insert(static_cast<uint32_t>(id));
  EXPECT_EQ(counters.size(), 40000u);
}

TEST(Time, CountsHundredNanosecondTicksSince1970) {
  const int64_t seconds = std::time(nullptr);
  const int64_t ticks = core::NowTicks();
  // The division drops the part of a second, and the two clocks are read one after the other,
  // hence the tolerance of 2 seconds.
  EXPECT_NEAR(static_cast<double>(ticks / core::kTicksPerSecond), static_cast<double>(seconds), 2.0);
}

struct Item : memory::List::Entry {
  explicit Item(int v) : value(v) {}
  int value;
};

std::vector<int> Values(const memory::List& list) {
  std::vector<int> values;
  // An empty list has a null front, while a walk over a filled one stops at End, so both are
  // tested. The cast is valid because these tests link nothing but Item objects.
  for (auto* e = list.Front(); e && e != list.End(); e = e->Next()) values.push_back(static_cast<Item*>(e)->value);
  return values;
}

TEST(List, LinksAndUnlinksEntries) {
  memory::List list;
  Item a(1), b(2), c(3);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.Front(), nullptr);
  EXPECT_FALSE(a.IsLinked());

  list.PushBack(a);
  list.PushBack(b);
  list.PushFront(c);
  EXPECT_EQ(Values(list), (std::vector<int>{3, 1, 2}));

  // Entry a sits between c and b, so both neighbours have to be joined again for the walk to give
  // 3, 2.
  a.Unlink();
  EXPECT_FALSE(a.IsLinked());
  EXPECT_EQ(a.Next(), nullptr);
  EXPECT_EQ(a.Prev(), nullptr);
  EXPECT_EQ(Values(list), (std::vector<int>{3, 2}));
  a.Unlink();  // unlinking twice is harmless

  EXPECT_EQ(list.PopBack(), &b);
  EXPECT_EQ(list.PopFront(), &c);
  EXPECT_TRUE(list.IsEmpty());
  EXPECT_EQ(list.PopFront(), nullptr);
}

TEST(List, DestroyingTheListUnlinksItsEntries) {
  // Declared outside the inner block so that it outlives the list and can be asked about its links
  // afterwards.
  Item a(1);
  {
    memory::List list;
    list.PushBack(a);
  }
  EXPECT_FALSE(a.IsLinked());
}

}  // namespace
}  // namespace oxel
