#include "oxel/core/file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "oxel/core/logger.h"

namespace oxel::filesystem {

namespace {

unsigned LastError() { return static_cast<unsigned>(errno); }

}  // namespace

File::~File() { Close(); }

bool File::OpenWrite(const char* filename, uint32_t flags) { return Open(filename, flags, true); }

bool File::OpenRead(const char* filename, uint32_t flags) { return Open(filename, flags, false); }

bool File::Open(const char* filename, uint32_t flags, bool writable) {
  if (OXEL_CHECK_FAILED(IsOpen())) return false;
  if (OXEL_CHECK_FAILED(!filename || !filename[0])) return false;
  if (flags & kOpenAsync) OXEL_LOG_WARNING("async mode is not supported yet");

  // Only a writer may create the file; a reader always needs an existing one.
  int open_flags = O_CLOEXEC | (writable ? O_RDWR : O_RDONLY);
  if (writable && (flags & kOpenCreate)) open_flags |= O_CREAT;

  int handle;
  do {
    handle = ::open(filename, open_flags, 0666);
  } while (handle < 0 && errno == EINTR);
  if (handle < 0) {
    OXEL_LOG_ERROR("CreateFile(%s) failed with error %u", filename, LastError());
    return false;
  }
  // A directory opens read-only here, but it is no file: refuse it as an open of a file would be.
  struct stat status;
  unsigned error = 0;
  if (::fstat(handle, &status) != 0) {
    error = LastError();
  } else if (S_ISDIR(status.st_mode)) {
    error = EISDIR;
  }
  if (error != 0) {
    ::close(handle);
    OXEL_LOG_ERROR("CreateFile(%s) failed with error %u", filename, error);
    return false;
  }
  handle_ = handle;
  filename_ = filename;

  if (writable && (flags & kOpenAppend)) {
    if (!SetFilePosition(GetFileSize(), kMoveBegin)) {
      OXEL_LOG_ERROR("SetFilePosition(%s) failed", filename);
      Close();
      return false;
    }
  }
  return true;
}

void File::Close() {
  if (IsOpen()) {
    // The descriptor is released even when close reports an error, so it is never closed twice.
    if (::close(handle_) != 0 && errno != EINTR) {
      OXEL_LOG_ERROR("CloseHandle(%s) failed with error %u", filename_.c_str(), LastError());
    }
  }
  filename_.clear();
  handle_ = kInvalidHandle;
}

uint32_t File::Read(void* buffer, uint32_t buffer_size) {
  if (OXEL_CHECK_FAILED(!buffer || buffer_size==0)) return 0;
  if (OXEL_CHECK_FAILED(!IsOpen())) return 0;

  // Fill the buffer unless the end of the file comes first, as one read of a disk file does.
  auto* bytes = static_cast<char*>(buffer);
  uint32_t total = 0;
  while (total < buffer_size) {
    const ssize_t count = ::read(handle_, bytes + total, buffer_size - total);
    if (count < 0) {
      if (errno == EINTR) continue;
      OXEL_LOG_ERROR("ReadFile(%s) failed with error %u", filename_.c_str(), LastError());
      return 0;
    }
    if (count == 0) break;
    total += static_cast<uint32_t>(count);
  }
  return total;
}

uint32_t File::Write(const void* buffer, uint32_t buffer_size) {
  if (OXEL_CHECK_FAILED(!buffer || buffer_size==0)) return 0;
  if (OXEL_CHECK_FAILED(!IsOpen())) return 0;

  // A write may take only part of the data (a signal, a size limit); carry on until all of it is
  // written or the system refuses the rest.
  const auto* bytes = static_cast<const char*>(buffer);
  uint32_t total = 0;
  while (total < buffer_size) {
    const ssize_t count = ::write(handle_, bytes + total, buffer_size - total);
    if (count < 0 && errno == EINTR) continue;
    if (count <= 0) {
      const unsigned error = count < 0 ? LastError() : static_cast<unsigned>(EIO);
      OXEL_LOG_ERROR("WriteFile(%s) failed with error %u", filename_.c_str(), error);
      return 0;
    }
    total += static_cast<uint32_t>(count);
  }
  return total;
}

bool File::FlushBuffer() {
  if (OXEL_CHECK_FAILED(!IsOpen())) return false;
  if (::fsync(handle_) != 0) {
    OXEL_LOG_ERROR("FlushFileBuffers(%s) failed with error %u", filename_.c_str(), LastError());
    return false;
  }
  return true;
}

int64_t File::GetFileSize() {
  if (OXEL_CHECK_FAILED(!IsOpen())) return -1;
  struct stat status;
  if (::fstat(handle_, &status) != 0) {
    OXEL_LOG_ERROR("GetFileSizeEx(%s) failed with error %u", filename_.c_str(), LastError());
    return -1;
  }
  return static_cast<int64_t>(status.st_size);
}

bool File::SetFilePosition(int64_t distance, int32_t move_method) {
  if (OXEL_CHECK_FAILED(!IsOpen())) return false;
  int whence;
  switch (move_method) {
    case kMoveBegin: whence = SEEK_SET; break;
    case kMoveEnd: whence = SEEK_END; break;
    case kMoveCurrent: whence = SEEK_CUR; break;
    default:
      OXEL_LOG_ERROR("unknown move method");
      whence = SEEK_CUR;
      break;
  }
  if (::lseek(handle_, static_cast<off_t>(distance), whence) < 0) {
    OXEL_LOG_ERROR("SetFilePointerEx(%s) failed with error %u", filename_.c_str(), LastError());
    return false;
  }
  return true;
}

int64_t File::GetFilePosition() {
  if (OXEL_CHECK_FAILED(!IsOpen())) return -1;
  const off_t position = ::lseek(handle_, 0, SEEK_CUR);
  if (position < 0) {
    OXEL_LOG_ERROR("SetFilePointerEx(%s) failed with error %u", filename_.c_str(), LastError());
    return -1;
  }
  return static_cast<int64_t>(position);
}

}  // namespace oxel::filesystem
