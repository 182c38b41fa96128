#include "oxel/core/system_info.h"

#include <sched.h>
#include <unistd.h>

#include <mutex>
#include <utility>

namespace oxel::core {

namespace {

uint32_t SystemValue(int name, uint32_t fallback) {
  const long value = ::sysconf(name);
  return value > 0 ? static_cast<uint32_t>(value) : fallback;
}

// Made on first use and never destroyed, so that objects built during static destruction still find
// them.
std::mutex& InstanceMutex() {
  static auto* mutex = new std::mutex;
  return *mutex;
}

std::shared_ptr<ISystemInfo>& InstanceSlot() {
  static auto* instance = new std::shared_ptr<ISystemInfo>;
  return *instance;
}

}  // namespace

PlatformSystemInfo::PlatformSystemInfo()
    : page_size_(SystemValue(_SC_PAGESIZE, 4096)),
      // mmap places a view at any multiple of the page size, which makes the page size the granularity.
      allocation_granularity_(page_size_),
      number_of_processors_(UsableProcessorCount()) {}

std::shared_ptr<ISystemInfo> PlatformSystemInfo::Instance() {
  std::lock_guard lock(InstanceMutex());
  auto& instance = InstanceSlot();
  if (!instance) instance = std::make_shared<PlatformSystemInfo>();
  return instance;
}

// A gateway confined to some of the machine's processors (a CPU set of its service, taskset) sizes its
// workers to those, not to every processor online.
uint32_t UsableProcessorCount() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof(set), &set) == 0 && CPU_COUNT(&set) > 0) {
    return static_cast<uint32_t>(CPU_COUNT(&set));
  }
  return SystemValue(_SC_NPROCESSORS_ONLN, 1);
}

std::shared_ptr<ISystemInfo> PlatformSystemInfo::SetInstanceForTests(std::shared_ptr<ISystemInfo> instance) {
  std::lock_guard lock(InstanceMutex());
  return std::exchange(InstanceSlot(), std::move(instance));
}

}  // namespace oxel::core
