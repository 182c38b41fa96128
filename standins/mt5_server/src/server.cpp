/*
 * Plays the trade server's side of the gateway API inside the process, with no network: the
 * gateway calls in through one API object, and tests or a scenario decide what it sees. Creating
 * the API loads a world, starting it turns the scenario's steps into tasks for a single server
 * thread, and dealer threads deliver trade requests once dealing is started. What the gateway
 * sends back becomes recordings, event lines and order books, which waiting steps and tests read.
 * One main mutex guards this state and is released around callbacks into the gateway; failures,
 * call counts and the execution observer have locks of their own.
 */
#include <algorithm>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>

#include <openssl/crypto.h>
#include <sys/prctl.h>
#include <unistd.h>
#include <time.h>

#include "objects.h"
#include "oxel/mt5_server/control.h"
#include "oxel/platform/utf.h"
#include "server.h"

namespace oxel::mt5server {
namespace {

using mt5api::MTAPIRES;
using mt5api::MT_RET_OK;

// True on the stand-in's own threads while they run a callback: such a thread must not wait for
// the stand-in to become idle, nor stop it.
thread_local bool on_standin_thread = false;

// Declared first on each of the stand-in's threads: the gateway's callbacks use the crypto library there
// (its start reads keys and makes the process's key pair), and the library's own release at thread
// exit can lose that state, depending on the order its thread-local slots were made in. So a
// stand-in thread releases it as its last step, as every thread of the gateway and of the test peers
// does.
struct CryptoStateRelease {
  CryptoStateRelease() = default;
  CryptoStateRelease(const CryptoStateRelease&) = delete;
  CryptoStateRelease& operator=(const CryptoStateRelease&) = delete;
  ~CryptoStateRelease() { OPENSSL_thread_stop(); }
};

// Both helpers convert between the API's UTF-16 and the UTF-8 of the event lines. An unset text
// prints as "-", so its place in a space-separated line is not lost.
std::u16string ToU16(std::string_view text) { return platform::Utf8ToUtf16(text); }
std::string ToU8(const Text& text) { return text ? platform::Utf16ToUtf8(*text) : std::string("-"); }

// Nanoseconds on the clock that SleepUntilDue sleeps against, so a due time can be compared with
// it directly. The seconds are widened to 64 bits before the multiplication: 2 s and 5 ns give
// 2'000'000'005.
int64_t MonotonicNs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// CPU time used by the calling thread alone. Two readings can be subtracted only if the same
// thread took both, as DeliverDealerRequest does around a callback.
int64_t ThreadCpuNs() {
  timespec now{};
  ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return int64_t{now.tv_sec} * 1'000'000'000 + now.tv_nsec;
}

// Exact, case-sensitive match. A spec whose name is unset matches nothing, not even an empty name,
// so it cannot be looked up, replaced or deleted by name.
template <typename Spec>
bool SameName(const Spec& spec, const std::u16string& name) {
  return spec.name && *spec.name == name;
}

// The API object handed to the gateway: every call goes to the one server of the process.
class GatewayApi final : public mt5api::IMTGatewayAPI {
 public:
  explicit GatewayApi(Server& server) : server_(server) {}

  // Deletes this very object through the server, so nothing may touch the API pointer after the
  // call.
  void Release() override { server_.ReleaseApi(this); }
  MTAPIRES Start(mt5api::IMTGatewaySink* sink, uint32_t flags) override { return server_.Start(sink, flags); }
  MTAPIRES Stop() override { return server_.Stop(); }
  MTAPIRES GatewayConnectionStatus(bool connected) override { return server_.ConnectionStatus(connected); }
  MTAPIRES JournalOut(uint32_t code, const char16_t* text) override { return server_.JournalOut(code, text); }
  MTAPIRES SendBookDiffs(const mt5api::MTBookDiff* books, uint32_t count) override {
    return server_.SendBookDiffs(books, count);
  }

  mt5api::IMTConGateway* GatewayCreate() override { return server_.Make<ConGateway>("GatewayCreate"); }
  mt5api::IMTConParam* GatewayParamCreate() override { return server_.Make<ConParam>("GatewayParamCreate"); }
  mt5api::IMTConGatewayTranslate* GatewayTranslateCreate() override {
    return server_.Make<ConTranslate>("GatewayTranslateCreate");
  }
  mt5api::IMTConGroup* GroupCreate() override { return server_.Make<ConGroup>("GroupCreate"); }
  mt5api::IMTConGroupSymbol* GroupSymbolCreate() override { return server_.Make<ConGroupSymbol>("GroupSymbolCreate"); }

  // The server's own list is passed by reference: CallSinks walks the same list, so a subscription
  // takes effect with the next notification.
  MTAPIRES GroupSubscribe(mt5api::IMTConGroupSink* sink) override {
    return server_.Subscribe("GroupSubscribe", server_.group_sinks_, sink);
  }
  MTAPIRES GroupUnsubscribe(mt5api::IMTConGroupSink* sink) override {
    return server_.Unsubscribe("GroupUnsubscribe", server_.group_sinks_, sink);
  }
  uint32_t GroupTotal() override { return server_.GroupTotal(); }
  MTAPIRES GroupNext(uint32_t pos, mt5api::IMTConGroup* group) override { return server_.GroupNext(pos, group); }

  mt5api::IMTConSymbol* SymbolCreate() override { return server_.Make<ConSymbol>("SymbolCreate"); }
  mt5api::IMTConSymbolSession* SymbolSessionCreate() override {
    return server_.Make<ConSymbolSession>("SymbolSessionCreate");
  }
  MTAPIRES SymbolSubscribe(mt5api::IMTConSymbolSink* sink) override {
    return server_.Subscribe("SymbolSubscribe", server_.symbol_sinks_, sink);
  }
  MTAPIRES SymbolUnsubscribe(mt5api::IMTConSymbolSink* sink) override {
    return server_.Unsubscribe("SymbolUnsubscribe", server_.symbol_sinks_, sink);
  }
  uint32_t SymbolTotal() override { return server_.SymbolTotal(); }
  MTAPIRES SymbolNext(uint32_t pos, mt5api::IMTConSymbol* symbol) override { return server_.SymbolNext(pos, symbol); }
  MTAPIRES SymbolGet(const char16_t* name, mt5api::IMTConSymbol* symbol) override {
    return server_.SymbolGet(name, symbol);
  }

  mt5api::IMTConTime* TimeCreate() override { return server_.Make<ConTime>("TimeCreate"); }
  int64_t TimeCurrent() override { return server_.TimeCurrent(); }
  MTAPIRES TimeGet(mt5api::IMTConTime* time) override { return server_.TimeGet(time); }

  mt5api::IMTConfirm* DealerConfirmCreate() override { return server_.Make<Confirm>("DealerConfirmCreate"); }
  mt5api::IMTExecution* DealerExecutionCreate() override { return server_.Make<Execution>("DealerExecutionCreate"); }
  MTAPIRES DealerStart(uint32_t flags) override { return server_.DealerStart(flags); }
  // The answer is handled on the caller's thread and recorded, if recording is on, before the call
  // returns; nothing is queued. The same holds for executions below.
  MTAPIRES DealerAnswerAsync(const mt5api::IMTConfirm* confirm) override { return server_.DealerAnswer(confirm); }
  MTAPIRES DealerExecuteAsync(const mt5api::IMTExecution* execution) override {
    return server_.DealerExecute(execution);
  }

  mt5api::IMTUser* UserCreate() override { return server_.Make<User>("UserCreate"); }
  // Must stay std::free: the arrays that UserLogins and TickHistory hand out come from
  // std::malloc.
  void Free(void* array) override { std::free(array); }
  MTAPIRES UserSubscribe(mt5api::IMTUserSink* sink) override {
    return server_.Subscribe("UserSubscribe", server_.user_sinks_, sink);
  }
  MTAPIRES UserUnsubscribe(mt5api::IMTUserSink* sink) override {
    return server_.Unsubscribe("UserUnsubscribe", server_.user_sinks_, sink);
  }
  MTAPIRES UserGet(uint64_t login, mt5api::IMTUser* user) override { return server_.UserGet(login, user); }
  MTAPIRES UserLogins(uint64_t*& logins, uint32_t& total) override { return server_.UserLogins(logins, total); }

  MTAPIRES TickHistory(const char16_t* symbol, int64_t from, int64_t to, mt5api::MTTickShort*& ticks,
                       uint32_t& total) override {
    return server_.TickHistory(symbol, from, to, ticks, total);
  }

