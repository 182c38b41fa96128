#pragma once

// Where the gateway keeps its files, beside the executable: the configuration file and its stores in
// the folder named after the gateway (or, while an older layout's configuration file still lies
// beside the executable, there), the crash folder "crashlog", and the lock that keeps a second
// gateway process away from a configuration that one process already writes.
//
// Thread safety: no shared state, except what the file system shares.

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace oxel::mt5 {

// The executable's folder and its file name without extension; absent (logged) when its path
// cannot be read.
struct ExecutableLocation {
  std::filesystem::path dir;
  std::string stem;
};
std::optional<ExecutableLocation> GetExecutableLocation();

// Whether a gateway name may become a folder name: no '/' or '\\', not "." or "..", no control
// character, at most 255 bytes as UTF-8. The empty name is plain (it names no folder).
bool IsPlainGatewayName(std::u16string_view name);

// {dir}/crashlog, UTF-16; empty when the executable's path cannot be read.
std::u16string GetCrashLogFolder();

// {dir}/{name}/{stem}.cfg, or {dir}/{stem}.cfg while that one exists (with a check line); empty when
// the executable's path cannot be read.
std::string GetConfigurationFileName(const std::string& gateway_name);

// The configuration path with its last three characters replaced by `extension` ("dat", "pos",
// "lock"); a path shorter than three characters is used whole.
std::string CompanionFileName(const std::string& configuration_file_name, const char* extension);

// Makes {dir}/{name} when it is missing (a failure is left to the writers that need the folder).
void MakeGatewayFolder(const std::string& gateway_name);

// Whether the gateway's user may create, replace and remove files in `folder`; false after an error
// line, written whatever the verbosity, when it may not (or the folder is missing or no folder):
//   "cannot write in the folder '<folder>': <reason>"
bool CanWriteInFolder(const std::filesystem::path& folder);

// Moves the files of the older layout ({dir}/{stem}.cfg, .cfg.bak, .log, .dat, .ctx, .pos) into
// {dir}/{name} without creating the folder and without replacing a file there. The backup and the
// stores belong to their configuration file: they move only together with it, so that the
// configuration in use always finds its own stores.
void MoveFilesFromObsoleteLocation(const std::string& gateway_name);

// An exclusive advisory lock on a file, held until the object is destroyed; the lock of another
// process (or of another FolderLock of this one) refuses it.
class FolderLock {
 public:
  // The lock of `lock_file_name` (created when missing); null, after an error line, when another
  // holder has it or the file cannot be opened.
  static std::unique_ptr<FolderLock> Acquire(const std::string& lock_file_name);
  ~FolderLock();
  FolderLock(const FolderLock&) = delete;
  FolderLock& operator=(const FolderLock&) = delete;

  const std::string& file_name() const { return file_name_; }

 private:
  FolderLock(int fd, std::string file_name) : fd_(fd), file_name_(std::move(file_name)) {}
  int fd_;
  std::string file_name_;
};

}  // namespace oxel::mt5
