// How many MT5 requests a second the whole gateway sustains, and at what tail: the gateway in one
// process between the stand-in MT5 server and the engine peer on loopback, over 100 symbols, while
// the engine streams market data at 10,000 records a second.
//
// Open loop: the stand-in's dealer threads hand the gateway market orders at a fixed rate, each when
// its time has come, whatever became of the earlier ones; the engine fills each order at once. A
// request's latency runs from the time it was due (not from when a dealer thread got round to it),
// until MT5 has its fill, so that a gateway that falls behind shows it in the tail instead of slowing
// the load down (no coordinated omission).
//
// One benchmark per step of the rate (5k, 10k, 20k, 50k, 100k requests/s), each on the same running
// gateway for kStepSeconds:
//   target_per_s            the rate asked for
//   achieved_per_s          requests filled back to MT5 over the time from the first due to the last fill
//   p50_ns p99_ns p999_ns max_ns   request due to MT5 execution
//   standin_late_p50_ns standin_late_p99_ns   request due to the stand-in's dealer thread handing it
//                           to the gateway: the test equipment's share of the latency
//   gateway_cpu_s_per_1k    CPU seconds per 1,000 requests of the gateway's threads, with its work on
//                           the stand-in's dealer threads (inside OnDealerLock)
//   workers_cpu_s_per_1k    of that, the workers' (the command processors' threads)
//   equipment_cpu_s_per_1k  the same of the test equipment: stand-in (pacing, delivery), engine peer,
//                           market-data feed and this program
//   gateway_cpus            the gateway's CPU time over the step's wall time: cores it kept busy
//   unanswered              requests without a fill when the step gave up waiting
//   cpu_work_fastest_ns cpu_work_slowest_ns   just before the step, a fixed chain of stores and
//                           reloads timed on each CPU the program may use (CpuSpeed): the fastest and
//                           the slowest CPU's median (a virtual machine's CPUs do not all run at one
//                           speed, nor at the same speed from one run to the next)
//   meets_goal              from 50k on: the rate held (98% of it) with p99 under 1 ms; cpu_per_request_falls:
//                           the gateway's CPU per request is below the previous step's
//
// OXEL_CAPACITY_THREADS=1 prints each step's CPU thread by thread; OXEL_CAPACITY_STAGES=1 prints where
// a step's requests spent their time on average, from the path's marks (StageTimes);
// OXEL_CAPACITY_REQUESTS_TO=<folder> writes each step's requests, one line each, to
// <folder>/requests_<rate>.txt (LatencyBook::Write): when the slow ones were due shows whether they
// came together (one thread held up) or apart.
//
// Threads are told apart by birth: the threads alive before the gateway started are the engine peer's
// and this program's, the stand-in tells its own, the market-data feed registers itself, and every
// other thread is the gateway's (its workers are named "worker").
//
// Goal on 4 CPUs (taskset -c 0-3, Release): at least 50,000 requests/s with p99 under 1 ms, and the
// gateway's CPU per request falling as the rate rises.
//
// OXEL_CAPACITY_ENGINE_CPUS (a list as taskset takes it, "4-7" or "4,5"): the engine's side (the
// engine peer's threads and the market-data feed) runs on these CPUs instead of the gateway's, as an
// engine on another machine would; the stand-in MT5 server stays with the gateway, since its dealer
// threads run the gateway's code. Unset, everything shares the CPUs the program was given.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "cpu_speed.h"
#include "oxel/core/time.h"
#include "oxel/gateway_app/mt5_gateway_app.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_server/control.h"
#include "oxel/peers/ecn_engine_peer.h"
#include "oxel/platform/process.h"
#include "oxel/support/poll.h"
#include "oxel/support/temp_dir.h"
#include "oxel/transport/path_stages.h"
#include "percentiles.h"
#include "running_gateway.h"

