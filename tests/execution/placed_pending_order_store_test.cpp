/*
 * Tests a store that keeps pending orders in a file of fixed-size slots behind a header holding a
 * magic, an order count and a slot total. Orders go in through the store interface, and the
 * results are checked both through that interface and in the raw bytes of a file in a temporary
 * directory. Other tests work the other way: they build a file image by hand, open a store on it,
 * and check whether it is refused unchanged or opened with its usable orders. The helpers at the
 * top build matching orders, reports and images, so the expected numbers in the tests depend on
 * their fixed values.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <set>
#include <vector>

#include "oxel/execution/placed_pending_order_collection.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/wire_bytes.h"
#include "store_test_support.h"

namespace oxel::metatrader {
namespace {

using oxel::testing::Hex;
using oxel::testing::ScopedLogCapture;
using oxel::testing::TempDir;
using testing::FileSize;
using testing::IdentityMatchingEngine;
using testing::Le;
using testing::RandomBytes;
using testing::ReadFile;
using testing::ScopedFileSizeLimit;
using testing::WriteFile;

// The first 24 bytes hold magic, count and total at 8 bytes apiece; the other 264 are zero.
constexpr int64_t kPendingOrderHeader = 288;
constexpr int64_t kSlot = 384;
// One header and 4,096 slots: 288 + 4,096 * 384 = 1,573,152.
constexpr int64_t kNewFileSize = 1'573'152;

// Builds a sell order whose values the byte dumps and fill results below spell out, so changing
// one here breaks those expectations. Only the id, target, stream and symbol vary; mt5_ecn_symbol
// stays "EURUSD.x" whatever symbol is passed.
PlacedPendingOrder Order(uint64_t originator_order_id, uint64_t target_id = 7, uint64_t stream_id = 3,
                         const char* symbol = "EURUSD") {
  // Fields not set below, such as order_id, keep the type's defaults, which the layout test
  // expects to be zero on disk.
  PlacedPendingOrder order;
  order.originator_order_id = originator_order_id;
  order.client_id = 1001;
  order.price = 123'456;
  order.target_id = target_id;
  order.total_quantity = 150'000'000;
  order.abook_quantity = 50'000'000;
  order.min_quantity = 100'000'000;
  order.ecn_symbol = ecn::Symbol(symbol);
  std::strcpy(order.mt5_ecn_symbol, "EURUSD.x");
  order.stream_id = stream_id;
  order.mt5_order_id = 555;
  order.contract_size = 100'000.0;
  order.side = ecn::OrderSide::kSell;
  order.time_in_force = ecn::ExpirationType::kGtc;
  order.virtual_liquidity_pool = 9;
  return order;
}

// Uses the client, symbol and side of Order(), so a report matches a stored order by default and a
// test has to change a field to cause a mismatch.
ecn::ExecutionReportMessage Report(uint64_t originator_order_id, ecn::ExecutionResult result, uint64_t total_quantity,
                                   uint64_t abook_quantity) {
  ecn::ExecutionReportMessage report{};
  report.symbol = ecn::Symbol("EURUSD");
  report.originator_order_id = originator_order_id;
  report.client_id = 1001;
  report.total_quantity = total_quantity;
  report.abook_quantity = abook_quantity;
  report.side = ecn::OrderSide::kSell;
  report.result = result;
  report.order_type = ecn::OrderType::kLimit;
  return report;
}

// The count and total are taken as given and may contradict the slots that follow, which is how
// tests build torn headers.
std::string HeaderBytes(uint64_t count, uint64_t total, uint64_t magic = 0x530A0ED5) {
  return Le(magic) + Le(count) + Le(total) + std::string(264, '\0');
}

// A slot on disk is the in-memory bytes of the struct, so the images hold only while
// sizeof(PlacedPendingOrder) equals kSlot.
std::string SlotBytes(const PlacedPendingOrder& order) {
  return std::string(reinterpret_cast<const char*>(&order), sizeof(order));
}

// A file of `total` slots with `orders` in the first slots and a header that says `count`.
std::string StoreImage(uint64_t count, const std::vector<PlacedPendingOrder>& orders, uint64_t total = 4'096) {
  std::string image = HeaderBytes(count, total);
  for (const auto& order : orders) image += SlotBytes(order);
  // Pads the unused slots with zeros, which the store reads as free, up to the exact size that
  // `total` calls for.
  image.resize(static_cast<size_t>(kPendingOrderHeader + static_cast<int64_t>(total) * kSlot), '\0');
  return image;
}

// A set merges repeated ids, so its size is the number of distinct orders, not of slots visited.
std::set<uint64_t> StoredIds(IPlacedPendingOrderCollection& store) {
  std::set<uint64_t> ids;
  store.Traverse([&](const PlacedPendingOrder& order) { ids.insert(order.originator_order_id); });
  return ids;
}

TEST(PlacedPendingOrderStore, WritesTheLayoutByteForByte) {
  TempDir dir;
  const std::string name = dir.File("gateway.dat");
  auto store = CreatePlacedPendingOrderCollection(name);
  ASSERT_TRUE(store->IsValid());
  std::string file = ReadFile(name);
  // An assertion rather than an expectation, because the substr calls below throw if the file is
  // too short.
  ASSERT_EQ(static_cast<int64_t>(file.size()), kNewFileSize);
  // Little-endian fields: magic 0x530A0ED5, count 0, total 0x1000, which is 4,096 slots.
  EXPECT_EQ(Hex(file.substr(0, 24)), "D5 0E 0A 53 00 00 00 00 00 00 00 00 00 00 00 00 00 10 00 00 00 00 00 00");
  EXPECT_EQ(file.substr(24), std::string(file.size() - 24, '\0'));

  ASSERT_TRUE(store->Add(Order(0x1111)));
  // Read while the store is still open: an added order has to be visible in the file as soon as
  // Add returns.
  file = ReadFile(name);
  EXPECT_EQ(Hex(file.substr(8, 8)), "01 00 00 00 00 00 00 00");
  const std::string slot = file.substr(kPendingOrderHeader, kSlot);
  // Eight fields of 8 bytes: originator id, engine order id (still zero), client 1001 as E9 03,
  // price 123,456 as 40 E2 01, target 7, then the total, A-book and minimum quantities.
  EXPECT_EQ(Hex(slot.substr(0, 64)),
            "11 11 00 00 00 00 00 00 00 00 00 00 00 00 00 00 E9 03 00 00 00 00 00 00 40 E2 01 00 00 00 00 00 "
            "07 00 00 00 00 00 00 00 80 D1 F0 08 00 00 00 00 80 F0 FA 02 00 00 00 00 00 E1 F5 05 00 00 00 00");
  // Two 16-byte text fields padded with zeros: the ECN symbol at offset 64 and the MT5 symbol at
  // offset 80.
  EXPECT_EQ(Hex(slot.substr(64, 32)),
            "45 55 52 55 53 44 00 00 00 00 00 00 00 00 00 00 45 55 52 55 53 44 2E 78 00 00 00 00 00 00 00 00");
  // Stream 3 is at offset 96, MT5 order 555 (2B 02) at 112 and the contract size as a double at
  // 120. Side, time in force and pool 9 follow at 128, 132 and 136.
  EXPECT_EQ(Hex(slot.substr(96, 64)),
            "03 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 2B 02 00 00 00 00 00 00 00 00 00 00 00 6A F8 40 "
            "01 00 00 00 01 00 00 00 09 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(slot.substr(160), std::string(224, '\0'));
}

TEST(PlacedPendingOrderStore, TheOrderPastTheLastSlotGrowsTheFileBy4096Slots) {
  TempDir dir;
  const std::string name = dir.File("gateway.dat");
  auto store = CreatePlacedPendingOrderCollection(name);
  for (uint64_t id = 1; id <= 4'097; ++id) ASSERT_TRUE(store->Add(Order(id))) << id;
  const std::string file = ReadFile(name);
  ASSERT_EQ(file.size(), 3'146'016u);
  // Count 0x1001 is 4,097 and total 0x2000 is 8,192, so the header shows both the new order and
  // the doubled slot total.
  EXPECT_EQ(Hex(file.substr(8, 16)), "01 10 00 00 00 00 00 00 00 20 00 00 00 00 00 00");
  // Slots count from zero, so slot 4,096 begins at byte 1,573,152, exactly where the file ended
  // before it grew.
  EXPECT_EQ(Hex(file.substr(kPendingOrderHeader + 4'096 * kSlot, 8)), "01 10 00 00 00 00 00 00")
      << "order 4097 in slot 4096";
  EXPECT_EQ(StoredIds(*store).size(), 4'097u);
}

TEST(PlacedPendingOrderStore, RefusesAnOrderTheNextLoadWouldNotFind) {
  TempDir dir;
  auto store = CreatePlacedPendingOrderCollection(dir.File("gateway.dat"));
  ASSERT_TRUE(store->Add(Order(42)));
  ScopedLogCapture log;
  // An id of zero marks a free slot, so an order stored under it could not be told from an empty
  // one.
  EXPECT_FALSE(store->Add(Order(0)));
  EXPECT_TRUE(log->Contains("checks failed ['!placed_pending_order.originator_order_id']"));
  // A second order with a stored id must be refused, not taken as an update: the price read back
  // is still the first one.
  PlacedPendingOrder changed = Order(42);
  changed.price = 1;
  EXPECT_FALSE(store->Add(changed));
  PlacedPendingOrder out;
  ASSERT_TRUE(store->Get(42, out));
  EXPECT_EQ(out.price, 123'456);
  EXPECT_EQ(StoredIds(*store), (std::set<uint64_t>{42}));
}

// A fill lowers the total, A-book and minimum quantities together. With 30,000,000 filled,
// 10,000,000 of it A-book, they go from 150, 50 and 100 million to 120, 40 and 70 million. The
// minimum stops at zero: 140,000,000 exceeds it, and an unsigned subtraction would wrap. A fill
// larger than either remainder changes nothing.
TEST(PlacedPendingOrderStore, FillsReduceTheOrderAndTheLastFillFreesItsSlot) {
  using R = ecn::ExecutionResult;
  struct Case {
    const char* what;
    ecn::ExecutionReportMessage report;
    bool result;
    bool stored;
    uint64_t total, abook, min;
  };
  // A fill for an unknown order returns true while an oversized one returns false, so the result
  // alone does not say that an order changed. The stored quantities are checked for that reason.
  const Case cases[] = {
      {"a partial fill", Report(1, R::kPartiallyFilled, 30'000'000, 10'000'000), true, true, 120'000'000, 40'000'000,
       70'000'000},
      {"a fill above the minimum quantity leaves no minimum", Report(1, R::kPartiallyFilled, 140'000'000, 50'000'000),
       true, true, 10'000'000, 0, 0},
      {"a fill of the whole remainder", Report(1, R::kFilled, 150'000'000, 50'000'000), true, false, 0, 0, 0},
      {"a fill above the remainder", Report(1, R::kFilled, 150'000'001, 0), false, true, 150'000'000, 50'000'000,
       100'000'000},
      {"an A-book fill above the remainder", Report(1, R::kPartiallyFilled, 1, 50'000'001), false, true, 150'000'000,
       50'000'000, 100'000'000},
      {"a report that is no fill", Report(1, R::kUpdated, 1, 0), false, true, 150'000'000, 50'000'000, 100'000'000},
      {"a fill of an order not stored", Report(2, R::kFilled, 1, 0), true, true, 150'000'000, 50'000'000,
       100'000'000},
  };
  // A new directory and store for each case keeps one fill from changing the quantities the next
  // one starts from.
  for (const auto& c : cases) {
    TempDir dir;
    const std::string name = dir.File("gateway.dat");
    auto store = CreatePlacedPendingOrderCollection(name);
    ASSERT_TRUE(store->Add(Order(1)));
    EXPECT_EQ(store->Fill(c.report), c.result) << c.what;
    PlacedPendingOrder out;
    ASSERT_EQ(store->Get(1, out), c.stored) << c.what;
    if (c.stored) {
      EXPECT_EQ(out.total_quantity, c.total) << c.what;
      EXPECT_EQ(out.abook_quantity, c.abook) << c.what;
      EXPECT_EQ(out.min_quantity, c.min) << c.what;
    } else {
      const std::string file = ReadFile(name);
      EXPECT_EQ(file.substr(kPendingOrderHeader, kSlot), std::string(kSlot, '\0'))
          << c.what << ": a freed slot reads as zeros";
      // The header count has to drop along with the cleared slot.
      EXPECT_EQ(Hex(file.substr(8, 8)), "00 00 00 00 00 00 00 00") << c.what;
    }
  }
}

TEST(PlacedPendingOrderStore, TakesAPriceUpdateOnlyForTheSameOrder) {
  using R = ecn::ExecutionResult;
  // Starts from a report that matches Order(1) and applies one change, so a refusal can be traced
  // to that single field.
  auto updated = [](auto change) {
    ecn::ExecutionReportMessage report = Report(1, R::kUpdated, 0, 0);
    report.limit_price = 130'000;
    change(report);
    return report;
  };
  struct Case {
    const char* what;
    ecn::ExecutionReportMessage report;
    bool result;
  };
  const Case cases[] = {
      {"the same order", updated([](auto&) {}), true},
      {"another result", updated([](auto& r) { r.result = R::kFilled; }), false},
      {"an order not stored", updated([](auto& r) { r.originator_order_id = 2; }), false},
      {"another client", updated([](auto& r) { r.client_id = 1002; }), false},
      {"another symbol", updated([](auto& r) { r.symbol = ecn::Symbol("GBPUSD"); }), false},
      {"another side", updated([](auto& r) { r.side = ecn::OrderSide::kBuy; }), false},
      {"not a limit order", updated([](auto& r) { r.order_type = ecn::OrderType::kMarket; }), false},
  };
  for (const auto& c : cases) {
    TempDir dir;
    auto store = CreatePlacedPendingOrderCollection(dir.File("gateway.dat"));
    ASSERT_TRUE(store->Add(Order(1)));
    EXPECT_EQ(store->Modify(c.report), c.result) << c.what;
    PlacedPendingOrder out;
    ASSERT_TRUE(store->Get(1, out));
    // A refused update must leave the old price in place, not merely return false.
    EXPECT_EQ(out.price, c.result ? 130'000 : 123'456) << c.what;
  }
}

TEST(PlacedPendingOrderStore, TheEngineOrderIdIsSetOnceAndForgottenAtTheNextStart) {
  TempDir dir;
  const std::string name = dir.File("gateway.dat");
  {
    // The inner scope destroys this store before the file is opened again, which stands in for a
    // restart.
    auto store = CreatePlacedPendingOrderCollection(name);
    ASSERT_TRUE(store->Add(Order(1)));
    EXPECT_TRUE(store->SetOrderId(1, 900));
    // A second id for the same order is refused, and the read below still finds 900.
    EXPECT_FALSE(store->SetOrderId(1, 901));
    EXPECT_FALSE(store->SetOrderId(2, 902));
    PlacedPendingOrder out;
    ASSERT_TRUE(store->Get(1, out));
    EXPECT_EQ(out.order_id, 900u);
  }
  auto store = CreatePlacedPendingOrderCollection(name);
  PlacedPendingOrder out;
  ASSERT_TRUE(store->Get(1, out));
  EXPECT_EQ(out.order_id, 0u) << "placed anew after a restart";
  // Offset 8 of the slot is the engine order id, so the reset is checked in the file as well as in
  // memory.
  EXPECT_EQ(Hex(ReadFile(name).substr(kPendingOrderHeader + 8, 8)), "00 00 00 00 00 00 00 00");
  // Skips the first 16 bytes, the two ids, and requires the rest of the order to survive the
  // restart unchanged.
  EXPECT_EQ(SlotBytes(out).substr(16), SlotBytes(Order(1)).substr(16));
}

TEST(PlacedPendingOrderStore, RemovesTheOrdersOfOneEngine) {
  TempDir dir;
  auto store = CreatePlacedPendingOrderCollection(dir.File("gateway.dat"));
  ASSERT_TRUE(store->Add(Order(1, 7, 3, "EURUSD")));
  ASSERT_TRUE(store->Add(Order(2, 7, 3, "GBPUSD")));
  ASSERT_TRUE(store->Add(Order(3, 7, 4, "EURUSD")));  // same target, another stream
  ASSERT_TRUE(store->Add(Order(4, 8, 3, "EURUSD")));  // another target
  ASSERT_TRUE(store->Add(Order(5, 7, 3, "EURUSD")));

  // An order belongs to an engine only if both target and stream match. With the symbol given,
  // orders 1 and 5 go; without it, order 2 goes too, while 3 and 4 differ in stream or target and
  // stay.
  const IdentityMatchingEngine engine(7, 3);
  EXPECT_TRUE(store->Remove(engine, ecn::Symbol("EURUSD")));
  EXPECT_EQ(StoredIds(*store), (std::set<uint64_t>{2, 3, 4}));
  EXPECT_TRUE(store->Remove(engine));
  EXPECT_EQ(StoredIds(*store), (std::set<uint64_t>{3, 4}));
  EXPECT_TRUE(store->Remove(IdentityMatchingEngine(9, 9))) << "no match is success";
  EXPECT_TRUE(store->Remove(3));
  // Removal by id fails when the order is absent, unlike removal by engine, where matching nothing
  // counts as success.
  EXPECT_FALSE(store->Remove(3));
  EXPECT_EQ(StoredIds(*store), (std::set<uint64_t>{4}));
  EXPECT_TRUE(store->Add(Order(6))) << "freed slots are reused";
}

// Opens a store on a file of `image` with verbosity off, and expects it refused: the check that
// refused it named in `line`, the store keeping nothing, and the file as it was.
void ExpectPendingOrderStoreRefused(const std::string& what, const std::string& image, const std::string& line) {
  TempDir dir;
  const std::string name = dir.File("gateway.dat");
  WriteFile(name, image);
  ScopedLogCapture log;
  log->SetVerbosity(false);
  auto store = CreatePlacedPendingOrderCollection(name);
  EXPECT_FALSE(store->IsValid()) << what;
  EXPECT_TRUE(log->Contains("placed-pending-order store '" + name + "' " + line)) << what;
  EXPECT_TRUE(log->Contains("cannot be opened: pending orders are not kept")) << what;
  EXPECT_FALSE(store->Add(Order(2))) << what;
  // Destroys the store before the comparison, so a write made while closing would also be noticed.
  store.reset();
  EXPECT_EQ(ReadFile(name), image) << what << ": the file is left as it was";
}

TEST(PlacedPendingOrderStore, RefusesAForeignFileUntouchedAndSaysSo) {
  struct Case {
    const char* what;
    std::string image;
    const char* line;
  };
  // The 100 trailing bytes are 'z' because zeros past the slots are accepted as an interrupted
  // growth. Likewise a total of 8,192 over 4,096 slots is accepted as a lost growth, but 1,000,000
  // is not.
  const Case cases[] = {
      {"shorter than a header", std::string(100, '\0'), "refused: 100 bytes are shorter than its 288-byte header"},
      {"another magic", StoreImage(0, {}).replace(0, 8, Le<uint64_t>(0x530A0ED6)),
       "refused: magic 0x530a0ed6 is not 0x530a0ed5"},
      {"a size that no growth explains", StoreImage(1, {Order(1)}) + std::string(100, 'z'),
       "refused: 1573252 bytes do not hold the header's 4096 slots of 384 bytes"},
      {"a total far above the size", StoreImage(1, {Order(1)}).replace(16, 8, Le<uint64_t>(1'000'000)),
       "refused: 1573152 bytes do not hold the header's 1000000 slots of 384 bytes"},
      {"no slots", HeaderBytes(0, 0), "refused: it has no slots"},
      {"two orders with one id", StoreImage(2, {Order(1), Order(1)}), "refused: originator order id 1 is in two slots"},
  };
  for (const auto& c : cases) ExpectPendingOrderStoreRefused(c.what, c.image, c.line);
}

// Bytes that are not the store's own slots are refused before anything is written to them, and each
// refusal says which check refused the file, even with verbosity off.
TEST(PlacedPendingOrderStore, RefusesBytesThatAreNotSlotsAndLeavesThemAsTheyWere) {
  const std::string image = StoreImage(2, {Order(1), Order(2)});
  struct Case {
    const char* what;
    std::string image;
    const char* line;
  };
  // The cut after ten slots leaves 288 + 10 * 384 = 4,128 bytes. For random bytes only the start
  // of the message is compared, since the magic differs from run to run. In the last case the
  // duplicate id must be found before the trailing zeros are trimmed, or the file would no longer
  // equal its image.
  const Case cases[] = {
      {"empty", "", "refused: 0 bytes are shorter than its 288-byte header"},
      {"random bytes of a new file's size", RandomBytes(kNewFileSize), "refused: magic 0x"},
      {"another magic", std::string(image).replace(0, 8, Le<uint64_t>(0x530A0ED6)),
       "refused: magic 0x530a0ed6 is not 0x530a0ed5"},
      {"the header alone", image.substr(0, kPendingOrderHeader),
       "refused: 288 bytes do not hold the header's 4096 slots of 384 bytes"},
      {"cut at a slot", image.substr(0, kPendingOrderHeader + 10 * kSlot),
       "refused: 4128 bytes do not hold the header's 4096 slots of 384 bytes"},
      {"no slots", HeaderBytes(0, 0), "refused: it has no slots"},
      {"two orders with one id behind an interrupted growth",
       StoreImage(2, {Order(1), Order(1)}) + std::string(5'000, '\0'),
       "refused: originator order id 1 is in two slots"},
  };
  for (const auto& c : cases) ExpectPendingOrderStoreRefused(c.what, c.image, c.line);
}

// No crash cuts a file short of its slots (a growth makes its size durable before the header counts
// the new slots): a file cut at any boundary is refused as it is.
TEST(PlacedPendingOrderStore, ACutFileIsRefusedAsItIs) {
  const std::string image = StoreImage(2, {Order(1), Order(2)});
  // Covers the edges of the header fields, one byte short of the header, the header alone, and a
  // file missing only its last slot.
  std::vector<int64_t> cuts = {
      0, 8, 16, 24, kPendingOrderHeader - 1, kPendingOrderHeader, kPendingOrderHeader + 4'095 * kSlot};
  for (int64_t slot = 0; slot <= 3; ++slot) {
    // Cuts at the start of a slot, after its id, before the symbols and at the end of the bytes in
    // use, for two occupied and two empty slots.
    for (const int64_t within : {0, 8, 64, 160}) cuts.push_back(kPendingOrderHeader + slot * kSlot + within);
  }
  for (const int64_t cut : cuts) {
    // Only the common prefix is expected, because cuts below 288 bytes fail the header check and
    // longer ones fail the slot check.
    ExpectPendingOrderStoreRefused("cut at " + std::to_string(cut), image.substr(0, static_cast<size_t>(cut)),
                                   "refused: ");
  }
}

TEST(PlacedPendingOrderStore, OpensWhatACrashLeavesWithEveryWholeOrder) {
  PlacedPendingOrder bad_side = Order(3);
  // A value outside the enum makes the order unusable although its id and the rest of its slot are
  // intact.
  bad_side.side = static_cast<ecn::OrderSide>(7);
  struct Case {
    const char* what;
    std::string image;
    int64_t size_after;
    std::set<uint64_t> stored;
  };
  // In these cases the file ends at 4,096 slots: surplus zeros are cut off and a total of 8,192 is
  // set back to what the file holds. The count of 5 is corrected to the 2 orders found.
  const Case cases[] = {
      {"a torn count", StoreImage(5, {Order(1), Order(2)}), kNewFileSize, {1, 2}},
      {"an interrupted growth: zeros past the slots", StoreImage(2, {Order(1), Order(2)}) + std::string(5'000, '\0'),
       kNewFileSize, {1, 2}},
      {"a growth whose extension was lost", StoreImage(2, {Order(1), Order(2)}).replace(16, 8, Le<uint64_t>(8'192)),
       kNewFileSize, {1, 2}},
      {"an order with a side out of range", StoreImage(3, {Order(1), Order(2), bad_side}), kNewFileSize, {1, 2}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string name = dir.File("gateway.dat");
    WriteFile(name, c.image);
    auto store = CreatePlacedPendingOrderCollection(name);
    ASSERT_TRUE(store->IsValid()) << c.what;
    EXPECT_EQ(FileSize(name), c.size_after) << c.what;
    EXPECT_EQ(StoredIds(*store), c.stored) << c.what;
    const std::string file = ReadFile(name);
    // The header is repaired on opening, before any order is added. The count covers usable orders
    // only, so the one with the bad side is left out of it.
    EXPECT_EQ(Hex(file.substr(8, 16)), Hex(Le<uint64_t>(c.stored.size()) + Le<uint64_t>(4'096))) << c.what;
    // Ids from 10 up cannot collide with orders 1 to 3, so a failed Add here would mean the
    // repaired store does not work.
    for (uint64_t id = 10; id < 20; ++id) EXPECT_TRUE(store->Add(Order(id))) << c.what;
  }

  TempDir dir;
  const std::string name = dir.File("gateway.dat");
  WriteFile(name, StoreImage(3, {Order(1), Order(2), bad_side}));
  {
    auto store = CreatePlacedPendingOrderCollection(name);
    // Adds 4,190 orders to the 2 usable ones, more than 4,096 slots can take. All free slots are
    // used up and the file grows, so slot 2 would have been overwritten if it counted as free.
    for (uint64_t id = 10; id < 4'200; ++id) ASSERT_TRUE(store->Add(Order(id)));
  }
  EXPECT_EQ(ReadFile(name).substr(kPendingOrderHeader + 2 * kSlot, kSlot), SlotBytes(bad_side))
      << "an order the store cannot use stays in the file, never overwritten";
}

TEST(PlacedPendingOrderStore, AFailedGrowthKeepsTheStoreUsableAtItsOldSize) {
  TempDir dir;
  const std::string name = dir.File("gateway.dat");
  auto store = CreatePlacedPendingOrderCollection(name);
  // Fills the last slot, so the next Add has to grow the file.
  for (uint64_t id = 1; id <= 4'096; ++id) ASSERT_TRUE(store->Add(Order(id)));
  {
    ScopedLogCapture log;
    log->SetVerbosity(false);
    // Caps files at the current size for this scope only, so growth fails here and can succeed
    // after it.
    ScopedFileSizeLimit limit(kNewFileSize);
    EXPECT_FALSE(store->Add(Order(5'000)));
    EXPECT_TRUE(log->Contains("cannot grow: order 5000 is not kept"));
    // Changes that need no new slot must go on working after the failed growth.
    EXPECT_TRUE(store->SetOrderId(1, 77));
    EXPECT_TRUE(store->Remove(2));
    EXPECT_TRUE(store->Add(Order(5'001))) << "the removal made room again";
  }
  EXPECT_EQ(FileSize(name), kNewFileSize);
  PlacedPendingOrder out;
  ASSERT_TRUE(store->Get(1, out));
  EXPECT_EQ(out.order_id, 77u);
  EXPECT_TRUE(store->Add(Order(5'002))) << "the growth succeeds once the disk has room";
  EXPECT_EQ(FileSize(name), 3'146'016);
  // 4,096 orders, less order 2, plus 5,001 and 5,002 make 4,097; the refused order 5,000 is not
  // among them.
  EXPECT_EQ(StoredIds(*store).size(), 4'097u);
}

}  // namespace
}  // namespace oxel::metatrader
