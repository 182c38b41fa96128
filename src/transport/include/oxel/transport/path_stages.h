#pragma once

// The stages of the trading path, for a watcher that times them (the end-to-end benchmark). Each
// stage is marked on the thread that reaches it; without a watcher, marking one costs one load and a
// branch that is not taken, so the marks stay in the production path.
//
//   request:      received (dealer thread) -> queued -> run (worker) -> order to the transport ->
//                 framed -> sent -> request done
//   report:       received (I/O thread) -> queued -> run (worker) -> execution to MT5 -> report done
//   market data:  received (I/O thread) -> queued -> run (worker) -> book diff to MT5
//
// "Queued" is marked as the event is handed to the worker's queue (before its slot is reserved), so
// queued -> run is the whole hand-off; "to MT5" and "to the transport" as the call begins. "Framed"
// is marked by the transport as a data packet is built (sequenced, compressed, encrypted, checksummed)
// and its send call begins; "done" as the worker ends the event's work.
//
// Thread safety: marks may come from any thread at once; the watcher is set while nothing runs
// through the path and outlives every mark made while it is set.

#include <atomic>
#include <cstdint>

namespace oxel::metatrader {

enum class PathStage : uint8_t {
  kRequestReceived,
  kRequestQueued,
  kRequestRun,
  kOrderToTransport,
  kOrderFramed,
  kOrderSent,
  kRequestDone,
  kReportReceived,
  kReportQueued,
  kReportRun,
  kExecutionToMt5,
  kReportDone,
  kMarketDataReceived,
  kMarketDataQueued,
  kMarketDataRun,
  kBookDiffToMt5,
};
inline constexpr size_t kPathStageCount = static_cast<size_t>(PathStage::kBookDiffToMt5) + 1;

class IPathStageWatcher {
 public:
  virtual ~IPathStageWatcher() = default;
  // Called on the thread that reached `stage`, inside the path: keep it short.
  virtual void OnPathStage(PathStage stage) = 0;
};

namespace detail {
extern std::atomic<IPathStageWatcher*> g_path_stage_watcher;
}  // namespace detail

// Null stops the watching.
void SetPathStageWatcher(IPathStageWatcher* watcher);

inline void MarkPathStage(PathStage stage) {
  if (IPathStageWatcher* watcher = detail::g_path_stage_watcher.load(std::memory_order_acquire)) {
    watcher->OnPathStage(stage);
  }
}

}  // namespace oxel::metatrader
