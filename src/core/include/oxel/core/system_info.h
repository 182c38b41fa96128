#pragma once

#include <cstdint>
#include <memory>

namespace oxel::core {

// What the platform says about memory and processors. Read-only once made; any thread may read it.
class ISystemInfo {
 public:
  // The boundary at which mapped views of a file may start (on Linux: the page size).
  virtual uint32_t GetAllocationGranularity() const = 0;
  virtual uint32_t GetPageSize() const = 0;
  // The processors the process may run on (its CPU affinity), at least 1.
  virtual uint32_t GetNumberOfProcessors() const = 0;

 protected:
  // Owners hold the concrete type (a shared owner made from it); nobody deletes through this interface.
  ~ISystemInfo() = default;
};

// The system information of this machine, read once when the object is made. One instance serves the
// process.
class PlatformSystemInfo final : public ISystemInfo {
 public:
  PlatformSystemInfo();

  // The process's instance, made on first use. Thread safe.
  static std::shared_ptr<ISystemInfo> Instance();
  // Replaces the process's instance, for tests (a fake granularity, say); an empty pointer brings
  // back the platform's own on the next Instance(). Returns the instance that was in force, if any.
  // Objects keep the values they read before the change.
  static std::shared_ptr<ISystemInfo> SetInstanceForTests(std::shared_ptr<ISystemInfo> instance);

  uint32_t GetAllocationGranularity() const override { return allocation_granularity_; }
  uint32_t GetPageSize() const override { return page_size_; }
  uint32_t GetNumberOfProcessors() const override { return number_of_processors_; }

 private:
  uint32_t page_size_;
  uint32_t allocation_granularity_;
  uint32_t number_of_processors_;
};

// The processors the calling thread may run on (its CPU affinity, which a process's threads inherit),
// at least 1; read afresh on each call.
uint32_t UsableProcessorCount();

}  // namespace oxel::core
