/*
 * Checks a collection of group names that behaves like an ordered set: names are compared exactly,
 * adding a name again leaves its position alone, and deleting an absent one still succeeds. Only
 * an empty name is shown to be refused, with a log line. The last test calls the same methods from
 * several threads and judges the final contents.
 */
#include "oxel/gateway_config/mt_group_name_collection.h"

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "oxel/support/capturing_logger.h"

namespace oxel::metatrader {
namespace {

using Names = std::vector<std::string>;

TEST(MtGroupNameCollection, StartsEmpty) { EXPECT_TRUE(MtGroupNameCollection().GetAll().empty()); }

TEST(MtGroupNameCollection, KeepsEachNameOnceInTheOrderFirstAdded) {
  MtGroupNameCollection collection;
  EXPECT_TRUE(collection.AddOrUpdate("real\\b"));
  EXPECT_TRUE(collection.AddOrUpdate("real\\a"));
  EXPECT_TRUE(collection.AddOrUpdate("real\\b"));
  EXPECT_TRUE(collection.AddOrUpdate("REAL\\a"));  // case matters
  EXPECT_EQ(collection.GetAll(), (Names{"real\\b", "real\\a", "REAL\\a"}));
}

TEST(MtGroupNameCollection, DeleteRemovesTheNameAndSucceedsWhenItIsAbsent) {
  MtGroupNameCollection collection;
  collection.AddOrUpdate("a");
  collection.AddOrUpdate("b");
  collection.AddOrUpdate("c");
  EXPECT_TRUE(collection.Delete("b"));
  EXPECT_EQ(collection.GetAll(), (Names{"a", "c"}));
  // Deletion matches case too: "B" leaves a stored "b" alone, and the call reports success because
  // the name is absent afterwards.
  EXPECT_TRUE(collection.Delete("B"));
  EXPECT_TRUE(collection.Delete("x"));
  EXPECT_EQ(collection.GetAll(), (Names{"a", "c"}));
}

TEST(MtGroupNameCollection, RefusesAnEmptyName) {
  testing::ScopedLogCapture capture;
  MtGroupNameCollection collection;
  EXPECT_FALSE(collection.AddOrUpdate(""));
  EXPECT_FALSE(collection.Delete(""));
  // Adding and deleting log the same line, hence one count of two.
  EXPECT_EQ(capture->Count("checks failed ['name.empty()']"), 2U);
  EXPECT_TRUE(collection.GetAll().empty());
}

TEST(MtGroupNameCollection, ThreadsAddDeleteAndReadAtOnce) {
  MtGroupNameCollection collection;
  constexpr int kThreads = 4;
  constexpr int kRounds = 300;
  std::barrier start(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is captured by value because the loop changes it while threads are starting.
    threads.emplace_back([&, t] {
      const std::string own = "group" + std::to_string(t);
      start.arrive_and_wait();
      for (int i = 0; i < kRounds; ++i) {
        collection.AddOrUpdate("shared");
        collection.AddOrUpdate(own);
        collection.GetAll();
        collection.Delete(own);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Each thread's last step deletes its own name and none deletes "shared", so exactly one entry
  // must remain whatever the interleaving.
  EXPECT_EQ(collection.GetAll(), (Names{"shared"}));
}

}  // namespace
}  // namespace oxel::metatrader
