/*
 * Runs a fixed set of I/O threads, each with an io_context of its own, and hands the contexts out
 * in turn. Handlers on one context therefore never run at the same time as each other. Work guards
 * keep idle contexts running until Stop drops them and stops the contexts; the destructor then
 * joins the threads before it frees what they run on.
 */
#include "oxel/transport/tcp_thread_pool.h"

#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++20.

#include <atomic>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "oxel/core/logger.h"
#include "oxel/core/thread.h"

namespace oxel::tcp {
namespace {

namespace asio = boost::asio;

class TcpThreadPool final : public ITcpThreadPool {
 public:
  explicit TcpThreadPool(size_t thread_count) {
    // hardware_concurrency() may answer 0 when the count is unknown, so the added one guarantees a
    // thread; 8 cores give 9.
    if (thread_count == 0) thread_count = std::thread::hardware_concurrency() + 1;
    io_contexts_.reserve(thread_count);
    for (size_t i = 0; i < thread_count; ++i) {
      io_contexts_.push_back(std::make_unique<asio::io_context>(1));
      // Without a guard, run() would return for lack of work and leave the context stopped, ending
      // its thread before a connection arrives.
      work_guards_.emplace_back(asio::make_work_guard(*io_contexts_.back()));
    }
    threads_.reserve(thread_count);
    for (size_t i = 0; i < thread_count; ++i) threads_.emplace_back(&TcpThreadPool::Run, io_contexts_[i].get());
  }

  ~TcpThreadPool() override {
    Stop();
    for (std::thread& thread : threads_) {
      if (thread.joinable()) thread.join();
    }
    threads_.clear();
    io_contexts_.clear();
  }

  asio::io_context* GetIoContext() override {
    if (OXEL_CHECK_FAILED(threads_.empty())) return nullptr;
    // Relaxed order is enough, as only distinct numbers matter: with 4 contexts, calls get 0, 1,
    // 2, 3, then 0 again.
    const uint64_t index = next_io_context_.fetch_add(1, std::memory_order_relaxed);
    return io_contexts_[index % io_contexts_.size()].get();
  }

  void Stop() override {
    std::lock_guard lock(mutex_);
    // Empty guards mark a pool already stopped, so the destructor's call after an explicit Stop
    // does nothing.
    if (work_guards_.empty()) return;
    for (auto& work_guard : work_guards_) work_guard.reset();
    work_guards_.clear();
    for (auto& io_context : io_contexts_) {
      if (!io_context->stopped()) io_context->stop();
    }
  }

  size_t GetThreadCount() const override { return threads_.size(); }

 private:
  // A handler that throws must not end the thread (and with it every connection on the context): the
  // failure is logged and the context runs on until it is stopped.
  static void Run(asio::io_context* io_context) {
    const threading::ThreadCryptoStateRelease crypto_state_release;
    // An exception leaves the context unstopped, so run() can be called again without restart().
    while (!io_context->stopped()) {
      try {
        io_context->run();
      } catch (const std::exception& e) {
        OXEL_LOG_ERROR("I/O thread: a handler failed [%s]", e.what());
      } catch (...) {
        OXEL_LOG_ERROR("I/O thread: a handler failed [unknown exception]");
      }
    }
  }

  std::mutex mutex_;
  std::atomic<uint64_t> next_io_context_{0};
  std::vector<std::unique_ptr<asio::io_context>> io_contexts_;
  std::vector<std::optional<asio::executor_work_guard<asio::io_context::executor_type>>> work_guards_;
  std::vector<std::thread> threads_;
};

}  // namespace

std::shared_ptr<ITcpThreadPool> CreateTcpThreadPool(size_t thread_count) {
  return std::make_shared<TcpThreadPool>(thread_count);
}

}  // namespace oxel::tcp