 private:
  Server& server_;
};

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Life of the API object and the threads.

Server::Server() { ResetWorld(); }

// The threads have to be joined here, because destroying a joinable std::thread ends the process.
// Unlike Stop, this queues no stop callback for the gateway.
Server::~Server() { StopThreads(); }

// Takes no lock itself: apart from the constructor, callers hold mutex_. Order books and
// recordings are not part of the world and survive this.
void Server::ResetWorld() {
  gateway_ = {};
  symbols_.clear();
  groups_.clear();
  group_objects_.clear();
  users_.clear();
  ticks_.clear();
  // Zero means that no time is set, and TimeCurrent then answers with the real clock.
  server_time_ = 0;
  // Every hour of every weekday is a working hour until SetTimeTable changes it.
  for (auto& day : time_table_.modes) day.fill(mt5api::kTimeModeWork);
}

// Replaces the whole world and forgets what outcomes were measured against: requests sent, last
// tops, quote counts and failures. The caller holds mutex_. books_ is left alone, so a symbol can
// have a book here without a quote count, a case DoWaitQuotes allows for.
void Server::ApplyWorld(Scenario scenario) {
  ResetWorld();
  gateway_ = std::move(scenario.gateway);
  symbols_ = std::move(scenario.symbols);
  groups_ = std::move(scenario.groups);
  group_objects_.clear();
  // When two users share a login, the later one in the scenario wins.
  for (auto& user : scenario.users) users_[user.login] = std::move(user);
  // The steps are only stored here. Start queues them, so a scenario applied to a running server
  // plays its steps at the next start.
  steps_ = std::move(scenario.steps);
  echo_journal_ = scenario.echo_journal;
  sent_requests_.clear();
  last_tops_.clear();
  quote_counts_.clear();
  failed_outcomes_ = 0;
}

// Parses the command line and the scenario file into locals before taking the lock, and changes
// the server only once no API object exists and the events file is open. A refused call therefore
// leaves the current world as it was. On success the caller owns one API object, to be given back
// through its Release.
MTAPIRES Server::CreateApi(const char* call, const mt5api::MTGatewayInfo* info, mt5api::IMTGatewayAPI** api,
                           int argc, char16_t** argv) {
  // An injected failure comes before the parameter checks, so it is reported even for a call with
  // null arguments. The test works because MT_RET_OK is zero.
  if (const MTAPIRES rc = TakeFailure(call)) return rc;
  if (!info || !api) return mt5api::MT_RET_ERR_PARAMS;
  std::optional<Scenario> from_file;
  std::vector<std::u16string> command_line;
  // The environment gives the default path; an /events: switch on the command line overrides it,
  // and the last such switch wins.
  const char* events_variable = std::getenv("OXEL_STANDIN_EVENTS");
  std::string events_path = events_variable ? events_variable : "";
  // A null argv counts as an empty command line, and null entries in it are skipped.
  for (int i = 0; argv && i < argc; ++i) {
    if (!argv[i]) continue;
    // Kept before the switches are looked at, so CommandLine() also returns the two switches
    // handled here.
    command_line.emplace_back(argv[i]);
    constexpr std::u16string_view kScenarioSwitch = u"/scenario:";
    constexpr std::u16string_view kEventsSwitch = u"/events:";
    const std::u16string_view arg(argv[i]);
    // The rest of the argument after the switch is the path: "/events:run.log" gives "run.log".
    if (arg.substr(0, kEventsSwitch.size()) == kEventsSwitch) {
      events_path = platform::Utf16ToUtf8(arg.substr(kEventsSwitch.size()));
      continue;
    }
    if (arg.substr(0, kScenarioSwitch.size()) != kScenarioSwitch) continue;
    const std::string path = platform::Utf16ToUtf8(arg.substr(kScenarioSwitch.size()));
    std::string json;
    // Opened in binary and read in blocks of up to 4096 bytes, so the parser gets the file's bytes
    // unchanged whatever its length.
    if (FILE* file = std::fopen(path.c_str(), "rb")) {
      char buffer[4096];
      size_t read = 0;
      while ((read = std::fread(buffer, 1, sizeof(buffer), file)) > 0) json.append(buffer, read);
      std::fclose(file);
    } else {
      std::fprintf(stderr, "%s: cannot read the scenario file '%s'\n", kDescription.data(), path.c_str());
      return mt5api::MT_RET_ERR_PARAMS;
    }
    Scenario scenario;
    std::string error;
    if (!ParseScenario(json, scenario, error)) {
      std::fprintf(stderr, "%s: invalid scenario '%s': %s\n", kDescription.data(), path.c_str(), error.c_str());
      return mt5api::MT_RET_ERR_PARAMS;
    }
    // With several scenario switches the last one is used, but each must be readable and valid.
    from_file = std::move(scenario);
  }

  std::lock_guard lock(mutex_);
  // One API object at a time: a second creation fails until the first is released.
  if (api_) return mt5api::MT_RET_ERR_STATE;
  if (!events_.Open(events_path)) {
    std::fprintf(stderr, "%s: cannot write the events file '%s'\n", kDescription.data(), events_path.c_str());
    return mt5api::MT_RET_ERR_PARAMS;
  }
  // A scenario file replaces any world set earlier. Without one, a world set through the control
  // interface is kept, and the default is loaded only if none was ever set.
  if (from_file) {
    ApplyWorld(std::move(*from_file));
  } else if (!world_set_) {
    ApplyWorld(DefaultScenario());
  }
  world_set_ = true;
  gateway_info_ = *info;
  command_line_ = std::move(command_line);
  api_ = new GatewayApi(*this);
  *api = api_;
  return MT_RET_OK;
}

// Stop comes first because the threads use the sinks and may be inside a callback; called from an
// outside thread, it returns with them joined. It goes through the public Stop, so a release also
// adds one to the call count of "Stop".
void Server::ReleaseApi(mt5api::IMTGatewayAPI* api) {
  Stop();
  std::lock_guard lock(mutex_);
  group_sinks_.clear();
  symbol_sinks_.clear();
  user_sinks_.clear();
  // The slot is freed only for the object it holds, which lets CreateApi succeed again.
  if (api_ == api) api_ = nullptr;
  delete static_cast<GatewayApi*>(api);
}

// Prepares all state under the lock and creates the threads last, so they find the sink and the
// queued steps in place. The sink is kept as a bare pointer and must outlive the run.
MTAPIRES Server::Start(mt5api::IMTGatewaySink* sink, uint32_t /*flags*/) {
  Count("Start");
  if (const MTAPIRES rc = TakeFailure("Start")) return rc;
  if (!sink) return mt5api::MT_RET_ERR_PARAMS;
  {
    std::lock_guard lock(mutex_);
    // A second start without a stop in between is refused, as it would add a second server thread
    // and break the one-at-a-time order of callbacks.
    if (started_) return mt5api::MT_RET_ERR_STATE;
    started_ = true;
    stopping_ = false;
    sink_ = sink;
    std::string first_line = std::string(kDescription) + ": no network, no trade server";
    // Written straight to the journal, so this line is there even while recording is off.
    RecordJournalLocked(mt5api::kJournalInfo, ToU16(first_line));
    // Nobody is notified: the server thread does not exist yet and checks the queue before its
    // first wait. Tasks queued before the start are already in front and run ahead of these steps.
    // Clearing steps_ keeps a later restart from playing them again.
    for (const Step& step : steps_) QueueStepLocked(step);
    steps_.clear();
  }
  {
    std::lock_guard lock(mutex_);
    // Drops the ids of the previous run before the new threads add theirs.
    thread_ids_.clear();
  }
  threads_.emplace_back([this] {
    const CryptoStateRelease crypto_state_release;
    RegisterThisThread();
    ServerThread();
  });
  for (int i = 0; i < kDealerThreads; ++i) {
    threads_.emplace_back([this] {
      const CryptoStateRelease crypto_state_release;
      RegisterThisThread();
      // Paced requests are due microseconds apart: the default slack of 50 us would bunch them.
      ::prctl(PR_SET_TIMERSLACK, 1000UL, 0, 0, 0);
      DealerThread();
    });
  }
  return MT_RET_OK;
}

// Shuts down in a fixed order: queue the gateway's stop callback, raise stopping_, join the
// threads, then clear the sink. The sink has to last until the join, since the queued callback
// still uses it. Stopping a server that is not started succeeds and does nothing.
MTAPIRES Server::Stop() {
  Count("Stop");
  if (on_standin_thread) return mt5api::MT_RET_ERR_STATE;
  {
    std::lock_guard lock(mutex_);
    if (!started_) return MT_RET_OK;
    // A server that goes away tells a started gateway to stop first.
    if (gateway_started_) server_queue_.push_back([this] { DoStop(); });
    // Raised after the stop task is queued and under the same lock: the server thread leaves only
    // when it finds the queue empty, so the task is sure to run.
    stopping_ = true;
  }
  work_cv_.notify_all();
  dealer_cv_.notify_all();
  progress_cv_.notify_all();
  // Called without the lock, because the threads need mutex_ to finish.
  StopThreads();
  std::lock_guard lock(mutex_);
  started_ = false;
  sink_ = nullptr;
  // Dealing ends with the run: after a new start, requests wait again until the gateway calls
  // DealerStart.
  dealing_.reset();
  // Wakes any WaitIdle, which now sees a stopped server and returns.
  idle_cv_.notify_all();
  return MT_RET_OK;
}

// The flag is set under the mutex so that a thread that has just checked its condition, but does
// not sleep yet, cannot miss the wake-up. Calling this with no threads left is harmless, so the
// destructor may run after a Stop.
void Server::StopThreads() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  work_cv_.notify_all();
  dealer_cv_.notify_all();
  progress_cv_.notify_all();
  for (auto& thread : threads_) {
    if (thread.joinable()) thread.join();
  }
  threads_.clear();
}

// Runs the queued tasks one after another in queue order, which keeps scenario steps and gateway
// callbacks in sequence. A stop does not drop tasks: the loop ends only with an empty queue, and
// steps that wait for something cut their wait short when stopping_ is set.
void Server::ServerThread() {
  std::unique_lock lock(mutex_);
  for (;;) {
    work_cv_.wait(lock, [this] { return stopping_ || !server_queue_.empty(); });
    if (server_queue_.empty()) return;  // stopping, and everything queued has run
    std::function<void()> task = std::move(server_queue_.front());
    server_queue_.pop_front();
    // The task has left the queue but is not finished, so WaitIdle needs this flag to see the
    // work.
    server_busy_ = true;
    // Tasks take mutex_ themselves and call the gateway, which may call back into the API; holding
    // the lock here would deadlock.
    lock.unlock();
    on_standin_thread = true;
    task();
    on_standin_thread = false;
    lock.lock();
    server_busy_ = false;
    idle_cv_.notify_all();
  }
}

// Several threads share this loop and take single requests before paced ones. Nothing is delivered
// until dealing_ is set. Unlike the server thread, a stop makes it leave at once, and requests not
// yet taken stay in the queue.
void Server::DealerThread() {
  std::unique_lock lock(mutex_);
  for (;;) {
    const auto paced_left = [this] { return paced_ && paced_next_ < paced_->count; };
    dealer_cv_.wait(lock, [&] { return stopping_ || (dealing_ && (!dealer_queue_.empty() || paced_left())); });
    if (stopping_) return;
    if (!dealer_queue_.empty()) {
      DealerRequest request = std::move(dealer_queue_.front());
      dealer_queue_.pop_front();
      // Counted as busy before the lock is first released, so WaitIdle cannot see an empty queue
      // and idle dealers while a request is in hand.
      ++dealers_busy_;
      DeliverDealerRequest(lock, std::move(request), false);
      continue;
    }
    // A reference of its own keeps this run alive if a new one replaces paced_ during the sleep.
    // The index is taken under the lock, so no two threads make the same request.
    const std::shared_ptr<const PacedDealerRequests> run = paced_;
    const uint64_t index = paced_next_++;
    ++dealers_busy_;
    lock.unlock();
    // Due times are computed from the start of the run, not from the previous request, so a late
    // request does not delay the following ones. At 2000 per second, index 3 is due 3 * 1e9 / 2000
    // = 1'500'000 ns after start_ns.
    const int64_t due = run->start_ns + static_cast<int64_t>(static_cast<double>(index) * 1e9 / run->per_second);
    const bool due_reached = SleepUntilDue(due);
    std::optional<DealerRequest> request;
    // The request is made without the lock and only when due, so a slow maker does not hold up the
    // other threads.
    if (due_reached) request = run->make(index);
    lock.lock();
    // A stop may have come in while the lock was free. The request is then dropped, and the busy
    // count is given back here instead of in DeliverDealerRequest.
    if (request && !stopping_) {
      DeliverDealerRequest(lock, std::move(*request), true);
    } else {
      --dealers_busy_;
      idle_cv_.notify_all();
    }
  }
}

// Returns true once the due time is reached and false if the server stops first. A time already
// past returns true without sleeping. Must be called without mutex_, which it takes at each turn.
bool Server::SleepUntilDue(int64_t due_ns) {
  // In short slices, so that a stop does not wait for a request due far ahead.
  constexpr int64_t kSliceNs = 5'000'000;
  for (;;) {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return false;
    }
    const int64_t now = MonotonicNs();
    if (now >= due_ns) return true;
    // Never sleeps past the due time: with 12 ms to go the slices are 5, 5 and 2 ms. The clock is
    // read again after each, so a sleep cut short by a signal needs no handling of its own.
    const int64_t until = std::min(due_ns, now + kSliceNs);
    const timespec at{static_cast<time_t>(until / 1'000'000'000), static_cast<long>(until % 1'000'000'000)};
    ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &at, nullptr);
  }
}

