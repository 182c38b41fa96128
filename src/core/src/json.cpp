/*
 * Parses a JSON text once, in the constructor, and then answers lookups by a dotted path plus an
 * optional member name. Json forwards its calls to Impl, which owns the parsed tree; the lookups
 * are const and leave that tree unchanged. They all go through GetConfigObject(), which walks the
 * tree and says why a walk failed, while the typed getters add a type check and log failures as
 * fatal. A constructor cannot return failure, so callers learn from IsValid() whether the text was
 * accepted.
 */
#include "oxel/core/json.h"

#include <cinttypes>
#include <vector>

#include "oxel/core/json_numbers.h"
#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"

namespace oxel::core {

class Json::Impl {
 public:
  explicit Impl(std::string contents);

  bool IsValid() const { return valid_; }
  bool ParameterExists(const std::string& path, const std::string& name) const;
  // Starts at `value` and leaves it at the value found when the result is kFound.
  PathResult GetConfigObject(const std::string& path, const std::string& name, const rapidjson::Value*& value,
                             bool allow_array, bool log) const;
  // Searches from the root for callers that need only the result code; the value found is dropped.
  PathResult GetConfigObject(const std::string& path, const std::string& name, bool allow_array, bool log) const {
    const rapidjson::Value* value = &document_;
    return GetConfigObject(path, name, value, allow_array, log);
  }
  bool GetUIntParameter(const std::string& path, const std::string& name, uint64_t& value) const;
  bool GetStringParameter(const std::string& path, const std::string& name, std::string& value) const;