namespace {

using namespace std::chrono_literals;
using oxel::core::MonotonicNanoseconds;
using oxel::mt5server::Control;
namespace wire = oxel::peers::ecn_wire;
namespace mt5api = oxel::mt5api;

constexpr size_t kSymbols = 100;
constexpr double kStepSeconds = 2.0;
// Timings of the chain on each CPU before a step: about half a millisecond a CPU.
constexpr int kCpuWorkSamplesPerCpu = 1000;
constexpr double kMarketDataRecordsPerSecond = 10000;
// Requests of the warm-up before the first step, which grows the gateway's pools and queues.
constexpr uint64_t kWarmUpRequests = 5000;
constexpr double kWarmUpPerSecond = 10000;
// A step waits this long after its last request was due for the fills still on their way.
constexpr auto kDrainDeadline = 20s;
constexpr auto kStartDeadline = 30s;
constexpr double kGoalRatePerSecond = 50000;
constexpr double kGoalP99Ns = 1'000'000;

constexpr uint64_t kSenderId = 1001;
constexpr char kEnginePassword[] = "engine secret";
constexpr uint64_t kEngineId = 7001;
constexpr uint64_t kClientLogin = 5001;
constexpr char16_t kClientGroup[] = u"demo\\usd";
constexpr uint64_t kOneLot = 100000000;
constexpr uint64_t kBookQuantity = 1000000ull * 100000ull * 100000000ull;  // a million lots a side
constexpr int64_t kBid = 110000;
constexpr int64_t kAsk = 110002;
constexpr uint64_t kFirstOrder = 1'000'000;

std::u16string Wide(const std::string& text) { return oxel::mt5::Convert::ToUnicodeString(text.c_str()); }

// "AAAUSD", "AABUSD", ...
std::string SymbolName(size_t index) {
  std::string name(3, 'A');
  name[1] = static_cast<char>('A' + index / 26 % 26);
  name[2] = static_cast<char>('A' + index % 26);
  name[0] = static_cast<char>('A' + index / 676 % 26);
  return name + "USD";
}

// --- CPU time by thread -------------------------------------------------------------------------

// The CPU clock of another thread of this process (the kernel's encoding of a thread's clock id).
clockid_t ThreadClock(pid_t tid) { return static_cast<clockid_t>((~static_cast<unsigned>(tid) << 3) | 6u); }

struct ThreadCpu {
  std::string name;
  int64_t cpu_ns = 0;
};

// Every thread of the process now: its name and CPU time so far.
std::map<pid_t, ThreadCpu> ThreadCpuTimes() {
  std::map<pid_t, ThreadCpu> threads;
  DIR* tasks = ::opendir("/proc/self/task");
  if (!tasks) return threads;
  while (const dirent* entry = ::readdir(tasks)) {
    const pid_t tid = static_cast<pid_t>(std::atoi(entry->d_name));
    if (tid <= 0) continue;
    ThreadCpu thread;
    std::ifstream comm("/proc/self/task/" + std::string(entry->d_name) + "/comm");
    std::getline(comm, thread.name);
    timespec cpu{};
    if (::clock_gettime(ThreadClock(tid), &cpu) != 0) continue;  // ended meanwhile
    thread.cpu_ns = int64_t{cpu.tv_sec} * 1'000'000'000 + cpu.tv_nsec;
    threads[tid] = std::move(thread);
  }
  ::closedir(tasks);
  return threads;
}

// CPU time spent between two looks, split by whose threads spent it.
struct CpuSplit {
  double gateway_ns = 0;
  double workers_ns = 0;
  double equipment_ns = 0;
  // Each thread's share, the busiest first: (ns, id, whose and name).
  struct Thread {
    double ns = 0;
    pid_t tid = 0;
    std::string name;
    bool operator<(const Thread& other) const { return ns < other.ns; }
  };
  std::vector<Thread> threads;
};

// --- Where the engine's side runs ---------------------------------------------------------------

// OXEL_CAPACITY_ENGINE_CPUS as a CPU set; empty (count 0) when unset or unreadable.
cpu_set_t EngineCpus() {
  cpu_set_t cpus;
  CPU_ZERO(&cpus);
  const char* text = std::getenv("OXEL_CAPACITY_ENGINE_CPUS");
  if (!text) return cpus;
  std::istringstream list(text);
  std::string range;
  while (std::getline(list, range, ',')) {
    const size_t dash = range.find('-');
    char* end = nullptr;
    const long first = std::strtol(range.c_str(), &end, 10);
    const long last = dash == std::string::npos ? first : std::strtol(range.c_str() + dash + 1, &end, 10);
    if (first < 0 || last < first || last >= CPU_SETSIZE) {
      std::fprintf(stderr, "OXEL_CAPACITY_ENGINE_CPUS: cannot read '%s'\n", text);
      CPU_ZERO(&cpus);
      return cpus;
    }
    for (long cpu = first; cpu <= last; ++cpu) CPU_SET(static_cast<int>(cpu), &cpus);
  }
  return cpus;
}

// Moves thread `tid` of this process onto the engine's CPUs, when they are set.
void MoveToEngineCpus(pid_t tid) {
  const cpu_set_t cpus = EngineCpus();
  if (CPU_COUNT(&cpus) == 0) return;
  if (::sched_setaffinity(tid, sizeof(cpus), &cpus) != 0) std::perror("sched_setaffinity");
}

// --- Latency of each request --------------------------------------------------------------------

// The due time of each request of a step and, once MT5 has its fill, its latency. The gateway's
// threads report fills (the stand-in's execution observer); each request has its own slot, and the
// count of fills (release) publishes the slots to the reader (acquire).
class LatencyBook {
 public:
  explicit LatencyBook(size_t capacity) : latencies_(capacity), delivery_lateness_(capacity) {}