// Builds the object for a group on first use and keeps it, so the spec is not converted again for
// each dealer request. The cache runs parallel to groups_ by index. A change in place leaves the
// size equal and would go unnoticed here, so code that edits groups_ must clear the cache. The
// reference may be used only while mutex_ is held.
const ConGroup& Server::GroupObjectLocked(size_t index) {
  if (group_objects_.size() != groups_.size()) group_objects_.assign(groups_.size(), nullptr);
  if (!group_objects_[index]) group_objects_[index] = std::make_shared<const ConGroup>(groups_[index]);
  return *group_objects_[index];
}

// Enters and returns with the lock held, but releases it for the callback. All it needs from the
// world is copied first, since users and groups may change during the call. The caller has already
// raised dealers_busy_; it is lowered here.
void Server::DeliverDealerRequest(std::unique_lock<std::mutex>& lock, DealerRequest request, bool paced) {
  mt5api::IMTGatewaySink* sink = sink_;
  const UserSpec* user_spec = nullptr;
  if (auto it = users_.find(request.request.login); it != users_.end()) user_spec = &it->second;
  // An unknown login is no error: the callback gets a null user. A group that is not found is
  // passed as null in the same way.
  User* user = user_spec ? new User(*user_spec) : nullptr;
  ConGroup* group = nullptr;
  for (size_t i = 0; i < groups_.size(); ++i) {
    if (request.request.group && SameName(groups_[i], *request.request.group)) group = new ConGroup(GroupObjectLocked(i));
  }
  lock.unlock();

  // These are built from the request alone, which this call owns, so the lock is not needed for
  // them.
  auto* mt_request = new Request(request.request);
  OrderObject* order = request.order ? new OrderObject(*request.order) : nullptr;
  PositionObject* position = request.position ? new PositionObject(*request.position) : nullptr;
  on_standin_thread = true;
  // Only the callback itself is measured, not the making of the objects, and only for paced
  // requests, so single ones do not change the total.
  const int64_t cpu_before = paced ? ThreadCpuNs() : 0;
  if (sink) sink->OnDealerLock(request.retcode, mt_request, user, group, order, position);
  if (paced) paced_callback_cpu_ns_.fetch_add(ThreadCpuNs() - cpu_before, std::memory_order_relaxed);
  on_standin_thread = false;
  // Everything handed to the callback is gone once it returns.
  mt_request->Release();
  if (user) user->Release();
  if (group) group->Release();
  if (order) order->Release();
  if (position) position->Release();

  lock.lock();
  // Lowered after the objects are released, so once WaitIdle returns, the gateway's callback and
  // its arguments are both done with.
  --dealers_busy_;
  idle_cv_.notify_all();
}

// For callers that do not hold mutex_; those that do push onto server_queue_ directly, since the
// mutex cannot be taken twice. Without a started server the task stays queued until Start.
void Server::Queue(std::function<void()> task) {
  {
    std::lock_guard lock(mutex_);
    server_queue_.push_back(std::move(task));
  }
  work_cv_.notify_all();
}

// Turns a step into a task with its own copy of the step's data, as Start clears the steps right
// afterwards. The caller holds mutex_ and sees to waking the server thread if there is one.
void Server::QueueStepLocked(const Step& step) {
  using Kind = Step::Kind;
  switch (step.kind) {
    case Kind::kConfig: server_queue_.push_back([this] { DoConfig(); }); break;
    case Kind::kStart: server_queue_.push_back([this] { DoStart(); }); break;
    case Kind::kStop: server_queue_.push_back([this] { DoStop(); }); break;
    case Kind::kShutdown: server_queue_.push_back([this] { DoShutdown(0); }); break;
    // Even a dealer request passes through the server queue first, so it is sent only after the
    // steps before it have finished.
    case Kind::kDealerRequest:
      server_queue_.push_back([this, request = step.dealer_request] { SendDealerRequest(request); });
      break;
    // Add and update share one task: whether the name already exists decides which callback the
    // gateway gets. Groups and users work the same way.
    case Kind::kSymbolAdd:
    case Kind::kSymbolUpdate:
      server_queue_.push_back([this, symbol = step.symbol] { AddSymbolNow(symbol); });
      break;
    case Kind::kSymbolDelete:
      server_queue_.push_back([this, name = step.name] { DeleteSymbolNow(name); });
      break;
    case Kind::kGroupAdd:
    case Kind::kGroupUpdate:
      server_queue_.push_back([this, group = step.group] { AddGroupNow(group); });
      break;
    case Kind::kGroupDelete:
      server_queue_.push_back([this, name = step.name] { DeleteGroupNow(name); });
      break;
    case Kind::kUserAdd:
    case Kind::kUserUpdate:
      server_queue_.push_back([this, user = step.user] { AddUserNow(user); });
      break;
    case Kind::kUserDelete:
      server_queue_.push_back([this, login = step.login] { DeleteUserNow(login); });
      break;
    case Kind::kServerSymbolAdd:
      server_queue_.push_back([this, name = step.name] { DoServerSymbol(true, name); });
      break;
    case Kind::kServerSymbolDelete:
      server_queue_.push_back([this, name = step.name] { DoServerSymbol(false, name); });
      break;
    case Kind::kDisconnect:
      server_queue_.push_back([this, name = step.name, kind = step.server_kind, login = step.login] {
        DoDisconnect(Text(name), kind, login);
      });
      break;
    // The three wait steps block the server thread itself, which is what holds back the steps
    // behind them.
    case Kind::kWaitQuotes:
      server_queue_.push_back([this, symbols = step.symbols, quotes = step.quotes, timeout = step.timeout_ms] {
        DoWaitQuotes(symbols, quotes, timeout);
      });
      break;
    case Kind::kWaitAnswer:
      server_queue_.push_back([this, id = step.request_id, timeout = step.timeout_ms] { DoWaitAnswer(id, timeout); });
      break;
    case Kind::kWaitJournal:
      server_queue_.push_back([this, text = step.name, timeout = step.timeout_ms] { DoWaitJournal(text, timeout); });
      break;
  }
}

// Reads the pointer under the lock and hands it out, so that callbacks can be made without the
// lock. Null before a start and after a stop, hence the checks at the callers.
mt5api::IMTGatewaySink* Server::Sink() {
  std::lock_guard lock(mutex_);
  return sink_;
}

// ---------------------------------------------------------------------------------------------------
// Callbacks of the server thread.

void Server::DoConfig() {
  ConGateway* config = nullptr;
  {
    std::lock_guard lock(mutex_);
    // The gateway gets a copy made under the lock, so a SetGatewayConfig during the callback
    // cannot change what it reads.
    config = new ConGateway(gateway_);
    events_.Write("step config %s", ToU8(gateway_.name).c_str());
  }
  if (auto* sink = Sink()) sink->OnGatewayConfig(config);
  config->Release();
}

void Server::DoStart() {
  {
    std::lock_guard lock(mutex_);
    // Set before the callback, so a Stop arriving while the gateway is still starting queues the
    // matching stop callback.
    gateway_started_ = true;
    events_.Write("step start");
  }
  if (auto* sink = Sink()) sink->OnGatewayStart();
}

