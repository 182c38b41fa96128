/*
 * Loads the MT5 API shared library at run time and resolves its entry points. LibraryCandidates
 * turns the executable's location into an ordered list of paths, and Load tries them until one
 * opens. Each refused candidate is noted in attempts_ with its reason, so a failed Load can be
 * explained afterwards; success empties that list. Free undoes a load and makes the object ready
 * for another.
 */
#include "oxel/mt5api/library.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <filesystem>
#include <utility>

#include "oxel/platform/process.h"

namespace oxel::mt5api {
namespace {

bool IsRegularFile(const std::string& path) {
  struct stat info {};
  return ::stat(path.c_str(), &info) == 0 && S_ISREG(info.st_mode);
}

template <typename Fn>
Fn Export(void* handle, const char* name) {
  return reinterpret_cast<Fn>(::dlsym(handle, name));
}

}  // namespace

// Nearest folder first: for /opt/app/bin/x the order starts with /opt/app/bin, its libs subfolder,
// then /opt/app. The bare name comes last and leaves the search to the dynamic loader; it is the
// sole candidate when the path has no folder part.
std::vector<std::string> LibraryCandidates(const std::string& executable_path) {
  std::vector<std::string> candidates;
  if (!executable_path.empty()) {
    std::filesystem::path folder = std::filesystem::path(executable_path).parent_path();
    for (int level = 0; level <= kLibraryParentLevels && !folder.empty(); ++level) {
      candidates.push_back((folder / kLibraryName).string());
      candidates.push_back((folder / "libs" / kLibraryName).string());
      const std::filesystem::path parent = folder.parent_path();
      if (parent == folder) break;  // the root has no parent
      folder = parent;
    }
  }
  candidates.emplace_back(kLibraryName);
  return candidates;
}

Mt5ApiLibrary::~Mt5ApiLibrary() { Free(); }

MTAPIRES Mt5ApiLibrary::Load(const std::string& executable_path) {
  if (handle_) return MT_RET_ERR_STATE;
  attempts_.clear();
  const std::string exe = executable_path.empty() ? platform::ExecutablePath() : executable_path;
  for (const std::string& candidate : LibraryCandidates(exe)) {
    const bool bare = candidate.find('/') == std::string::npos;
    if (!bare && !IsRegularFile(candidate)) {
      attempts_.push_back({candidate, "not there"});
      continue;
    }
    // RTLD_NOW makes unresolved symbols fail here, not at a later call.
    void* handle = ::dlopen(candidate.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) {
      const char* error = ::dlerror();
      std::string reason = error ? error : "it does not load";
      // The loader names the file first: the attempt names it already.
      if (reason.rfind(candidate + ": ", 0) == 0) reason.erase(0, candidate.size() + 2);
      attempts_.push_back({candidate, std::move(reason)});
      continue;
    }

    version_ = Export<MTGatewayVersionFn>(handle, kExportVersion);
    create_ = Export<MTGatewayCreateFn>(handle, kExportCreate);
    create_local_ = Export<MTGatewayCreateLocalFn>(handle, kExportCreateLocal);
    exception_handler_ = Export<MTGatewayExceptionHandlerFn>(handle, kExportExceptionHandler);
    handle_ = handle;
    path_ = candidate;
    // The exception handler export is optional. A library that opens but lacks a required export
    // ends the search; later candidates are not tried.
    if (!version_ || !create_ || !create_local_) {
      const char* missing = !version_ ? kExportVersion : !create_ ? kExportCreate : kExportCreateLocal;
      attempts_.push_back({candidate, std::string("it lacks the export ") + missing});
      Free();
      return MT_RET_ERR_NOTFOUND;
    }
    attempts_.clear();
    return MT_RET_OK;
  }
  return MT_RET_ERR_NOTFOUND;
}

// Clears the function pointers too, since they dangle after dlclose. attempts_ survives for the
// caller of a failed Load.
void Mt5ApiLibrary::Free() {
  if (handle_) ::dlclose(handle_);
  handle_ = nullptr;
  path_.clear();
  version_ = nullptr;
  create_ = nullptr;
  create_local_ = nullptr;
  exception_handler_ = nullptr;
}

}  // namespace oxel::mt5api
