/*
 * Paths here come from the running executable's folder and stem, looked up again by each function
 * that needs them; a failed lookup gives an empty result or leaves the work undone. The calls
 * depend on an order: the gateway's folder has to exist before old files can move into it, and the
 * configuration name is best asked for after the move, because it stays the old path while the old
 * file is there. FolderLock stands apart from this: it owns a descriptor, and its lock lives as
 * long as that descriptor stays open.
 */
#include "gateway_files.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "oxel/core/logger.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/platform/process.h"

namespace oxel::mt5 {
namespace {

constexpr size_t kMaxFolderNameBytes = 255;

// The older layout's files in the order they move; the first is the configuration file and the
// ones marked follow it.
struct ObsoleteFile {
  const char* extension;
  bool follows_configuration;
};
// "cfg" has to stay ahead of the marked entries: the move loop learns from it whether they may go,
// and one listed earlier would always stay behind.
constexpr ObsoleteFile kObsoleteFiles[] = {
    {"cfg", false}, {"cfg.bak", true}, {"log", false}, {"dat", true}, {"ctx", true}, {"pos", true},
};

// A status query that fails for another reason than absence is logged; the file counts as absent.
bool Exists(const std::filesystem::path& path) {
  std::error_code error;
  // With the error_code overload a missing file is no error, just false, so only real failures
  // such as a denied folder reach the log line.
  const bool exists = std::filesystem::exists(path, error);
  if (error) {
    OXEL_LOG_ERROR("exists(%s) failed: %s", path.c_str(), error.message().c_str());
    return false;
  }
  return exists;
}

// Copies without replacing and without creating folders, then removes the old file; false, leaving
// the old file in place, when either step fails.
bool MoveFile(const std::filesystem::path& from, const std::filesystem::path& to) {
  std::error_code error;
  // An existing target makes the copy fail, so a file already in the new folder wins and the old
  // one stays.
  if (!std::filesystem::copy_file(from, to, std::filesystem::copy_options::none, error) || error) return false;
  // If only this removal fails, both copies exist and the result is still false; the old
  // configuration then stays in use, and its stores stay beside it.
  return std::filesystem::remove(from, error) && !error;
}

}  // namespace

std::optional<ExecutableLocation> GetExecutableLocation() {
  const std::string executable = platform::ExecutablePath();
  if (executable.empty()) {
    OXEL_LOG_ERROR("GetModuleFileName() failed");
    return std::nullopt;
  }
  const std::filesystem::path path(executable);
  return ExecutableLocation{path.parent_path(), path.stem().string()};
}

bool IsPlainGatewayName(std::u16string_view name) {
  if (name == u"." || name == u"..") return false;
  for (const char16_t c : name) {
    if (c < 0x20 || c == 0x7F || c == u'/' || c == u'\\') return false;
  }
  // The limit counts UTF-8 bytes, not UTF-16 units: 128 two-byte letters make 256 bytes and are
  // refused.
  return Convert::FromUnicodeString(name).size() <= kMaxFolderNameBytes;
}

std::u16string GetCrashLogFolder() {
  const std::optional<ExecutableLocation> location = GetExecutableLocation();
  if (!location) return {};
  return Convert::ToUnicodeString((location->dir / "crashlog").c_str());
}

std::string GetConfigurationFileName(const std::string& gateway_name) {
  const std::optional<ExecutableLocation> location = GetExecutableLocation();
  if (!location) return {};
  const std::filesystem::path old_config_location = location->dir / (location->stem + ".cfg");
  if (Exists(old_config_location)) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                "std::filesystem::exists(old_config_location)");
    return old_config_location.string();
  }
  // An absolute name would replace the folder in this join and ".." would climb out of it, so the
  // name should have passed IsPlainGatewayName.
  return (location->dir / gateway_name / (location->stem + ".cfg")).string();
}

std::string CompanionFileName(const std::string& configuration_file_name, const char* extension) {
  // Only the extension's letters go and the dot stays: "gw.cfg" keeps "gw." and with "pos" becomes
  // "gw.pos".
  const size_t keep =
      configuration_file_name.size() >= 3 ? configuration_file_name.size() - 3 : configuration_file_name.size();
  return configuration_file_name.substr(0, keep) + extension;
}

void MakeGatewayFolder(const std::string& gateway_name) {
  if (gateway_name.empty()) return;
  const std::optional<ExecutableLocation> location = GetExecutableLocation();
  if (!location) return;
  std::error_code error;
  // Makes one level only; a folder that already exists is not an error.
  std::filesystem::create_directory(location->dir / gateway_name, error);
}

bool CanWriteInFolder(const std::filesystem::path& folder) {
  const std::string name = folder.empty() ? std::string(".") : folder.string();
  // The effective ids decide, as they do for every file the gateway then writes there; "/." makes
  // anything but a folder fail.
  if (::faccessat(AT_FDCWD, (name + "/.").c_str(), W_OK | X_OK, AT_EACCESS) == 0) return true;
  // Saved first, since building the log line may change errno.
  const int error = errno;
  log::Log(log::Severity::kError, "cannot write in the folder '%s': %s", name.c_str(), std::strerror(error));
  return false;
}

void MoveFilesFromObsoleteLocation(const std::string& gateway_name) {
  if (gateway_name.empty()) return;
  const std::optional<ExecutableLocation> location = GetExecutableLocation();
  if (!location) return;

  bool configuration_moved = false;
  for (const ObsoleteFile& file : kObsoleteFiles) {
    const std::string name = location->stem + "." + file.extension;
    const std::filesystem::path old_path = location->dir / name;
    if (!Exists(old_path)) continue;
    if (file.follows_configuration && !configuration_moved) {
      // Its configuration stays (or is gone): moving it alone would part it from its records.
      OXEL_LOG_WARNING("'%s' stays where it is: its configuration file did not move with it", old_path.c_str());
      continue;
    }
    const bool moved = MoveFile(old_path, location->dir / gateway_name / name);
    // The exact comparison keeps "cfg.bak" from overwriting the flag.
    if (std::strcmp(file.extension, "cfg") == 0) configuration_moved = moved;
  }
}

std::unique_ptr<FolderLock> FolderLock::Acquire(const std::string& lock_file_name) {
  // O_CLOEXEC keeps the descriptor out of programs this process executes, which could otherwise
  // hold the lock after the gateway ends.
  const int fd = ::open(lock_file_name.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    OXEL_LOG_ERROR("cannot open the lock file '%s': %s", lock_file_name.c_str(), std::strerror(errno));
    return nullptr;
  }
  int result = 0;
  do {
    // flock ties the lock to this open of the file, so a second Acquire in the same process is
    // refused too. LOCK_NB makes a held lock fail at once instead of waiting.
    result = ::flock(fd, LOCK_EX | LOCK_NB);
  } while (result != 0 && errno == EINTR);
  if (result != 0) {
    const int error = errno;
    ::close(fd);
    if (error == EWOULDBLOCK) {
      OXEL_LOG_ERROR("another gateway process holds '%s': its configuration and stores are in use",
                     lock_file_name.c_str());
    } else {
      OXEL_LOG_ERROR("cannot lock '%s': %s", lock_file_name.c_str(), std::strerror(error));
    }
    return nullptr;
  }
  return std::unique_ptr<FolderLock>(new FolderLock(fd, lock_file_name));
}

// Closing releases the lock. The file itself stays: removing it could let two processes lock
// different files under one name.
FolderLock::~FolderLock() { ::close(fd_); }

}  // namespace oxel::mt5