void Server::DoStop() {
  {
    std::lock_guard lock(mutex_);
    // Several stop tasks can be queued, from a step, a test and Stop itself; only the first after
    // a start reaches the gateway.
    if (!gateway_started_) return;
    gateway_started_ = false;
    events_.Write("step stop");
  }
  if (auto* sink = Sink()) sink->OnGatewayStop();
}

void Server::DoShutdown(uint32_t reason) {
  {
    std::lock_guard lock(mutex_);
    events_.Write("step shutdown");
    // The verdict covers the outcomes up to this step and is written before the gateway is told,
    // so it is there whatever the callback does. Two failed waits give "end failed 2", none gives
    // "end ok 0".
    events_.Write("end %s %u", failed_outcomes_ == 0 ? "ok" : "failed", failed_outcomes_);
  }
  if (auto* sink = Sink()) sink->OnGatewayShutdown(reason);
}

// Waits until each listed symbol has a two-sided book and enough quotes, then writes one outcome
// line. An empty list succeeds at once. The lock is free during the wait, so SendBookDiffs can
// fill the books and wake it.
void Server::DoWaitQuotes(const std::vector<std::u16string>& symbols, uint32_t quotes, uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  // A two-sided book is one quote at least, whatever the count missed (a world set after it).
  const auto count = [&](const std::u16string& symbol) -> uint32_t {
    // The current book decides first: a symbol that was quoted earlier but has lost one side
    // counts as 0.
    const auto book = books_.find(symbol);
    if (book == books_.end() || book->second.bids.empty() || book->second.asks.empty()) return 0;
    const auto counted = quote_counts_.find(symbol);
    return counted == quote_counts_.end() ? 1 : std::max<uint32_t>(counted->second, 1);
  };
  // A request for 0 quotes is treated as a request for 1.
  const uint32_t wanted = std::max<uint32_t>(quotes, 1);
  const auto short_of = [&]() -> const std::u16string* {
    for (const std::u16string& symbol : symbols) {
      if (count(symbol) < wanted) return &symbol;
    }
    return nullptr;
  };
  progress_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return stopping_ || !short_of(); });
  const char* stopped = stopping_ ? " (the gateway stopped the API)" : "";
  // Checked again after the wait, so quotes that came together with the stop or the timeout still
  // count as success. Otherwise the first symbol that falls short is named: with 2 of 3 quotes the
  // line says "2 of 3 quotes", with none it says "no quotes".
  if (const std::u16string* symbol = short_of()) {
    ++failed_outcomes_;
    const std::string name = platform::Utf16ToUtf8(*symbol);
    if (count(*symbol) == 0) {
      events_.Write("outcome quotes failed no quotes for %s within %u ms%s", name.c_str(), timeout_ms, stopped);
    } else {
      events_.Write("outcome quotes failed %u of %u quotes for %s within %u ms%s", count(*symbol), wanted,
                    name.c_str(), timeout_ms, stopped);
    }
  } else if (wanted == 1) {
    events_.Write("outcome quotes ok every symbol quoted");
  } else {
    events_.Write("outcome quotes ok every symbol quoted %u times", wanted);
  }
}

// Blocks until the request has a final answer, the time is up or the server stops. An id that was
// never sent has no answer and ends as a failure after the full wait.
void Server::DoWaitAnswer(uint32_t request_id, uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  progress_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms),
                        [&] { return stopping_ || AnswerOfLocked(request_id).has_value(); });
  // The answer is looked up before the stop is considered, so one that arrived in time is reported
  // even if the server is stopping.
  if (const auto answer = AnswerOfLocked(request_id)) {
    if (!answer->first) ++failed_outcomes_;
    events_.Write("outcome %u %s %s", request_id, answer->first ? "ok" : "failed", answer->second.c_str());
    return;
  }
  ++failed_outcomes_;
  events_.Write("outcome %u failed no answer within %u ms%s", request_id, timeout_ms,
                stopping_ ? " (the gateway stopped the API)" : "");
}

// Succeeds if any recorded line ends with the text, including lines written before this step
// began. Matching the end leaves room for a varying start of the line.
void Server::DoWaitJournal(const std::u16string& text, uint32_t timeout_ms) {
  std::unique_lock lock(mutex_);
  size_t looked_at = 0;  // the lines before it do not end with `text`
  const auto written = [&] {
    if (looked_at > journal_.size()) looked_at = 0;  // the recordings were cleared
    for (; looked_at < journal_.size(); ++looked_at) {
      // Returns without moving on from the matching line, so the second call after the wait finds
      // the same line again.
      if (journal_[looked_at].text.ends_with(text)) return true;
    }
    return false;
  };
  progress_cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] { return stopping_ || written(); });
  const std::string line = platform::Utf16ToUtf8(text);
  if (written()) {
    events_.Write("outcome journal ok %s", line.c_str());
    return;
  }
  ++failed_outcomes_;
  events_.Write("outcome journal failed no line ending with '%s' within %u ms%s", line.c_str(), timeout_ms,
                stopping_ ? " (the gateway stopped the API)" : "");
}

// Works out the outcome of a sent request from the recordings: empty while undecided, otherwise
// success or failure with its text. A "placed" confirmation is only provisional; any other decides
// at once. After a placed one, the executions are searched for the fill or refusal that settles
// it. The caller holds mutex_.
std::optional<std::pair<bool, std::string>> Server::AnswerOfLocked(uint32_t id) const {
  const auto sent = sent_requests_.find(id);
  if (sent == sent_requests_.end()) return std::nullopt;
  char text[160];
  bool placed = false;
  for (const ConfirmRecord& confirm : confirms_) {
    if (confirm.id != id) continue;
    if (confirm.retcode == mt5api::kTradeRetPlaced) {
      placed = true;
      continue;
    }
    // Anything but placed or done is a refusal, reported with its code.
    if (confirm.retcode != mt5api::kTradeRetDone) {
      std::snprintf(text, sizeof(text), "rejected with %u", confirm.retcode);
      return std::pair{false, std::string(text)};
    }
    // The same "done" code means different things, so the action of the original request chooses
    // the words. A pending order that is done is resting, not filled.
    switch (sent->second.action) {
      case mt5api::kActionPendingPlace:
      case mt5api::kActionDealerOrderPending:
        std::snprintf(text, sizeof(text), "placed at %.8g, resting", confirm.price);
        break;
      case mt5api::kActionPendingDelete:
      case mt5api::kActionDealerOrderRemove: std::snprintf(text, sizeof(text), "deleted"); break;
      case mt5api::kActionPendingModify:
      case mt5api::kActionDealerOrderModify: std::snprintf(text, sizeof(text), "modified"); break;
      default: std::snprintf(text, sizeof(text), "done at %.8g", confirm.price); break;
    }
    return std::pair{true, std::string(text)};
  }
  if (!placed) return std::nullopt;
  // The search starts at the number of executions present when the request was sent, so earlier
  // fills of the same login are not taken for this one.
  for (size_t i = sent->second.executions_before; i < executions_.size(); ++i) {
    const ExecutionRecord& execution = executions_[i];
    if (execution.login != sent->second.login) continue;
    if (execution.action == mt5api::kExecutionFill) {
      // The extended volume has 1e8 units to the lot: 150'000'000 prints as 1.50 lots.
      std::snprintf(text, sizeof(text), "filled %.2f lots at %.8g",
                    static_cast<double>(execution.deal_volume_ext) / 1e8, execution.deal_price);
      return std::pair{true, std::string(text)};
    }
    // The order's own progress (a new request, accepted, a change asked for) is not its outcome.
    if (execution.action != mt5api::kExecutionReject && execution.action != mt5api::kExecutionCancel &&
        execution.action != mt5api::kExecutionModifyReject && execution.action != mt5api::kExecutionCancelReject) {
      continue;
    }
    std::snprintf(text, sizeof(text), "execution %u (not a fill)", execution.action);
    return std::pair{false, std::string(text)};
  }
  return std::nullopt;
}

// Number of decimals for printing a quote. A symbol missing from the world gets 5, so a price of
// 1.1 prints as 1.10000. The caller holds mutex_.
uint32_t Server::DigitsLocked(const std::u16string& symbol) const {
  for (const SymbolSpec& spec : symbols_) {
    if (SameName(spec, symbol)) return spec.digits;
  }
  return 5;
}

void Server::DoServerSymbol(bool added, const std::u16string& name) {
  auto* sink = Sink();
  if (!sink) return;
  if (added) {
    sink->OnServerSymbolAdd(name.c_str());
  } else {
    sink->OnServerSymbolDelete(name.c_str());
  }
}

// An unset address reaches the gateway as a null pointer, not as an empty string.
void Server::DoDisconnect(const Text& address, uint32_t kind, uint64_t login) {
  if (auto* sink = Sink()) sink->OnServerDisconnect(address ? address->c_str() : nullptr, kind, login);
}

// Calls each subscriber without the lock, so a sink may use the API or unsubscribe inside its
// callback. It walks a copy, because the list can change meanwhile, and looks into the live list
// before each call so that a removed sink is not called. Must be entered without mutex_.
template <typename ChangeSink, typename Call>
void Server::CallSinks(const std::vector<ChangeSink*>& sinks, const Call& call) {
  const std::thread::id this_thread = std::this_thread::get_id();
  std::unique_lock lock(mutex_);
  const std::vector<ChangeSink*> subscribed = sinks;
  for (ChangeSink* sink : subscribed) {
    if (std::find(sinks.begin(), sinks.end(), sink) == sinks.end()) continue;  // unsubscribed meanwhile
    // Marks the call as under way for this thread while the lock is free. Whoever removes a sink
    // can then tell through CalledElsewhereLocked that it is still in use.
    sink_calls_.push_back({sink, this_thread});
    lock.unlock();
    call(sink);
    lock.lock();
    // Removes one entry of this thread for this sink. If the same sink is called again from inside
    // its callback, the entries are equal and it does not matter which one goes.
    sink_calls_.erase(std::find_if(sink_calls_.begin(), sink_calls_.end(), [&](const SinkCall& under_way) {
      return under_way.sink == sink && under_way.thread == this_thread;
    }));
    sink_call_ended_.notify_all();
  }
}