  // A step of `count` requests with orders from `first_order` on, due from `start_ns` at `per_second`.
  void Begin(uint64_t first_order, uint64_t count, int64_t start_ns, double per_second) {
    first_order_ = first_order;
    count_ = std::min<uint64_t>(count, latencies_.size());
    start_ns_ = start_ns;
    per_second_ = per_second;
    std::fill(latencies_.begin(), latencies_.begin() + static_cast<std::ptrdiff_t>(count_), -1);
    std::fill(delivery_lateness_.begin(), delivery_lateness_.begin() + static_cast<std::ptrdiff_t>(count_), -1);
    filled_.store(0, std::memory_order_release);
    last_fill_ns_.store(0, std::memory_order_release);
    others_.store(0, std::memory_order_release);
  }

  // The stand-in's rule: request i is due at start + i * 1e9 / rate.
  int64_t Due(uint64_t index) const {
    return start_ns_ + static_cast<int64_t>(static_cast<double>(index) * 1e9 / per_second_);
  }

  // On the stand-in's dealer thread that is about to hand the gateway request `index`: how late the
  // stand-in itself is, a part of every latency that is not the gateway's.
  void OnDelivery(uint64_t index) {
    if (index < count_) delivery_lateness_[index] = MonotonicNanoseconds() - Due(index);
  }

  // On the gateway's thread that hands MT5 the execution.
  void OnExecution(uint64_t order, uint32_t action) {
    const int64_t now = MonotonicNanoseconds();
    // What MT5 learns of an order before its fill is not the answer awaited.
    if (action != mt5api::kExecutionFill && action != mt5api::kExecutionReject) return;
    if (action != mt5api::kExecutionFill || order < first_order_ || order - first_order_ >= count_) {
      others_.fetch_add(1, std::memory_order_relaxed);
      return;
    }
    const uint64_t index = order - first_order_;
    latencies_[index] = now - Due(index);
    int64_t last = last_fill_ns_.load(std::memory_order_relaxed);
    while (last < now && !last_fill_ns_.compare_exchange_weak(last, now, std::memory_order_relaxed)) {
    }
    filled_.fetch_add(1, std::memory_order_release);
  }

  uint64_t Filled() const { return filled_.load(std::memory_order_acquire); }
  uint64_t Others() const { return others_.load(std::memory_order_acquire); }
  int64_t LastFillNs() const { return last_fill_ns_.load(std::memory_order_acquire); }
  // The latencies of the filled requests; after Filled() was read.
  std::vector<int64_t> Latencies() const { return Recorded(latencies_); }
  // How late the stand-in delivered each request; once the step's dealer threads are idle.
  std::vector<int64_t> DeliveryLateness() const { return Recorded(delivery_lateness_); }

  // One line a request, in due order: its index, when it was due (ns after the step's start), its
  // latency and how late the stand-in handed it over (ns, -1 when not recorded); the first line gives
  // the step's start on the monotonic clock, so that the lines can be laid beside a scheduler trace
  // recorded with that clock (perf record -k CLOCK_MONOTONIC). Once the step's dealer threads are idle.
  bool Write(const std::string& path) const {
    std::ofstream out(path);
    out << "start_ns " << start_ns_ << '\n';
    for (uint64_t i = 0; i < count_; ++i) {
      out << i << ' ' << Due(i) - start_ns_ << ' ' << latencies_[i] << ' ' << delivery_lateness_[i] << '\n';
    }
    return static_cast<bool>(out);
  }

 private:
  // The step's entries of `samples` that were recorded (-1 marks one that was not).
  std::vector<int64_t> Recorded(const std::vector<int64_t>& samples) const {
    std::vector<int64_t> recorded;
    recorded.reserve(count_);
    for (uint64_t i = 0; i < count_; ++i) {
      if (samples[i] >= 0) recorded.push_back(samples[i]);
    }
    return recorded;
  }

  std::vector<int64_t> latencies_;
  std::vector<int64_t> delivery_lateness_;
  uint64_t first_order_ = 0;
  uint64_t count_ = 0;
  int64_t start_ns_ = 0;
  double per_second_ = 1;
  alignas(64) std::atomic<uint64_t> filled_{0};
  std::atomic<int64_t> last_fill_ns_{0};
  std::atomic<uint64_t> others_{0};
};

// --- Where a request's time goes -----------------------------------------------------------------

// The mean time a step's requests spend from each mark of the path to the next. The marks carry no
// request's identity, but every request of the step passes each of them once, so the mean time between
// two marks is the difference of the mean times at which the requests passed them: a mark only adds
// up the times it is passed and counts them. Where a mark's count is not the step's requests (passed
// by something else as well, or not yet by all), the two stretches it bounds print nan and the count
// is named.
class StageTimes final : public oxel::metatrader::IPathStageWatcher {
 public:
  enum Point { kReceived, kRun, kToTransport, kSent, kEngineRead, kReportReceived, kReportRun, kPoints };

