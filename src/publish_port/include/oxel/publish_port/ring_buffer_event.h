#pragma once

// The base of every event a publish port builds in a command-queue slot. The event is constructed in
// place by a producer and, on the worker that owns the slot, processed against the worker's context
// and destroyed in place; the slot itself belongs to the queue and is never freed by the event.

namespace oxel::ecn {

template <typename TContext>
class IRingBufferEvent {
 public:
  // Releases what the event owns (texts, lists, shared references); never the slot.
  virtual ~IRingBufferEvent() = default;
  // Runs the event on the worker's thread. `last` is the command processor's last-of-batch flag,
  // handed through unchanged.
  virtual void Process(TContext& context, bool last) = 0;
};

}  // namespace oxel::ecn