// The calling thread's own calls are left out: a sink that unsubscribes from within its callback
// would otherwise appear to be busy because of itself. The caller holds mutex_.
bool Server::CalledElsewhereLocked(const void* sink) const {
  const std::thread::id this_thread = std::this_thread::get_id();
  return std::any_of(sink_calls_.begin(), sink_calls_.end(), [&](const SinkCall& under_way) {
    return under_way.sink == sink && under_way.thread != this_thread;
  });
}

// Each sink gets a fresh object, released after its call, so what one sink does to it cannot reach
// the next. Locks through CallSinks, so callers must have let go of mutex_.
void Server::NotifySymbolNow(Change change, const SymbolSpec& spec) {
  CallSinks(symbol_sinks_, [&](mt5api::IMTConSymbolSink* sink) {
    auto* symbol = new ConSymbol(spec);
    if (change == Change::kAdd) sink->OnSymbolAdd(symbol);
    if (change == Change::kUpdate) sink->OnSymbolUpdate(symbol);
    if (change == Change::kDelete) sink->OnSymbolDelete(symbol);
    symbol->Release();
  });
}

// Same scheme as for symbols: one new object per sink, built from the given spec and not from the
// current world.
void Server::NotifyGroupNow(Change change, const GroupSpec& spec) {
  CallSinks(group_sinks_, [&](mt5api::IMTConGroupSink* sink) {
    auto* group = new ConGroup(spec);
    if (change == Change::kAdd) sink->OnGroupAdd(group);
    if (change == Change::kUpdate) sink->OnGroupUpdate(group);
    if (change == Change::kDelete) sink->OnGroupDelete(group);
    group->Release();
  });
}

// The spec is passed in because a deleted user is no longer in users_ when the sinks are told.
void Server::NotifyUserNow(Change change, const UserSpec& spec) {
  CallSinks(user_sinks_, [&](mt5api::IMTUserSink* sink) {
    auto* user = new User(spec);
    if (change == Change::kAdd) sink->OnUserAdd(user);
    if (change == Change::kUpdate) sink->OnUserUpdate(user);
    if (change == Change::kDelete) sink->OnUserDelete(user);
    user->Release();
  });
}

// ---------------------------------------------------------------------------------------------------
// The world.

Change Server::PutSymbolLocked(SymbolSpec spec) {
  // A known name is replaced in place, so the symbol keeps its position for SymbolNext. A new
  // name, or a spec without one, goes to the end.
  for (SymbolSpec& existing : symbols_) {
    if (spec.name && SameName(existing, *spec.name)) {
      existing = std::move(spec);
      return Change::kUpdate;
    }
  }
  symbols_.push_back(std::move(spec));
  return Change::kAdd;
}

// Runs as a task of the server thread, so the callbacks are over before the next step begins. The
// lock covers the change of the world only, since the notification takes it again.
void Server::AddSymbolNow(const SymbolSpec& spec) {
  Change change;
  {
    std::lock_guard lock(mutex_);
    change = PutSymbolLocked(spec);
  }
  NotifySymbolNow(change, spec);
}

// Deleting an unknown name does nothing and notifies nobody. The removed spec is kept so the sinks
// can be shown what is gone.
void Server::DeleteSymbolNow(const std::u16string& name) {
  std::optional<SymbolSpec> removed;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(symbols_.begin(), symbols_.end(), [&](const auto& s) { return SameName(s, name); });
    if (it == symbols_.end()) return;
    removed = std::move(*it);
    symbols_.erase(it);
  }
  NotifySymbolNow(Change::kDelete, *removed);
}

Change Server::PutGroupLocked(GroupSpec spec) {
  // Needed even when the number of groups stays the same: a replacement in place would leave the
  // old object in the cache, and dealer requests would carry outdated settings.
  group_objects_.clear();
  for (GroupSpec& existing : groups_) {
    if (spec.name && SameName(existing, *spec.name)) {
      existing = std::move(spec);
      return Change::kUpdate;
    }
  }
  groups_.push_back(std::move(spec));
  return Change::kAdd;
}

// Same order as for symbols: change the world under the lock, release it, then notify.
void Server::AddGroupNow(const GroupSpec& spec) {
  Change change;
  {
    std::lock_guard lock(mutex_);
    change = PutGroupLocked(spec);
  }
  NotifyGroupNow(change, spec);
}

void Server::DeleteGroupNow(const std::u16string& name) {
  std::optional<GroupSpec> removed;
  {
    std::lock_guard lock(mutex_);
    const auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return SameName(g, name); });
    if (it == groups_.end()) return;
    removed = std::move(*it);
    groups_.erase(it);
    // The groups behind the erased one move down by one index, so cached objects would belong to
    // the wrong groups.
    group_objects_.clear();
  }
  NotifyGroupNow(Change::kDelete, *removed);
}

// Users are keyed by login, so the login alone decides between add and update. It has to be looked
// up before the assignment creates the entry.
void Server::AddUserNow(const UserSpec& spec) {
  Change change;
  {
    std::lock_guard lock(mutex_);
    change = users_.count(spec.login) ? Change::kUpdate : Change::kAdd;
    users_[spec.login] = spec;
  }
  NotifyUserNow(change, spec);
}

// An unknown login is ignored without a callback.
void Server::DeleteUserNow(uint64_t login) {
  UserSpec removed;
  {
    std::lock_guard lock(mutex_);
    const auto it = users_.find(login);
    if (it == users_.end()) return;
    removed = std::move(it->second);
    users_.erase(it);
  }
  NotifyUserNow(Change::kDelete, removed);
}

// ---------------------------------------------------------------------------------------------------
// IControl.

void Server::Reset() {
  // Empties world, queues, recordings and subscriptions, but does not stop the threads or release
  // the API object. Further locks are taken below while mutex_ is held, so no code may take mutex_
  // while holding one of them.
  std::lock_guard lock(mutex_);
  ResetWorld();
  // The empty world counts as one chosen on purpose: the next CreateApi without a scenario file
  // keeps it instead of loading the default.
  world_set_ = true;
  steps_.clear();
  echo_journal_ = false;
  events_.Open("");
  sent_requests_.clear();
  last_tops_.clear();
  quote_counts_.clear();
  failed_outcomes_ = 0;
  server_queue_.clear();
  dealer_queue_.clear();
  paced_.reset();
  paced_next_ = 0;
  recording_ = true;
  confirms_.clear();
  executions_.clear();
  journal_.clear();
  statuses_.clear();
  book_diffs_.clear();
  books_.clear();
  {
    std::lock_guard counts(call_counts_mutex_);
    // The counters are set to zero but not erased, because threads keep pointers to them in Count.
    for (auto& [name, count] : call_counts_) count.store(0, std::memory_order_relaxed);
  }
  {
    std::lock_guard observer(observer_mutex_);
    execution_observer_.reset();
  }
  gateway_info_.reset();
  command_line_.clear();
  exception_handler_.reset();
  group_sinks_.clear();
  symbol_sinks_.clear();
  user_sinks_.clear();
  std::lock_guard failures(failure_mutex_);
  failures_.clear();
  any_failure_.store(false, std::memory_order_release);
}

// Can be called before the API is created; CreateApi then keeps this world unless its command line
// names a scenario file.
void Server::SetScenario(Scenario scenario) {
  std::lock_guard lock(mutex_);
  ApplyWorld(std::move(scenario));
  world_set_ = true;
}

void Server::SetGatewayConfig(GatewayConfigSpec config) {
  std::lock_guard lock(mutex_);
  gateway_ = std::move(config);
}

// The world changes before this returns, while the callbacks follow on the server thread. Change
// and task are made under one lock, so callbacks come in the order of the changes. Without
// subscribers nothing is queued. AddSymbolNow is the variant that notifies before it returns.
void Server::AddSymbol(SymbolSpec symbol) {
  std::lock_guard lock(mutex_);
  const Change change = PutSymbolLocked(symbol);
  if (!symbol_sinks_.empty()) {
    server_queue_.push_back([this, change, symbol] { NotifySymbolNow(change, symbol); });
    work_cv_.notify_all();
  }
}

void Server::DeleteSymbol(const std::u16string& name) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(symbols_.begin(), symbols_.end(), [&](const auto& s) { return SameName(s, name); });
  if (it == symbols_.end()) return;
  // Moved out before the erase, because the queued callback needs the spec after the entry is
  // gone.
  SymbolSpec removed = std::move(*it);
  symbols_.erase(it);
  if (!symbol_sinks_.empty()) {
    server_queue_.push_back([this, removed] { NotifySymbolNow(Change::kDelete, removed); });
    work_cv_.notify_all();
  }
}

// PutGroupLocked also drops the cached group objects, so the next dealer request carries the new
// settings.
void Server::AddGroup(GroupSpec group) {
  std::lock_guard lock(mutex_);
  const Change change = PutGroupLocked(group);
  if (!group_sinks_.empty()) {
    server_queue_.push_back([this, change, group] { NotifyGroupNow(change, group); });
    work_cv_.notify_all();
  }
}

