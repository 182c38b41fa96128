/*
 * Counts heap allocations, live heap bytes and lock calls by replacing the global operator new and
 * delete and, outside sanitizer builds, by standing in front of four pthread lock functions. Each
 * operator new ends in Allocate, which takes the memory from malloc, lets Observe trace or
 * attribute the call if the thread has asked for it, and then adds to the thread's slot. Process
 * totals are sums over the slots, while attribution and lock counts are kept per thread. To tell
 * equipment from program, call SetTestEquipmentModule before switching attribution on. Memory
 * taken from malloc directly is not counted.
 */
#include "allocation_counter.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <link.h>
#include <malloc.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <new>

namespace oxel::bench {
namespace {

// One cache line per thread; threads beyond kSlots share slots, which only costs them contention.
struct alignas(64) Slot {
  std::atomic<uint64_t> allocations{0};
  // Signed, because a block is subtracted from the slot of the thread that frees it: if one thread
  // allocates 64 bytes and another frees them, the slots hold 64 and -64. The sum over the slots
  // is what has a meaning.
  std::atomic<int64_t> live_bytes{0};
};

constexpr int kSlots = 256;
Slot g_slots[kSlots];
std::atomic<int> g_next_slot{0};
thread_local int t_slot = -1;  // constant-initialised: safe to read inside operator new
thread_local bool t_trace = false;
thread_local bool t_attribute = false;
thread_local bool t_walking = false;  // backtrace and dladdr may allocate themselves
thread_local AttributedCounts t_attributed;  // constant-initialised
thread_local uint64_t t_locks = 0;
thread_local AttributedCounts t_attributed_locks;

Slot& OwnSlot() {
  // A thread takes its slot on first use and keeps it for life; slots are not handed back when
  // threads end.
  if (t_slot < 0) t_slot = g_next_slot.fetch_add(1, std::memory_order_relaxed) % kSlots;
  return g_slots[t_slot];
}

// The counter's own functions live in a section of their own, so that a stack walk can step over them.
#define OXEL_COUNTER_CODE __attribute__((section("oxel_allocation_counter"), noinline))
// The linker defines __start_ and __stop_ symbols for a section whose name is a valid C
// identifier, so these names must change together with the section name in the macro.
extern "C" const char __start_oxel_allocation_counter[];
extern "C" const char __stop_oxel_allocation_counter[];

// The executable segments of one loaded module.
struct Module {
  static constexpr int kMaxRanges = 4;
  uintptr_t begin[kMaxRanges] = {};
  uintptr_t end[kMaxRanges] = {};
  int count = 0;
  bool Holds(uintptr_t address) const {
    for (int i = 0; i < count; ++i) {
      if (address >= begin[i] && address < end[i]) return true;
    }
    return false;
  }
};
Module g_program;
Module g_equipment;

struct ModuleSearch {
  uintptr_t base;
  Module* module;
};

int FindModule(dl_phdr_info* info, size_t, void* data) {
  auto* search = static_cast<ModuleSearch*>(data);
  // dladdr reports where the module is mapped, dlpi_addr the offset added to its linked addresses.
  // The two agree for modules linked at address 0, as shared libraries and position-independent
  // executables usually are.
  if (info->dlpi_addr != search->base) return 0;
  for (int i = 0; i < info->dlpi_phnum && search->module->count < Module::kMaxRanges; ++i) {
    const ElfW(Phdr)& header = info->dlpi_phdr[i];
    if (header.p_type != PT_LOAD || (header.p_flags & PF_X) == 0) continue;
    Module& module = *search->module;
    module.begin[module.count] = info->dlpi_addr + header.p_vaddr;
    module.end[module.count] = info->dlpi_addr + header.p_vaddr + header.p_memsz;
    ++module.count;
  }
  // A non-zero result ends dl_iterate_phdr, as the module has been found.
  return 1;
}

void LoadModule(const void* address, Module& module) {
  Dl_info info{};
  if (dladdr(address, &info) == 0) return;
  ModuleSearch search{reinterpret_cast<uintptr_t>(info.dli_fbase), &module};
  // FindModule appends at count, so the old ranges must go first. If dladdr fails above, they stay
  // as they were.
  module = Module{};
  dl_iterate_phdr(FindModule, &search);
}

// A function of the C++ library instantiated in the program: a library that calls the same
// instantiation may be bound to the program's copy, so such a frame tells nothing of who allocates.
bool IsLibraryTemplateFrame(void* frame) {
  Dl_info info{};
  // dladdr knows dynamic symbols only. A frame without a name is taken as not from the library, so
  // in Attribute it settles the matter for the program.
  if (dladdr(frame, &info) == 0 || info.dli_sname == nullptr) return false;
  const char* name = info.dli_sname;
  return std::strncmp(name, "_ZNSt", 5) == 0 || std::strncmp(name, "_ZNKSt", 6) == 0 ||
         std::strncmp(name, "_ZSt", 4) == 0 || std::strncmp(name, "_ZN9__gnu_cxx", 13) == 0 ||
         std::strncmp(name, "_ZNK9__gnu_cxx", 14) == 0;
}

// A function of the platform layer, which the stand-in's library carries and the gateway calls too
// (the program binds to the library's copy): its allocations belong to whoever called it.
bool IsPlatformFrame(void* frame) {
  Dl_info info{};
  if (dladdr(frame, &info) == 0 || info.dli_sname == nullptr) return false;
  // Mangled names put its length before each identifier, so this finds oxel::platform at whatever
  // place it has in the name.
  return std::strstr(info.dli_sname, "4oxel8platform") != nullptr;
}

bool IsLoggingFrame(void* frame) {
  Dl_info info{};
  if (dladdr(frame, &info) == 0 || info.dli_sname == nullptr) return false;
  return std::strstr(info.dli_sname, "4oxel3log") != nullptr || std::strstr(info.dli_sname, "MT5LoggerManager") != nullptr;
}

OXEL_COUNTER_CODE void Trace(std::size_t size) {
  // The line is built on the stack and written straight to stderr, which avoids the heap inside
  // operator new. With a 20-digit size it takes 42 characters, so it fits.
  char line[64];
  const int length = snprintf(line, sizeof(line), "allocation of %zu bytes:\n", size);
  if (length > 0) (void)!write(2, line, static_cast<size_t>(length));
  void* frames[40];
  backtrace_symbols_fd(frames, backtrace(frames, 40), 2);
}

OXEL_COUNTER_CODE void Attribute(AttributedCounts& attributed) {
  void* frames[64];
  const int count = backtrace(frames, 64);
  // Logging is looked for over the whole captured stack first, so it wins even when an equipment
  // or program frame lies nearer to the allocation.
  for (int i = 0; i < count; ++i) {
    if (IsLoggingFrame(frames[i])) {
      ++attributed.logging;
      return;
    }
  }
  const auto counter_begin = reinterpret_cast<uintptr_t>(__start_oxel_allocation_counter);
  const auto counter_end = reinterpret_cast<uintptr_t>(__stop_oxel_allocation_counter);
  // From the innermost frame outwards, the first frame that tells an owner decides; frames in
  // neither module, such as those of the C library, are passed over. Example: operator new, a
  // std::vector function in the program, then an equipment function counts as equipment.
  for (int i = 0; i < count; ++i) {
    const auto address = reinterpret_cast<uintptr_t>(frames[i]);
    // These functions lie in the program's own code range; without this step the walk would end at
    // them and put everything down to the program.
    if (address >= counter_begin && address < counter_end) continue;
    if (g_equipment.Holds(address)) {
      if (IsPlatformFrame(frames[i])) continue;
      ++attributed.equipment;
      return;
    }
    if (g_program.Holds(address)) {
      if (IsLibraryTemplateFrame(frames[i])) continue;
      break;
    }
  }
  // Also reached when no captured frame decides, for instance when no modules have been loaded.
  ++attributed.program;
}

OXEL_COUNTER_CODE void Observe(std::size_t size) {
  // Without the t_walking test an allocation made by the walk would start another walk, and so on
  // without end. Such allocations still count in the slot, since Allocate adds them after this
  // call.
  if (t_walking || (!t_trace && !t_attribute)) return;
  t_walking = true;
  if (t_trace) Trace(size);
  if (t_attribute) Attribute(t_attributed);
  t_walking = false;
}

// A lock about to be taken by the calling thread. The stack walk may take locks of its own (the
// unwinder's): those are not counted.
[[maybe_unused]] OXEL_COUNTER_CODE void CountLock() {
  if (t_walking) return;
  // Counted before the attribution test, so ThreadLocks grows with attribution off as well.
  ++t_locks;
  if (!t_attribute) return;
  t_walking = true;
  Attribute(t_attributed_locks);
  t_walking = false;
}

// The C library's function that a counting one stands in front of, looked up on first use (a race
// of two first uses looks it up twice, to the same address).
template <typename Function>
Function NextDefinition(std::atomic<Function>& kept, const char* name) {
  // Relaxed order is enough: the pointer is the whole message, and no other data is published with
  // it.
  Function function = kept.load(std::memory_order_relaxed);
  if (function == nullptr) {
    // RTLD_NEXT searches the modules after this one; a plain lookup could find the counting
    // function itself, which would then call itself.
    function = reinterpret_cast<Function>(dlsym(RTLD_NEXT, name));
    if (function == nullptr) std::abort();
    kept.store(function, std::memory_order_relaxed);
  }
  return function;
}

OXEL_COUNTER_CODE void* Allocate(std::size_t size, std::size_t alignment) noexcept {
  // malloc(0) may return null, which the callers would take for a failed allocation.
  if (size == 0) size = 1;
  // Plain operator new passes alignment 0 and so goes to malloc. For larger alignments the size is
  // rounded up to a multiple: 100 bytes at 64 become 128.
  void* p = alignment <= alignof(std::max_align_t)
                ? std::malloc(size)
                : std::aligned_alloc(alignment, (size + alignment - 1) / alignment * alignment);
  if (!p) return nullptr;
  Observe(size);
  Slot& slot = OwnSlot();
  slot.allocations.fetch_add(1, std::memory_order_relaxed);
  // The usable size, which may exceed the request, is what Free can ask for again, so both sides
  // must use it for the balance to return to zero.
  slot.live_bytes.fetch_add(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  return p;
}

OXEL_COUNTER_CODE void* AllocateOrThrow(std::size_t size, std::size_t alignment) {
  void* p = Allocate(size, alignment);
  if (!p) throw std::bad_alloc();
  return p;
}

void Free(void* p) noexcept {
  if (!p) return;
  // The size must be read before the block is released. Memory from aligned_alloc goes back
  // through plain free too, so the delete forms can share this function.
  OwnSlot().live_bytes.fetch_sub(static_cast<int64_t>(malloc_usable_size(p)), std::memory_order_relaxed);
  std::free(p);
}

}  // namespace

uint64_t Allocations() {
  uint64_t total = 0;
  // The slots are read one after another while other threads may go on counting, so the sum is
  // exact only when they are quiet.
  for (const Slot& slot : g_slots) total += slot.allocations.load(std::memory_order_relaxed);
  return total;
}

void TraceThreadAllocations(bool on) { t_trace = on; }

void SetTestEquipmentModule(const void* address) {
  // The address of a function in this file stands for the module that carries the counter. Both
  // module records are plain globals without a lock, so set them before threads start attributing.
  LoadModule(reinterpret_cast<const void*>(&Allocations), g_program);
  LoadModule(address, g_equipment);
}

void AttributeThreadAllocations(bool on) { t_attribute = on; }

// Counts run on from the thread's start; take the difference of two readings to measure a stretch
// of code.
AttributedCounts ThreadAttributedCounts() { return t_attributed; }

AttributedCounts ThreadAttributedLocks() { return t_attributed_locks; }

uint64_t ThreadLocks() { return t_locks; }

// Reads the slot, so the figure is the thread's own as long as no more than 256 threads have taken
// one.
uint64_t ThreadAllocations() { return OwnSlot().allocations.load(std::memory_order_relaxed); }

int64_t LiveBytes() {
  int64_t total = 0;
  for (const Slot& slot : g_slots) total += slot.live_bytes.load(std::memory_order_relaxed);
  return total;
}

}  // namespace oxel::bench

using oxel::bench::Allocate;
using oxel::bench::AllocateOrThrow;
using oxel::bench::Free;

// The operators sit in the counter's section as well, since they are frames of the stack that
// Attribute walks.
OXEL_COUNTER_CODE void* operator new(std::size_t size) { return AllocateOrThrow(size, 0); }
OXEL_COUNTER_CODE void* operator new[](std::size_t size) { return AllocateOrThrow(size, 0); }
OXEL_COUNTER_CODE void* operator new(std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
OXEL_COUNTER_CODE void* operator new[](std::size_t size, const std::nothrow_t&) noexcept { return Allocate(size, 0); }
OXEL_COUNTER_CODE void* operator new(std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
OXEL_COUNTER_CODE void* operator new[](std::size_t size, std::align_val_t alignment) {
  return AllocateOrThrow(size, static_cast<std::size_t>(alignment));
}
OXEL_COUNTER_CODE void* operator new(std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
OXEL_COUNTER_CODE void* operator new[](std::size_t size, std::align_val_t alignment, const std::nothrow_t&) noexcept {
  return Allocate(size, static_cast<std::size_t>(alignment));
}
// The delete forms ignore size and alignment, and they stay outside the counter's section because
// Free starts no stack walk.
void operator delete(void* p) noexcept { Free(p); }
void operator delete[](void* p) noexcept { Free(p); }
void operator delete(void* p, std::size_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t) noexcept { Free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept { Free(p); }
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept { Free(p); }

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)

namespace {

using MutexCall = int (*)(pthread_mutex_t*);
using RwlockCall = int (*)(pthread_rwlock_t*);
// Constant-initialised, so a lock taken during the start-up of other static objects finds a valid
// null and looks the function up.
std::atomic<MutexCall> g_mutex_lock{nullptr};
std::atomic<MutexCall> g_mutex_trylock{nullptr};
std::atomic<RwlockCall> g_rwlock_rdlock{nullptr};
std::atomic<RwlockCall> g_rwlock_wrlock{nullptr};

}  // namespace

extern "C" {

OXEL_COUNTER_CODE int pthread_mutex_lock(pthread_mutex_t* mutex) {
  oxel::bench::CountLock();
  return oxel::bench::NextDefinition(g_mutex_lock, "pthread_mutex_lock")(mutex);
}
OXEL_COUNTER_CODE int pthread_mutex_trylock(pthread_mutex_t* mutex) {
  // Counted before the attempt, so a trylock that fails counts too.
  oxel::bench::CountLock();
  return oxel::bench::NextDefinition(g_mutex_trylock, "pthread_mutex_trylock")(mutex);
}
OXEL_COUNTER_CODE int pthread_rwlock_rdlock(pthread_rwlock_t* lock) {
  oxel::bench::CountLock();
  return oxel::bench::NextDefinition(g_rwlock_rdlock, "pthread_rwlock_rdlock")(lock);
}
OXEL_COUNTER_CODE int pthread_rwlock_wrlock(pthread_rwlock_t* lock) {
  oxel::bench::CountLock();
  return oxel::bench::NextDefinition(g_rwlock_wrlock, "pthread_rwlock_wrlock")(lock);
}

}  // extern "C"

#endif
