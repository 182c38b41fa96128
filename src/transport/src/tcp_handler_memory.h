#pragma once

#include <utility>  // Boost 1.74's Asio needs it before its own headers under C++20.

#include <array>
#include <cstddef>
#include <new>
#include <type_traits>

namespace oxel::tcp {

// Storage for the completion handlers of one side of a connection (reads, sends or its deadline):
// four slots of 1 KiB, each with an in-use flag. A handler takes the first free slot and goes to the
// heap only when all four are taken, so steady reading and sending allocate nothing.
// Thread safety: none; the connection's handlers are allocated and released on its strand.
class HandlerMemory {
 public:
  static constexpr size_t kSlotCount = 4;
  static constexpr size_t kSlotSize = 1024;

  HandlerMemory() = default;
  HandlerMemory(const HandlerMemory&) = delete;
  HandlerMemory& operator=(const HandlerMemory&) = delete;

  void* Allocate(size_t size) {
    if (size <= kSlotSize) {
      for (size_t i = 0; i < kSlotCount; ++i) {
        if (!in_use_[i]) {
          in_use_[i] = true;
          return slots_[i].data();
        }
      }
    }
    return ::operator new(size);
  }

  void Deallocate(void* pointer) {
    for (size_t i = 0; i < kSlotCount; ++i) {
      if (pointer == slots_[i].data()) {
        in_use_[i] = false;
        return;
      }
    }
    ::operator delete(pointer);
  }

 private:
  struct alignas(std::max_align_t) Slot : std::array<std::byte, kSlotSize> {};
  std::array<Slot, kSlotCount> slots_ = {};
  std::array<bool, kSlotCount> in_use_ = {};
};

// The allocator that Asio finds on a handler made by HandlerWith.
template <typename T>
class HandlerAllocator {
 public:
  using value_type = T;

  explicit HandlerAllocator(HandlerMemory& memory) : memory_(&memory) {}
  template <typename U>
  HandlerAllocator(const HandlerAllocator<U>& other) noexcept : memory_(other.memory_) {}

  T* allocate(size_t count) { return static_cast<T*>(memory_->Allocate(sizeof(T) * count)); }
  void deallocate(T* pointer, size_t) { memory_->Deallocate(pointer); }

  template <typename U>
  bool operator==(const HandlerAllocator<U>& other) const noexcept {
    return memory_ == other.memory_;
  }

 private:
  template <typename>
  friend class HandlerAllocator;
  HandlerMemory* memory_;
};

template <typename Handler>
class AllocatingHandler {
 public:
  using allocator_type = HandlerAllocator<Handler>;

  AllocatingHandler(HandlerMemory& memory, Handler handler) : memory_(&memory), handler_(std::move(handler)) {}

  allocator_type get_allocator() const noexcept { return allocator_type(*memory_); }

  template <typename... Args>
  void operator()(Args&&... args) {
    handler_(std::forward<Args>(args)...);
  }

 private:
  HandlerMemory* memory_;
  Handler handler_;
};

// `handler`, placed in `memory` by Asio when its operation starts.
template <typename Handler>
AllocatingHandler<std::decay_t<Handler>> HandlerWith(HandlerMemory& memory, Handler&& handler) {
  return AllocatingHandler<std::decay_t<Handler>>(memory, std::forward<Handler>(handler));
}

}  // namespace oxel::tcp