// As with symbols, an unknown name is ignored, and a callback is queued only if someone is
// subscribed.
void Server::DeleteGroup(const std::u16string& name) {
  std::lock_guard lock(mutex_);
  const auto it = std::find_if(groups_.begin(), groups_.end(), [&](const auto& g) { return SameName(g, name); });
  if (it == groups_.end()) return;
  GroupSpec removed = std::move(*it);
  groups_.erase(it);
  group_objects_.clear();
  if (!group_sinks_.empty()) {
    server_queue_.push_back([this, removed] { NotifyGroupNow(Change::kDelete, removed); });
    work_cv_.notify_all();
  }
}

// Visible to UserGet as soon as this returns, possibly before the gateway's update callback has
// run.
void Server::AddUser(UserSpec user) {
  std::lock_guard lock(mutex_);
  const Change change = users_.count(user.login) ? Change::kUpdate : Change::kAdd;
  users_[user.login] = user;
  if (!user_sinks_.empty()) {
    server_queue_.push_back([this, change, user] { NotifyUserNow(change, user); });
    work_cv_.notify_all();
  }
}

// Later dealer requests for this login reach the gateway with a null user.
void Server::DeleteUser(uint64_t login) {
  std::lock_guard lock(mutex_);
  const auto it = users_.find(login);
  if (it == users_.end()) return;
  UserSpec removed = std::move(it->second);
  users_.erase(it);
  if (!user_sinks_.empty()) {
    server_queue_.push_back([this, removed] { NotifyUserNow(Change::kDelete, removed); });
    work_cv_.notify_all();
  }
}

// Sends the callback alone: the symbol list stays as it is, so a test can announce something the
// world does not hold.
void Server::NotifySymbol(Change change, SymbolSpec symbol) {
  Queue([this, change, symbol = std::move(symbol)] { NotifySymbolNow(change, symbol); });
}

// The time then stands still at this value until it is set again; 0 goes back to the real clock.
void Server::SetServerTime(int64_t seconds) {
  std::lock_guard lock(mutex_);
  server_time_ = seconds;
}

// A weekday or hour outside the table is ignored.
void Server::SetTimeTable(uint32_t weekday, uint32_t hour, uint32_t mode) {
  std::lock_guard lock(mutex_);
  if (weekday < mt5api::IMTConSymbol::kWeekDays && hour < ConTime::kHours) time_table_.modes[weekday][hour] = mode;
}

// Ticks are kept in the order they are added, and TickHistory returns them in that order without
// sorting.
void Server::AddTick(const std::u16string& symbol, const mt5api::MTTickShort& tick) {
  std::lock_guard lock(mutex_);
  ticks_[symbol].push_back(tick);
}

// These return at once; the callback runs later on the server thread, behind whatever is already
// queued. WaitIdle tells when it is done.
void Server::DeliverConfig() { Queue([this] { DoConfig(); }); }
void Server::DeliverStart() { Queue([this] { DoStart(); }); }
void Server::DeliverStop() { Queue([this] { DoStop(); }); }
void Server::DeliverShutdown(uint32_t reason) { Queue([this, reason] { DoShutdown(reason); }); }
void Server::DeliverServerSymbolAdd(const std::u16string& name) { Queue([this, name] { DoServerSymbol(true, name); }); }
void Server::DeliverServerSymbolDelete(const std::u16string& name) {
  Queue([this, name] { DoServerSymbol(false, name); });
}
void Server::DeliverDisconnect(const Text& address, uint32_t kind, uint64_t login) {
  Queue([this, address, kind, login] { DoDisconnect(address, kind, login); });
}

// Notes what AnswerOfLocked needs, writes the event line and queues the request under one lock. No
// dealer thread can take it earlier, so the "request" line comes before any answer to it. Before
// DealerStart the request just waits in the queue.
void Server::SendDealerRequest(DealerRequest request) {
  {
    std::lock_guard lock(mutex_);
    const RequestSpec& r = request.request;
    sent_requests_[r.id] = {executions_.size(), r.login, r.action};
    events_.Write("request %u %u %s %u %llu %.8g", r.id, r.action, ToU8(r.symbol).c_str(), r.type,
                  static_cast<unsigned long long>(r.volume_ext), r.price_order);
    // Comes last, because `r` refers into the request that is moved away here.
    dealer_queue_.push_back(std::move(request));
  }
  // One request needs one thread, and the waiting dealer threads all check the same condition.
  dealer_cv_.notify_one();
}

// Starts a run that the dealer threads work through at the given rate. A run already going is
// replaced: its requests not yet taken are dropped, those in hand are still delivered. Paced
// requests get no "request" line and no entry among the sent ones, so a wait for an answer cannot
// follow them.
void Server::SendPacedDealerRequests(PacedDealerRequests run) {
  // Written as a negated comparison so that a rate that is not a number is refused as well as zero
  // and negative ones.
  if (run.count == 0 || !(run.per_second > 0.0) || !run.make) return;
  {
    std::lock_guard lock(mutex_);
    paced_ = std::make_shared<const PacedDealerRequests>(std::move(run));
    paced_next_ = 0;
  }
  dealer_cv_.notify_all();
}

// Stores the kernel's thread id, the number under which the system lists the thread, not the
// std::thread id.
void Server::RegisterThisThread() {
  const auto id = static_cast<uint64_t>(::gettid());
  std::lock_guard lock(mutex_);
  thread_ids_.push_back(id);
}

// Each thread adds itself once it runs, so the list may still be incomplete right after Start. It
// keeps the ids after a stop, until the next start.
std::vector<uint64_t> Server::ThreadIds() const {
  std::lock_guard lock(mutex_);
  return thread_ids_;
}

// Sum over all dealer threads, added to as each callback ends. Neither Reset nor a new run sets it
// back, so a measurement takes the difference of two readings.
int64_t Server::PacedDealerCallbackCpuNanoseconds() const {
  return paced_callback_cpu_ns_.load(std::memory_order_relaxed);
}

void Server::WaitIdle() {
  if (on_standin_thread) return;
  std::unique_lock lock(mutex_);
  idle_cv_.wait(lock, [this] {
    if (!started_ || stopping_) return true;
    const bool server_idle = server_queue_.empty() && !server_busy_;
    const bool nothing_due = dealer_queue_.empty() && (!paced_ || paced_next_ >= paced_->count);
    // Requests queued before DealerStart are not counted, as nothing would deliver them and the
    // wait would not end. A paced request already taken is covered by dealers_busy_.
    const bool dealers_idle = dealers_busy_ == 0 && (!dealing_ || nothing_due);
    return server_idle && dealers_idle;
  });
}

// Makes the next `times` calls of that name fail with the code, or all of them with kEveryTime. A
// new entry replaces the one before it for the same call; 0 times leaves everything as it was.
void Server::InjectFailure(const std::string& call, MTAPIRES code, uint32_t times) {
  std::lock_guard lock(failure_mutex_);
  if (times == 0) return;
  failures_[call] = {code, times};
  any_failure_.store(true, std::memory_order_release);
}

void Server::ClearFailures() {
  std::lock_guard lock(failure_mutex_);
  failures_.clear();
  any_failure_.store(false, std::memory_order_release);
}

// Returns the failure due for this call and uses it up, or MT_RET_OK. With 2 times injected, the
// first call leaves 1, the second erases the entry and still fails, and the third succeeds. The
// flag spares the lock while nothing is injected, which is the usual case on busy paths.
MTAPIRES Server::TakeFailure(const char* call) {
  if (!any_failure_.load(std::memory_order_acquire)) return MT_RET_OK;
  std::lock_guard lock(failure_mutex_);
  const auto it = failures_.find(call);
  if (it == failures_.end()) return MT_RET_OK;
  // Copied out because the entry may be erased on the next line.
  const MTAPIRES code = it->second.code;
  if (it->second.remaining != kEveryTime && --it->second.remaining == 0) failures_.erase(it);
  if (failures_.empty()) any_failure_.store(false, std::memory_order_release);
  return code;
}

// A name that was never called gives 0 and adds no entry.
uint64_t Server::CallCount(const std::string& call) const {
  std::lock_guard lock(call_counts_mutex_);
  const auto it = call_counts_.find(call);
  return it == call_counts_.end() ? 0 : it->second.load(std::memory_order_relaxed);
}

void Server::Count(const char* call) {
  // The names are literals: one address, one name. The lock is taken on a thread's first call of a
  // name only.
  thread_local std::unordered_map<const char*, std::atomic<uint64_t>*> counters;
  std::atomic<uint64_t>*& counter = counters[call];
  if (!counter) {
    std::lock_guard lock(call_counts_mutex_);
    // Finds the counter another thread has already made for this name, or creates it. The pointer
    // stays in this thread's table, so entries must not be removed from call_counts_.
    counter = &call_counts_.try_emplace(call).first->second;
  }
  counter->fetch_add(1, std::memory_order_relaxed);
}

