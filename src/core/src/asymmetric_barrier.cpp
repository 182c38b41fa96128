#include "asymmetric_barrier.h"

#include <linux/membarrier.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace oxel::threading {
namespace {

long Membarrier(int command) { return ::syscall(SYS_membarrier, command, 0, 0); }

}  // namespace

bool AsymmetricBarrier::Register() {
  const long commands = Membarrier(MEMBARRIER_CMD_QUERY);
  if (commands < 0 || !(commands & MEMBARRIER_CMD_PRIVATE_EXPEDITED)) return false;
  return Membarrier(MEMBARRIER_CMD_REGISTER_PRIVATE_EXPEDITED) == 0;
}

bool AsymmetricBarrier::Heavy() {
  if (!Expedited()) {
    FullFence();
    return true;
  }
  if (Membarrier(MEMBARRIER_CMD_PRIVATE_EXPEDITED) == 0) return true;
  FullFence();
  return false;
}

void AsymmetricBarrier::FullFence() {
#if defined(__SANITIZE_THREAD__)
  // ThreadSanitizer does not model fences; a sequentially consistent read-modify-write is a full
  // barrier on the machines it runs on.
  static std::atomic<int> fence_word{0};
  fence_word.fetch_add(0, std::memory_order_seq_cst);
#else
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

}  // namespace oxel::threading
