// A writer process adds and removes records and flushes once in a while, reporting each flush; it is
// killed with SIGKILL at a random point after one of them, and its file is cut back to the length it
// had at that flush, as a power loss would leave it. The next open must find every record that was
// stored, and none that was removed, before the last flush, with the bytes it was written with, and
// the next writer goes on with the same file.

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <random>

#include "oxel/core/time.h"
#include "oxel/execution/mt_trade_context_collection.h"
#include "oxel/execution/placed_pending_order_collection.h"
#include "oxel/support/temp_dir.h"

namespace oxel::metatrader {
namespace {

using oxel::testing::TempDir;

// The writer's schedule: operation i stores id(i); every third operation also removes the id stored
// by the operation before it. A flush follows every kFlushEvery operations.
constexpr uint64_t kOperations = 12'000;
constexpr uint64_t kFlushEvery = 1'000;
constexpr int kRounds = 8;

uint64_t IdOf(uint64_t round, uint64_t operation) { return round * 1'000'000 + operation + 1; }
bool RemovesPrevious(uint64_t operation) { return operation % 3 == 2; }
bool IsRemoved(uint64_t operation) { return operation % 3 == 1; }

struct TradeContexts {
  static constexpr const char* kFileName = "gateway.pos";
  std::shared_ptr<IMtTradeContextCollection> store;

  explicit TradeContexts(const std::string& name) : store(CreateMtTradeContextCollection(name, nullptr)) {}
  static Mt5TradeContext Record(uint64_t id) {
    Mt5TradeContext context;
    context.id = id;
    context.multiplier = static_cast<uint32_t>(id % 1'000'003);
    context.abook_quantity = id * 7;
    return context;
  }
  bool IsValid() const { return store->IsValid(); }
  void Add(uint64_t id) { store->Add(Record(id)); }
  void Remove(uint64_t id) { store->Remove(id); }
  void Flush(int64_t now) { store->OnTimer(now); }
  // 1: stored with its bytes, 0: not stored, -1: stored with other bytes.
  int Find(uint64_t id) {
    Mt5TradeContext out;
    if (!store->Get(id, out)) return 0;
    const Mt5TradeContext expected = Record(id);
    return std::memcmp(&out, &expected, sizeof(out)) == 0 ? 1 : -1;
  }
};

struct PlacedOrders {
  static constexpr const char* kFileName = "gateway.dat";
  std::shared_ptr<IPlacedPendingOrderCollection> store;