// Returns a copy, like the other readers of recordings, so the caller can look through it while
// the gateway goes on answering.
std::vector<ConfirmRecord> Server::Confirms() const {
  std::lock_guard lock(mutex_);
  return confirms_;
}
std::vector<ExecutionRecord> Server::Executions() const {
  std::lock_guard lock(mutex_);
  return executions_;
}
// For reading in portions: the caller passes the number it has seen so far. With 5 records, 3
// gives those at index 3 and 4, and 5 or more gives an empty list.
std::vector<ConfirmRecord> Server::ConfirmsFrom(size_t first) const {
  std::lock_guard lock(mutex_);
  if (first >= confirms_.size()) return {};
  return {confirms_.begin() + static_cast<std::ptrdiff_t>(first), confirms_.end()};
}
std::vector<ExecutionRecord> Server::ExecutionsFrom(size_t first) const {
  std::lock_guard lock(mutex_);
  if (first >= executions_.size()) return {};
  return {executions_.begin() + static_cast<std::ptrdiff_t>(first), executions_.end()};
}
void Server::ClearRecordings() {
  // Swapped out under the lock and freed outside it.
  std::vector<ConfirmRecord> confirms;
  std::vector<ExecutionRecord> executions;
  std::vector<JournalLine> journal;
  std::vector<bool> statuses;
  std::vector<BookDiffRecord> book_diffs;
  std::map<uint32_t, SentRequest> sent_requests;
  // Has to be the last local: locals are destroyed in reverse order, so the lock is released
  // before the old records are freed.
  std::lock_guard lock(mutex_);
  confirms.swap(confirms_);
  executions.swap(executions_);
  journal.swap(journal_);
  statuses.swap(statuses_);
  book_diffs.swap(book_diffs_);
  // Their outcome lines count executions from the ones recorded when they were sent.
  sent_requests.swap(sent_requests_);
}
// While off, answers and executions are dropped along with their event lines, and waits for an
// answer cannot see them. Order books and quote lines are still kept up.
void Server::SetRecording(bool on) {
  std::lock_guard lock(mutex_);
  recording_ = on;
}
// The observer is held by shared pointer so that a call under way keeps the old one alive while it
// is being replaced; the old one may therefore still run shortly after this returns. An empty
// function removes the observer.
void Server::SetExecutionObserver(std::function<void(uint64_t order, uint32_t action)> observer) {
  auto shared = observer ? std::make_shared<const std::function<void(uint64_t, uint32_t)>>(std::move(observer))
                         : nullptr;
  std::lock_guard lock(observer_mutex_);
  execution_observer_ = std::move(shared);
}
std::vector<JournalLine> Server::Journal() const {
  std::lock_guard lock(mutex_);
  return journal_;
}
std::vector<bool> Server::ConnectionStatuses() const {
  std::lock_guard lock(mutex_);
  return statuses_;
}
std::vector<BookDiffRecord> Server::BookDiffs() const {
  std::lock_guard lock(mutex_);
  return book_diffs_;
}

// Copies the levels in the order of the maps, whose first entry SendBookDiffs takes as the best
// price. An unknown symbol gives an empty book and creates no entry.
Book Server::GetBook(const std::u16string& symbol) const {
  std::lock_guard lock(mutex_);
  Book book;
  const auto it = books_.find(symbol);
  if (it == books_.end()) return book;
  for (const auto& [price, level] : it->second.bids) book.bids.push_back(level);
  for (const auto& [price, level] : it->second.asks) book.asks.push_back(level);
  return book;
}

std::optional<mt5api::MTGatewayInfo> Server::GatewayInfo() const {
  std::lock_guard lock(mutex_);
  return gateway_info_;
}

std::vector<std::u16string> Server::CommandLine() const {
  std::lock_guard lock(mutex_);
  return command_line_;
}

std::optional<ExceptionHandlerRecord> Server::ExceptionHandler() const {
  std::lock_guard lock(mutex_);
  return exception_handler_;
}

// Keeps the latest record only.
void Server::RecordExceptionHandler(ExceptionHandlerRecord record) {
  std::lock_guard lock(mutex_);
  exception_handler_ = std::move(record);
}

// Empty until the gateway has called DealerStart, and again after a stop.
std::optional<uint32_t> Server::DealerStartFlags() const {
  std::lock_guard lock(mutex_);
  return dealing_;
}

// Each of these makes an object outside any callback, for tests that call the gateway's code
// directly. The caller receives it and has to release it.
mt5api::IMTRequest* Server::NewRequest(const RequestSpec& spec) const { return new Request(spec); }
mt5api::IMTConSymbol* Server::NewSymbol(const SymbolSpec& spec) const { return new ConSymbol(spec); }
mt5api::IMTConGroup* Server::NewGroup(const GroupSpec& spec) const { return new ConGroup(spec); }
mt5api::IMTUser* Server::NewUser(const UserSpec& spec) const { return new User(spec); }
mt5api::IMTConGateway* Server::NewGatewayConfig(const GatewayConfigSpec& spec) const { return new ConGateway(spec); }
mt5api::IMTOrder* Server::NewOrder(const OrderSpec& spec) const { return new OrderObject(spec); }
mt5api::IMTPosition* Server::NewPosition(const PositionSpec& spec) const { return new PositionObject(spec); }

// ---------------------------------------------------------------------------------------------------
// API calls.

MTAPIRES Server::ConnectionStatus(bool connected) {
  // Counted before the failure is taken, so calls that fail on purpose are counted too. The calls
  // below that can fail keep this order.
  Count("GatewayConnectionStatus");
  if (const MTAPIRES rc = TakeFailure("GatewayConnectionStatus")) return rc;
  std::lock_guard lock(mutex_);
  statuses_.push_back(connected);
  return MT_RET_OK;
}

// Appends without asking whether recording is on; that is up to the caller, who holds mutex_. The
// echo comes first because the text is moved away afterwards.
void Server::RecordJournalLocked(uint32_t code, std::u16string text) {
  if (echo_journal_) std::fprintf(stderr, "[MT5 journal %u] %s\n", code, platform::Utf16ToUtf8(text).c_str());
  journal_.push_back({code, std::move(text)});
}

MTAPIRES Server::JournalOut(uint32_t code, const char16_t* text) {
  Count("JournalOut");
  if (const MTAPIRES rc = TakeFailure("JournalOut")) return rc;
  if (!text) return mt5api::MT_RET_ERR_PARAMS;
  // A long run records nothing: the gateway's log lines do not contend for the lock with the dealer
  // threads.
  if (!recording_.load(std::memory_order_relaxed) && !echo_journal_.load(std::memory_order_relaxed)) {
    return MT_RET_OK;
  }
  {
    std::lock_guard lock(mutex_);
    // Asked again under the lock, as the settings may have changed since the check without it.
    // With the echo on, lines are kept even while recording is off.
    if (recording_ || echo_journal_) RecordJournalLocked(code, text);
  }
  // Wakes a DoWaitJournal step, which looks at the new lines only.
  progress_cv_.notify_all();
  return MT_RET_OK;
}

// Checks the whole batch before applying any of it, so a bad entry changes no book. Then each diff
// updates its symbol's book, and an event line is written only if the best bid or ask has moved.
MTAPIRES Server::SendBookDiffs(const mt5api::MTBookDiff* books, uint32_t count) {
  Count("SendBookDiffs");
  if (const MTAPIRES rc = TakeFailure("SendBookDiffs")) return rc;
  if (!books || count == 0) return mt5api::MT_RET_ERR_PARAMS;
  for (uint32_t i = 0; i < count; ++i) {
    const mt5api::MTBookDiff& diff = books[i];
    // The symbol is a fixed array: it must hold a terminator and at least one character before it,
    // or making a string from it below would read past its end. The item count is checked for the
    // same reason.
    const auto* end = std::find(std::begin(diff.symbol), std::end(diff.symbol), u'\0');
    if (end == std::end(diff.symbol) || end == std::begin(diff.symbol) || diff.items_total > mt5api::MTBookDiff::kMaxItems) {
      return mt5api::MT_RET_ERR_PARAMS;
    }
  }
  std::lock_guard lock(mutex_);
  for (uint32_t i = 0; i < count; ++i) {
    const mt5api::MTBookDiff& diff = books[i];
    BookDiffRecord record{std::u16string(diff.symbol), {}};
    BookState& book = books_[record.symbol];
    for (uint32_t n = 0; n < diff.items_total; ++n) {
      mt5api::MTBookItem item;
      // Copied bytewise because the record is packed and its items may not be aligned.
      std::memcpy(&item, &diff.items[n], sizeof(item));
      record.items.push_back(item);
      ApplyItemLocked(book, item);
    }
    // An empty side counts as price 0, which also serves as the mark for "no quote" below.
    const double bid = book.bids.empty() ? 0.0 : book.bids.begin()->first;
    const double ask = book.asks.empty() ? 0.0 : book.asks.begin()->first;
    auto& top = last_tops_[record.symbol];
    // A symbol seen for the first time starts from 0 and 0. A lone bid of 1.10 then writes a line
    // but counts no quote; an ask of 1.12 added to it counts the first; a change of volume alone
    // does neither.
    if (top != std::pair{bid, ask}) {
      top = {bid, ask};
      if (bid != 0.0 && ask != 0.0) ++quote_counts_[record.symbol];
      const int digits = static_cast<int>(DigitsLocked(record.symbol));
      events_.Write("quote %s %.*f %.*f", platform::Utf16ToUtf8(record.symbol).c_str(), digits, bid, digits, ask);
    }
    if (recording_) book_diffs_.push_back(std::move(record));
  }
  progress_cv_.notify_all();
  return MT_RET_OK;
}

// Volumes in an item are changes to add to the level, except that both being zero removes the
// level outright. A level also goes when neither volume is above zero: 3 and 300 with -3 and -300
// leaves 0 and 0 and is erased, while -3 and 0 leaves 0 and 300 and stays.
template <typename Levels>
void ApplyLevel(Levels& levels, const mt5api::MTBookItem& item) {
  // The record is packed: its fields are read out into aligned values first.
  const double price = item.price;
  const int64_t volume = item.volume;
  const int64_t volume_ext = item.volume_ext;
  if (volume == 0 && volume_ext == 0) {
    levels.erase(price);
    return;
  }
  BookLevel& level = levels[price];
  level.price = price;
  level.volume += volume;
  level.volume_ext += volume_ext;
  if (level.volume <= 0 && level.volume_ext <= 0) levels.erase(price);
}

// Items apply in their order within the diff, so a clear followed by levels replaces the whole
// book. The caller holds mutex_.
void Server::ApplyItemLocked(BookState& book, const mt5api::MTBookItem& item) {
  switch (item.type) {
    case mt5api::MTBookItem::kBookClear:
      book.bids.clear();
      book.asks.clear();
      break;
    case mt5api::MTBookItem::kBookBuy: ApplyLevel(book.bids, item); break;
    case mt5api::MTBookItem::kBookSell: ApplyLevel(book.asks, item); break;
    default: break;  // kept in the recording; it changes no book
  }
}

