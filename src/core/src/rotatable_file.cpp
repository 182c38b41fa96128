#include "oxel/core/rotatable_file.h"

#include <fcntl.h>

#include <cerrno>
#include <string>
#include <utility>

#include "oxel/core/logger.h"

namespace oxel::filesystem {
namespace {

// Every write of the descriptor goes to the end of the file, as one step: lines of other writers to
// the same file (another logger that has it open, another process) are neither overwritten nor split.
void AppendEveryWrite(IFile& file) {
  const NativeHandle handle = file.GetNativeHandle();
  if (handle == kInvalidHandle) return;
  const int status = ::fcntl(handle, F_GETFL);
  if (status < 0 || ::fcntl(handle, F_SETFL, status | O_APPEND) != 0) {
    const unsigned error = static_cast<unsigned>(errno);
    OXEL_LOG_ERROR("fcntl(%s) failed with error %u", file.GetFileName().c_str(), error);
  }
}

// Strategies are called by position and held while called, so that a hook which adds or clears
// strategies (allowed while the file is closed) leaves the walk valid.
template <typename Hook>
void ForEachStrategy(const std::vector<std::shared_ptr<IRotationStrategy>>& strategies, Hook&& hook) {
  for (size_t i = 0; i < strategies.size(); ++i) {
    const std::shared_ptr<IRotationStrategy> strategy = strategies[i];
    hook(*strategy);
  }
}

}  // namespace

RotatableFile::RotatableFile(std::shared_ptr<IFile> file, std::shared_ptr<IFileNameProvider> name_provider)
    : RotatableFileBase(file) {
  OXEL_CHECK_FAILED(!file);
  OXEL_CHECK_FAILED(!name_provider);
  name_provider_ = std::move(name_provider);
}

bool RotatableFile::OpenWrite(const char* /*filename*/, uint32_t flags) {
  if (OXEL_CHECK_FAILED(!file_)) return false;
  if (OXEL_CHECK_FAILED(!name_provider_)) return false;
  if (OXEL_CHECK_FAILED(IsOpen())) return false;

  flags_ = flags;
  const std::string filename = name_provider_->GetFileName();
  if (OXEL_CHECK_FAILED(filename.empty())) return false;

  ForEachStrategy(rotation_strategies_,
                  [&](IRotationStrategy& strategy) { strategy.OnBeforeOpen(*this, filename.c_str(), flags); });
  if (!FileDecorator::OpenWrite(filename.c_str(), flags)) {
    OXEL_LOG_ERROR("cannot open file '%s'", filename.c_str());
    return false;
  }
  if (flags & kOpenAppend) AppendEveryWrite(*file_);
  ForEachStrategy(rotation_strategies_,
                  [&](IRotationStrategy& strategy) { strategy.OnAfterOpen(*this, filename.c_str(), flags); });
  return true;
}

void RotatableFile::Close() {
  if (OXEL_CHECK_FAILED(!file_)) return;
  if (!file_->IsOpen()) return;
  ForEachStrategy(rotation_strategies_, [&](IRotationStrategy& strategy) { strategy.OnBeforeClose(*this); });
  FileDecorator::Close();
  ForEachStrategy(rotation_strategies_, [&](IRotationStrategy& strategy) { strategy.OnAfterClose(*this); });
}

uint32_t RotatableFile::Write(const void* buffer, uint32_t buffer_size) {
  if (OXEL_CHECK_FAILED(!file_)) return 0;
  if (OXEL_CHECK_FAILED(!IsOpen())) return 0;
  if (OXEL_CHECK_FAILED(!buffer)) return 0;
  if (OXEL_CHECK_FAILED(!buffer_size)) return 0;

  // Every strategy is asked, even after one has said yes, so that each sees every write.
  bool rotate = false;
  ForEachStrategy(rotation_strategies_, [&](IRotationStrategy& strategy) {
    rotate = strategy.ShouldRotateBeforeWrite(*this, buffer, buffer_size) || rotate;
  });
  if (rotate) {
    DoRotation();
  } else {
    CheckRotation();
  }

  const uint32_t written = FileDecorator::Write(buffer, buffer_size);
  ForEachStrategy(rotation_strategies_,
                  [&](IRotationStrategy& strategy) { strategy.OnAfterWrite(*this, buffer, written); });
  return written;
}

bool RotatableFile::AddRotationStrategy(std::shared_ptr<IRotationStrategy> rotation_strategy) {
  if (OXEL_CHECK_FAILED(!rotation_strategy)) return false;
  if (OXEL_CHECK_FAILED(IsOpen())) return false;
  rotation_strategies_.push_back(std::move(rotation_strategy));
  return true;
}

bool RotatableFile::ClearRotationStrategies() {
  if (OXEL_CHECK_FAILED(IsOpen())) return false;
  rotation_strategies_.clear();
  return true;
}

void RotatableFile::CheckRotation() {
  if (!file_ || !file_->IsOpen()) return;
  ForEachStrategy(rotation_strategies_, [&](IRotationStrategy& strategy) {
    if (strategy.ShouldRotate()) DoRotation();
  });
}

bool RotatableFile::DoRotation() {
  if (OXEL_CHECK_FAILED(!file_)) return false;
  if (OXEL_CHECK_FAILED(!name_provider_)) return false;
  if (OXEL_CHECK_FAILED(!IsOpen())) return false;

  if (!name_provider_->IncrementIndex()) {
    const std::string filename = GetFileName();
    OXEL_LOG_ERROR("cannot increment index [%s]", filename.c_str());
    return false;
  }
  Close();
  if (!OpenWrite(nullptr, flags_)) {
    OXEL_LOG_ERROR("OpenWrite() failed");
    return false;
  }
  return true;
}

}  // namespace oxel::filesystem
