#pragma once

// The one stand-in server of the process: its world, its recordings, its failure table, the API
// object it hands out and the threads that deliver callbacks.

#include <condition_variable>
#include <deque>
#include <algorithm>
#include <atomic>
#include <memory>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "events.h"
#include "objects.h"
#include "oxel/mt5_server/control.h"

namespace oxel::mt5server {

class Server final : public IControl {
 public:
  Server();
  ~Server() override;

  // Exports.
  // `call` names the export, for failure injection.
  mt5api::MTAPIRES CreateApi(const char* call, const mt5api::MTGatewayInfo* info, mt5api::IMTGatewayAPI** api,
                             int argc, char16_t** argv);

  // IControl.
  void Reset() override;
  void SetScenario(Scenario scenario) override;
  void SetGatewayConfig(GatewayConfigSpec config) override;
  void AddSymbol(SymbolSpec symbol) override;
  void DeleteSymbol(const std::u16string& name) override;
  void AddGroup(GroupSpec group) override;
  void DeleteGroup(const std::u16string& name) override;
  void AddUser(UserSpec user) override;
  void DeleteUser(uint64_t login) override;
  void NotifySymbol(Change change, SymbolSpec symbol) override;
  void SetServerTime(int64_t seconds) override;
  void SetTimeTable(uint32_t weekday, uint32_t hour, uint32_t mode) override;
  void AddTick(const std::u16string& symbol, const mt5api::MTTickShort& tick) override;
  void DeliverConfig() override;
  void DeliverStart() override;
  void DeliverStop() override;
  void DeliverShutdown(uint32_t reason) override;
  void DeliverServerSymbolAdd(const std::u16string& name) override;
  void DeliverServerSymbolDelete(const std::u16string& name) override;
  void DeliverDisconnect(const Text& address, uint32_t kind, uint64_t login) override;
  void SendDealerRequest(DealerRequest request) override;
  void SendPacedDealerRequests(PacedDealerRequests run) override;
  int64_t PacedDealerCallbackCpuNanoseconds() const override;
  std::vector<uint64_t> ThreadIds() const override;
  void WaitIdle() override;
  void InjectFailure(const std::string& call, mt5api::MTAPIRES code, uint32_t times) override;
  void ClearFailures() override;
  uint64_t CallCount(const std::string& call) const override;
  std::vector<ConfirmRecord> Confirms() const override;
  std::vector<ExecutionRecord> Executions() const override;
  std::vector<JournalLine> Journal() const override;
  std::vector<bool> ConnectionStatuses() const override;
  std::vector<BookDiffRecord> BookDiffs() const override;
  Book GetBook(const std::u16string& symbol) const override;
  std::vector<ConfirmRecord> ConfirmsFrom(size_t first) const override;
  std::vector<ExecutionRecord> ExecutionsFrom(size_t first) const override;
  void ClearRecordings() override;
  void SetRecording(bool on) override;
  void SetExecutionObserver(std::function<void(uint64_t order, uint32_t action)> observer) override;
  std::optional<mt5api::MTGatewayInfo> GatewayInfo() const override;
  std::vector<std::u16string> CommandLine() const override;
  std::optional<ExceptionHandlerRecord> ExceptionHandler() const override;
  void RecordExceptionHandler(ExceptionHandlerRecord record);
  std::optional<uint32_t> DealerStartFlags() const override;
  mt5api::IMTRequest* NewRequest(const RequestSpec& spec) const override;
  mt5api::IMTConSymbol* NewSymbol(const SymbolSpec& spec) const override;
  mt5api::IMTConGroup* NewGroup(const GroupSpec& spec) const override;
  mt5api::IMTUser* NewUser(const UserSpec& spec) const override;
  mt5api::IMTConGateway* NewGatewayConfig(const GatewayConfigSpec& spec) const override;
  mt5api::IMTOrder* NewOrder(const OrderSpec& spec) const override;
  mt5api::IMTPosition* NewPosition(const PositionSpec& spec) const override;

  // The API object's calls.
  void ReleaseApi(mt5api::IMTGatewayAPI* api);
  mt5api::MTAPIRES Start(mt5api::IMTGatewaySink* sink, uint32_t flags);
  mt5api::MTAPIRES Stop();
  mt5api::MTAPIRES ConnectionStatus(bool connected);
  mt5api::MTAPIRES JournalOut(uint32_t code, const char16_t* text);
  mt5api::MTAPIRES SendBookDiffs(const mt5api::MTBookDiff* books, uint32_t count);
  uint32_t GroupTotal();
  mt5api::MTAPIRES GroupNext(uint32_t pos, mt5api::IMTConGroup* group);
  uint32_t SymbolTotal();
  mt5api::MTAPIRES SymbolNext(uint32_t pos, mt5api::IMTConSymbol* symbol);
  mt5api::MTAPIRES SymbolGet(const char16_t* name, mt5api::IMTConSymbol* symbol);
  int64_t TimeCurrent();
  mt5api::MTAPIRES TimeGet(mt5api::IMTConTime* time);
  mt5api::MTAPIRES DealerStart(uint32_t flags);
  mt5api::MTAPIRES DealerAnswer(const mt5api::IMTConfirm* confirm);
  mt5api::MTAPIRES DealerExecute(const mt5api::IMTExecution* execution);
  mt5api::MTAPIRES UserGet(uint64_t login, mt5api::IMTUser* user);
  mt5api::MTAPIRES UserLogins(uint64_t*& logins, uint32_t& total);
  mt5api::MTAPIRES TickHistory(const char16_t* symbol, int64_t from, int64_t to, mt5api::MTTickShort*& ticks,
                               uint32_t& total);