  void Begin(int64_t start_ns) {
    start_ns_.store(start_ns, std::memory_order_relaxed);
    for (Slot& slot : slots_) {
      slot.ns.store(0, std::memory_order_relaxed);
      slot.count.store(0, std::memory_order_relaxed);
    }
  }
  void OnPathStage(oxel::metatrader::PathStage stage) override {
    using S = oxel::metatrader::PathStage;
    switch (stage) {
      case S::kRequestReceived: return Add(kReceived);
      case S::kRequestRun: return Add(kRun);
      case S::kOrderToTransport: return Add(kToTransport);
      case S::kOrderSent: return Add(kSent);
      case S::kReportReceived: return Add(kReportReceived);
      case S::kReportRun: return Add(kReportRun);
      default: return;
    }
  }
  // On the engine peer's thread, for each add order it reads.
  void OnEngineRead() { Add(kEngineRead); }

  // After the step, each stretch's mean in microseconds; the step's mean due, delivery (the stand-in's
  // dealer thread calling the gateway) and fill times, from its start, are the ends the marks lie between.
  void Print(double per_second, uint64_t requests, double due_ns, double delivered_ns, double filled_ns) const {
    static constexpr const char* kStretches[kPoints + 2] = {
        "stand-in's pacing", "into the callback",  "dealer thread and hand-off", "worker",
        "framing and send",  "wire and engine",    "engine to the I/O thread",   "I/O thread and hand-off",
        "worker to the fill"};
    double means[kPoints + 3] = {due_ns, delivered_ns};
    means[kPoints + 2] = filled_ns;
    std::fprintf(stderr, "stages %.0f/s, mean us:", per_second);
    for (int point = 0; point < kPoints; ++point) {
      const uint64_t count = slots_[point].count.load(std::memory_order_relaxed);
      if (count != requests) {
        std::fprintf(stderr, " (%llu marks at the end of \"%s\", not %llu)", static_cast<unsigned long long>(count),
                     kStretches[point + 1], static_cast<unsigned long long>(requests));
        means[point + 2] = std::nan("");
        continue;
      }
      means[point + 2] = static_cast<double>(slots_[point].ns.load(std::memory_order_relaxed)) / static_cast<double>(count);
    }
    for (int stretch = 0; stretch < kPoints + 2; ++stretch) {
      std::fprintf(stderr, " [%s %.1f]", kStretches[stretch], (means[stretch + 1] - means[stretch]) / 1e3);
    }
    std::fprintf(stderr, "\n");
  }

 private:
  void Add(Point point) {
    Slot& slot = slots_[point];
    slot.ns.fetch_add(MonotonicNanoseconds() - start_ns_.load(std::memory_order_relaxed), std::memory_order_relaxed);
    slot.count.fetch_add(1, std::memory_order_relaxed);
  }

  struct alignas(64) Slot {
    std::atomic<int64_t> ns{0};
    std::atomic<uint64_t> count{0};
  };
  Slot slots_[kPoints];
  std::atomic<int64_t> start_ns_{0};
};

// A report asked for with `name`=1.
bool Shown(const char* name) {
  const char* show = std::getenv(name);
  return show && *show == '1';
}
bool ShowStages() { return Shown("OXEL_CAPACITY_STAGES"); }

// --- The gateway between the stand-in and the engine peer ----------------------------------------

class Gateway {
 public:
  Gateway() : book_(static_cast<size_t>(100000 * kStepSeconds) + 1) {}
  ~Gateway() { Stop(); }
  Gateway(const Gateway&) = delete;
  Gateway& operator=(const Gateway&) = delete;

  // Runs until the engine is logged on, MT5 has every symbol's book and a warm-up has been filled;
  // false with `error` otherwise.
  bool Start(std::string& error);
  void Stop();

  // One step: `per_second` requests a second for kStepSeconds, with market data streaming.
  struct StepResult {
    uint64_t requests = 0;
    uint64_t filled = 0;
    uint64_t others = 0;  // rejections, and fills of orders not of the step
    double seconds = 0;  // first due to last fill
    std::vector<int64_t> latencies;
    std::vector<int64_t> delivery_lateness;
    CpuSplit cpu;
    std::vector<int64_t> cpu_work;  // the chain's median on each CPU, just before the step
  };
  StepResult RunStep(double per_second, double seconds);
  // The last step's stage times (with OXEL_CAPACITY_STAGES=1).
  const StageTimes& Stages() const { return stages_; }

 private:
  void WriteConfiguration(uint16_t engine_port) const;
  oxel::mt5server::Scenario World() const;
  // The gateway's last lines in MT5's journal: the story of a failed start.
  void PrintJournal() const;
  // Hands out `count` paced requests from the next order on and waits for their fills.
  bool RunPaced(double per_second, uint64_t count, int64_t start_ns, StepResult* result);
  oxel::mt5server::DealerRequest MarketOrder(uint64_t order) const;
  std::vector<uint8_t> BookUpdate(size_t symbol, int64_t bid, int64_t ask) const;
  void StreamMarketData(const std::atomic<bool>& streaming);
  CpuSplit CpuSince(const std::map<pid_t, ThreadCpu>& before, int64_t callback_before) const;

