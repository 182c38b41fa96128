/*
 * Keeps one configuration file on disk with a backup beside it, so that a save cut short still
 * leaves a complete text to load. New content goes to a temporary file, is flushed, and takes its
 * target's place by rename; documents write their commits along the same path through a callback.
 * Save refreshes the backup, fills a fresh document and commits it, and Rollback uses a flag left
 * by that save to choose between reloading the file and restoring the backup. The flags and the
 * temporary name are shared without a lock here, so calls on one object must not overlap.
 */
#include "oxel/config_store/configuration_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "oxel/core/logger.h"

namespace oxel::configuration {

namespace {

// What the file holds when the system creates it from nothing.
constexpr std::string_view kEmptyConfiguration = "{\n}";

// The file and its backup hold secrets (the token, the engines' passwords): they are readable and
// writable by their owner alone.
constexpr uint32_t kOwnerOnly = 0600;

// A signal can interrupt open before it does anything, so only EINTR is retried. Any other error
// returns a negative handle with errno intact for the caller's log line.
int OpenRetrying(const char* path, int flags, uint32_t permissions = 0) {
  int handle;
  do {
    handle = ::open(path, flags, static_cast<mode_t>(permissions));
  } while (handle < 0 && errno == EINTR);
  return handle;
}

// Owns the descriptor. The destructor closes it without reporting errors, so a caller that needs
// to know whether the data arrived must call Close itself.
class PosixWritableFile final : public IWritableFile {
 public:
  PosixWritableFile(std::string path, int handle) : path_(std::move(path)), handle_(handle) {}
  ~PosixWritableFile() override {
    if (handle_ >= 0) ::close(handle_);
  }

  // write may accept only part of the data: if it takes 4 of 10 bytes, the loop goes on with the
  // remaining 6. A result of 0 sets no errno, so it is logged as ENOSPC and ends the loop instead
  // of spinning. On failure, the part already written stays in the file.
  bool Write(std::string_view data) override {
    while (!data.empty()) {
      const ssize_t written = ::write(handle_, data.data(), data.size());
      if (written < 0 && errno == EINTR) continue;
      if (written <= 0) {
        OXEL_LOG_ERROR("write(%s) failed with error %d", path_.c_str(), written < 0 ? errno : ENOSPC);
        return false;
      }
      data.remove_prefix(static_cast<size_t>(written));
    }
    return true;
  }

  bool Sync() override {
    if (::fsync(handle_) != 0) {
      OXEL_LOG_ERROR("fsync(%s) failed with error %d", path_.c_str(), errno);
      return false;
    }
    return true;
  }

  bool Close() override {
    // Clearing the member first keeps the destructor from closing the same number again, which by
    // then could belong to another open file.
    const int handle = std::exchange(handle_, -1);
    // The descriptor is gone whatever close reports; an error (EINTR included) may mean lost data.
    if (::close(handle) != 0) {
      OXEL_LOG_ERROR("close(%s) failed with error %d", path_.c_str(), errno);
      return false;
    }
    return true;
  }

 private:
  std::string path_;
  int handle_;
};

class PosixFileOperations final : public IFileOperations {
 public:
  // Every stat failure counts as absent, not just a missing file. Creation therefore opens
  // exclusively and does not rely on this answer alone.
  bool Exists(const std::string& path) override {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
  }

  // Returns -1 on failure, which is distinct from the 0 of an empty file; the constructor restores
  // the backup over an existing file only for an exact 0.
  int64_t GetSize(const std::string& path) override {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) {
      OXEL_LOG_ERROR("stat(%s) failed with error %d", path.c_str(), errno);
      return -1;
    }
    return static_cast<int64_t>(status.st_size);
  }

  bool Delete(const std::string& path) override {
    if (::unlink(path.c_str()) != 0) {
      OXEL_LOG_ERROR("unlink(%s) failed with error %d", path.c_str(), errno);
      return false;
    }
    return true;
  }

