/*
 * Provides the file handling beneath a memory-mapped store: creating the file whole or not at all,
 * reading and checking it before it is mapped, resizing it, and syncing it to disk. StoreFile owns
 * both the file and its mapping; the file is opened first, then mapped, and Close() releases them
 * in reverse. BackgroundSync moves the slow data sync to its own thread, started by the first
 * request. It works through two mutexes: one guards the request flags, the other is held while the
 * descriptor is in use.
 */
#include "store_file.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "oxel/core/file_utils.h"
#include "oxel/core/logger.h"
#include "oxel/core/thread.h"

namespace oxel::metatrader::detail {

namespace {

constexpr size_t kIoChunk = 1 << 16;

// Makes a rename inside `filename`'s folder durable.
void SyncParentFolder(const std::string& filename) {
  std::filesystem::path folder = std::filesystem::path(filename).parent_path();
  if (folder.empty()) folder = ".";
  const int handle = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (handle < 0) return;
  if (::fsync(handle) != 0) OXEL_LOG_ERROR("FlushBuffer() failed [%s]", folder.c_str());
  ::close(handle);
}

}  // namespace

// An error during the lookup counts as absent; Create() makes its own check before it writes.
bool StoreFile::Exists() const {
  std::error_code error;
  return std::filesystem::exists(filename_, error);
}

bool StoreFile::Create(const void* header, size_t header_size, uint64_t file_size) {
  if (OXEL_CHECK_FAILED(filename_.empty())) return false;
  if (OXEL_CHECK_FAILED(filesystem::FileUtils::Exists(filename_.c_str()))) return false;
  if (OXEL_CHECK_FAILED(header_size > file_size)) return false;

  // The image is written under a temporary name and renamed into place, so that a crash while it is
  // written leaves no short file under the store's name for the next start to refuse.
  const std::string temporary = filename_ + ".tmp";
  std::error_code error;
  // A crash during an earlier Create() may have left this file behind; a missing one is no error.
  std::filesystem::remove(temporary, error);
  filesystem::File file;
  if (!file.OpenWrite(temporary.c_str(), filesystem::kOpenCreate)) {
    OXEL_LOG_ERROR("OpenWrite() failed [%s]", temporary.c_str());
    return false;
  }
  std::vector<char> chunk(static_cast<size_t>(std::min<uint64_t>(file_size, kIoChunk)), 0);
  // The header travels in the first chunk and has to fit in it. For a store of 1,573,152 bytes the
  // loop writes 24 chunks of 65,536 and a last one of 288.
  if (header_size > 0) std::memcpy(chunk.data(), header, std::min(header_size, chunk.size()));
  bool written = true;
  uint64_t offset = 0;
  while (written && offset < file_size) {
    const auto size = static_cast<uint32_t>(std::min<uint64_t>(file_size - offset, chunk.size()));
    written = file.Write(chunk.data(), size) == size;
    // Wipes the header from the buffer after the first write, so the remaining chunks are pure
    // zeros.
    if (offset == 0) std::fill(chunk.begin(), chunk.end(), 0);
    offset += size;
  }
  if (!written) OXEL_LOG_ERROR("Write() failed [%s]", temporary.c_str());
  // Flushed before the rename; otherwise a crash could leave the final name on a file whose
  // content never reached the disk.
  const bool flushed = written && file.FlushBuffer();
  if (written && !flushed) OXEL_LOG_ERROR("FlushBuffer() failed [%s]", temporary.c_str());
  file.Close();
  if (!flushed || ::rename(temporary.c_str(), filename_.c_str()) != 0) {
    if (flushed) OXEL_LOG_ERROR("rename(%s) failed with error %d", temporary.c_str(), errno);
    std::filesystem::remove(temporary, error);
    return false;
  }
  SyncParentFolder(filename_);
  return true;
}

void StoreFile::Delete() {
  Close();
  filesystem::FileUtils::Delete(filename_.c_str());
}

bool StoreFile::Open() {
  if (OXEL_CHECK_FAILED(file_.IsOpen())) return false;
  if (!file_.OpenWrite(filename_.c_str(), 0)) {
    OXEL_LOG_ERROR("OpenWrite() failed [%s]", filename_.c_str());
    return false;
  }
  return true;
}

// Succeeds only if all `size` bytes were read: short reads are continued, interrupted ones
// repeated, and the end of the file counts as failure. The buffer may then be partly filled.
bool StoreFile::ReadAt(int64_t offset, void* buffer, size_t size) const {
  auto* bytes = static_cast<char*>(buffer);
  while (size > 0) {
    const ssize_t got = ::pread(file_.GetNativeHandle(), bytes, size, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    bytes += got;
    size -= static_cast<size_t>(got);
    offset += got;
  }
  return true;
}

// A read error also returns false, so a tail that cannot be read is never taken for zeros and cut
// off.
bool StoreFile::IsZero(int64_t offset, int64_t size) const {
  std::vector<char> chunk(kIoChunk);
  while (size > 0) {
    const auto part = static_cast<size_t>(std::min<int64_t>(size, kIoChunk));
    if (!ReadAt(offset, chunk.data(), part)) return false;
    if (std::any_of(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(part), [](char c) { return c != 0; })) {
      return false;
    }
    offset += static_cast<int64_t>(part);
    size -= static_cast<int64_t>(part);
  }
  return true;
}

bool StoreFile::Resize(int64_t size) {
  if (OXEL_CHECK_FAILED(!file_.IsOpen() || size < 0)) return false;
  const int64_t current = file_.GetFileSize();
  // An extension reserves its blocks, so that a full disk fails here rather than at the first write
  // through the mapping (which would end the process).
  const int error = size > current ? ::posix_fallocate(file_.GetNativeHandle(), static_cast<off_t>(current),
                                                       static_cast<off_t>(size - current))
                    : ::ftruncate(file_.GetNativeHandle(), static_cast<off_t>(size)) != 0 ? errno
                                                                                           : 0;
  if (error != 0) {
    OXEL_LOG_ERROR("SetEndOfFile(%s) failed with error %d", filename_.c_str(), error);
    return false;
  }
  // Success means the new size has been flushed, not just set.
  return file_.FlushBuffer();
}

bool StoreFile::Map(int64_t size) {
  if (!mapping_.Open(size)) {
    OXEL_LOG_ERROR("cannot open file mapping [%s]", filename_.c_str());
    return false;
  }
  return true;
}

// Only grows, and needs an open mapping. If the new size cannot be mapped, the old one is mapped
// again and the call still returns false.
bool StoreFile::Grow(int64_t new_size) {
  const int64_t old_size = mapping_.GetMappingSize();
  if (OXEL_CHECK_FAILED(!mapping_.IsOpen() || new_size <= old_size)) return false;
  // Opening the mapping at the new size extends the file in one allocation, with its blocks reserved.
  mapping_.Close();
  if (!mapping_.Open(new_size)) {
    OXEL_LOG_ERROR("cannot extend file mapping to %lld bytes [%s]", static_cast<long long>(new_size),
                   filename_.c_str());
    if (!mapping_.Open(old_size)) OXEL_LOG_ERROR("cannot open file mapping [%s]", filename_.c_str());
    return false;
  }
  // The caller counts the new slots only after this returns true, so the extension has to be
  // flushed first.
  if (!file_.FlushBuffer()) {
    OXEL_LOG_ERROR("FlushBuffer() failed [%s]", filename_.c_str());
    return false;
  }
  return true;
}

// A request still waiting is dropped, as Run() looks at stopping_ first; the owner has to do its
// own last sync. The thread is joinable only if Request() ever started it.
BackgroundSync::~BackgroundSync() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  requested_changed_.notify_one();
  if (thread_.joinable()) thread_.join();
}

// Returns without waiting for the disk. Requests that arrive during a sync merge into one further
// pass.
void BackgroundSync::Request() {
  {
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    requested_ = true;
    if (!thread_.joinable()) thread_ = std::thread([this] { Run(); });
  }
  requested_changed_.notify_one();
}

void BackgroundSync::Run() {
  const threading::ThreadCryptoStateRelease crypto_state_release;
  ::pthread_setname_np(::pthread_self(), "store sync");
  std::unique_lock lock(mutex_);
  for (;;) {
    requested_changed_.wait(lock, [this] { return requested_ || stopping_; });
    if (stopping_) return;
    // Cleared before the sync, so a request made while it runs leads to another pass instead of
    // being lost.
    requested_ = false;
    // Released for the slow part, so that Request() does not block on the disk.
    lock.unlock();
    {
      // The open check and the sync share one hold, so a closer that takes this mutex cannot close
      // the descriptor between them.
      const std::lock_guard sync(sync_mutex_);
      if (file_.IsOpen()) StoreFile::DataSync(file_.GetHandle(), file_.GetName());
    }
    lock.lock();
  }
}

bool StoreFile::DataSync(filesystem::NativeHandle handle, const std::string& filename) {
  // On Linux the page cache tracks pages written through shared mappings, so one data sync of the
  // descriptor writes them back as well; no view has to be visited, and no lock is needed.
  if (::fdatasync(handle) != 0) {
    OXEL_LOG_ERROR("Flush() failed [%s] with error %d", filename.c_str(), errno);
    return false;
  }
  return true;
}

void StoreFile::Close() {
  mapping_.Close();
  file_.Close();
}

bool IsZero(const void* bytes, size_t size) {
  const auto* begin = static_cast<const char*>(bytes);
  return std::all_of(begin, begin + size, [](char c) { return c == 0; });
}

// Text beyond 1,023 characters is cut off. It is passed on through "%s", so a percent sign in a
// file name is not read as a format.
void ReportStoreFailure(const char* format, ...) {
  char text[1024];
  va_list args;
  va_start(args, format);
  std::vsnprintf(text, sizeof(text), format, args);
  va_end(args);
  log::Log(log::Severity::kError, "%s", text);
}

}  // namespace oxel::metatrader::detail
