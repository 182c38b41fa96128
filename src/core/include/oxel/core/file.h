#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "oxel/core/non_copyable.h"

namespace oxel::filesystem {

// The platform's handle of an open file: a file descriptor.
using NativeHandle = int;
// The handle of a closed file (all bits set).
inline constexpr NativeHandle kInvalidHandle = -1;

// Open flags of OpenWrite and OpenRead, combined bitwise.
inline constexpr uint32_t kOpenCreate = 1;  // create the file when it does not exist (else it must exist)
inline constexpr uint32_t kOpenAppend = 2;  // after opening, position at the end of the file
inline constexpr uint32_t kOpenAsync = 4;   // not supported: warned about, the file stays synchronous

// Move methods of SetFilePosition.
inline constexpr int32_t kMoveBegin = 0;
inline constexpr int32_t kMoveEnd = 1;
inline constexpr int32_t kMoveCurrent = 2;

// Synchronous access to one file. Names are narrow texts in the system code page (UTF-8).
// Failures are logged where found and reported through the results below; nothing throws.
// Thread safety: none; each object is used by one thread at a time.
class IFile {
 public:
  virtual ~IFile() = default;

  // Opens for reading and writing. False when already open, the name is empty or the open fails.
  virtual bool OpenWrite(const char* filename, uint32_t flags) = 0;
  // Opens an existing file for reading only.
  virtual bool OpenRead(const char* filename, uint32_t flags) = 0;
  // Closes an open file; harmless on a closed one.
  virtual void Close() = 0;
  // Reads up to `buffer_size` bytes at the current position; the count read, 0 at the end of the file
  // and on failure.
  virtual uint32_t Read(void* buffer, uint32_t buffer_size) = 0;
  // Writes all `buffer_size` bytes at the current position; `buffer_size`, or 0 when anything less
  // was written.
  virtual uint32_t Write(const void* buffer, uint32_t buffer_size) = 0;
  // Makes the data written so far durable on the disk.
  virtual bool FlushBuffer() = 0;
  // The size in bytes, -1 on failure.
  virtual int64_t GetFileSize() = 0;
  // The name the file was opened with; empty when closed.
  virtual std::string GetFileName() const = 0;
  virtual NativeHandle GetNativeHandle() const = 0;
  virtual bool IsOpen() const = 0;
  // Moves by `distance` from the beginning, the end or the current position (kMove*).
  virtual bool SetFilePosition(int64_t distance, int32_t move_method) = 0;
  // The current position, -1 on failure.
  virtual int64_t GetFilePosition() = 0;
};

// A file over a POSIX file descriptor. Files are opened close-on-exec and without locks, so other
// objects and processes may read (and write) a file while it is open.
class File : public IFile, core::NonCopyable {
 public:
  File() = default;
  ~File() override;

  bool OpenWrite(const char* filename, uint32_t flags) override;
  bool OpenRead(const char* filename, uint32_t flags) override;
  void Close() override;
  uint32_t Read(void* buffer, uint32_t buffer_size) override;
  uint32_t Write(const void* buffer, uint32_t buffer_size) override;
  bool FlushBuffer() override;
  int64_t GetFileSize() override;
  std::string GetFileName() const override { return filename_; }
  NativeHandle GetNativeHandle() const override { return handle_; }
  bool IsOpen() const override { return handle_ != kInvalidHandle; }
  bool SetFilePosition(int64_t distance, int32_t move_method) override;
  int64_t GetFilePosition() override;

 private:
  bool Open(const char* filename, uint32_t flags, bool writable);

  NativeHandle handle_ = kInvalidHandle;
  std::string filename_;
};

// Base of files that wrap another file: every operation forwards to the decorated file. Without one,
// each operation logs "checks failed ['file_==nullptr']" and fails (false, 0, -1, an empty name or the
// invalid handle). Destruction closes the decorated file and releases it.
class FileDecorator : public IFile, core::NonCopyable {
 public:
  explicit FileDecorator(std::shared_ptr<IFile> file);
  ~FileDecorator() override;

  bool OpenWrite(const char* filename, uint32_t flags) override;
  bool OpenRead(const char* filename, uint32_t flags) override;
  void Close() override;
  uint32_t Read(void* buffer, uint32_t buffer_size) override;
  uint32_t Write(const void* buffer, uint32_t buffer_size) override;
  bool FlushBuffer() override;
  int64_t GetFileSize() override;
  std::string GetFileName() const override;
  NativeHandle GetNativeHandle() const override;
  bool IsOpen() const override;
  bool SetFilePosition(int64_t distance, int32_t move_method) override;
  int64_t GetFilePosition() override;

 protected:
  std::shared_ptr<IFile> file_;
};

}  // namespace oxel::filesystem
