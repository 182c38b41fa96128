#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "oxel/config_store/configuration_file.h"

namespace oxel::testing {

// The real file operations, every one passed through: a base for fakes that change one or two.
class ForwardingFileOperations : public configuration::IFileOperations {
 public:
  bool Exists(const std::string& path) override { return real_->Exists(path); }
  int64_t GetSize(const std::string& path) override { return real_->GetSize(path); }
  int GetPermissions(const std::string& path) override { return real_->GetPermissions(path); }
  bool Delete(const std::string& path) override { return real_->Delete(path); }
  bool ReadAll(const std::string& path, std::string* content) override { return real_->ReadAll(path, content); }
  std::unique_ptr<configuration::IWritableFile> OpenForWriting(const std::string& path, bool exclusive,
                                                                uint32_t permissions) override {
    return real_->OpenForWriting(path, exclusive, permissions);
  }
  bool Rename(const std::string& from, const std::string& to) override { return real_->Rename(from, to); }
  bool SyncFolderOf(const std::string& path) override { return real_->SyncFolderOf(path); }

 private:
  std::shared_ptr<configuration::IFileOperations> real_ = configuration::CreateFileOperations();
};

// The real file operations with one step made to go wrong. Every call that reads or changes the
// disk is a step: read, open, write, sync, close, rename, delete and folder sync (Exists and GetSize
// are not). Steps are counted from the last Arm.
//  - kFail: the armed step fails (a write stores the first half of its bytes first); the steps after
//    it work again.
//  - kCrash: the armed step fails like that, and so does every later one without touching the disk:
//    the disk stays as a process that died at that step would have left it.
class FaultyFileOperations final : public configuration::IFileOperations {
 public:
  enum class Mode { kNone, kFail, kCrash };
  struct Step {
    std::string kind;
    std::string path;
  };

  // Counts from 1 again; `step` 0 makes nothing fail.
  void Arm(size_t step, Mode mode) {
    armed_step_ = step;
    mode_ = mode;
    crashed_ = false;
    steps_.clear();
  }
  const std::vector<Step>& steps() const { return steps_; }

  bool Exists(const std::string& path) override { return real_->Exists(path); }
  int64_t GetSize(const std::string& path) override { return real_->GetSize(path); }
  int GetPermissions(const std::string& path) override { return real_->GetPermissions(path); }
  bool Delete(const std::string& path) override { return Go("delete", path) && real_->Delete(path); }
  bool ReadAll(const std::string& path, std::string* content) override {
    return Go("read", path) && real_->ReadAll(path, content);
  }
  std::unique_ptr<configuration::IWritableFile> OpenForWriting(const std::string& path, bool exclusive,
                                                                uint32_t permissions) override {
    if (!Go("open", path)) return nullptr;
    auto file = real_->OpenForWriting(path, exclusive, permissions);
    if (!file) return nullptr;
    return std::make_unique<FaultyWritableFile>(this, path, std::move(file));
  }
  bool Rename(const std::string& from, const std::string& to) override {
    return Go("rename", from) && real_->Rename(from, to);
  }
  bool SyncFolderOf(const std::string& path) override { return Go("sync folder", path) && real_->SyncFolderOf(path); }

 private:
  class FaultyWritableFile final : public configuration::IWritableFile {
   public:
    FaultyWritableFile(FaultyFileOperations* owner, std::string path, std::unique_ptr<IWritableFile> file)
        : owner_(owner), path_(std::move(path)), file_(std::move(file)) {}
    bool Write(std::string_view data) override {
      if (owner_->Go("write", path_)) return file_->Write(data);
      if (owner_->failing_now_) file_->Write(data.substr(0, data.size() / 2));
      return false;
    }
    bool Sync() override { return owner_->Go("sync", path_) && file_->Sync(); }
    bool Close() override {
      const bool go = owner_->Go("close", path_);
      const bool closed = file_->Close();
      return go && closed;
    }

   private:
    FaultyFileOperations* owner_;
    std::string path_;
    std::unique_ptr<IWritableFile> file_;
  };

  // True when the step may run. `failing_now_` tells a failing write whether it is the armed step
  // (which still stores part of its bytes) or a step after a crash (which stores nothing).
  bool Go(const char* kind, const std::string& path) {
    steps_.push_back({kind, path});
    failing_now_ = false;
    if (crashed_) return false;
    if (armed_step_ == 0 || steps_.size() != armed_step_ || mode_ == Mode::kNone) return true;
    failing_now_ = true;
    if (mode_ == Mode::kCrash) crashed_ = true;
    return false;
  }

  std::shared_ptr<configuration::IFileOperations> real_ = configuration::CreateFileOperations();
  size_t armed_step_ = 0;
  Mode mode_ = Mode::kNone;
  bool crashed_ = false;
  bool failing_now_ = false;
  std::vector<Step> steps_;
};

}  // namespace oxel::testing
