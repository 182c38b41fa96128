/*
 * Checks the trade-context store against the raw bytes of its file. Some tests change records
 * through the store and read the file back, often while the store is still open and without a
 * timer step; others write a hand-built image first and check whether the store opens it, repairs
 * it or refuses it. Context, RecordBytes and StoreImage build the expected or starting bytes, and
 * OpenStore stands for a process start. The last tests cover a growth that fails and several
 * threads sharing one store.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <cstring>
#include <thread>
#include <vector>

#include "oxel/execution/mt_trade_context_collection.h"
#include "oxel/support/capturing_logger.h"
#include "oxel/support/wire_bytes.h"
#include "store_test_support.h"

namespace oxel::metatrader {
namespace {

using oxel::testing::Bytes;
using oxel::testing::Hex;
using oxel::testing::ScopedLogCapture;
using oxel::testing::TempDir;
using testing::FileSize;
using testing::Le;
using testing::RandomBytes;
using testing::ReadFile;
using testing::ScopedFileSizeLimit;
using testing::WriteFile;

// A file is the header followed by whole record slots, and it grows by 512 slots at a time: 512 *
// 128 = 65,536. One step therefore gives 65,552 bytes and two give 131,088.
constexpr int64_t kHeader = 16;
constexpr int64_t kRecord = 128;
constexpr int64_t kStep = 65'536;

Mt5TradeContext Context(uint64_t id, uint32_t multiplier = 100'000, uint64_t abook_quantity = 0) {
  Mt5TradeContext context;
  context.id = id;
  context.multiplier = multiplier;
  context.abook_quantity = abook_quantity;
  return context;
}

// Spells the record out field by field instead of copying the struct, so a changed field order or
// padding shows up as a difference. The id is at 0, the multiplier at 8, four zero bytes at 12,
// the quantity at 16, and zeros run from 24 to 128.
std::string RecordBytes(const Mt5TradeContext& context) {
  return Le(context.id) + Le(context.multiplier) + std::string(4, '\0') + Le(context.abook_quantity) +
         std::string(104, '\0');
}

// A file of `capacity` records holding `records` and a header that says `count`.
std::string StoreImage(uint32_t count, const std::vector<Mt5TradeContext>& records, int64_t capacity) {
  // The count is passed apart from the records so that a test can make the header disagree with
  // what follows it. The 12 bytes after it are reserved and must be zero for the file to open.
  std::string image = Le(count) + std::string(12, '\0');
  for (const auto& record : records) image += RecordBytes(record);
  // Pads with empty slots. The capacity must be at least the number of records, or this resize
  // would cut some of them off.
  image.resize(static_cast<size_t>(kHeader + capacity * kRecord), '\0');
  return image;
}

std::shared_ptr<IMtTradeContextCollection> OpenStore(const std::string& name) {
  return CreateMtTradeContextCollection(name, std::make_shared<memory::SynchronizedMemoryResource>());
}

TEST(TradeContextStore, WritesTheLayoutByteForByte) {
  TempDir dir;
  const std::string name = dir.File("gateway.pos");
  auto store = OpenStore(name);
  ASSERT_TRUE(store->IsValid());
  EXPECT_EQ(ReadFile(name), std::string(16, '\0')) << "a new file is the header alone";

  // Every byte of the id and of the quantity differs from its neighbours, so a swapped byte order
  // or a shifted field cannot go unnoticed. The first record fills bytes 16 to 143 and the second
  // starts at 144.
  Mt5TradeContext context = Context(0x0102030405060708, 100'000, 0x1122334455667788);
  store->Add(context);
  store->Add(Context(9, 250'000, 5));
  const std::string file = ReadFile(name);
  ASSERT_EQ(file.size(), 65'552u) << "the first add grows the file by 512 records";
  EXPECT_EQ(Hex(file.substr(0, 16)), "02 00 00 00 00 00 00 00 00 00 00 00 00 00 00 00");
  EXPECT_EQ(Hex(file.substr(16, 24)),
            "08 07 06 05 04 03 02 01 A0 86 01 00 00 00 00 00 88 77 66 55 44 33 22 11");
  EXPECT_EQ(file.substr(40, 104), std::string(104, '\0'));
  EXPECT_EQ(Hex(file.substr(144, 24)),
            "09 00 00 00 00 00 00 00 90 D0 03 00 00 00 00 00 05 00 00 00 00 00 00 00");
  EXPECT_EQ(file.substr(272), std::string(file.size() - 272, '\0'));
}

TEST(TradeContextStore, GrowsBy512RecordsAndKeepsEveryRecordAcrossARestart) {
  TempDir dir;
  const std::string name = dir.File("gateway.pos");
  {
    // The inner scope destroys this store before the file is opened again, so the checks below see
    // only what the file carried over.
    auto store = OpenStore(name);
    for (uint64_t id = 1; id <= 513; ++id) store->Add(Context(id, static_cast<uint32_t>(id), id * 10));
    EXPECT_EQ(FileSize(name), 131'088) << "the 513th add grows the file to 1,024 records";
    // Record 513 is the last one and moves into the slot of record 2, so the reload also has to
    // find a record that was moved.
    store->Remove(2);
    store->Update(Context(3, 7, 70));
  }
  auto store = OpenStore(name);
  ASSERT_TRUE(store->IsValid());
  for (uint64_t id = 1; id <= 513; ++id) {
    Mt5TradeContext out;
    if (id == 2) {
      EXPECT_FALSE(store->Get(id, out));
      continue;
    }
    ASSERT_TRUE(store->Get(id, out)) << id;
    const Mt5TradeContext expected = id == 3 ? Context(3, 7, 70) : Context(id, static_cast<uint32_t>(id), id * 10);
    // Compares all 128 bytes, including padding and reserved bytes, which a comparison of the
    // fields would pass over.
    EXPECT_EQ(Hex({reinterpret_cast<const char*>(&out), 128}), Hex(RecordBytes(expected))) << id;
  }
  EXPECT_EQ(Hex(ReadFile(name).substr(0, 4)), "00 02 00 00") << "512 live records";
}

TEST(TradeContextStore, RefusesWhatTheNextLoadCouldNotTellApart) {
  TempDir dir;
  const std::string name = dir.File("gateway.pos");
  auto store = OpenStore(name);
  store->Add(Context(5, 100'000, 1));
  ScopedLogCapture log;
  // Unused slots are zero-filled, so a stored id of 0 would look like an empty slot at the next
  // load.
  store->Add(Context(0, 1, 1));
  EXPECT_TRUE(log->Contains("checks failed ['mt_trade_context.GetId() <= 0']"));
  store->Add(Context(5, 200'000, 2));
  EXPECT_TRUE(log->Contains("context for #5 already exists"));

  // The first record wins here, and the count stays at 1. This is the opposite of a load, where
  // the later of two records with one id is kept.
  Mt5TradeContext out;
  ASSERT_TRUE(store->Get(5, out));
  EXPECT_EQ(out.multiplier, 100'000u);
  EXPECT_EQ(out.abook_quantity, 1u);
  EXPECT_EQ(Hex(ReadFile(name).substr(0, 4)), "01 00 00 00");
  EXPECT_FALSE(store->Get(0, out));
}

TEST(TradeContextStore, ARemovalFillsTheHoleWithTheLastRecord) {
  TempDir dir;
  const std::string name = dir.File("gateway.pos");
  auto store = OpenStore(name);
  for (uint64_t id = 1; id <= 4; ++id) store->Add(Context(id, 100'000, id));

  ScopedLogCapture log;
  store->Remove(77);
  EXPECT_TRUE(log->Lines().empty()) << "an id not stored is ignored silently";
  store->Remove(2);
  std::string file = ReadFile(name);
  EXPECT_EQ(Hex(file.substr(0, 4)), "03 00 00 00");
  // Slot 1, at byte 144, held record 2 and now holds record 4, so live records stay contiguous and
  // the count alone tells where they end.
  EXPECT_EQ(Hex(file.substr(kHeader + kRecord, kRecord)), Hex(RecordBytes(Context(4, 100'000, 4))));
  Mt5TradeContext out;
  ASSERT_TRUE(store->Get(4, out));
  EXPECT_EQ(out.abook_quantity, 4u);

  store->Update(Context(4, 1, 44));
  ASSERT_TRUE(store->Get(4, out));
  EXPECT_EQ(out.abook_quantity, 44u) << "the moved record is updated in its new slot";
  // The slots now hold 1, 4, 3. Removing 4 moves record 3 into the middle, removing 3 takes the
  // last slot with nothing to move, and removing 1 empties the store.
  store->Remove(4);
  store->Remove(3);
  store->Remove(1);
  EXPECT_EQ(Hex(ReadFile(name).substr(0, 4)), "00 00 00 00");
}

TEST(TradeContextStore, AnUpdateOfAnUnknownIdNamesTheWholeId) {
  TempDir dir;
  auto store = OpenStore(dir.File("gateway.pos"));
  ScopedLogCapture log;
  // The largest 64-bit value: a signed or narrower conversion in the log line would print another
  // number. The update must not insert the record either.
  store->Update(Context(18'446'744'073'709'551'615ull));
  EXPECT_TRUE(log->Contains("18446744073709551615"));
  Mt5TradeContext out;
  EXPECT_FALSE(store->Get(18'446'744'073'709'551'615ull, out));
}

// Opens a store on a file of `image` with verbosity off, and expects it refused: the check that
// refused it named in `line`, the store keeping nothing, and the file as it was.
void ExpectRefusedUntouched(const std::string& what, const std::string& image, const std::string& line) {
  TempDir dir;
  const std::string name = dir.File("gateway.pos");
  WriteFile(name, image);
  ScopedLogCapture log;
  log->SetVerbosity(false);
  auto store = OpenStore(name);
  EXPECT_FALSE(store->IsValid()) << what;
  EXPECT_TRUE(log->Contains("trade-context store '" + name + "' " + line)) << what;
  EXPECT_TRUE(log->Contains("cannot be opened: trade contexts are not kept")) << what;
  // A refused store still accepts calls, but it must drop the record instead of keeping it in
  // memory or writing it to the file.
  store->Add(Context(1));
  Mt5TradeContext out;
  EXPECT_FALSE(store->Get(1, out)) << what;
  // Closes the store before the file is compared, so that a write made on closing would be caught
  // too.
  store.reset();
  EXPECT_EQ(ReadFile(name), image) << what << ": the file is left as it was";
}

// Files that no crash of the store can leave behind are refused untouched, and the refusal is said
// even with verbosity off, since persistence then stops for the whole run.
TEST(TradeContextStore, RefusesAForeignFileUntouchedAndSaysSo) {
  struct Case {
    const char* what;
    std::string image;
    const char* line;
  };
  // The 100 bytes of text also have a wrong length, yet the line names the reserved bytes: the
  // header is checked before the size. The last image has a good header, and its 20 extra bytes
  // are not zero, unlike the zero tail of an interrupted growth, which opens.
  const Case cases[] = {
      {"shorter than a header", std::string(10, '\0'), "refused: 10 bytes are shorter than its 16-byte header"},
      {"100 bytes of text", std::string(100, 'x'), "refused: its header's reserved bytes are not zero"},
      {"a record cut short", StoreImage(1, {Context(1)}, 512) + std::string(20, 'y'),
       "refused: 65572 bytes are not a 16-byte header and whole 128-byte records"},
  };
  for (const auto& c : cases) ExpectRefusedUntouched(c.what, c.image, c.line);
}

// Bytes that are not the store's own records are refused before anything is written to them, and
// each refusal says which check refused the file, even with verbosity off.
TEST(TradeContextStore, RefusesBytesThatAreNotRecordsAndLeavesThemAsTheyWere) {
  const std::string three = StoreImage(3, {Context(1), Context(2), Context(3)}, 512);
  std::string record_reserved = three;
  // Byte 30 of record 1 lies beyond the fields, which end at byte 24. Records 0 and 2 stay valid,
  // so the refusal has to name record 1.
  record_reserved[kHeader + kRecord + 30] = 1;
  std::string header_reserved = three;
  header_reserved[9] = 7;
  std::string random_records = RandomBytes(kHeader + kStep);
  // Gives the random bytes a header with count 5 and zero reserved bytes, so that the file passes
  // the header checks and is refused by its records.
  random_records.replace(0, 16, Le<uint32_t>(5) + std::string(12, '\0'));
  struct Case {
    const char* what;
    std::string image;
    const char* line;
  };
  const Case cases[] = {
      {"empty", "", "refused: 0 bytes are shorter than its 16-byte header"},
      {"random bytes of one growth step", RandomBytes(kHeader + kStep), "refused: its header's reserved bytes are not zero"},
      {"random bytes of three records", RandomBytes(kHeader + 3 * kRecord), "refused: its header's reserved bytes"},
      {"random records behind a plausible header", random_records,
       "refused: record 0 is not a trade context (its reserved bytes are not zero)"},
      {"a live record with reserved bytes set", record_reserved, "refused: record 1 is not a trade context"},
      {"a header with reserved bytes set", header_reserved, "refused: its header's reserved bytes are not zero"},
      {"a header alone that counts records", three.substr(0, kHeader),
       "refused: count 3 is above the 0 records it holds"},
      {"cut at a record before the last live one", three.substr(0, kHeader + kRecord),
       "refused: count 3 is above the 1 records it holds"},
      {"cut inside a record", three.substr(0, kHeader + kRecord + 64),
       "refused: 208 bytes are not a 16-byte header and whole 128-byte records"},
  };
  for (const auto& c : cases) ExpectRefusedUntouched(c.what, c.image, c.line);
}

// A store cut at any boundary opens only when every live record is still whole in it; otherwise the
// file is refused as it is.
TEST(TradeContextStore, ACutFileOpensOnlyWithEveryLiveRecord) {
  const std::string image = StoreImage(3, {Context(1), Context(2), Context(3)}, 512);
  std::vector<int64_t> cuts = {0, 4, 15, 16, kHeader + kStep};
  // Cuts six slots, three live and three empty, at their start and after the id, the multiplier
  // with its padding, and the quantity. A cut between two fields must be refused just like one in
  // the middle of a field.
  for (int64_t record = 0; record <= 5; ++record) {
    for (const int64_t within : {0, 8, 16, 24}) cuts.push_back(kHeader + record * kRecord + within);
  }
  for (const int64_t cut : cuts) {
    const std::string what = "cut at " + std::to_string(cut);
    const std::string cut_image = image.substr(0, static_cast<size_t>(cut));
    // Only cuts at 400, 528, 656 and 65,552 bytes pass: they end on a slot boundary and keep the
    // three live records, 16 + 3 * 128 = 400. Cuts below 16 give a negative remainder that is not
    // zero, so they count as refused.
    if ((cut - kHeader) % kRecord != 0 || cut < kHeader + 3 * kRecord) {
      ExpectRefusedUntouched(what, cut_image, "refused: ");
      continue;
    }
    TempDir dir;
    const std::string name = dir.File("gateway.pos");
    WriteFile(name, cut_image);
    auto store = OpenStore(name);
    ASSERT_TRUE(store->IsValid()) << what;
    for (uint64_t id = 1; id <= 3; ++id) {
      Mt5TradeContext out;
      EXPECT_TRUE(store->Get(id, out)) << what << ": " << id;
    }
    // A file that was cut shorter but opens is brought back to a full growth step.
    EXPECT_EQ(FileSize(name), kHeader + kStep) << what;
  }
}

// What a crash or a file from elsewhere can leave: the store opens with every record it can vouch for.
TEST(TradeContextStore, OpensWhatACrashLeavesWithEveryWholeRecord) {
  // The ids in found need at least two entries: the first is removed and must stay away after a
  // reopen, and the last must survive it.
  struct Case {
    const char* what;
    std::string image;
    int64_t size_after;
    std::vector<uint64_t> found;
    std::vector<uint64_t> missing;
  };
  // Each image must end at one full step: the 4,000 zero bytes are dropped, and the file of two
  // slots, 272 bytes, is extended. The count of 600 exceeds the 512 slots and still opens, whereas
  // a count of 3 over a single live slot is refused in the test above.
  const Case cases[] = {
      {"an interrupted growth: a tail of zeros past the last step",
       StoreImage(2, {Context(1), Context(2)}, 512) + std::string(4'000, '\0'), kHeader + kStep, {1, 2}, {}},
      {"a size of whole records that ends inside a step", StoreImage(2, {Context(1), Context(2)}, 2),
       kHeader + kStep, {1, 2}, {}},
      {"a count above the capacity: the size did not survive, the header did",
       StoreImage(600, {Context(1), Context(2)}, 512), kHeader + kStep, {1, 2}, {}},
      {"two records with one id: the later is kept",
       StoreImage(3, {Context(7, 1), Context(8, 2), Context(7, 3)}, 512), kHeader + kStep, {7, 8}, {}},
      {"a live record without an id", StoreImage(3, {Context(1), Context(0), Context(3)}, 512), kHeader + kStep,
       {1, 3}, {0}},
  };
  for (const auto& c : cases) {
    TempDir dir;
    const std::string name = dir.File("gateway.pos");
    WriteFile(name, c.image);
    {
      auto store = OpenStore(name);
      ASSERT_TRUE(store->IsValid()) << c.what;
      EXPECT_EQ(FileSize(name), c.size_after) << c.what;
      for (const uint64_t id : c.found) {
        Mt5TradeContext out;
        EXPECT_TRUE(store->Get(id, out)) << c.what << ": " << id;
      }
      for (const uint64_t id : c.missing) {
        Mt5TradeContext out;
        EXPECT_FALSE(store->Get(id, out)) << c.what << ": " << id;
      }
      // With the duplicate id this also shows that the earlier copy is gone: if it were still in
      // the file, removing the later one would bring id 7 back on the reopen.
      store->Remove(c.found.front());
    }
    auto reopened = OpenStore(name);
    Mt5TradeContext out;
    EXPECT_FALSE(reopened->Get(c.found.front(), out)) << c.what << ": a removed record stays removed";
    ASSERT_TRUE(reopened->Get(c.found.back(), out)) << c.what;
  }

  // The loop only asks whether an id is found. Here the multipliers, 1 for the earlier record and
  // 3 for the later, tell which of the two was kept.
  TempDir dir;
  const std::string name = dir.File("gateway.pos");
  WriteFile(name, StoreImage(3, {Context(7, 1), Context(8, 2), Context(7, 3)}, 512));
  auto store = OpenStore(name);
  Mt5TradeContext out;
  ASSERT_TRUE(store->Get(7, out));
  EXPECT_EQ(out.multiplier, 3u) << "of two records with one id the later is found";
}

TEST(TradeContextStore, AFailedGrowthKeepsTheStoreUsableAtItsOldSize) {
  TempDir dir;
  const std::string name = dir.File("gateway.pos");
  auto store = OpenStore(name);
  // Fills the step exactly, so that the next add cannot succeed without a growth.
  for (uint64_t id = 1; id <= 512; ++id) store->Add(Context(id));
  ASSERT_EQ(FileSize(name), kHeader + kStep);
  {
    ScopedLogCapture log;
    log->SetVerbosity(false);
    // The limit equals the current size: writes inside the file still work, and only a growth
    // fails.
    ScopedFileSizeLimit limit(kHeader + kStep);
    store->Add(Context(513));
    EXPECT_TRUE(log->Contains("cannot grow: context for #513 is not kept"));
    store->Update(Context(1, 5));
    // Leaves 511 records in 512 slots, so the add of 514 fits while the limit still holds.
    store->Remove(2);
    store->Add(Context(514));
  }
  Mt5TradeContext out;
  EXPECT_FALSE(store->Get(513, out));
  ASSERT_TRUE(store->Get(1, out));
  EXPECT_EQ(out.multiplier, 5u) << "changes after the failed growth land";
  EXPECT_FALSE(store->Get(2, out));
  EXPECT_TRUE(store->Get(514, out)) << "the removal made room again";
  // The store is full again with 512 records, so this add has to grow the file. The limit ended
  // with the scope above, and a failed growth must not stop a later attempt.
  store->Add(Context(515));
  EXPECT_TRUE(store->Get(515, out)) << "the growth succeeds once the disk has room";
  EXPECT_EQ(FileSize(name), kHeader + 2 * kStep);
}

// Workers add, update, remove and flush concurrently; every operation is under the store's lock.
TEST(TradeContextStore, WorkersShareTheStore) {
  TempDir dir;
  const std::string name = dir.File("gateway.pos");
  auto store = OpenStore(name);
  constexpr int kWorkers = 4;
  constexpr uint64_t kPerWorker = 700;
  std::barrier start(kWorkers);
  std::vector<std::thread> workers;
  for (int w = 0; w < kWorkers; ++w) {
    workers.emplace_back([&, w] {
      start.arrive_and_wait();
      // Each worker has its own range of ids, so no two touch the same record. They still meet in
      // the shared slots, because a removal may move a record of another worker.
      const uint64_t base = static_cast<uint64_t>(w) * 1'000'000;
      int64_t now = 0;
      // Starting at 1 keeps worker 0, whose base is 0, from adding the id 0 that the store
      // refuses.
      for (uint64_t i = 1; i <= kPerWorker; ++i) {
        store->Add(Context(base + i, 100'000, i));
        store->Update(Context(base + i, 100'000, i + 1));
        // Every even step removes the odd id before it, so just the even ids remain.
        if (i % 2 == 0) store->Remove(base + i - 1);
        // Each worker counts its own time from 0, so the times the store sees may step backwards
        // between calls.
        store->OnTimer(now += 3'000'000);
      }
    });
  }
  for (auto& worker : workers) worker.join();
  for (int w = 0; w < kWorkers; ++w) {
    for (uint64_t i = 1; i <= kPerWorker; ++i) {
      Mt5TradeContext out;
      const uint64_t id = static_cast<uint64_t>(w) * 1'000'000 + i;
      ASSERT_EQ(store->Get(id, out), i % 2 == 0) << id;
      if (i % 2 == 0) {
        // The add wrote i and the update i + 1, so a lost update shows here.
        EXPECT_EQ(out.abook_quantity, i + 1);
      }
    }
  }
  // 4 * 700 / 2 = 1,400 records remain. That is more than two steps hold, so the file also had to
  // grow while the workers were running.
  EXPECT_EQ(Hex(ReadFile(name).substr(0, 4)), Hex(Le<uint32_t>(kWorkers * kPerWorker / 2)));
}

}  // namespace
}  // namespace oxel::metatrader