  // The old content is cleared only once the file is open. A read error returns false with the
  // bytes read so far still in the string, so callers must check the result before using it.
  bool ReadAll(const std::string& path, std::string* content) override {
    const int handle = OpenRetrying(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (handle < 0) {
      OXEL_LOG_ERROR("open(%s) failed with error %d", path.c_str(), errno);
      return false;
    }
    content->clear();
    char buffer[8192];
    bool ok = true;
    for (;;) {
      const ssize_t count = ::read(handle, buffer, sizeof(buffer));
      if (count < 0 && errno == EINTR) continue;
      if (count < 0) {
        OXEL_LOG_ERROR("read(%s) failed with error %d", path.c_str(), errno);
        ok = false;
        break;
      }
      if (count == 0) break;
      content->append(buffer, static_cast<size_t>(count));
    }
    ::close(handle);
    return ok;
  }

  // Returns only the nine permission bits, or -1 when stat fails. Nothing is logged, because
  // PermissionsOf also asks about files that need not exist yet.
  int GetPermissions(const std::string& path) override {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) return -1;
    return static_cast<int>(status.st_mode & 0777);
  }

  std::unique_ptr<IWritableFile> OpenForWriting(const std::string& path, bool exclusive,
                                                uint32_t permissions) override {
    // Exclusive opening fails if the name exists; otherwise an existing file is emptied, which
    // lets a leftover temporary file be reused.
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (exclusive ? O_EXCL : O_TRUNC);
    const int handle = OpenRetrying(path.c_str(), flags, permissions);
    if (handle < 0) {
      OXEL_LOG_ERROR("open(%s) failed with error %d", path.c_str(), errno);
      return nullptr;
    }
    // The creation's mode went through the umask, and an emptied file kept its own: set it exactly.
    if (::fchmod(handle, static_cast<mode_t>(permissions)) != 0) {
      OXEL_LOG_ERROR("fchmod(%s, %o) failed with error %d", path.c_str(), permissions, errno);
      ::close(handle);
      return nullptr;
    }
    return std::make_unique<PosixWritableFile>(path, handle);
  }

  bool Rename(const std::string& from, const std::string& to) override {
    if (::rename(from.c_str(), to.c_str()) != 0) {
      OXEL_LOG_ERROR("rename(%s, %s) failed with error %d", from.c_str(), to.c_str(), errno);
      return false;
    }
    return true;
  }

