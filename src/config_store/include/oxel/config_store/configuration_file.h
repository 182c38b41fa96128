#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

#include "oxel/config_store/local_configuration.h"
#include "oxel/core/non_copyable.h"

namespace oxel::configuration {

// One file open for writing. Every result is checked by the caller: a write that stores less than
// all of its bytes, a failed sync and a failed close all fail.
class IWritableFile {
 public:
  virtual ~IWritableFile() = default;
  virtual bool Write(std::string_view data) = 0;
  // Makes the bytes written so far durable.
  virtual bool Sync() = 0;
  // Closes the file; false when the close reports an error. Called at most once.
  virtual bool Close() = 0;
};

// The file system as the configuration file uses it: a seam, so that tests can make any single
// operation fail or stop the process's view of the disk at any point of a save.
// Thread safety: as the file system; the configuration file calls it from one thread at a time.
class IFileOperations {
 public:
  virtual ~IFileOperations() = default;
  virtual bool Exists(const std::string& path) = 0;
  // The size in bytes; -1 when it cannot be read.
  virtual int64_t GetSize(const std::string& path) = 0;
  virtual bool Delete(const std::string& path) = 0;
  virtual bool ReadAll(const std::string& path, std::string* content) = 0;
  // The permission bits of `path` (read, write and execute of owner, group and others); -1 when it
  // cannot be read.
  virtual int GetPermissions(const std::string& path) = 0;
  // Opens `path` for writing. `exclusive`: refuse an existing file (never overwrite it); otherwise
  // create it or empty it. The file has exactly `permissions` before anything is written to it,
  // whatever the umask and also when an existing file is emptied. Null on failure.
  virtual std::unique_ptr<IWritableFile> OpenForWriting(const std::string& path, bool exclusive,
                                                        uint32_t permissions) = 0;
  // Replaces `to` by `from` in one step: a reader sees the old or the new file, never neither.
  virtual bool Rename(const std::string& from, const std::string& to) = 0;
  // Makes the names in the folder that holds `path` (creations, renames) durable.
  virtual bool SyncFolderOf(const std::string& path) = 0;
};

// The operations on the real file system (POSIX calls, each failure logged with its errno).
std::shared_ptr<IFileOperations> CreateFileOperations();

// Called with the document by Save inside the save transaction; true when it wrote its changes.
using SaveAction = std::function<bool(ILocalConfiguration&)>;

// The result of replacing a file's content through a temporary file.
enum class ReplaceResult {
  kReplaced,     // the file holds the new content, durably
  kNotReplaced,  // the file is as it was
  kNotDurable,   // the rename was done but could not be made durable: the file may hold either
};

// One JSON configuration file, its backup (the file's name followed by ".bak") and the document
// loaded from it. A missing file is created as an empty object. A save writes the whole new content
// to a temporary file beside the file, makes it durable and renames it over the file, after the
// previous content has been made durable in the backup: at every moment the file holds either the
// content from before the save or the content after it. A file found missing or empty beside a
// backup is a save that was interrupted, and is restored from the backup. The file and the backup
// hold secrets: every one written is readable and writable by its owner alone (or stricter, when the
// operator made the file so), and the temporary file has that mode before anything is written to it.
// Thread safety: none. Save and Rollback replace the document: callers must not hold it across them.
class IConfigurationFile {
 public:
  virtual ~IConfigurationFile() = default;
  // True after a successful load of the file; false when the last load or rollback failed.
  virtual bool IsValid() const = 0;
  // Rewrites the whole file from what `action` writes into an empty document. True when the file
  // now holds exactly that; on failure the file and the document keep their previous content.
  virtual bool Save(const SaveAction& action) = 0;
  // Brings back the content from before the last save (the content the file had when the last save
  // failed, else the backup) and loads it; IsValid tells whether that worked.
  virtual void Rollback() = 0;
  // The current document, owned by this object; null when there is none.
  virtual ILocalConfiguration* GetLocalConfiguration() const = 0;
};

class ConfigurationFile final : public IConfigurationFile, core::NonCopyable {
 public:
  // Opens the file at `configuration_filename` (creating it when missing); read IsValid for the
  // result. `transport_server` is handed to every document loaded (none in this system).
  ConfigurationFile(const std::string& configuration_filename, std::shared_ptr<ITransportServer> transport_server,
                    std::shared_ptr<IFileOperations> file_operations = CreateFileOperations());
  ~ConfigurationFile() override;

  bool IsValid() const override { return valid_; }
  bool Save(const SaveAction& action) override;
  void Rollback() override;
  ILocalConfiguration* GetLocalConfiguration() const override { return configuration_.get(); }

  // Loads the document at `filename`, which stores its commits through `writer` (in place when
  // empty); null (with the reason logged) when it does not load.
  static std::unique_ptr<ILocalConfiguration> LoadFromConfigurationFile(
      const std::string& filename, const std::shared_ptr<ITransportServer>& transport_server,
      ConfigurationWriter writer = nullptr);

 private:
  bool CreateEmptyConfigurationFile();
  bool BackupConfigurationFile(std::string* previous_content);
  std::unique_ptr<ILocalConfiguration> CreateEmptyDocument();
  void UndoReplacedFile(const std::string& previous_content);
  // Owner-only, and no looser than any of `paths` that exists: a stricter mode set by the operator
  // survives every save.
  uint32_t PermissionsOf(std::initializer_list<const std::string*> paths);
  ReplaceResult ReplaceFile(const std::string& target, std::string_view content, uint32_t permissions);
  bool CopyFile(const std::string& source, const std::string& destination);
  bool WriteDocument(std::string_view content);
  ConfigurationWriter MakeWriter();
  void LoadConfigurationFile();

  std::string configuration_filename_;
  std::string backup_configuration_filename_;
  std::string temporary_configuration_filename_;
  std::shared_ptr<ITransportServer> transport_server_;
  std::shared_ptr<IFileOperations> file_operations_;
  std::unique_ptr<ILocalConfiguration> configuration_;
  bool valid_ = false;
  // While the empty document a save starts from is loaded, its store is not written: the file keeps
  // its content until the commit.
  bool starting_empty_document_ = false;
  // The last write of a document renamed its content over the file (even when it then failed).
  bool file_replaced_ = false;
  // The last save failed and left the file with the content from before it: that content, not the
  // backup (which may be older or missing), is what a rollback brings back.
  bool file_holds_content_before_failed_save_ = false;
};

}  // namespace oxel::configuration
