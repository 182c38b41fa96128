#pragma once

#include <cstdint>
#include <memory>
#include <string>

namespace oxel::platform {

// What the system tells about the processes around this one.
// Thread safety: may be called from any thread.
class IProcessTable {
 public:
  virtual ~IProcessTable() = default;
  // The executable name of this process's parent as the kernel keeps it (its first 15 bytes). Returns
  // 0 and the name; ESRCH when there is no parent to be found (none, or it has already gone); another
  // errno when the table cannot be read.
  virtual uint32_t GetParentProcessName(std::string* name) = 0;
};

// The kernel's table: the parent's /proc/<pid>/comm.
std::shared_ptr<IProcessTable> CreateProcessTable();

}  // namespace oxel::platform
