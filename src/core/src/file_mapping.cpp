#include "oxel/core/file_mapping.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <limits>

#include "oxel/core/logger.h"
#include "oxel/core/system_info.h"

namespace oxel::memory {

namespace {

// Makes the descriptor a mapping holds, after growing the file to `mapping_size` bytes; 0 when the
// file cannot be mapped read-write.
filesystem::NativeHandle CreateMappingHandle(filesystem::NativeHandle file, int64_t mapping_size) {
  if (file == filesystem::kInvalidHandle) return 0;
  const int access = ::fcntl(file, F_GETFL);
  if (access < 0 || (access & O_ACCMODE) != O_RDWR) return 0;
  struct stat status;
  if (::fstat(file, &status) != 0 || !S_ISREG(status.st_mode)) return 0;
  if (status.st_size < mapping_size) {
    // Reserve the disk blocks now: a full disk then fails here, instead of raising SIGBUS at the
    // first touch of a page that has no block behind it.
    int error;
    do {
      error = ::posix_fallocate(file, status.st_size, static_cast<off_t>(mapping_size - status.st_size));
    } while (error == EINTR);
    if (error != 0) return 0;
  }
  const int handle = ::fcntl(file, F_DUPFD_CLOEXEC, 3);
  return handle < 0 ? 0 : handle;
}

}  // namespace

WinFileMapping::~WinFileMapping() { Close(); }

bool WinFileMapping::Open(int64_t mapping_size) {
  if (OXEL_CHECK_FAILED(mapping_size <= 0)) return false;
  if (OXEL_CHECK_FAILED(IsOpen())) return false;
  const filesystem::NativeHandle mapping_handle = CreateMappingHandle(file_->GetNativeHandle(), mapping_size);
  if (OXEL_CHECK_FAILED(0 == mapping_handle)) return false;
  mapping_handle_ = mapping_handle;
  mapping_size_ = mapping_size;
  return true;
}

void WinFileMapping::Close() {
  if (mapping_handle_ != 0) {
    if (::close(mapping_handle_) != 0 && errno != EINTR) {
      OXEL_LOG_ERROR("CloseHandle() failed with error %u", static_cast<unsigned>(errno));
    }
    mapping_handle_ = 0;
    mapping_size_ = 0;
  }
  if (file_->IsOpen() && !file_->FlushBuffer()) OXEL_LOG_ERROR("FlushBuffer() failed");
}

WinFileMapping::View::View(const WinFileMapping& mapping, bool flush_on_close)
    : mapping_(mapping),
      granularity_(core::PlatformSystemInfo::Instance()->GetAllocationGranularity()),
      flush_on_close_(flush_on_close) {}

WinFileMapping::View::~View() { Close(flush_on_close_); }

bool WinFileMapping::View::Open(int64_t offset_within_file, uint64_t view_size) {
  if (OXEL_CHECK_FAILED(IsOpen())) return false;
  if (OXEL_CHECK_FAILED(granularity_ == 0)) return false;
  if (OXEL_CHECK_FAILED(!mapping_.IsOpen() || (offset_within_file < 0) || (view_size == 0))) return false;

  const auto offset = static_cast<uint64_t>(offset_within_file);
  const uint64_t aligned = offset / granularity_ * granularity_;
  const uint64_t delta = offset - aligned;
  const uint64_t max_view_size = std::numeric_limits<uint64_t>::max() - delta;
  if (OXEL_CHECK_FAILED(view_size > max_view_size)) return false;

  // mmap would map a window past the end of the mapping or of the file, and the first touch of a page
  // beyond the file's end would raise SIGBUS: such a window is refused here.
  const auto mapping_size = static_cast<uint64_t>(mapping_.mapping_size_);
  struct stat status;
  const bool inside = offset <= mapping_size && view_size <= mapping_size - offset &&
                      ::fstat(mapping_.mapping_handle_, &status) == 0 &&
                      offset + view_size <= static_cast<uint64_t>(status.st_size);
  if (inside) {
    void* region = ::mmap(nullptr, delta + view_size, PROT_READ | PROT_WRITE, MAP_SHARED, mapping_.mapping_handle_,
                          static_cast<off_t>(aligned));
    if (region != MAP_FAILED) data_pointer_ = static_cast<char*>(region);
  }
  if (OXEL_CHECK_FAILED(data_pointer_ == nullptr)) return false;

  offset_ = offset_within_file;
  delta_ = delta;
  view_size_ = view_size;
  return true;
}

void WinFileMapping::View::Close(bool flush) {
  if (!IsOpen()) return;
  const size_t region_size = delta_ + view_size_;
  if (flush && ::msync(data_pointer_, region_size, MS_SYNC) != 0) {
    OXEL_LOG_ERROR("FlushViewOfFile() failed with error %u", static_cast<unsigned>(errno));
  }
  if (::munmap(data_pointer_, region_size) != 0) {
    OXEL_LOG_ERROR("UnmapViewOfFile() failed with error %u", static_cast<unsigned>(errno));
  }
  data_pointer_ = nullptr;
  offset_ = 0;
  delta_ = 0;
  view_size_ = 0;
}

bool WinFileMapping::View::Flush(uint64_t bytes) {
  constexpr uint64_t position = 0;  // the flushed bytes start at the caller's data
  if (OXEL_CHECK_FAILED((position + bytes) > view_size_)) return false;
  if (bytes == 0) return true;
  // msync starts at a page boundary, so the flush runs from the region's start through the requested
  // bytes. It knows no lock conflict that a retry could outwait: every failure is final.
  if (::msync(data_pointer_, delta_ + bytes, MS_SYNC) != 0) {
    OXEL_LOG_ERROR("FlushViewOfFile() failed with error %u", static_cast<unsigned>(errno));
    return false;
  }
  return true;
}

}  // namespace oxel::memory