  // A new object of a maker, or null when the maker is made to fail.
  template <typename T>
  T* Make(const char* call) {
    Count(call);
    if (TakeFailure(call) != mt5api::MT_RET_OK) return nullptr;
    return new T();
  }

  template <typename Sink>
  mt5api::MTAPIRES Subscribe(const char* call, std::vector<Sink*>& sinks, Sink* sink) {
    Count(call);
    if (const mt5api::MTAPIRES rc = TakeFailure(call)) return rc;
    if (!sink) return mt5api::MT_RET_ERR_PARAMS;
    std::lock_guard lock(mutex_);
    if (std::find(sinks.begin(), sinks.end(), sink) == sinks.end()) sinks.push_back(sink);
    return mt5api::MT_RET_OK;
  }
  // Once it returns the caller may free the sink: a call into the sink under way on another thread
  // has ended, and none begins after (CallSinks looks again before each call). A call on the
  // caller's own thread (a sink that unsubscribes itself) is not waited for.
  template <typename Sink>
  mt5api::MTAPIRES Unsubscribe(const char* call, std::vector<Sink*>& sinks, Sink* sink) {
    Count(call);
    if (const mt5api::MTAPIRES rc = TakeFailure(call)) return rc;
    std::unique_lock lock(mutex_);
    const auto it = std::find(sinks.begin(), sinks.end(), sink);
    const bool found = it != sinks.end();
    if (found) sinks.erase(it);
    sink_call_ended_.wait(lock, [&] { return !CalledElsewhereLocked(sink); });
    return found ? mt5api::MT_RET_OK : mt5api::MT_RET_ERR_NOTFOUND;
  }

  mt5api::MTAPIRES TakeFailure(const char* call);

  // Guarded by mutex_.
  std::vector<mt5api::IMTConGroupSink*> group_sinks_;
  std::vector<mt5api::IMTConSymbolSink*> symbol_sinks_;
  std::vector<mt5api::IMTUserSink*> user_sinks_;

 private:
  struct BookState {
    std::map<double, BookLevel, std::greater<>> bids;
    std::map<double, BookLevel> asks;
  };
  struct Failure {
    mt5api::MTAPIRES code = 0;
    uint32_t remaining = 0;
  };

  // A call into a change sink under way, and the thread that makes it.
  struct SinkCall {
    const void* sink = nullptr;
    std::thread::id thread;
  };
  // Calls `call` with each sink of `sinks` (one of the lists above) on this thread, outside the lock,
  // skipping a sink unsubscribed meanwhile; Unsubscribe waits for the call under way.
  template <typename ChangeSink, typename Call>
  void CallSinks(const std::vector<ChangeSink*>& sinks, const Call& call);
  // A call into `sink` is under way on a thread other than this one; mutex_ held.
  bool CalledElsewhereLocked(const void* sink) const;

  void ResetWorld();
  void ApplyWorld(Scenario scenario);
  void StopThreads();
  void ServerThread();
  void DealerThread();
  // Adds the calling thread to thread_ids_.
  void RegisterThisThread();
  // Hands `request` to the gateway on this dealer thread; `lock` (of mutex_) is held on entry and on
  // return, and released around the callback. `paced`: its CPU time is counted.
  const ConGroup& GroupObjectLocked(size_t index);
  void DeliverDealerRequest(std::unique_lock<std::mutex>& lock, DealerRequest request, bool paced);
  // Sleeps until `due_ns`, or less when the stand-in stops meanwhile; false when it stopped.
  bool SleepUntilDue(int64_t due_ns);
  void Queue(std::function<void()> task);
  void QueueStepLocked(const Step& step);
  mt5api::IMTGatewaySink* Sink();
  void Count(const char* call);
  void RecordJournalLocked(uint32_t code, std::u16string text);
  void ApplyItemLocked(BookState& book, const mt5api::MTBookItem& item);

