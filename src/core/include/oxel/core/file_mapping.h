#pragma once

#include <cstdint>

#include "oxel/core/file.h"
#include "oxel/core/non_copyable.h"

namespace oxel::memory {

// A read-write mapping of an open file, from which views map windows into memory. Opening a mapping
// larger than the file grows the file to the mapping's size (zero-filled, with its disk space
// reserved). The file is not owned: it must stay open, opened for writing, while the mapping exists,
// and a view must be closed before its mapping.
// Thread safety: none; the owner serializes all use of a mapping and its views.
class WinFileMapping : core::NonCopyable {
 public:
  class View;

  // Starts closed.
  explicit WinFileMapping(filesystem::IFile& file) : file_(&file) {}
  virtual ~WinFileMapping();

  // Maps the first `mapping_size` bytes of the file. False when the size is not positive, the mapping
  // is already open, or the file cannot be mapped (closed, read-only, not a regular file, no room).
  bool Open(int64_t mapping_size);
  // Releases the mapping (open views stay valid), then flushes the file's buffers when it is open.
  void Close();
  bool IsOpen() const { return mapping_handle_ != 0; }
  // The size given to Open; 0 when closed.
  int64_t GetMappingSize() const { return mapping_size_; }

 private:
  filesystem::IFile* file_;
  // A descriptor of the file that the mapping holds for its views; never below 3, so 0 means closed.
  filesystem::NativeHandle mapping_handle_ = 0;
  int64_t mapping_size_ = 0;
};

// One window of a mapping, mapped read-write. The window starts at the allocation granularity boundary
// at or below the requested offset (the granularity is read from core::PlatformSystemInfo when the view
// is made); the caller's data begins `GetDelta()` bytes into the mapped region and is `GetSize()` bytes
// long. Stores write their records in place and flush the part they changed.
class WinFileMapping::View : core::NonCopyable {
 public:
  // `flush_on_close` is the flag the destructor closes the view with.
  explicit View(const WinFileMapping& mapping, bool flush_on_close = false);
  ~View();

  // Maps `view_size` bytes of the mapping from `offset_within_file`. False when already open, or the
  // window is empty, negative or not wholly inside the mapping.
  bool Open(int64_t offset_within_file, uint64_t view_size);
  // With `flush`, writes the whole mapped region to the file first; then unmaps. Harmless when closed.
  void Close(bool flush);
  // Writes the first `bytes` bytes of the caller's data to the file and waits until they are on the
  // disk. False when `bytes` exceeds the view's size or the system reports a failure.
  bool Flush(uint64_t bytes);

  bool IsOpen() const { return data_pointer_ != nullptr; }
  void SetFlushOnClose(bool flush_on_close) { flush_on_close_ = flush_on_close; }
  bool GetFlushOnClose() const { return flush_on_close_; }

  // The caller's data; null when closed.
  void* GetData() const { return data_pointer_ ? data_pointer_ + delta_ : nullptr; }
  uint64_t GetSize() const { return view_size_; }
  int64_t GetOffset() const { return offset_; }
  // Distance from the start of the mapped region to the caller's data.
  uint64_t GetDelta() const { return delta_; }
  // Start of the mapped region, at a granularity boundary of the file; null when closed.
  void* GetRegion() const { return data_pointer_; }
  uint64_t GetGranularity() const { return granularity_; }

 private:
  const WinFileMapping& mapping_;
  int64_t offset_ = 0;
  uint64_t delta_ = 0;
  uint64_t view_size_ = 0;
  char* data_pointer_ = nullptr;
  uint64_t granularity_ = 0;
  bool flush_on_close_ = false;
};

// The mapping type the stores create: the platform's mapping class, nothing added.
template <typename Mapping>
class FileMappingBase : public Mapping {
 public:
  using Mapping::Mapping;
};

}  // namespace oxel::memory