  explicit PlacedOrders(const std::string& name) : store(CreatePlacedPendingOrderCollection(name)) {}
  static PlacedPendingOrder Record(uint64_t id) {
    PlacedPendingOrder order;
    order.originator_order_id = id;
    order.client_id = id % 977 + 1;
    order.price = static_cast<int64_t>(id * 3);
    order.target_id = 7;
    order.total_quantity = id * 100;
    order.abook_quantity = id;
    order.ecn_symbol = ecn::Symbol("EURUSD");
    order.stream_id = 3;
    order.mt5_order_id = id + 5;
    order.side = static_cast<ecn::OrderSide>(id % 2);
    return order;
  }
  bool IsValid() const { return store->IsValid(); }
  void Add(uint64_t id) { store->Add(Record(id)); }
  void Remove(uint64_t id) { store->Remove(id); }
  void Flush(int64_t now) { store->OnTimer(now); }
  int Find(uint64_t id) {
    PlacedPendingOrder out;
    if (!store->Get(id, out)) return 0;
    const PlacedPendingOrder expected = Record(id);  // order_id is 0 in both after a load
    return std::memcmp(&out, &expected, sizeof(out)) == 0 ? 1 : -1;
  }
};

// What one flush made durable: the operations done before it and the file's length after it.
struct FlushReport {
  uint64_t operations = 0;
  int64_t file_size = 0;
};

template <typename Store>
[[noreturn]] void RunWriter(const std::string& name, uint64_t round, int report_pipe) {
  Store store(name);
  if (!store.IsValid()) ::_exit(3);
  int64_t now = core::NowTicks();
  for (uint64_t operation = 0; operation < kOperations; ++operation) {
    store.Add(IdOf(round, operation));
    if (RemovesPrevious(operation)) store.Remove(IdOf(round, operation - 1));
    if ((operation + 1) % kFlushEvery == 0) {
      store.Flush(now += 2 * core::kTicksPerSecond);
      const FlushReport report{operation + 1, static_cast<int64_t>(std::filesystem::file_size(name))};
      if (::write(report_pipe, &report, sizeof(report)) != sizeof(report)) ::_exit(4);
    }
  }
  ::_exit(0);
}

template <typename Store>
void KillWritersAndReopen() {
  TempDir dir;
  const std::string name = dir.File(Store::kFileName);
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 random(seed);
  // Per round, how many operations the last flush before the kill covered.
  std::vector<uint64_t> flushed(kRounds, 0);

  for (uint64_t round = 0; round < kRounds; ++round) {
    int pipe_ends[2];
    ASSERT_EQ(::pipe(pipe_ends), 0);
    const pid_t writer = ::fork();
    ASSERT_GE(writer, 0);
    if (writer == 0) {
      ::close(pipe_ends[0]);
      RunWriter<Store>(name, round, pipe_ends[1]);
    }
    ::close(pipe_ends[1]);

    const int kill_after = std::uniform_int_distribution<int>(1, kOperations / kFlushEvery)(random);
    FlushReport last;
    for (int reports = 0; reports < kill_after;) {
      FlushReport report;
      if (::read(pipe_ends[0], &report, sizeof(report)) != sizeof(report)) break;  // the writer ended
      last = report;
      ++reports;
    }
    // Let the writer run on for a random stretch, so that the kill lands anywhere in its next steps.
    std::atomic<uint32_t> spin = std::uniform_int_distribution<uint32_t>(0, 3'000'000)(random);
    while (spin.fetch_sub(1, std::memory_order_relaxed) > 0) {
    }
    ::kill(writer, SIGKILL);
    int status = 0;
    ASSERT_EQ(::waitpid(writer, &status, 0), writer);
    // The writer went on flushing until the kill landed: what it flushed last is the last report it
    // wrote, read or not, and cutting the file to an older size would undo a flush that completed.
    for (FlushReport report; ::read(pipe_ends[0], &report, sizeof(report)) == sizeof(report);) last = report;
    ::close(pipe_ends[0]);
    ASSERT_TRUE(WIFSIGNALED(status) || (WIFEXITED(status) && WEXITSTATUS(status) == 0))
        << "round " << round << ": writer exited with " << WEXITSTATUS(status);
    ASSERT_GT(last.operations, 0u) << "round " << round << ": no flush reported";
    flushed[round] = last.operations;
    std::filesystem::resize_file(name, static_cast<uintmax_t>(last.file_size));

    Store store(name);
    ASSERT_TRUE(store.IsValid()) << "round " << round;
    for (uint64_t r = 0; r <= round; ++r) {
      for (uint64_t operation = 0; operation < flushed[r]; ++operation) {
        const bool removed = IsRemoved(operation) && RemovesPrevious(operation + 1) && operation + 1 < flushed[r];
        const bool stored = !IsRemoved(operation);
        if (stored) {
          ASSERT_EQ(store.Find(IdOf(r, operation)), 1) << "round " << round << ": id " << IdOf(r, operation) << " lost";
        } else if (removed) {
          ASSERT_EQ(store.Find(IdOf(r, operation)), 0) << "round " << round << ": id " << IdOf(r, operation) << " back";
        }
      }
    }
  }
}

TEST(StoreCrash, TradeContextsSurviveAKilledWriterAndAPowerLoss) { KillWritersAndReopen<TradeContexts>(); }

TEST(StoreCrash, PlacedOrdersSurviveAKilledWriterAndAPowerLoss) { KillWritersAndReopen<PlacedOrders>(); }

}  // namespace
}  // namespace oxel::metatrader
