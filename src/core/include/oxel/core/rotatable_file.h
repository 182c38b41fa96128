#pragma once

// A file that takes its name from a name provider and can move on to a new file (the provider's next
// name) when a rotation strategy asks for it.

#include <cstdint>
#include <memory>
#include <vector>

#include "oxel/core/file.h"
#include "oxel/core/file_name_provider.h"

namespace oxel::filesystem {

class RotatableFileBase;

// Decides when a rotatable file moves on to a new file, and hears about its opens, closes and writes.
// Called on the thread that uses the file, never while the file is being used elsewhere. A hook must
// not call back into the file's open, close, write or rotation.
class IRotationStrategy {
 public:
  virtual ~IRotationStrategy() = default;
  // True when the file should be rotated now (asked by CheckRotation).
  virtual bool ShouldRotate() = 0;
  virtual void OnBeforeOpen(RotatableFileBase& file, const char* filename, uint32_t flags) = 0;
  // After a successful open only.
  virtual void OnAfterOpen(RotatableFileBase& file, const char* filename, uint32_t flags) = 0;
  virtual void OnBeforeClose(RotatableFileBase& file) = 0;
  virtual void OnAfterClose(RotatableFileBase& file) = 0;
  // True when the file should be rotated before `buffer` is written.
  virtual bool ShouldRotateBeforeWrite(RotatableFileBase& file, const void* buffer, uint32_t buffer_size) = 0;
  // `written` is what the write reported: the whole size or 0.
  virtual void OnAfterWrite(RotatableFileBase& file, const void* buffer, uint32_t written) = 0;
};

// A decorated file that rotation strategies can move on to a new file.
class RotatableFileBase : public FileDecorator {
 public:
  using FileDecorator::FileDecorator;

  // Strategies change only while the file is closed; they are asked in the order added.
  virtual bool AddRotationStrategy(std::shared_ptr<IRotationStrategy> rotation_strategy) = 0;
  virtual bool ClearRotationStrategies() = 0;
  // Rotates once for every strategy that asks for it now; nothing while the file is closed.
  virtual void CheckRotation() = 0;
};

// A rotatable file over a decorated file. OpenWrite ignores the name it is given and opens the
// provider's current name; a rotation advances the provider's index, closes the file and opens it
// again under the provider's new name with the flags of the last OpenWrite. With the append flag,
// every write lands at the end of the file even when others append to it too, so a line written in
// one call is never split or overwritten. Operations other than OpenWrite, Close and Write forward
// to the decorated file.
// Thread safety: none; one thread at a time (the file logger serializes its calls).
class RotatableFile : public RotatableFileBase {
 public:
  RotatableFile(std::shared_ptr<IFile> file, std::shared_ptr<IFileNameProvider> name_provider);

  bool OpenWrite(const char* filename, uint32_t flags) override;
  void Close() override;
  // Asks the strategies whether to rotate first, then writes; the count written (all or 0).
  uint32_t Write(const void* buffer, uint32_t buffer_size) override;

  bool AddRotationStrategy(std::shared_ptr<IRotationStrategy> rotation_strategy) override;
  bool ClearRotationStrategies() override;
  void CheckRotation() override;
  // Moves on to the provider's next name now. When the index cannot advance the file stays open on
  // its current name; when the new name cannot be opened the file is left closed.
  bool DoRotation();

 private:
  std::shared_ptr<IFileNameProvider> name_provider_;
  uint32_t flags_ = 0;
  std::vector<std::shared_ptr<IRotationStrategy>> rotation_strategies_;
};

}  // namespace oxel::filesystem
