/*
 * Wraps a few file system calls so that each rejects a null or empty path and reports its outcome
 * as a bool, logging the system's error when an operation fails. The functions share no state of
 * their own.
 */
#include "oxel/core/file_utils.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "oxel/core/logger.h"

namespace oxel::filesystem {

// Removes a name, not necessarily the data: a process that has the file open can go on using it. A
// file that is already missing counts as a failure.
bool FileUtils::Delete(const char* filename) {
  if (OXEL_CHECK_FAILED(!filename || !filename[0])) return false;
  if (::unlink(filename) != 0) {
    OXEL_LOG_ERROR("DeleteFile(%s) failed with error %u", filename, static_cast<unsigned>(errno));
    return false;
  }
  return true;
}

// False means only that stat() failed, so a file behind a folder without search permission also
// looks absent. Directories count as existing, and a symbolic link is judged by its target.
bool FileUtils::Exists(const char* file_name) {
  if (OXEL_CHECK_FAILED(!file_name || !file_name[0])) return false;
  struct stat status;
  return ::stat(file_name, &status) == 0;
}

bool FileUtils::Copy(const char* src_filename, const char* dest_filename) {
  if (OXEL_CHECK_FAILED(!src_filename || !src_filename[0])) return false;
  if (OXEL_CHECK_FAILED(!dest_filename || !dest_filename[0])) return false;
  std::error_code error;
  // The error_code overload reports file system failures through `error` instead of throwing. An
  // existing destination is replaced.
  const bool copied = std::filesystem::copy_file(src_filename, dest_filename,
                                                 std::filesystem::copy_options::overwrite_existing, error);
  if (error) {
    const std::string message = error.message();
    OXEL_LOG_ERROR("copy_file(%s, %s) failed with error %d [%s]", src_filename, dest_filename, error.value(),
                   message.c_str());
    return false;
  }
  return copied;
}

// The working directory belongs to the whole process, so this changes how relative paths resolve
// in every thread.
bool FileUtils::SetWorkingDirectory(const char* path) {
  if (OXEL_CHECK_FAILED(!path || !path[0])) return false;
  if (::chdir(path) != 0) {
    OXEL_LOG_ERROR("SetCurrentDirectory(%s) failed with error %u", path, static_cast<unsigned>(errno));
    return false;
  }
  return true;
}

}  // namespace oxel::filesystem
