#pragma once

// Finding and opening the MT5 Gateway API library at run time.

#include <functional>
#include <string>
#include <vector>

#include "oxel/mt5api/gateway_api.h"
#include "oxel/mt5api/types.h"

namespace oxel::mt5api {

// The library's file name on this platform.
inline constexpr const char* kLibraryName = "MT5APIGateway64.so";
// How many parent folders of the executable's folder are searched.
inline constexpr int kLibraryParentLevels = 5;

// The places to look for the library, in order: the executable's folder and its "libs" folder, then
// each of up to kLibraryParentLevels parent folders with its "libs" folder, then the bare name (the
// dynamic linker's own search). `executable_path` is the executable's full path; without one only
// the bare name is left.
std::vector<std::string> LibraryCandidates(const std::string& executable_path);

// A place the library was looked for by a Load that found none, and why it was passed over: not
// there, the loader's own reason for a file that would not load, or the export it lacks.
struct LibraryAttempt {
  std::string path;  // a candidate, the bare name for the dynamic linker's own search
  std::string reason;
};

// The loaded library: its handle and its exports. Move-only; the destructor unloads it.
// Thread safety: none; the owner serializes.
class Mt5ApiLibrary {
 public:
  Mt5ApiLibrary() = default;
  ~Mt5ApiLibrary();
  Mt5ApiLibrary(const Mt5ApiLibrary&) = delete;
  Mt5ApiLibrary& operator=(const Mt5ApiLibrary&) = delete;

  // Loads the first candidate (LibraryCandidates of the running executable, or of `executable_path`
  // when given) that exists and opens, and takes its exports. MT_RET_OK; MT_RET_ERR_NOTFOUND when no
  // candidate opens or one of the three required exports is missing (nothing stays loaded then);
  // MT_RET_ERR_STATE when a library is already loaded. Writes no log line: the caller decides, from
  // attempts().
  MTAPIRES Load(const std::string& executable_path = {});
  // After a Load that found no library: every place it looked, in order, with the reason.
  const std::vector<LibraryAttempt>& attempts() const { return attempts_; }
  // Unloads the library and clears the exports; harmless when nothing is loaded.
  void Free();

  bool IsLoaded() const { return handle_ != nullptr; }
  // The file that was opened.
  const std::string& path() const { return path_; }

  MTGatewayVersionFn version() const { return version_; }
  MTGatewayCreateFn create() const { return create_; }
  MTGatewayCreateLocalFn create_local() const { return create_local_; }
  // Null when the library does not offer it.
  MTGatewayExceptionHandlerFn exception_handler() const { return exception_handler_; }

 private:
  void* handle_ = nullptr;
  std::string path_;
  std::vector<LibraryAttempt> attempts_;
  MTGatewayVersionFn version_ = nullptr;
  MTGatewayCreateFn create_ = nullptr;
  MTGatewayCreateLocalFn create_local_ = nullptr;
  MTGatewayExceptionHandlerFn exception_handler_ = nullptr;
};

}  // namespace oxel::mt5api
