#pragma once

// The file under one memory-mapped store: how it is created, opened, repaired after an interrupted
// growth, grown and made durable. Both stores keep a fixed header followed by fixed-size records, and
// both rely on the same promises:
//  - a new file appears under its name whole or not at all (written beside it, then renamed);
//  - a growth extends the file in one step and makes the new size durable before any record is
//    written past the old end, so a crash leaves either the old or the new size;
//  - a flush makes every change written through any mapping of the file durable with one data sync
//    of the descriptor, so it needs neither the store's lock nor its views, and runs on a thread of
//    its own (BackgroundSync).
// Thread safety: none; the store serializes all use except DataSync, which may run on another thread
// while the store is open.

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>

#include "oxel/core/file.h"
#include "oxel/core/file_mapping.h"

namespace oxel::metatrader::detail {

class StoreFile {
 public:
  explicit StoreFile(std::string filename) : filename_(std::move(filename)) {}
  ~StoreFile() { Close(); }
  StoreFile(const StoreFile&) = delete;
  StoreFile& operator=(const StoreFile&) = delete;

  const std::string& GetName() const { return filename_; }
  bool Exists() const;

  // Writes a new file of `file_size` bytes that begins with the `header_size` bytes of `header` and is
  // zero after them. Fails when the name exists.
  bool Create(const void* header, size_t header_size, uint64_t file_size);
  // Removes the file (after a failed first open of a file this run created).
  void Delete();

  // Opens the existing file for reading and writing.
  bool Open();
  bool IsOpen() const { return file_.IsOpen(); }
  // The size in bytes, -1 on failure.
  int64_t GetSize() { return file_.GetFileSize(); }
  bool ReadAt(int64_t offset, void* buffer, size_t size) const;
  // True when the `size` bytes from `offset` read back as zeros.
  bool IsZero(int64_t offset, int64_t size) const;
  // Cuts (or extends with zeros) the file to `size` bytes and makes the size durable.
  bool Resize(int64_t size);

  // Maps the first `size` bytes (growing the file to that size when it is shorter).
  bool Map(int64_t size);
  // Extends the file and its mapping to `new_size` bytes and makes the new size durable. On failure
  // the mapping is back at its old size and the store carries on with it; views stay valid either way.
  bool Grow(int64_t new_size);
  memory::WinFileMapping& GetMapping() { return mapping_; }

  // The descriptor a flush syncs; valid while the file is open.
  filesystem::NativeHandle GetHandle() const { return file_.GetNativeHandle(); }
  // Makes the file's data, written through mappings or not, durable. Safe on another thread while
  // the file stays open.
  static bool DataSync(filesystem::NativeHandle handle, const std::string& filename);

  // Releases the mapping (views must be closed first) and the file.
  void Close();

 private:
  std::string filename_;
  filesystem::File file_;
  memory::FileMappingBase<memory::WinFileMapping> mapping_{file_};
};

// The once-a-second flush of a store: Due tests and advances the next flush time in one step, so
// however many workers call it, one flush runs per period.
class FlushSchedule {
 public:
  static constexpr int64_t kPeriod = 10'000'000;  // one second in 100-ns ticks

  explicit FlushSchedule(int64_t now) : next_flush_(now + kPeriod) {}
  bool Due(int64_t now) {
    if (now <= next_flush_) return false;
    next_flush_ = now + kPeriod;
    return true;
  }

 private:
  int64_t next_flush_;
};

// A store's data sync on a thread of its own. A sync waits for the disk (tens of milliseconds on a
// busy one, more in a virtual machine); the worker whose timer step finds the flush due only asks for
// it and goes on with its orders. Requests made while a sync runs are met by one more sync after it.
// The store closes its file only under Hold, so a sync never sees a closed or reused descriptor.
class BackgroundSync {
 public:
  explicit BackgroundSync(const StoreFile& file) : file_(file) {}
  ~BackgroundSync();
  BackgroundSync(const BackgroundSync&) = delete;
  BackgroundSync& operator=(const BackgroundSync&) = delete;

  // Asks for a sync and returns at once; the thread starts with the first request.
  void Request();
  // Returns once no sync runs; none starts until the lock it returns is released.
  std::unique_lock<std::mutex> Hold() { return std::unique_lock<std::mutex>(sync_mutex_); }

 private:
  void Run();

  const StoreFile& file_;
  std::mutex sync_mutex_;  // held for each sync
  std::mutex mutex_;
  std::condition_variable requested_changed_;
  bool requested_ = false;
  bool stopping_ = false;
  std::thread thread_;
};

// The timer step of a store: under `mutex`, when `is_open()` and a flush is due, asks `sync` for it,
// so the workers wait only for the test.
template <typename Mutex, typename IsOpen>
void FlushWhenDue(Mutex& mutex, IsOpen is_open, FlushSchedule& schedule, BackgroundSync& sync, int64_t now) {
  {
    std::lock_guard lock(mutex);
    if (!is_open() || !schedule.Due(now)) return;
  }
  sync.Request();
}

// True when the `size` bytes at `bytes` are all zero.
bool IsZero(const void* bytes, size_t size);

// A plain error line, written whatever the verbosity: persistence that stops must never stop silently.
void ReportStoreFailure(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace oxel::metatrader::detail