 private:
  // The pool allocator frees the whole tree at once; destroying a deeply nested tree thus does not
  // recurse either.
  rapidjson::Document document_;
  // Emptied when the text is too large or does not parse, so rejected input is not kept in memory.
  std::string contents_;
  // Set as the constructor's last step, so each early return leaves the object invalid.
  bool valid_ = false;
};

Json::Impl::Impl(std::string contents) : contents_(std::move(contents)) {
  if (OXEL_CHECK_FAILED(contents_.empty())) return;
  if (OXEL_CHECK_FAILED(contents_.size() > kMaxContentsSize)) {
    contents_.clear();
    return;
  }
  // The iterative parser keeps its nesting on the heap, so "[[[[..." cannot exhaust the stack.
  const rapidjson::ParseResult parsed =
      ParseJsonDocumentExactly<rapidjson::kParseIterativeFlag>(document_, contents_.data(), contents_.size());
  if (parsed.IsError()) {
    OXEL_LOG_ERROR("Parse() failed with error %d", static_cast<int>(parsed.Code()));
    contents_.clear();
    return;
  }
  valid_ = true;
}

// Walks one path element at a time: an array takes the element as an index, an object as a key. In
// {"servers":[{"port":80},{"port":81}]}, path "servers.1" with name "port" finds 81. The name is
// not split, so "a.b" there is a single key. With an empty name the result is the value at the
// path itself.
Json::PathResult Json::Impl::GetConfigObject(const std::string& path, const std::string& name,
                                             const rapidjson::Value*& value, bool allow_array, bool log) const {
  std::vector<std::string> elements;
  string::StringUtils::Split(path, elements, '.');
  // The walk uses its own pointer, so the caller's `value` stays as it was unless the result is
  // kFound.
  const rapidjson::Value* current = value;
  for (const auto& element : elements) {
    if (current->IsArray()) {
      uint64_t index = 0;
      if (!string::FromString(index, element)) {
        if (log) OXEL_LOG_ERROR("cannot convert '%s' into array index [%s]", element.c_str(), path.c_str());
        return PathResult::kInvalidIndex;
      }
      // Compared in 64 bits before the cast to SizeType; after a cast to a 32-bit type, index
      // 4294967296 would pass as 0.
      if (index >= current->Size()) {
        if (log) OXEL_LOG_ERROR("index %" PRIu64 " is out of bounds [%s]", index, path.c_str());
        return PathResult::kInvalidIndex;
      }
      current = &(*current)[static_cast<rapidjson::SizeType>(index)];
      continue;
    }
    if (current->IsObject()) {
      // The key refers to the element's characters without copying them, which works because the
      // element outlives the key.
      const rapidjson::Value key(rapidjson::StringRef(element.data(), element.size()));
      const auto member = current->FindMember(key);
      if (member != current->MemberEnd()) {
        current = &member->value;
        continue;
      }
    }
    // Also reached when the path tries to go deeper into a plain value such as a number.
    if (log) OXEL_LOG_ERROR("'%s' is not found in the path '%s'", element.c_str(), path.c_str());
    return PathResult::kMemberNotFound;
  }
  // Tests where the path ends, before the name is looked up. A named member that is itself an
  // array is not stopped here; the typed getters refuse it by its type.
  if (current->IsArray() && !allow_array) {
    if (log) OXEL_LOG_ERROR("path '%s' leads to array", path.c_str());
    return PathResult::kLeadsToArray;
  }
  if (!name.empty()) {
    // A missing name is not logged even when `log` is set; the typed getters write their own
    // message for it.
    if (!current->IsObject()) return PathResult::kParameterNotFound;
    const rapidjson::Value key(rapidjson::StringRef(name.data(), name.size()));
    const auto member = current->FindMember(key);
    if (member == current->MemberEnd()) return PathResult::kParameterNotFound;
    current = &member->value;
  }
  value = current;
  return PathResult::kFound;
}

// Absence is a normal answer here, so the walk runs without logging, and arrays count as existing.
// Two empty arguments name no parameter and give false instead of finding the root.
bool Json::Impl::ParameterExists(const std::string& path, const std::string& name) const {
  if (path.empty() && name.empty()) return false;
  if (OXEL_CHECK_FAILED(!document_.IsObject())) return false;
  const rapidjson::Value* value = &document_;
  return GetConfigObject(path, name, value, true, false) == PathResult::kFound;
}

bool Json::Impl::GetUIntParameter(const std::string& path, const std::string& name, uint64_t& value) const {
  const rapidjson::Value* found = &document_;
  // A broken path therefore logs twice: the walk names the element that failed, then this message
  // names the parameter.
  if (GetConfigObject(path, name, found, false, true) != PathResult::kFound) {
    log::Log(log::Severity::kFatal, "Unsigned integer parameter '%s' does not exist at the path '%s'", name.c_str(),
             path.c_str());
    return false;
  }
  // Nothing is converted: -1 and the quoted "5" are both refused. `value` is written only on
  // success, so a default set by the caller survives a failure.
  if (!found->IsUint64()) {
    log::Log(log::Severity::kFatal, "Parameter '%s' at '%s' is not an unsigned integer", name.c_str(), path.c_str());
    return false;
  }
  value = found->GetUint64();
  return true;
}

bool Json::Impl::GetStringParameter(const std::string& path, const std::string& name, std::string& value) const {
  const rapidjson::Value* found = &document_;
  if (GetConfigObject(path, name, found, false, true) != PathResult::kFound) {
    log::Log(log::Severity::kFatal, "String parameter '%s' does not exist at the path '%s'", name.c_str(),
             path.c_str());
    return false;
  }
  // A number or boolean is refused, not turned into text, and `value` then keeps its previous
  // content.
  if (!found->IsString()) {
    log::Log(log::Severity::kFatal, "Parameter '%s' at '%s' is not a string", name.c_str(), path.c_str());
    return false;
  }
  value.assign(found->GetString());
  return true;
}

// The Impl is created even for text that is rejected, so the forwarding methods can use impl_
// without a null check.
Json::Json(std::string contents) : impl_(std::make_unique<Impl>(std::move(contents))) {}

// Defined here, after Impl, because deleting through the unique_ptr needs the complete type.
Json::~Json() = default;

bool Json::IsValid() const { return impl_->IsValid(); }

bool Json::ParameterExists(const std::string& path, const std::string& name) const {
  return impl_->ParameterExists(path, name);
}

Json::PathResult Json::GetConfigObject(const std::string& path, const std::string& name, bool allow_array,
                                       bool log) const {
  return impl_->GetConfigObject(path, name, allow_array, log);
}

bool Json::GetUIntParameter(const std::string& path, const std::string& name, uint64_t& value) const {
  return impl_->GetUIntParameter(path, name, value);
}

bool Json::GetStringParameter(const std::string& path, const std::string& name, std::string& value) const {
  return impl_->GetStringParameter(path, name, value);
}

}  // namespace oxel::core
