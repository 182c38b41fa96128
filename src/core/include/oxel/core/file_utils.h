#pragma once

namespace oxel::filesystem {

// Whole-file operations on narrow names (system code page, UTF-8). Each logs its own failures.
// Thread safety: any thread; SetWorkingDirectory changes the whole process.
class FileUtils {
 public:
  FileUtils() = delete;

  // Removes a file (not a directory).
  static bool Delete(const char* filename);
  // True when the name exists, whatever it names (a directory counts).
  static bool Exists(const char* file_name);
  // Copies the contents of `src_filename` to `dest_filename`, replacing an existing destination.
  static bool Copy(const char* src_filename, const char* dest_filename);
  // Makes `path` the process's working directory; false when it cannot.
  static bool SetWorkingDirectory(const char* path);
};

}  // namespace oxel::filesystem
