/*
 * Keeps a list of distinct group names in the order they were first added, with a mutex held
 * around each access. GetAll returns a copy, which callers can walk without the lock.
 */
#include "oxel/gateway_config/mt_group_name_collection.h"

#include <algorithm>

#include "oxel/core/logger.h"

namespace oxel::metatrader {

bool MtGroupNameCollection::AddOrUpdate(const std::string& name) {
  if (OXEL_CHECK_FAILED(name.empty())) return false;
  std::lock_guard lock(mutex_);
  if (std::find(names_.begin(), names_.end(), name) == names_.end()) names_.push_back(name);
  return true;
}

bool MtGroupNameCollection::Delete(const std::string& name) {
  if (OXEL_CHECK_FAILED(name.empty())) return false;
  std::lock_guard lock(mutex_);
  // Deleting a name that is not held changes nothing and still succeeds.
  std::erase(names_, name);
  return true;
}

std::vector<std::string> MtGroupNameCollection::GetAll() const {
  std::lock_guard lock(mutex_);
  return names_;
}

}  // namespace oxel::metatrader