// Opens the gate for the dealer threads, which then also deliver what was queued earlier. Needs a
// started server, as Stop closes the gate again.
MTAPIRES Server::DealerStart(uint32_t flags) {
  Count("DealerStart");
  if (const MTAPIRES rc = TakeFailure("DealerStart")) return rc;
  {
    std::lock_guard lock(mutex_);
    if (!started_) return mt5api::MT_RET_ERR_STATE;
    dealing_ = flags;
  }
  dealer_cv_.notify_all();
  return MT_RET_OK;
}

MTAPIRES Server::DealerAnswer(const mt5api::IMTConfirm* confirm) {
  Count("DealerAnswerAsync");
  if (const MTAPIRES rc = TakeFailure("DealerAnswerAsync")) return rc;
  const auto* ours = dynamic_cast<const Confirm*>(confirm);
  if (!ours) return mt5api::MT_RET_ERR_PARAMS;
  // A long run records nothing: its answers do not contend for the lock with the dealer threads.
  if (!recording_.load(std::memory_order_relaxed)) return MT_RET_OK;
  {
    std::lock_guard lock(mutex_);
    // Recording may have been switched off between the check above and the lock.
    if (!recording_) return MT_RET_OK;
    confirms_.push_back(ours->ToRecord());
    const ConfirmRecord& record = confirms_.back();
    events_.Write("confirm %u %u %.8g", record.id, record.retcode, record.price);
  }
  progress_cv_.notify_all();
  return MT_RET_OK;
}

// Tells the observer first and records second, so the observer also sees executions while
// recording is off.
MTAPIRES Server::DealerExecute(const mt5api::IMTExecution* execution) {
  Count("DealerExecuteAsync");
  if (const MTAPIRES rc = TakeFailure("DealerExecuteAsync")) return rc;
  const auto* ours = dynamic_cast<const Execution*>(execution);
  if (!ours) return mt5api::MT_RET_ERR_PARAMS;
  std::shared_ptr<const std::function<void(uint64_t, uint32_t)>> observer;
  {
    std::lock_guard lock(observer_mutex_);
    // Only the pointer is copied under the lock. The observer itself runs without any lock, on the
    // gateway's calling thread, so it may use the control interface.
    observer = execution_observer_;
  }
  if (observer) (*observer)(ours->Order(), ours->Action());
  if (!recording_.load(std::memory_order_relaxed)) return MT_RET_OK;
  {
    std::lock_guard lock(mutex_);
    if (!recording_) return MT_RET_OK;
    executions_.push_back(ours->ToRecord());
    const ExecutionRecord& record = executions_.back();
    events_.Write("execution %llu %s %u %llu %.8g %llu", static_cast<unsigned long long>(record.login),
                  ToU8(record.symbol).c_str(), record.action, static_cast<unsigned long long>(record.order),
                  record.deal_price, static_cast<unsigned long long>(record.deal_volume_ext));
  }
  progress_cv_.notify_all();
  return MT_RET_OK;
}

// Total and GroupNext lock separately, so groups may come or go in between; a position past the
// end then gives "not found".
uint32_t Server::GroupTotal() {
  Count("GroupTotal");
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(groups_.size());
}

MTAPIRES Server::GroupNext(uint32_t pos, mt5api::IMTConGroup* group) {
  Count("GroupNext");
  if (const MTAPIRES rc = TakeFailure("GroupNext")) return rc;
  auto* target = dynamic_cast<ConGroup*>(group);
  if (!target) return mt5api::MT_RET_ERR_PARAMS;
  std::lock_guard lock(mutex_);
  if (pos >= groups_.size()) return mt5api::MT_RET_ERR_NOTFOUND;
  *target = ConGroup(groups_[pos]);
  return MT_RET_OK;
}

uint32_t Server::SymbolTotal() {
  Count("SymbolTotal");
  std::lock_guard lock(mutex_);
  return static_cast<uint32_t>(symbols_.size());
}

// Positions start at 0 and follow the order in which symbols were added; a deletion moves the
// later ones down.
MTAPIRES Server::SymbolNext(uint32_t pos, mt5api::IMTConSymbol* symbol) {
  Count("SymbolNext");
  if (const MTAPIRES rc = TakeFailure("SymbolNext")) return rc;
  auto* target = dynamic_cast<ConSymbol*>(symbol);
  if (!target) return mt5api::MT_RET_ERR_PARAMS;
  std::lock_guard lock(mutex_);
  if (pos >= symbols_.size()) return mt5api::MT_RET_ERR_NOTFOUND;
  *target = ConSymbol(symbols_[pos]);
  return MT_RET_OK;
}

// Looks the name up by exact match. The target is written only on success, so after "not found" it
// still holds what it held before.
MTAPIRES Server::SymbolGet(const char16_t* name, mt5api::IMTConSymbol* symbol) {
  Count("SymbolGet");
  if (const MTAPIRES rc = TakeFailure("SymbolGet")) return rc;
  auto* target = dynamic_cast<ConSymbol*>(symbol);
  if (!name || !target) return mt5api::MT_RET_ERR_PARAMS;
  std::lock_guard lock(mutex_);
  for (const SymbolSpec& spec : symbols_) {
    if (SameName(spec, name)) {
      *target = ConSymbol(spec);
      return MT_RET_OK;
    }
  }
  return mt5api::MT_RET_ERR_NOTFOUND;
}

// Gives the time a test has set, or the machine's clock in seconds since 1970 if none is set.
int64_t Server::TimeCurrent() {
  Count("TimeCurrent");
  std::lock_guard lock(mutex_);
  return server_time_ != 0 ? server_time_ : static_cast<int64_t>(std::time(nullptr));
}

MTAPIRES Server::TimeGet(mt5api::IMTConTime* time) {
  Count("TimeGet");
  if (const MTAPIRES rc = TakeFailure("TimeGet")) return rc;
  auto* target = dynamic_cast<ConTime*>(time);
  if (!target) return mt5api::MT_RET_ERR_PARAMS;
  std::lock_guard lock(mutex_);
  *target = ConTime(time_table_);
  return MT_RET_OK;
}

// Copies the user under the lock; a later update does not reach the caller's object.
MTAPIRES Server::UserGet(uint64_t login, mt5api::IMTUser* user) {
  Count("UserGet");
  if (const MTAPIRES rc = TakeFailure("UserGet")) return rc;
  auto* target = dynamic_cast<User*>(user);
  if (!target) return mt5api::MT_RET_ERR_PARAMS;
  std::lock_guard lock(mutex_);
  const auto it = users_.find(login);
  if (it == users_.end()) return mt5api::MT_RET_ERR_NOTFOUND;
  *target = User(it->second);
  return MT_RET_OK;
}

MTAPIRES Server::UserLogins(uint64_t*& logins, uint32_t& total) {
  Count("UserLogins");
  // Set before anything can fail, so the caller never sees a stale pointer or count after an
  // error.
  logins = nullptr;
  total = 0;
  if (const MTAPIRES rc = TakeFailure("UserLogins")) return rc;
  std::lock_guard lock(mutex_);
  // No users is a success with a null array and a total of 0.
  if (users_.empty()) return MT_RET_OK;
  logins = static_cast<uint64_t*>(std::malloc(users_.size() * sizeof(uint64_t)));
  if (!logins) return mt5api::MT_RET_ERROR;
  // `total` doubles as the write index and ends as the number of logins.
  for (const auto& [login, user] : users_) logins[total++] = login;
  return MT_RET_OK;
}

// Returns the ticks whose time lies between `from` and `to`, both included: 100 to 200 takes ticks
// at 100 and at 200. An unknown symbol or an empty range succeeds with a null array and 0. The
// caller gives the array back through Free.
MTAPIRES Server::TickHistory(const char16_t* symbol, int64_t from, int64_t to, mt5api::MTTickShort*& ticks,
                             uint32_t& total) {
  Count("TickHistory");
  ticks = nullptr;
  total = 0;
  if (const MTAPIRES rc = TakeFailure("TickHistory")) return rc;
  if (!symbol) return mt5api::MT_RET_ERR_PARAMS;
  std::lock_guard lock(mutex_);
  const auto it = ticks_.find(symbol);
  if (it == ticks_.end()) return MT_RET_OK;
  // Collected first so that the array can be allocated at its exact size and an empty result needs
  // no allocation.
  std::vector<mt5api::MTTickShort> selected;
  for (const auto& tick : it->second) {
    if (tick.datetime >= from && tick.datetime <= to) selected.push_back(tick);
  }
  if (selected.empty()) return MT_RET_OK;
  ticks = static_cast<mt5api::MTTickShort*>(std::malloc(selected.size() * sizeof(mt5api::MTTickShort)));
  if (!ticks) return mt5api::MT_RET_ERROR;
  std::memcpy(ticks, selected.data(), selected.size() * sizeof(mt5api::MTTickShort));
  total = static_cast<uint32_t>(selected.size());
  return MT_RET_OK;
}

// ---------------------------------------------------------------------------------------------------

Server& TheServer() {
  // Made on first use, which the language guarantees happens once even with several threads. It is
  // destroyed at process exit, where the destructor joins threads still running.
  static Server server;
  return server;
}

// Lets code outside the class honour injected failures. Each call uses one up, just as the API
// calls do.
MTAPIRES FailureFor(const char* call) { return TheServer().TakeFailure(call); }

// Tests and the gateway's API object reach the same server, so what is set here is what the
// gateway sees.
IControl& Control() { return TheServer(); }

}  // namespace oxel::mt5server
