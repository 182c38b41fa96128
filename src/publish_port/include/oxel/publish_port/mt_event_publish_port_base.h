#pragma once

// The routing half of a publish port: one command queue and one command processor per worker
// context, every symbol of the start-up set bound to one processor, and the three ways an event
// reaches the workers: to the processor of a symbol, to every processor (broadcast, each with its own
// copy of the payload), or to a given processor.
//
// Every event is a value object built in place in a queue slot of size sizeof(TEvent); the port
// allocates nothing per event beyond what the payload owns. The worker runs it against its context
// and destroys it in place.
//
// A symbol of the start-up set runs on processor (index in the set's order) modulo the number of
// processors. Any other symbol (one added at run time) runs on the first processor, for the life of
// the port, so all events of one symbol still run on one thread in order.
//
// Thread safety: the contexts, processors and binding table are written during construction only
// and then read without locks by any number of producer threads.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <set>
#include <unordered_map>
#include <utility>
#include <vector>

#include "oxel/core/command_processor.h"
#include "oxel/core/command_queue.h"
#include "oxel/core/logger.h"
#include "oxel/ecn_model/symbol.h"
#include "oxel/publish_port/ring_buffer_event.h"

namespace oxel::metatrader {

template <typename TContext, typename TEvent>
class MtEventPublishPortBase {
 public:
  using EventBase = ecn::IRingBufferEvent<TContext>;
  // Makes the processor of one context over its queue (tests give processors that fail to start).
  using ProcessorFactory = std::function<std::shared_ptr<threading::ICommandProcessor>(
      std::shared_ptr<memory::ICommandQueue>, threading::CommandCallback)>;

  MtEventPublishPortBase(std::vector<std::shared_ptr<TContext>> contexts, const std::set<ecn::Symbol>& symbols,
                         const ProcessorFactory& make_processor = MakeCommandProcessor);
  // Stops every processor (each runs what was published before it stops), then releases them and the
  // contexts.
  virtual ~MtEventPublishPortBase() {
    for (const auto& processor : command_processors_) processor->Stop();
  }
  MtEventPublishPortBase(const MtEventPublishPortBase&) = delete;
  MtEventPublishPortBase& operator=(const MtEventPublishPortBase&) = delete;

  bool IsBaseValid() const { return valid_; }

  // The processor of `symbol`; null (with a line) for the empty symbol or a port without processors.
  threading::ICommandProcessor* GetCommandProcessor(const ecn::Symbol& symbol) const {
    if (OXEL_CHECK_FAILED(symbol.IsEmpty())) return nullptr;
    if (const auto it = symbol_to_command_processor_map_.find(symbol); it != symbol_to_command_processor_map_.end()) {
      return it->second;
    }
    if (OXEL_CHECK_FAILED(command_processors_.empty())) return nullptr;
    return command_processors_.front().get();
  }

  // Builds one `Event` from `args` in a slot of `processor` and publishes it. False (with a line)
  // when the queue gives no slot; the event is then not built and `args` are left as they were.
  template <typename Event, typename... Args>
  static bool PublishTo(threading::ICommandProcessor& processor, Args&&... args) {
    static_assert(
        std::is_base_of_v<EventBase, Event> && sizeof(Event) <= sizeof(TEvent) && alignof(Event) <= alignof(TEvent),
        "every event kind fits the port's slot");
    const auto [begin, end] = processor.Reserve(1);
    if (OXEL_CHECK_FAILED(begin == end)) return false;
    // The slot holds the event as its base: the callback runs and destroys it through that pointer.
    EventBase* event = ::new (begin.Get()) Event(std::forward<Args>(args)...);
    (void)event;
    processor.Publish(begin, end);
    return true;
  }

  // One `Event` per processor, in order, each built from its own copy of `args`.
  template <typename Event, typename... Args>
  void Broadcast(const Args&... args) const {
    for (const auto& processor : command_processors_) PublishTo<Event>(*processor, args...);
  }

  const std::vector<std::shared_ptr<TContext>>& GetContexts() const { return contexts_; }
  const std::vector<std::shared_ptr<threading::ICommandProcessor>>& GetCommandProcessors() const {
    return command_processors_;
  }

  static std::shared_ptr<threading::ICommandProcessor> MakeCommandProcessor(
      std::shared_ptr<memory::ICommandQueue> queue, threading::CommandCallback callback) {
    return std::make_shared<threading::CommandProcessor>(std::move(queue), std::move(callback));
  }

  // The command callback of the processor of `context`: runs the event in the slot and destroys it.
  static void RunCommand(TContext& context, void* command, uint64_t command_size, bool last) {
    if (OXEL_CHECK_FAILED(!command || command_size != sizeof(TEvent))) return;
    auto* event = std::launder(static_cast<EventBase*>(command));
    event->Process(context, last);
    event->~EventBase();
  }

 private:
  std::vector<std::shared_ptr<TContext>> contexts_;
  std::vector<std::shared_ptr<threading::ICommandProcessor>> command_processors_;
  // Fixed after construction; the processors are owned by command_processors_.
  std::unordered_map<ecn::Symbol, threading::ICommandProcessor*> symbol_to_command_processor_map_;
  bool valid_ = true;
};

template <typename TContext, typename TEvent>
MtEventPublishPortBase<TContext, TEvent>::MtEventPublishPortBase(std::vector<std::shared_ptr<TContext>> contexts,
                                                                 const std::set<ecn::Symbol>& symbols,
                                                                 const ProcessorFactory& make_processor) {
  if (OXEL_CHECK_FAILED(contexts.empty())) {
    valid_ = false;
    return;
  }
  contexts_ = std::move(contexts);
  for (const auto& context : contexts_) {
    if (OXEL_CHECK_FAILED(!context)) {
      valid_ = false;
      break;
    }
    // The callback refers to its context without owning it: the port outlives its processors' work.
    TContext* bound = context.get();
    // Both blocks the queue cycles through in steady trading are built here, before any order: the
    // second would otherwise be built by the engine's I/O thread or an MT5 dealer thread at the first
    // wrap, holding up the orders and reports behind it.
    auto queue = std::make_shared<memory::CommandQueue>(sizeof(TEvent));
    queue->AddFreeBlock();
    auto processor = make_processor(
        std::move(queue),
        [bound](void* command, uint64_t command_size, bool last) { RunCommand(*bound, command, command_size, last); });
    if (!processor || !processor->Start()) {
      OXEL_LOG_ERROR("Start() failed");
      valid_ = false;
      break;
    }
    command_processors_.push_back(std::move(processor));
  }
  if (OXEL_CHECK_FAILED(command_processors_.size() != contexts_.size())) valid_ = false;
  if (valid_) {
    size_t cursor = 0;
    for (const auto& symbol : symbols) {
      if (OXEL_CHECK_FAILED(symbol.IsEmpty())) {
        valid_ = false;
        break;
      }
      if (cursor == command_processors_.size()) cursor = 0;
      if (!symbol_to_command_processor_map_.emplace(symbol, command_processors_[cursor++].get()).second) {
        OXEL_LOG_ERROR("symbol '%s' already exists", symbol.GetName());
        valid_ = false;
        break;
      }
    }
  }
  if (!valid_) {
    symbol_to_command_processor_map_.clear();
    for (const auto& processor : command_processors_) processor->Stop();
    command_processors_.clear();
  }
}

}  // namespace oxel::metatrader