  // Run on the server thread.
  void DoConfig();
  void DoStart();
  void DoStop();
  void DoShutdown(uint32_t reason);
  void DoServerSymbol(bool added, const std::u16string& name);
  void DoDisconnect(const Text& address, uint32_t kind, uint64_t login);
  void DoWaitQuotes(const std::vector<std::u16string>& symbols, uint32_t quotes, uint32_t timeout_ms);
  void DoWaitAnswer(uint32_t request_id, uint32_t timeout_ms);
  void DoWaitJournal(const std::u16string& text, uint32_t timeout_ms);
  // The answer of request `id` once it has one: ok and its text.
  std::optional<std::pair<bool, std::string>> AnswerOfLocked(uint32_t id) const;
  uint32_t DigitsLocked(const std::u16string& symbol) const;
  void NotifySymbolNow(Change change, const SymbolSpec& spec);
  void NotifyGroupNow(Change change, const GroupSpec& spec);
  void NotifyUserNow(Change change, const UserSpec& spec);
  void AddSymbolNow(const SymbolSpec& spec);
  void DeleteSymbolNow(const std::u16string& name);
  void AddGroupNow(const GroupSpec& spec);
  void DeleteGroupNow(const std::u16string& name);
  void AddUserNow(const UserSpec& spec);
  void DeleteUserNow(uint64_t login);
  Change PutSymbolLocked(SymbolSpec spec);
  Change PutGroupLocked(GroupSpec spec);

  mutable std::mutex mutex_;
  std::condition_variable work_cv_;
  // What the dealer threads wait on: requests queued or due, or a stop.
  std::condition_variable dealer_cv_;
  std::condition_variable idle_cv_;
  // Signalled by every answer, execution, book diff and journal line, and by a stop: what the waits
  // wait for.
  std::condition_variable progress_cv_;
  // Signalled as each call into a change sink ends.
  std::condition_variable sink_call_ended_;
  std::vector<SinkCall> sink_calls_;

  // World.
  GatewayConfigSpec gateway_;
  std::vector<SymbolSpec> symbols_;
  std::vector<GroupSpec> groups_;
  // The API object of each group, made on first use and handed to requests as a copy that shares its
  // symbols; emptied whenever groups_ changes.
  std::vector<std::shared_ptr<const ConGroup>> group_objects_;
  std::map<uint64_t, UserSpec> users_;
  std::map<std::u16string, std::vector<mt5api::MTTickShort>> ticks_;
  ConTime::Data time_table_;
  int64_t server_time_ = 0;
  std::vector<Step> steps_;
  // Written under mutex_; read without it by the journal, which takes the lock only to record.
  std::atomic<bool> echo_journal_{false};
  // False until a scenario or a reset has set the world: the first API object then plays the
  // built-in scenario.
  bool world_set_ = false;

  // The API object and its run.
  mt5api::IMTGatewayAPI* api_ = nullptr;
  mt5api::IMTGatewaySink* sink_ = nullptr;
  bool started_ = false;
  bool stopping_ = false;
  bool gateway_started_ = false;
  std::optional<uint32_t> dealing_;
  std::deque<std::function<void()>> server_queue_;
  bool server_busy_ = false;
  std::deque<DealerRequest> dealer_queue_;
  int dealers_busy_ = 0;
  // The paced run, shared with the dealer threads that build its requests outside the lock.
  std::shared_ptr<const PacedDealerRequests> paced_;
  uint64_t paced_next_ = 0;  // the next request of paced_ no thread has taken
  std::atomic<int64_t> paced_callback_cpu_ns_{0};
  // Written under mutex_; read without it by the dealer answers, which take the lock only to record.
  std::atomic<bool> recording_{true};
  // Read by every execution: a lock of its own, and the observer called outside it.
  mutable std::mutex observer_mutex_;
  std::shared_ptr<const std::function<void(uint64_t order, uint32_t action)>> execution_observer_;
  std::vector<std::thread> threads_;
  std::vector<uint64_t> thread_ids_;  // of the threads of the last start

  // Recordings.
  std::vector<ConfirmRecord> confirms_;
  std::vector<ExecutionRecord> executions_;
  std::vector<JournalLine> journal_;
  std::vector<bool> statuses_;
  std::vector<BookDiffRecord> book_diffs_;
  std::map<std::u16string, BookState> books_;
  // A name's counter is made once and never removed (Reset zeroes it): each thread keeps the
  // counters it has used by the name's address, so that a call counts without a lock.
  mutable std::mutex call_counts_mutex_;
  std::map<std::string, std::atomic<uint64_t>, std::less<>> call_counts_;
  std::optional<mt5api::MTGatewayInfo> gateway_info_;
  std::vector<std::u16string> command_line_;
  std::optional<ExceptionHandlerRecord> exception_handler_;

  // The account of the run for a demo (events.h), and what its outcome lines need.
  EventLog events_;
  struct SentRequest {
    size_t executions_before = 0;  // executions recorded when the request was sent
    uint64_t login = 0;
    uint32_t action = 0;
  };
  std::map<uint32_t, SentRequest> sent_requests_;
  std::map<std::u16string, std::pair<double, double>> last_tops_;
  std::map<std::u16string, uint32_t> quote_counts_;  // two-sided tops of each symbol so far ("quote" lines)
  uint32_t failed_outcomes_ = 0;

  std::mutex failure_mutex_;
  std::map<std::string, Failure, std::less<>> failures_;
  std::atomic<bool> any_failure_{false};  // failures_ is not empty: calls look only then
};

Server& TheServer();

}  // namespace oxel::mt5server
