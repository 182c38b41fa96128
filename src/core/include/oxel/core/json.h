#pragma once

// A small read-only view of a JSON text: parsed once at construction, then asked typed questions by
// a dotted path and a parameter name. The Slack logger's configuration reads its settings with it.
//
// A path is a text of elements separated by '.'; the empty path is the document's root. An element
// names an object member or, where the value reached so far is an array, a decimal element index.
//
// Nothing throws. Every failure is logged where it is found and answered with false (or a result
// other than kFound); an object whose text did not parse still answers. Thread safety: the const
// operations may run on several threads at once.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "oxel/core/non_copyable.h"

namespace oxel::core {

class Json : private NonCopyable {
 public:
  // Outcome of walking a path to a parameter.
  enum class PathResult : int {
    kFound = 1,
    kMemberNotFound = 2,      // a path element names a member that does not exist
    kInvalidIndex = 3,        // a path element over an array is no index inside it
    kParameterNotFound = 4,   // the parameter does not exist at the end of the path
    kLeadsToArray = 5,        // the path ends at an array where none is allowed
  };

  // Texts longer than this are refused unparsed: a settings text is a few hundred bytes, while
  // parsing a hostile text such as "[[[[..." costs about 25 times its size in memory.
  static constexpr size_t kMaxContentsSize = size_t{4} << 20;

  // Takes `contents` over and parses it as standard JSON (one root value, only white space after
  // it). Nesting depth is limited only by the size limit: parsing does not recurse.
  explicit Json(std::string contents);
  ~Json();

  // The text parsed.
  bool IsValid() const;

  // Whether `name` exists at `path` (arrays may be walked through and be the parameter); logs
  // nothing for a missing one. False when both are empty or the root is no object.
  bool ParameterExists(const std::string& path, const std::string& name) const;

  // Walks `path` from the root and looks `name` up at its end (an empty name means the value at the
  // end of the path itself). With `log`, a failed walk is logged as an error line; a missing
  // parameter (kParameterNotFound) never is.
  PathResult GetConfigObject(const std::string& path, const std::string& name, bool allow_array, bool log) const;

  // The value of `name` at `path` when it is a non-negative integer that fits 64 bits.
  bool GetUIntParameter(const std::string& path, const std::string& name, uint64_t& value) const;
  // The value of `name` at `path` when it is a string, up to its first zero byte.
  bool GetStringParameter(const std::string& path, const std::string& name, std::string& value) const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace oxel::core
