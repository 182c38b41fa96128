#include "command_queue_memory_block.h"

#include <algorithm>
#include <sys/mman.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <new>

#include "oxel/core/logger.h"
#include "oxel/core/prefetch.h"

namespace oxel::memory {
namespace {

constexpr uint64_t kMinimumSlotCount = 128;
// The lines of a claimed command fetched for writing with its claim: the events of the trading path
// (a market order 592 bytes, an execution report 248) fit in them.
constexpr uint64_t kCommandLinesFetchedOnClaim = 10;
constexpr uint64_t kNanosecondsPerSecond = 1'000'000'000;

uint64_t SlotSize(uint64_t command_size) {
  return command_size <= kMaxCommandSize ? (command_size + 127) & ~uint64_t{63} : 0;
}

uint64_t BufferSize(uint64_t block_size, uint64_t command_size, uint64_t slot_size) {
  if (!command_size || !slot_size) return 0;
  return std::max(block_size / slot_size, kMinimumSlotCount) * slot_size;
}

// Fresh anonymous pages: zero-filled by the system and page aligned, so that every slot and every
// command starts on a cache line. Huge pages, where the system grants them, spare the TLB a miss per
// slot. The pages are faulted in here, once, rather than by the first reservation that touches each
// of them while it holds the queue's lock. An allocation failure propagates as std::bad_alloc.
uint8_t* AllocateZeroed(uint64_t size) {
  if (!size) return nullptr;
  void* buffer = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (buffer == MAP_FAILED) throw std::bad_alloc();
  ::madvise(buffer, size, MADV_HUGEPAGE);
  if (::madvise(buffer, size, MADV_POPULATE_WRITE) != 0) {
    // Older kernels: touch every page instead.
    const long page = ::sysconf(_SC_PAGESIZE);
    auto* bytes = static_cast<volatile uint8_t*>(buffer);
    for (uint64_t offset = 0; offset < size; offset += static_cast<uint64_t>(page > 0 ? page : 4096)) bytes[offset] = 0;
  }
  return static_cast<uint8_t*>(buffer);
}

CommandSlotHeader& HeaderOf(uint8_t* slot) { return *reinterpret_cast<CommandSlotHeader*>(slot); }

// The published flag: written by the producer that owns the slot and read by the consumer while the
// producer may still be building, so every access is atomic. The store of 1 publishes the
// command ; the consumer clears it again when it removes the command, so a flag past the last published
// slot always reads 0.
std::atomic_ref<uint32_t> CommittedOf(uint8_t* slot) { return std::atomic_ref<uint32_t>(HeaderOf(slot).committed); }

uint64_t Capacity(uint64_t buffer_size, uint64_t slot_size) { return slot_size ? buffer_size / slot_size - 1 : 0; }

// The last slots the calling thread claimed: its publication of them needs no look at the write
// position, whose cache line the other producers keep taking.
struct LastClaim {
  const CommandQueueMemoryBlock* block = nullptr;
  uint64_t round = 0;
  const uint8_t* begin = nullptr;
  const uint8_t* end = nullptr;
  int64_t timestamp = 0;  // the claim's reservation time, written into its headers as they are published
};
thread_local LastClaim t_last_claim;

// Rounds are numbered across all blocks of the process, so that a claim recorded for a block that has
// since been deleted never matches a new block at the same address.
std::atomic<uint64_t> g_last_round{0};

}  // namespace

void CommandQueueMemoryBlock::Unmapper::operator()(uint8_t* buffer) const { ::munmap(buffer, size); }

CommandQueueMemoryBlock::CommandQueueMemoryBlock(uint64_t block_size, uint64_t command_size,
                                                 CommandQueue::PerformanceCounter counter, int64_t counter_frequency)
    : command_size_(command_size),
      command_buffer_size_(SlotSize(command_size)),
      buffer_size_(BufferSize(block_size, command_size_, command_buffer_size_)),
      capacity_(buffer_size_ ? Capacity(buffer_size_, command_buffer_size_) : 0),
      buffer_(AllocateZeroed(buffer_size_), Unmapper{buffer_size_}),
      counter_(counter) {
  MakeEndIterator();
  MakeBeginIterator();
  MakeSlotHeaders();
  read_ = committed_ = begin_;
  counter_frequency_ = counter_frequency;
  if (counter_frequency_ > 0 && counter_frequency_ != static_cast<int64_t>(kNanosecondsPerSecond)) {
    nanoseconds_per_tick_ = static_cast<uint64_t>((static_cast<unsigned __int128>(kNanosecondsPerSecond) << 32) /
                                                  static_cast<uint64_t>(counter_frequency_));
  }
  OXEL_CHECK_FAILED(!command_size_);
}

void CommandQueueMemoryBlock::MakeEndIterator() {
  if (OXEL_CHECK_FAILED(!buffer_ || buffer_size_ < command_buffer_size_ || !command_buffer_size_ || !command_size_)) {
    return;
  }
  uint8_t* sentinel = buffer_.get() + buffer_size_ - command_buffer_size_;
  CommandSlotHeader& header = HeaderOf(sentinel);
  header.timestamp = 0;
  header.next = nullptr;
  header.command_size = static_cast<uint32_t>(command_size_);
  header.slot_size = static_cast<uint32_t>(command_buffer_size_);
  end_ = CommandIterator(sentinel, this);
}

void CommandQueueMemoryBlock::MakeBeginIterator() {
  if (OXEL_CHECK_FAILED(!buffer_ || !command_buffer_size_ || !command_size_)) return;
  begin_ = CommandIterator(buffer_.get(), this);
}

// The sizes and links of the slots before the sentinel never change while the buffer lives: written
// here once, they spare each reservation a store into the header line that the consumer is watching,
// and the line a trip between their caches. Time stamps and flags start at 0 in the zeroed buffer.
void CommandQueueMemoryBlock::MakeSlotHeaders() {
  if (!begin_.GetSlot() || !end_.GetSlot()) return;
  for (uint8_t* slot = begin_.GetSlot(); slot < end_.GetSlot(); slot += command_buffer_size_) {
    CommandSlotHeader& header = HeaderOf(slot);
    header.next = slot + command_buffer_size_;
    header.command_size = static_cast<uint32_t>(command_size_);
    header.slot_size = static_cast<uint32_t>(command_buffer_size_);
  }
}

// The release pairs with the acquiring claim of the first producer to take a slot afterwards: what
// the consumer last read of the slots happens before that producer writes them again.
void CommandQueueMemoryBlock::Reset() {
  read_ = committed_ = begin_;
  NewRound();
  write_.store(0, std::memory_order_release);
}

// Claims of the round that ends no longer spare their publication the look at the write position: a
// closed block, or one without a buffer, refuses what is published into it late.
void CommandQueueMemoryBlock::NewRound() {
  round_.store(g_last_round.fetch_add(1, std::memory_order_relaxed) + 1, std::memory_order_relaxed);
}

void CommandQueueMemoryBlock::Close() {
  const CommandIterator write = WriteIterator();
  for (uint8_t* slot = read_.GetSlot(); slot != write.GetSlot(); slot += command_buffer_size_) {
    CommittedOf(slot).store(0, std::memory_order_relaxed);
  }
  write_.store(capacity_, std::memory_order_relaxed);
  NewRound();
  read_ = committed_ = begin_;
}

void CommandQueueMemoryBlock::Unmap() {
  write_.store(capacity_, std::memory_order_relaxed);
  NewRound();
  buffer_.reset();
  begin_ = end_ = read_ = committed_ = CommandIterator();
}

void CommandQueueMemoryBlock::Map() {
  if (buffer_ || !buffer_size_) return;
  buffer_.reset(AllocateZeroed(buffer_size_));
  MakeEndIterator();
  MakeBeginIterator();
  MakeSlotHeaders();
  read_ = committed_ = begin_;
}

bool CommandQueueMemoryBlock::IsEmpty() const {
  return read_ == begin_ && write_.load(std::memory_order_relaxed) == 0;
}

bool CommandQueueMemoryBlock::HasSpace() const { return write_.load(std::memory_order_relaxed) < capacity_; }

CommandIterator CommandQueueMemoryBlock::WriteIterator() const {
  if (!begin_.GetSlot()) return {};
  return CommandIterator(SlotAt(std::min(write_.load(std::memory_order_acquire), capacity_)),
                         const_cast<CommandQueueMemoryBlock*>(this));
}

CommandRange CommandQueueMemoryBlock::Reserve(uint64_t count, int64_t timestamp) {
  // Only the write position may be read before a slot is won: a producer may hold a block that is
  // being given a new buffer, and then finds it full. It is claimed without a look first: under
  // contention, reading the line and then claiming on it would fetch it twice. On a full block the
  // claim only moves the position further past the sentinel, which every reader allows for.
  if (count == 0) return {end_, end_};
  const uint64_t wanted = std::min(count, capacity_);
  const uint64_t first = write_.fetch_add(wanted, std::memory_order_acquire);
  if (first >= capacity_) return {};
  const uint64_t last = std::min(first + wanted, capacity_);
  uint8_t* const begin = SlotAt(first);
  uint8_t* const stop = SlotAt(last);
  // The claimed headers are left alone until they are published: their sizes and links were written
  // with the buffer, their flags were cleared by the removal of their last commands (or by Close), and
  // the time stamp goes in with the flag. The consumer watches the first of them for that flag, so a
  // store here would take the line from it, and the publication would take it back once more.
  // The round was read after the claim, which acquired the reset that opened it.
  const uint64_t round = round_.load(std::memory_order_relaxed);
  // The first command's lines were last read by the consumer a whole block ago and are in no cache:
  // asked for all at once here, they come while the caller gets ready to build in them, rather than
  // one after another as its stores fill up.
  const uint64_t lines = std::min(kCommandLinesFetchedOnClaim, (command_size_ + 63) / 64);
  for (uint64_t line = 0; line < lines; ++line) core::PrefetchForWrite(begin + kCommandSlotHeaderSize + line * 64);
  LastClaim& previous = t_last_claim;
  // A thread whose claim follows straight on its own last one is most likely the only producer, and
  // its next reservation builds its command in the following slot: fetch that command's first line
  // now, while the caller builds this one, instead of stalling on it then. With other producers
  // about, that slot is most likely one of theirs, and taking its line would stall them instead.
  if (last != capacity_ && previous.block == this && previous.round == round && previous.end == begin) {
    core::PrefetchForWrite(stop + kCommandSlotHeaderSize);
  }
  previous = {this, round, begin, stop, timestamp};
  return {CommandIterator(begin, this), CommandIterator(stop, this)};
}

// Every published slot is flagged, in turn or not: the frontier is the consumer's, and moving it here
// would need the lock that the producers do without.
void CommandQueueMemoryBlock::Commit(const CommandIterator& begin, const CommandIterator& end) {
  // A reversed range, or one reaching past the reserved slots, would run the flag loop past the
  // sentinel or flag slots that hold no command.
  if (OXEL_CHECK_FAILED(reinterpret_cast<uintptr_t>(end.Get()) < reinterpret_cast<uintptr_t>(begin.Get()))) return;
  // Slots up to the end of this thread's own last claim in this round were reserved: only a range
  // reaching further needs the write position.
  const LastClaim& claim = t_last_claim;
  const bool within_own_claim = claim.block == this && claim.round == round_.load(std::memory_order_relaxed) &&
                                end.GetSlot() <= claim.end;
  if (!within_own_claim) {
    const CommandIterator write_ = WriteIterator();
    if (OXEL_CHECK_FAILED(reinterpret_cast<uintptr_t>(end.Get()) > reinterpret_cast<uintptr_t>(write_.Get()))) return;
  }
  // The stamp of the claim the range belongs to; a range this thread did not claim last (another
  // thread's, or an earlier claim of its own) is stamped now, which is no earlier than its claim.
  const int64_t timestamp =
      within_own_claim && begin.GetSlot() >= claim.begin ? claim.timestamp : counter_();
  for (uint8_t* slot = begin.GetSlot(); slot != end.GetSlot(); slot += command_buffer_size_) {
    HeaderOf(slot).timestamp = timestamp;
    CommittedOf(slot).store(1, std::memory_order_release);
  }
}

// Slots past the last reserved one read 0, so the walk needs no look at the write position.
CommandRange CommandQueueMemoryBlock::GetCommitted() {
  if (committed_ == end_) return {read_, end_};
  uint8_t* slot = committed_.GetSlot();
  uint8_t* const stop = end_.GetSlot();
  while (slot != stop && CommittedOf(slot).load(std::memory_order_acquire) == 1) slot += command_buffer_size_;
  // Once the frontier's slot is published, the walk looks at the slot after it: a line that no thread
  // has touched since the block's last round, out of every cache by then. Fetched while the consumer
  // waits for the frontier, it is at hand when the command comes, instead of a miss added to the
  // hand-off. The sentinel is a slot too, so the address is within the buffer.
  if (slot != stop) __builtin_prefetch(slot + command_buffer_size_);
  committed_ = CommandIterator(slot, this);
  return {read_, committed_};
}

void CommandQueueMemoryBlock::Remove(const CommandIterator& begin, const CommandIterator& end, uint64_t& max_latency,
                                     uint64_t& total_latency, uint64_t& removed_count) {
  if (OXEL_CHECK_FAILED(reinterpret_cast<uintptr_t>(end.Get()) < reinterpret_cast<uintptr_t>(begin.Get()))) return;
  // Past the frontier: published slots the consumer has not looked at yet may follow it. Only then is
  // the write position worth a look (its cache line is the producers').
  if (reinterpret_cast<uintptr_t>(end.Get()) > reinterpret_cast<uintptr_t>(committed_.Get())) {
    GetCommitted();
    const CommandIterator write_ = WriteIterator();
    if (OXEL_CHECK_FAILED(reinterpret_cast<uintptr_t>(end.Get()) > reinterpret_cast<uintptr_t>(write_.Get()))) return;
  }
  // Only what GetPublished handed out may go: a range that does not start at the read position would
  // replay removed commands or skip unrun ones, and one past the frontier would hand slots that a
  // producer is still building back for reuse.
  if (OXEL_CHECK_FAILED(begin != read_)) return;
  if (OXEL_CHECK_FAILED(reinterpret_cast<uintptr_t>(end.Get()) > reinterpret_cast<uintptr_t>(committed_.Get()))) {
    return;
  }

  const int64_t now = counter_();
  for (uint8_t* slot = begin.GetSlot(); slot != end.GetSlot(); slot += command_buffer_size_) {
    ++removed_count;
    const uint64_t latency = ToNanoseconds(HeaderOf(slot).timestamp, now);
    max_latency = std::max(max_latency, latency);
    total_latency += latency;
    CommittedOf(slot).store(0, std::memory_order_relaxed);
  }
  read_ = end;
}

uint64_t CommandQueueMemoryBlock::ToNanoseconds(int64_t from, int64_t to) const {
  if (to <= from || counter_frequency_ <= 0) return 0;
  const uint64_t ticks = static_cast<uint64_t>(to) - static_cast<uint64_t>(from);
  if (counter_frequency_ == static_cast<int64_t>(kNanosecondsPerSecond)) return ticks;
  const unsigned __int128 nanoseconds = (static_cast<unsigned __int128>(ticks) * nanoseconds_per_tick_) >> 32;
  return nanoseconds > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(nanoseconds);
}

}  // namespace oxel::memory
