/*
 * Publishes one process-wide watcher pointer, null until set; release order shows acquiring
 * readers a fully built watcher.
 */
#include "oxel/transport/path_stages.h"

namespace oxel::metatrader {

namespace detail {
std::atomic<IPathStageWatcher*> g_path_stage_watcher{nullptr};
}  // namespace detail

void SetPathStageWatcher(IPathStageWatcher* watcher) {
  detail::g_path_stage_watcher.store(watcher, std::memory_order_release);
}

}  // namespace oxel::metatrader
