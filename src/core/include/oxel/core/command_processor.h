#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <utility>

#include "oxel/core/command_queue.h"
#include "oxel/core/logger.h"

namespace oxel::threading {

// Runs one command: (its address in the queue, the queue's command size, whether it is the last of the
// run the worker took in one go). The callback owns the command's lifetime: it runs the command and
// destroys it in place; the queue reclaims the slot afterwards.
using CommandCallback = std::function<void(void* command, uint64_t command_size, bool last)>;

// One worker thread that runs the commands of one queue, strictly in the order their slots were
// reserved. Producers on any thread reserve slots, build their commands in place and publish them.
// Thread safety: Reserve, Publish, Stop, GetThreadId and GetStatistics may be called from any thread,
// Stop also from the worker itself (a command may stop or release its own processor).
class ICommandProcessor {
 public:
  // Stops the worker as Stop does.
  virtual ~ICommandProcessor() = default;

  // Makes a reserved range visible to the worker and wakes it. Every reserved slot must be published.
  virtual void Publish(const memory::CommandIterator& begin, const memory::CommandIterator& end) = 0;
  // Up to `count` slots; the empty range of null iterators when there is no queue.
  virtual memory::CommandRange Reserve(uint64_t count) = 0;
  // Lets the worker run; succeeds once.
  virtual bool Start() = 0;
  // Stops the worker after it has run every command published so far, and waits for it unless called
  // on the worker itself. A processor stopped before Start still runs what was published.
  virtual void Stop() = 0;
  // The kernel's id of the worker thread, known from construction on.
  virtual uint64_t GetThreadId() const = 0;
  virtual memory::CommandQueueStatistics GetStatistics(bool reset) = 0;
  virtual void ReleaseFreeBlocks() = 0;

  // Builds one `Event` from `args` in a reserved slot and publishes it; an event that gets no slot is
  // dropped with a check line. `Event` must fit the queue's command size.
  template <typename Event, typename... Args>
  void Publish(Args&&... args) {
    static_assert(alignof(Event) <= 64, "commands start on a 64-byte boundary");
    const auto [begin, end] = Reserve(1);
    if (OXEL_CHECK_FAILED(begin == end)) return;
    ::new (begin.Get()) Event(std::forward<Args>(args)...);
    Publish(begin, end);
  }
};

class CommandProcessor final : public ICommandProcessor {
 public:
  // The worker thread exists from here on, held until Start. Without a queue or a callback the
  // processor is built all the same, logs why, and refuses to start.
  static constexpr std::chrono::milliseconds kIdleTimeout{5000};
  // No slice: an idle worker sleeps until a publication, Stop or its next idle report.
  static constexpr std::chrono::milliseconds kWaitSlice = std::chrono::milliseconds::max();
  // The worker's own rule for how long it watches for more commands after a run before it parks: a
  // few microseconds of spinning, then looks with the core given away between them, for 50 us, or
  // 500 us while commands come that often (where the process has 4 CPUs or more); cut short when the
  // CPUs are contended.
  static constexpr std::chrono::nanoseconds kAutomaticWatch{-1};

  // `idle_timeout`: how long the worker may find nothing to run before it reports it (and again after
  // every further such period). `wait_slice`: the longest the idle worker sleeps before it looks at
  // the queue on its own; publications, Stop and the idle report's deadline wake it sooner. `watch`:
  // how long it watches after a run before it parks (zero: it parks at once).
  CommandProcessor(std::shared_ptr<memory::ICommandQueue> command_queue, CommandCallback callback,
                   std::chrono::milliseconds idle_timeout = kIdleTimeout,
                   std::chrono::milliseconds wait_slice = kWaitSlice,
                   std::chrono::nanoseconds watch = kAutomaticWatch);
  ~CommandProcessor() override;

  using ICommandProcessor::Publish;
  void Publish(const memory::CommandIterator& begin, const memory::CommandIterator& end) override;
  memory::CommandRange Reserve(uint64_t count) override;
  bool Start() override;
  void Stop() override;
  uint64_t GetThreadId() const override;
  memory::CommandQueueStatistics GetStatistics(bool reset) override;
  void ReleaseFreeBlocks() override;
  // How many publications have found the worker parked and woken it, since construction.
  uint64_t GetWakeUps() const;

  class Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace oxel::threading