  oxel::testing::TempDir dir_;
  std::string previous_executable_path_;
  std::unique_ptr<oxel::peers::EcnEnginePeer> engine_;
  oxel::bench::RunningGateway gateway_;
  std::vector<std::string> symbols_;
  std::vector<std::u16string> mt5_symbols_;
  std::vector<uint64_t> streams_;
  std::set<pid_t> equipment_threads_;  // alive before the gateway started
  mutable std::mutex feed_threads_mutex_;
  std::set<pid_t> feed_threads_;  // the market-data feeds
  LatencyBook book_;
  StageTimes stages_;
  uint64_t next_order_ = kFirstOrder;
};

oxel::mt5server::Scenario Gateway::World() const {
  oxel::mt5server::Scenario world;
  world.gateway.name = u"gw1";
  world.gateway.server = u"127.0.0.1:1";  // no configuration server: nothing listens there
  world.gateway.login = Wide(std::to_string(kSenderId));
  world.gateway.password = u"bench-token";
  world.gateway.groups = {u"demo\\*"};
  for (size_t i = 0; i < kSymbols; ++i) {
    world.gateway.symbols.push_back(mt5_symbols_[i]);
    oxel::mt5server::SymbolSpec symbol;
    symbol.name = mt5_symbols_[i];
    symbol.path = u"Forex\\" + mt5_symbols_[i];
    symbol.currency_base = Wide(symbols_[i].substr(0, 3));
    symbol.currency_profit = u"USD";
    symbol.currency_margin = symbol.currency_base;
    for (auto& day : symbol.sessions) day = {oxel::mt5server::SessionSpec{0, 1440}};
    world.symbols.push_back(symbol);
  }
  world.groups = {oxel::mt5server::EverySymbolGroup(kClientGroup, u"USD")};
  world.users = {{kClientLogin, kClientGroup, 0}};
  return world;
}

void Gateway::WriteConfiguration(uint16_t engine_port) const {
  std::ostringstream json;
  json << "{\n  \"SenderId\": " << kSenderId << ",\n  \"Token\": \"bench-token\",\n"
       << "  \"MatchingEngines\": [{\"TargetId\": 11, \"StreamId\": 2, \"Name\": \"LD4\", \"RemoteHost\": "
          "\"127.0.0.1\", \"RemotePort\": "
       << engine_port << ", \"Password\": \"" << kEnginePassword << "\", \"Priority\": 1, \"Symbols\": [";
  for (size_t i = 0; i < kSymbols; ++i) json << (i ? ", " : "") << "\"+" << symbols_[i] << '"';
  json << "]}],\n  \"Symbols\": [";
  for (size_t i = 0; i < kSymbols; ++i) json << (i ? ", " : "") << "{\"Name\": \"" << symbols_[i] << "\", \"Parameters\": []}";
  json << "]\n}\n";
  std::filesystem::create_directories(dir_.path() / "gw1");
  std::ofstream(dir_.path() / "gw1" / "mt5_gateway.cfg") << json.str();
}

bool Gateway::Start(std::string& error) {
  for (size_t i = 0; i < kSymbols; ++i) {
    symbols_.push_back(SymbolName(i));
    mt5_symbols_.push_back(Wide(symbols_.back()));
  }
  previous_executable_path_ = oxel::platform::SetExecutablePathForTests((dir_.path() / "mt5_gateway").string());
  const std::shared_ptr<oxel::peers::PeerRsaKey> key = oxel::peers::PeerRsaKey::Generate();
  if (!key) return (error = "no engine key"), false;
  oxel::peers::EcnEnginePeerOptions options;
  options.transport.peer.server_key = key;
  options.transport.peer.login = std::to_string(kSenderId);
  options.transport.peer.password = kEnginePassword;
  options.transport.peer.number_of_hashes = 10;
  options.transport.keep_received_data = false;
  // The answers to the orders of one read leave in one write, as an engine under load sends them.
  options.transport.peer.coalesce_writes = true;
  options.keep_traffic = false;
  options.engine_id = kEngineId;
  options.default_answer = oxel::peers::OrderAnswer::kFill;
  if (ShowStages()) {
    options.on_received = [this](uint32_t type) {
      if (type == wire::kAddOrder) stages_.OnEngineRead();
    };
    oxel::metatrader::SetPathStageWatcher(&stages_);
  }
  for (const std::string& symbol : symbols_) options.symbols[symbol] = {5, kBid, kAsk, kBookQuantity};
  engine_ = std::make_unique<oxel::peers::EcnEnginePeer>(std::move(options));
  if (!engine_->Server().IsListening()) return (error = "the engine peer does not listen"), false;
  WriteConfiguration(engine_->Port());

  // Every thread alive before the gateway starts belongs to the test equipment.
  const auto note_equipment = [this] {
    Control().SetExecutionObserver([this](uint64_t order, uint32_t action) { book_.OnExecution(order, action); });
    // The threads alive now are this program's own and the engine peer's.
    const auto self = static_cast<pid_t>(::gettid());
    for (const auto& [tid, thread] : ThreadCpuTimes()) {
      equipment_threads_.insert(tid);
      if (tid != self) MoveToEngineCpus(tid);
    }
  };
  if (!gateway_.Start(key->PublicKeyPem(), World(), *engine_, kStartDeadline, note_equipment, error)) return false;
  using oxel::testing::PollUntil;
  const auto every_book = [this] {
    for (const std::u16string& symbol : mt5_symbols_) {
      const oxel::mt5server::Book book = Control().GetBook(symbol);
      if (book.bids.empty() || book.asks.empty()) return false;
    }
    return true;
  };
  if (!PollUntil(every_book, kStartDeadline)) return (error = "MT5 never had every book"), false;
  std::map<std::string, uint64_t> streams;
  for (const oxel::peers::EcnReceived& message : engine_->Received(wire::kSubscription)) {
    const std::vector<uint8_t> record = message.Record();
    if (record.size() == wire::kSubscriptionSize && wire::GetU32(record, 24) == 0) {
      streams[wire::GetText(record, 0, 16)] = wire::GetU64(record, 16);
    }
  }
  for (const std::string& symbol : symbols_) streams_.push_back(streams[symbol]);
  if (!RunPaced(kWarmUpPerSecond, kWarmUpRequests, MonotonicNanoseconds(), nullptr)) {
    PrintJournal();
    error = "the warm-up's orders were not all filled back to MT5 (" + std::to_string(book_.Filled()) + " filled, " +
            std::to_string(book_.Others()) + " other executions)";
    return false;
  }
  // From here on the stand-in keeps nothing per request: a long run's memory stays flat.
  Control().SetRecording(false);
  return true;
}

void Gateway::PrintJournal() const {
  const std::vector<oxel::mt5server::JournalLine> journal = Control().Journal();
  const size_t from = journal.size() > 40 ? journal.size() - 40 : 0;
  for (size_t i = from; i < journal.size(); ++i) {
    std::fprintf(stderr, "%s\n", oxel::mt5::Convert::FromUnicodeString(journal[i].text).c_str());
  }
}

void Gateway::Stop() {
  gateway_.Stop();
  oxel::metatrader::SetPathStageWatcher(nullptr);
  engine_.reset();
  if (!previous_executable_path_.empty()) oxel::platform::SetExecutablePathForTests(previous_executable_path_);
}

oxel::mt5server::DealerRequest Gateway::MarketOrder(uint64_t order) const {
  const size_t symbol = order % kSymbols;
  oxel::mt5server::DealerRequest request;
  request.request.id = static_cast<uint32_t>(order);
  request.request.action = mt5api::kActionMarket;
  request.request.type = order % 2 ? mt5api::kOrderSell : mt5api::kOrderBuy;
  request.request.login = kClientLogin;
  request.request.group = kClientGroup;
  request.request.symbol = mt5_symbols_[symbol];
  request.request.order = order;
  request.request.volume_ext = kOneLot;
  // One position a symbol keeps the trade-context store small.
  request.order = oxel::mt5server::OrderSpec{order, symbol + 1, kOneLot};
  return request;
}

// One batch of two real-time updates: the resting order of each side moves to the new price.
std::vector<uint8_t> Gateway::BookUpdate(size_t symbol, int64_t bid, int64_t ask) const {
  std::vector<uint8_t> message = wire::Message(wire::kMarketData, 2, wire::kMarketDataSize, kEngineId);
  for (uint32_t side = 0; side < 2; ++side) {
    const size_t at = wire::kHeaderSize + side * wire::kMarketDataSize;
    wire::PutText(message, at, symbols_[symbol], 16);
    wire::PutU64(message, at + 16, kBookQuantity);
    wire::PutU64(message, at + 24, kBookQuantity);
    wire::PutU64(message, at + 40, kBookQuantity);
    wire::PutU64(message, at + 48, static_cast<uint64_t>(side == 0 ? bid : ask));
    wire::PutU64(message, at + 64, kEngineId);
    wire::PutU64(message, at + 72, side + 1);
    wire::PutU64(message, at + 80, streams_[symbol]);
    wire::PutU32(message, at + 88, side);
    wire::PutU32(message, at + 96, 1);
    wire::PutU32(message, at + 100, 1);  // update
    wire::PutU32(message, at + 104, 1);  // real time
    wire::PutU32(message, at + 108, side == 0 ? 1 : 0);
  }
  return message;
}

// Every symbol in turn, a batch of both sides every time, at kMarketDataRecordsPerSecond; a
// millisecond's worth at a time, so that the feed itself wakes a thousand times a second only.
void Gateway::StreamMarketData(const std::atomic<bool>& streaming) {
  {
    std::lock_guard lock(feed_threads_mutex_);
    feed_threads_.insert(static_cast<pid_t>(::gettid()));
  }
  MoveToEngineCpus(static_cast<pid_t>(::gettid()));
  const int64_t start = MonotonicNanoseconds();
  uint64_t batches = 0;
  while (streaming.load(std::memory_order_acquire)) {
    const double elapsed = static_cast<double>(MonotonicNanoseconds() - start) / 1e9;
    const auto due = static_cast<uint64_t>(elapsed * kMarketDataRecordsPerSecond / 2);
    for (; batches < due; ++batches) {
      const size_t symbol = batches % kSymbols;
      const int64_t move = static_cast<int64_t>(batches / kSymbols % 2);
      engine_->SendRaw(BookUpdate(symbol, kBid - move, kAsk + move));
    }
    std::this_thread::sleep_for(1ms);
  }
}

bool Gateway::RunPaced(double per_second, uint64_t count, int64_t start_ns, StepResult* result) {
  const uint64_t first_order = next_order_;
  next_order_ += count;
  book_.Begin(first_order, count, start_ns, per_second);
  stages_.Begin(start_ns);
  oxel::mt5server::PacedDealerRequests run;
  run.start_ns = start_ns;
  run.per_second = per_second;
  run.count = count;
  run.make = [this, first_order](uint64_t index) {
    book_.OnDelivery(index);
    return MarketOrder(first_order + index);
  };
  Control().SendPacedDealerRequests(std::move(run));
  const int64_t last_due = book_.Due(count - 1);
  const auto all_filled = [this, count] { return book_.Filled() >= count || book_.Others() > 0; };
  const auto deadline = std::chrono::milliseconds((last_due - MonotonicNanoseconds()) / 1'000'000) + kDrainDeadline;
  const bool filled = oxel::testing::PollUntil(all_filled, deadline) && book_.Others() == 0;
  Control().WaitIdle();
  if (!result) return filled;  // the warm-up
  result->requests = count;
  result->filled = book_.Filled();
  result->others = book_.Others();
  result->seconds = static_cast<double>(std::max(book_.LastFillNs(), last_due) - start_ns) / 1e9;
  result->latencies = book_.Latencies();
  result->delivery_lateness = book_.DeliveryLateness();
  if (const char* folder = std::getenv("OXEL_CAPACITY_REQUESTS_TO")) {
    const std::string path = std::string(folder) + "/requests_" + std::to_string(std::lround(per_second)) + ".txt";
    if (!book_.Write(path)) std::fprintf(stderr, "OXEL_CAPACITY_REQUESTS_TO: cannot write %s\n", path.c_str());
  }
  return filled;
}

CpuSplit Gateway::CpuSince(const std::map<pid_t, ThreadCpu>& before, int64_t callback_before) const {
  CpuSplit split;
  std::set<pid_t> equipment_threads = equipment_threads_;
  for (const uint64_t tid : Control().ThreadIds()) equipment_threads.insert(static_cast<pid_t>(tid));
  {
    std::lock_guard lock(feed_threads_mutex_);
    equipment_threads.insert(feed_threads_.begin(), feed_threads_.end());
  }
  for (const auto& [tid, thread] : ThreadCpuTimes()) {
    const auto earlier = before.find(tid);
    const double spent = static_cast<double>(thread.cpu_ns - (earlier != before.end() ? earlier->second.cpu_ns : 0));
    const bool equipment = equipment_threads.count(tid) != 0;
    if (equipment) {
      split.equipment_ns += spent;
    } else {
      split.gateway_ns += spent;
      if (thread.name == "worker") split.workers_ns += spent;
    }
    split.threads.push_back({spent, tid, (equipment ? "equipment " : "gateway ") + thread.name});
  }
  std::sort(split.threads.rbegin(), split.threads.rend());
  // The dealer threads' time inside the gateway's callback is the gateway's.
  const double in_callback = static_cast<double>(Control().PacedDealerCallbackCpuNanoseconds() - callback_before);
  split.gateway_ns += in_callback;
  split.equipment_ns -= in_callback;
  return split;
}

Gateway::StepResult Gateway::RunStep(double per_second, double seconds) {
  StepResult result;
  const auto count = static_cast<uint64_t>(per_second * seconds);
  result.cpu_work = oxel::bench::CpuSpeed::MedianPerCpu(kCpuWorkSamplesPerCpu);
  std::atomic<bool> streaming{true};
  std::thread feed([&] { StreamMarketData(streaming); });
  const std::map<pid_t, ThreadCpu> cpu_before = ThreadCpuTimes();
  const int64_t callback_before = Control().PacedDealerCallbackCpuNanoseconds();
  // A little ahead, so that the first requests are not due before the dealer threads have them.
  RunPaced(per_second, count, MonotonicNanoseconds() + 1'000'000, &result);
  streaming.store(false, std::memory_order_release);
  feed.join();
  result.cpu = CpuSince(cpu_before, callback_before);
  return result;
}

Gateway* TheGateway(benchmark::State& state) {
  static std::unique_ptr<Gateway> gateway;
  static std::string error;
  if (!gateway && error.empty()) {
    gateway = std::make_unique<Gateway>();
    if (!gateway->Start(error)) gateway.reset();
    // Stopped before the stand-in's and the peers' statics go.
    if (gateway) std::atexit([] { gateway.reset(); });
  }
  if (!gateway) state.SkipWithError(error.c_str());
  return gateway.get();
}

double g_previous_cpu_per_1k = 0;

void BM_Capacity(benchmark::State& state) {
  Gateway* gateway = TheGateway(state);
  if (!gateway) return;
  const auto target = static_cast<double>(state.range(0));
  Gateway::StepResult result;
  for (auto _ : state) result = gateway->RunStep(target, kStepSeconds);
  const oxel::bench::Percentiles p = oxel::bench::Summarise(result.latencies);
  const double achieved = result.seconds > 0 ? static_cast<double>(result.filled) / result.seconds : 0;
  const double thousands = static_cast<double>(result.requests) / 1000;
  const double gateway_per_1k = result.cpu.gateway_ns / 1e9 / thousands;
  state.counters["target_per_s"] = target;
  state.counters["achieved_per_s"] = achieved;
  oxel::bench::Report(state, p);
  const oxel::bench::Percentiles late = oxel::bench::Summarise(result.delivery_lateness);
  state.counters["standin_late_p50_ns"] = late.p50;
  state.counters["standin_late_p99_ns"] = late.p99;
  state.counters["gateway_cpu_s_per_1k"] = gateway_per_1k;
  state.counters["workers_cpu_s_per_1k"] = result.cpu.workers_ns / 1e9 / thousands;
  state.counters["equipment_cpu_s_per_1k"] = result.cpu.equipment_ns / 1e9 / thousands;
  state.counters["gateway_cpus"] = result.seconds > 0 ? result.cpu.gateway_ns / 1e9 / result.seconds : 0;
  state.counters["unanswered"] = static_cast<double>(result.requests - result.filled);
  if (!result.cpu_work.empty()) {
    const auto [fastest, slowest] = std::minmax_element(result.cpu_work.begin(), result.cpu_work.end());
    state.counters["cpu_work_fastest_ns"] = static_cast<double>(*fastest);
    state.counters["cpu_work_slowest_ns"] = static_cast<double>(*slowest);
  }
  const cpu_set_t engine_cpus = EngineCpus();
  state.counters["engine_cpus_apart"] = CPU_COUNT(&engine_cpus) > 0;
  if (g_previous_cpu_per_1k > 0) state.counters["cpu_per_request_falls"] = gateway_per_1k < g_previous_cpu_per_1k;
  g_previous_cpu_per_1k = gateway_per_1k;
  if (target >= kGoalRatePerSecond) {
    state.counters["goal_p99_ns"] = kGoalP99Ns;
    state.counters["meets_goal"] = achieved >= 0.98 * target && p.p99 < kGoalP99Ns && result.others == 0;
  }
  // OXEL_CAPACITY_THREADS=1: where the CPU time went, thread by thread, the busiest first.
  if (Shown("OXEL_CAPACITY_THREADS")) {
    std::fprintf(stderr, "step %.0f/s over %.2f s:", target, result.seconds);
    for (size_t i = 0; i < result.cpu.threads.size() && i < 16; ++i) {
      const CpuSplit::Thread& thread = result.cpu.threads[i];
      std::fprintf(stderr, " [%s %d: %.0f%%]", thread.name.c_str(), thread.tid,
                   100.0 * thread.ns / 1e9 / std::max(result.seconds, 1e-9));
    }
    std::fprintf(stderr, "\n");
  }
  if (ShowStages() && !result.latencies.empty() && !result.delivery_lateness.empty()) {
    const auto mean = [](const std::vector<int64_t>& samples) {
      double sum = 0;
      for (const int64_t sample : samples) sum += static_cast<double>(sample);
      return sum / static_cast<double>(samples.size());
    };
    const double due = static_cast<double>(result.requests - 1) / 2 * 1e9 / target;
    gateway->Stages().Print(target, result.requests, due, due + mean(result.delivery_lateness),
                            due + mean(result.latencies));
  }
  if (result.others > 0) state.SkipWithError("an order was answered otherwise than by a fill");
  state.SetLabel("goal (4 CPUs): >= 50k/s with p99 < 1 ms; gateway CPU per request falling as the rate rises");
}
BENCHMARK(BM_Capacity)
    ->Arg(5000)
    ->Arg(10000)
    ->Arg(20000)
    ->Arg(50000)
    ->Arg(100000)
    ->Iterations(1)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