  // A rename or creation changes the folder's entry, and flushing the file alone does not make
  // that entry durable. The folder is the text before the last slash: "a/b.json" gives "a",
  // "/b.json" gives "/", and "b.json" gives ".".
  bool SyncFolderOf(const std::string& path) override {
    const size_t slash = path.find_last_of('/');
    const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
    const int handle = OpenRetrying(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (handle < 0) {
      OXEL_LOG_ERROR("open(%s) failed with error %d", folder.c_str(), errno);
      return false;
    }
    bool ok = true;
    if (::fsync(handle) != 0) {
      OXEL_LOG_ERROR("fsync(%s) failed with error %d", folder.c_str(), errno);
      ok = false;
    }
    ::close(handle);
    return ok;
  }
};

}  // namespace

std::shared_ptr<IFileOperations> CreateFileOperations() { return std::make_shared<PosixFileOperations>(); }

// Construction can fail without throwing: each early return leaves the object without a document,
// so callers must check IsValid(). A missing or empty file is restored from the backup if there is
// one; a missing file without a backup is created as an empty object. An empty file without a
// backup goes to the loader as it is.
ConfigurationFile::ConfigurationFile(const std::string& configuration_filename,
                                     std::shared_ptr<ITransportServer> transport_server,
                                     std::shared_ptr<IFileOperations> file_operations)
    : configuration_filename_(configuration_filename),
      backup_configuration_filename_(configuration_filename + ".bak"),
      temporary_configuration_filename_(configuration_filename + ".tmp"),
      transport_server_(std::move(transport_server)),
      file_operations_(file_operations ? std::move(file_operations) : CreateFileOperations()) {
  if (OXEL_CHECK_FAILED(configuration_filename_.empty())) return;

  const bool missing = !file_operations_->Exists(configuration_filename_);
  const bool empty = !missing && file_operations_->GetSize(configuration_filename_) == 0;
  if ((missing || empty) && file_operations_->Exists(backup_configuration_filename_)) {
    // Saves here replace the file in one rename, but a writer that empties or removes the file
    // before writing it may have been cut short in between: the backup holds the last content.
    OXEL_LOG_WARNING("configuration file '%s' is %s; restoring it from '%s'", configuration_filename_.c_str(),
                     missing ? "missing" : "empty", backup_configuration_filename_.c_str());
    if (!CopyFile(backup_configuration_filename_, configuration_filename_)) {
      OXEL_LOG_ERROR("cannot copy file '%s' to '%s'", backup_configuration_filename_.c_str(),
                     configuration_filename_.c_str());
      return;
    }
  } else if (missing && !CreateEmptyConfigurationFile()) {
    OXEL_LOG_ERROR("cannot create an empty configuration file at '%s'", configuration_filename_.c_str());
    return;
  }
  LoadConfigurationFile();
}

ConfigurationFile::~ConfigurationFile() = default;

// The writer is handed to the document so that its later commits reach the disk through
// WriteDocument. The result is null if the text cannot be loaded.
std::unique_ptr<ILocalConfiguration> ConfigurationFile::LoadFromConfigurationFile(
    const std::string& filename, const std::shared_ptr<ITransportServer>& transport_server,
    ConfigurationWriter writer) {
  if (OXEL_CHECK_FAILED(filename.empty())) return nullptr;
  auto configuration = std::make_unique<LocalConfiguration>(filename, transport_server, std::move(writer));
  if (!configuration->InitFromFile(nullptr)) {
    OXEL_LOG_ERROR("InitFromFile() failed [%s]", filename.c_str());
    return nullptr;
  }
  return configuration;
}

// Only ever sets valid_ to true, so Rollback must clear it before calling this. After a failed
// load configuration_ is null, which also makes Save refuse to run.
void ConfigurationFile::LoadConfigurationFile() {
  configuration_ = LoadFromConfigurationFile(configuration_filename_, transport_server_, MakeWriter());
  if (OXEL_CHECK_FAILED(!configuration_)) return;
  valid_ = true;
}

bool ConfigurationFile::CreateEmptyConfigurationFile() {
  if (OXEL_CHECK_FAILED(configuration_filename_.empty())) return false;
  if (file_operations_->Exists(configuration_filename_)) {
    OXEL_LOG_ERROR("configuration file '%s' still exists", configuration_filename_.c_str());
    return false;
  }
  // Exclusive: a file that appeared meanwhile is never overwritten.
  auto file = file_operations_->OpenForWriting(configuration_filename_, true, kOwnerOnly);
  if (!file) {
    OXEL_LOG_ERROR("cannot open file '%s'", configuration_filename_.c_str());
    return false;
  }
  const bool written = file->Write(kEmptyConfiguration) && file->Sync();
  // Closed even when the write failed, so the descriptor is released before the file is deleted
  // below.
  const bool closed = file->Close();
  if (!written || !closed || !file_operations_->SyncFolderOf(configuration_filename_)) {
    OXEL_LOG_ERROR("cannot write to file '%s'", configuration_filename_.c_str());
    // The file is ours and incomplete: leave no text behind that would fail every later start.
    file_operations_->Delete(configuration_filename_);
    return false;
  }
  return true;
}

// Intersects the modes, so the result can be stricter than owner read and write but never wider.
// An existing 0644 gives 0600, and 0400 gives 0400. A file without a readable mode (-1) leaves the
// result unchanged.
uint32_t ConfigurationFile::PermissionsOf(std::initializer_list<const std::string*> paths) {
  uint32_t permissions = kOwnerOnly;
  for (const std::string* path : paths) {
    const int existing = file_operations_->GetPermissions(*path);
    if (existing >= 0) permissions &= static_cast<uint32_t>(existing);
  }
  return permissions;
}

// The order matters: content is flushed before the rename, so that after a crash the target name
// does not lead to half-written data. The temporary name extends the configuration file's own,
// which keeps it in the same folder, where a rename can replace the target in one step. Until the
// rename succeeds the target is untouched and the result is kNotReplaced.
ReplaceResult ConfigurationFile::ReplaceFile(const std::string& target, std::string_view content,
                                             uint32_t permissions) {
  const std::string& temporary = temporary_configuration_filename_;
  auto file = file_operations_->OpenForWriting(temporary, false, permissions);
  if (!file) {
    OXEL_LOG_ERROR("cannot open file '%s'", temporary.c_str());
    return ReplaceResult::kNotReplaced;
  }
  bool ok = file->Write(content);
  if (!ok) OXEL_LOG_ERROR("cannot write to file '%s'", temporary.c_str());
  if (ok && !file->Sync()) {
    OXEL_LOG_ERROR("cannot flush file '%s'", temporary.c_str());
    ok = false;
  }
  // Close stands first in the condition so that it runs even after an earlier failure; ok only
  // decides whether its error is logged as well.
  if (!file->Close() && ok) {
    OXEL_LOG_ERROR("cannot close file '%s'", temporary.c_str());
    ok = false;
  }
  if (ok && !file_operations_->Rename(temporary, target)) {
    OXEL_LOG_ERROR("cannot rename file '%s' to '%s'", temporary.c_str(), target.c_str());
    ok = false;
  }
  if (!ok) {
    if (file_operations_->Exists(temporary)) file_operations_->Delete(temporary);
    return ReplaceResult::kNotReplaced;
  }
  // The target already holds the new content here. kNotDurable tells the caller that the change is
  // visible but may not survive a crash, which is different from nothing having happened.
  if (!file_operations_->SyncFolderOf(target)) {
    OXEL_LOG_ERROR("cannot flush the folder of file '%s'", target.c_str());
    return ReplaceResult::kNotDurable;
  }
  return ReplaceResult::kReplaced;
}

// Reads the whole source into memory before the destination is touched. A copy that is in place
// but not durable also counts as a failure.
bool ConfigurationFile::CopyFile(const std::string& source, const std::string& destination) {
  std::string content;
  if (!file_operations_->ReadAll(source, &content)) return false;
  return ReplaceFile(destination, content, PermissionsOf({&destination, &source})) == ReplaceResult::kReplaced;
}

// Runs whenever a document writes its text. While an empty document is being started it reports
// success without touching the disk, so the real file is not replaced by "{\n}" in the middle of a
// save. A kNotDurable result returns false yet sets file_replaced_, which is how UndoReplacedFile
// learns that there is something to put back.
bool ConfigurationFile::WriteDocument(std::string_view content) {
  if (starting_empty_document_) return true;
  const ReplaceResult result = ReplaceFile(configuration_filename_, content, PermissionsOf({&configuration_filename_}));
  file_replaced_ = file_replaced_ || result != ReplaceResult::kNotReplaced;
  return result == ReplaceResult::kReplaced;
}

ConfigurationWriter ConfigurationFile::MakeWriter() {
  // Every document this object hands out belongs to it and is destroyed before it.
  return [this](const std::string&, std::string_view content) { return WriteDocument(content); };
}

// Also hands the file's content back to Save, which needs it if the commit has to be undone. The
// old backup is deleted first, so a failure after that point leaves no backup while the
// configuration file itself is unchanged.
bool ConfigurationFile::BackupConfigurationFile(std::string* previous_content) {
  if (OXEL_CHECK_FAILED(configuration_filename_.empty())) return false;
  if (OXEL_CHECK_FAILED(backup_configuration_filename_.empty())) return false;
  // Taken before the old backup goes: a mode the operator gave either file is kept.
  const uint32_t permissions = PermissionsOf({&backup_configuration_filename_, &configuration_filename_});
  if (file_operations_->Exists(backup_configuration_filename_) &&
      !file_operations_->Delete(backup_configuration_filename_)) {
    OXEL_LOG_ERROR("cannot delete file '%s'", backup_configuration_filename_.c_str());
    return false;
  }
  // The backup goes through a temporary file too, so that it is complete whenever it exists.
  if (!file_operations_->ReadAll(configuration_filename_, previous_content) ||
      ReplaceFile(backup_configuration_filename_, *previous_content, permissions) != ReplaceResult::kReplaced) {
    OXEL_LOG_ERROR("cannot copy file '%s' to '%s'", configuration_filename_.c_str(),
                   backup_configuration_filename_.c_str());
    return false;
  }
  return true;
}

std::unique_ptr<ILocalConfiguration> ConfigurationFile::CreateEmptyDocument() {
  auto document = std::make_unique<LocalConfiguration>(configuration_filename_, transport_server_, MakeWriter());
  // The flag covers just this call. Left set, it would make the later commit report success
  // without writing anything.
  starting_empty_document_ = true;
  const bool loaded = document->SaveToFile(std::string(kEmptyConfiguration));
  starting_empty_document_ = false;
  if (!loaded) {
    OXEL_LOG_ERROR("CreateEmptyConfigurationFile() failed");
    return nullptr;
  }
  return document;
}

// Does nothing when the rename never happened, as the file then still has its old content. If
// putting it back fails, the flag is cleared so that Rollback turns to the backup, which this same
// save wrote from the same content.
void ConfigurationFile::UndoReplacedFile(const std::string& previous_content) {
  if (!file_replaced_) return;
  // The commit reached the file but could not be made durable: put the previous content back.
  if (ReplaceFile(configuration_filename_, previous_content, PermissionsOf({&configuration_filename_})) !=
      ReplaceResult::kReplaced) {
    OXEL_LOG_ERROR("cannot restore file '%s'; its previous content is in '%s'", configuration_filename_.c_str(),
                   backup_configuration_filename_.c_str());
    file_holds_content_before_failed_save_ = false;
  }
}

// Until the commit succeeds, the previous document stays in configuration_ and the action sees
// only the new, empty one, so it must write every setting that is to be kept. A failure does not
// reload anything; that is left to Rollback.
bool ConfigurationFile::Save(const SaveAction& action) {
  if (OXEL_CHECK_FAILED(!action)) return false;
  if (OXEL_CHECK_FAILED(!configuration_)) return false;

  // From here on a failure leaves the file with the content it had before this save, while the
  // backup may be older, or missing when it could not be replaced.
  file_holds_content_before_failed_save_ = true;
  file_replaced_ = false;
  std::string previous_content;
  if (!BackupConfigurationFile(&previous_content)) return false;
  auto document = CreateEmptyDocument();
  if (!document) return false;

  if (!document->BeginChanges(document->GetVersion())) {
    OXEL_LOG_ERROR("BeginChanges() failed");
    return false;
  }
  if (!action(*document)) {
    OXEL_LOG_ERROR("cannot save configuration");
    document->DiscardChanges();
    return false;
  }
  if (!document->CommitChanges()) {
    OXEL_LOG_ERROR("CommitChanges() failed");
    document->DiscardChanges();
    UndoReplacedFile(previous_content);
    return false;
  }
  // Destroys the previous document, so pointers to it obtained earlier must not be used after a
  // successful save.
  configuration_ = std::move(document);
  valid_ = true;
  // From now on the backup holds the content from before this save, and Rollback restores it. If
  // the file held A and this save wrote B, the backup is A and Rollback brings A back.
  file_holds_content_before_failed_save_ = false;
  return true;
}

// Reports its outcome only through the valid state, which is cleared first and set again by a
// successful load. The flag is not changed here, so repeating the call takes the same branch:
// after a failed save it reloads the file, otherwise it copies the backup again.
void ConfigurationFile::Rollback() {
  valid_ = false;
  if (OXEL_CHECK_FAILED(configuration_filename_.empty())) return;
  if (OXEL_CHECK_FAILED(backup_configuration_filename_.empty())) return;

  if (file_holds_content_before_failed_save_) {
    // The failed save left the file as it was; the backup may be older than that or incomplete.
    configuration_.reset();
    LoadConfigurationFile();
    return;
  }
  // Checked before the document is dropped: without a backup the object becomes invalid but keeps
  // its document, so a later Save can still succeed and make it valid again.
  if (!file_operations_->Exists(backup_configuration_filename_)) {
    OXEL_LOG_ERROR("configuration file '%s' does not exist", backup_configuration_filename_.c_str());
    return;
  }
  configuration_.reset();
  // The copy replaces the file in one rename, so the file never goes missing on the way.
  if (!CopyFile(backup_configuration_filename_, configuration_filename_)) {
    OXEL_LOG_ERROR("cannot copy file '%s' to '%s'", backup_configuration_filename_.c_str(),
                   configuration_filename_.c_str());
    return;
  }
  LoadConfigurationFile();
}

}  // namespace oxel::configuration
