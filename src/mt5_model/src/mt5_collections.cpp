/*
 * Keeps the gateway's current symbols, groups and users in memory and finds them by name or login.
 * Symbols and groups have two maps each, one by narrow and one by Unicode name, whose entries
 * share one object; adding and deleting work on both. The plain collections do the work without
 * locking, and their ThreadSafe counterparts take a lock and call them. Lookups hand out shared
 * pointers, so an object stays alive for its holder after it is replaced or deleted here.
 */
#include "oxel/mt5_model/mt5_collections.h"

#include <mutex>
#include <shared_mutex>

#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"

namespace oxel::mt5 {
namespace {

// A lookup in a map of entries: absent gives nothing silently, an empty or invalid entry gives
// nothing with a line.
template <typename Map, typename Key>
auto Lookup(const Map& map, const Key& key) -> decltype(map.begin()->second.object) {
  const auto iter = map.find(key);
  if (iter == map.cend()) return nullptr;
  // The validity stored with the entry answers, so a lookup does not reach into the object.
  if (!iter->second.object || !iter->second.valid) {
    // Logged by a direct call instead of OXEL_CHECK_FAILED, so the line can carry a condition text
    // that differs from the test made here.
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "!iter->second || !iter->second->IsValid()");
    return nullptr;
  }
  // Returns a copy of the shared pointer, made while the caller's lock, if there is one, is still
  // held.
  return iter->second.object;
}

// Takes a snapshot in the map's own iteration order: later additions and deletions do not show in
// the vector, but the objects in it are shared with the collection.
template <typename Map>
auto AllOf(const Map& map) -> std::vector<decltype(map.begin()->second.object)> {
  std::vector<decltype(map.begin()->second.object)> all;
  all.reserve(map.size());
  for (const auto& iter : map) {
    // Empty entries are left out, so the result can be shorter than Count.
    if (OXEL_CHECK_FAILED(!iter.second)) continue;
    all.push_back(iter.second.object);
  }
  return all;
}

template <typename T>
detail::Entry<T> MakeEntry(std::shared_ptr<T> object) {
  // Must be read before the move on the next line empties the pointer. Validity is asked once,
  // here; an object that changed it later would still be judged by this value.
  const bool valid = object && object->IsValid();
  return {std::move(object), valid};
}

}  // namespace

// ---------------------------------------------------------------------------------------------------
// Symbols

std::shared_ptr<IMt5Symbol> Mt5SymbolCollection::GetByName(std::string_view name) const {
  // Converted by hand because absl's view type need not be the same as the standard one.
  return Lookup(symbols_by_name_map_, absl::string_view(name.data(), name.size()));
}

std::shared_ptr<IMt5Symbol> Mt5SymbolCollection::GetByUnicodeName(std::u16string_view name) const {
  return Lookup(symbols_by_unicode_name_map_, name);
}

// Adds the symbol or replaces the one of the same name. The checks come before the first
// insertion, so a refused symbol leaves both maps as they were.
bool Mt5SymbolCollection::AddOrUpdate(std::shared_ptr<IMt5Symbol> mt5_symbol) {
  if (OXEL_CHECK_FAILED(!mt5_symbol || !mt5_symbol->IsValid())) return false;
  const std::string& name = mt5_symbol->GetName();
  const std::u16string& unicode_name = mt5_symbol->GetUnicodeName();
  if (OXEL_CHECK_FAILED(name.empty())) return false;
  if (OXEL_CHECK_FAILED(unicode_name.empty())) return false;
  symbols_by_name_map_.insert_or_assign(name, MakeEntry(mt5_symbol));
  // The pointer may be moved only in this second insertion. unicode_name refers into the symbol,
  // which the entry just made in the other map keeps alive.
  symbols_by_unicode_name_map_.insert_or_assign(unicode_name, MakeEntry(std::move(mt5_symbol)));
  return true;
}

// Starts from the Unicode name and takes the narrow one from the stored symbol, so the caller
// needs only one of them.
bool Mt5SymbolCollection::Delete(std::u16string_view unicode_name) {
  const auto iter1 = symbols_by_unicode_name_map_.find(unicode_name);
  if (OXEL_CHECK_FAILED(iter1 == symbols_by_unicode_name_map_.cend())) return false;
  if (OXEL_CHECK_FAILED(!iter1->second || !iter1->second->IsValid())) return false;
  const auto iter2 = symbols_by_name_map_.find(iter1->second.object->GetName());
  // The entry is dropped only after its name has been used to find the other one.
  symbols_by_unicode_name_map_.erase(iter1);
  // False here does not mean that nothing changed: the Unicode entry is already gone.
  if (OXEL_CHECK_FAILED(iter2 == symbols_by_name_map_.cend())) return false;
  symbols_by_name_map_.erase(iter2);
  return true;
}

std::vector<std::shared_ptr<IMt5Symbol>> Mt5SymbolCollection::GetAll() const { return AllOf(symbols_by_name_map_); }

// Counts one map only, as a symbol has an entry in each and adding both sizes would count it
// twice.
size_t Mt5SymbolCollection::Count() const { return symbols_by_name_map_.size(); }

// Readers share the lock, writers take it alone. The base method is called by its qualified name:
// an unqualified call would come back to this override and lock the mutex a second time on the
// same thread.
std::shared_ptr<IMt5Symbol> Mt5SymbolCollectionThreadSafe::GetByName(std::string_view name) const {
  std::shared_lock lock(mutex_);
  return Mt5SymbolCollection::GetByName(name);
}

std::shared_ptr<IMt5Symbol> Mt5SymbolCollectionThreadSafe::GetByUnicodeName(std::u16string_view name) const {
  std::shared_lock lock(mutex_);
  return Mt5SymbolCollection::GetByUnicodeName(name);
}

bool Mt5SymbolCollectionThreadSafe::AddOrUpdate(std::shared_ptr<IMt5Symbol> mt5_symbol) {
  std::unique_lock lock(mutex_);
  return Mt5SymbolCollection::AddOrUpdate(std::move(mt5_symbol));
}

bool Mt5SymbolCollectionThreadSafe::Delete(std::u16string_view unicode_name) {
  std::unique_lock lock(mutex_);
  return Mt5SymbolCollection::Delete(unicode_name);
}

// The lock covers only the copying, so the caller can walk the result without holding up writers.
std::vector<std::shared_ptr<IMt5Symbol>> Mt5SymbolCollectionThreadSafe::GetAll() const {
  std::shared_lock lock(mutex_);
  return Mt5SymbolCollection::GetAll();
}

size_t Mt5SymbolCollectionThreadSafe::Count() const {
  std::shared_lock lock(mutex_);
  return Mt5SymbolCollection::Count();
}

// ---------------------------------------------------------------------------------------------------
// Groups

std::shared_ptr<IMt5Group> Mt5GroupCollection::GetByName(std::string_view name) const {
  return Lookup(groups_by_name_map_, absl::string_view(name.data(), name.size()));
}

std::shared_ptr<IMt5Group> Mt5GroupCollection::GetByUnicodeName(std::u16string_view name) const {
  return Lookup(groups_by_unicode_name_map_, name);
}

// Clears the mark first, so a group that matched an earlier pattern list loses it when no current
// pattern matches. An empty list marks no group. The first match ends the search, so the order of
// patterns does not affect the result.
void Mt5GroupCollection::Mark(IMt5Group& group) const {
  group.SetPatternMatched(false);
  for (const std::string& pattern : group_patterns_) {
    if (string::IsMatch(pattern.c_str(), group.GetName().c_str())) {
      group.SetPatternMatched(true);
      return;
    }
  }
}

bool Mt5GroupCollection::AddOrUpdate(std::shared_ptr<IMt5Group> mt5_group) {
  if (OXEL_CHECK_FAILED(!mt5_group || !mt5_group->IsValid())) return false;
  const std::string& name = mt5_group->GetName();
  const std::u16string& unicode_name = mt5_group->GetUnicodeName();
  if (OXEL_CHECK_FAILED(name.empty())) return false;
  if (OXEL_CHECK_FAILED(unicode_name.empty())) return false;
  // Marked before it is inserted, so a lookup cannot return a group still without its mark.
  Mark(*mt5_group);
  groups_by_name_map_.insert_or_assign(name, MakeEntry(mt5_group));
  groups_by_unicode_name_map_.insert_or_assign(unicode_name, MakeEntry(std::move(mt5_group)));
  return true;
}

bool Mt5GroupCollection::Delete(std::u16string_view unicode_name) {
  const auto iter1 = groups_by_unicode_name_map_.find(unicode_name);
  if (OXEL_CHECK_FAILED(iter1 == groups_by_unicode_name_map_.cend())) return false;
  if (OXEL_CHECK_FAILED(!iter1->second || !iter1->second->IsValid())) return false;
  const auto iter2 = groups_by_name_map_.find(iter1->second.object->GetName());
  groups_by_unicode_name_map_.erase(iter1);
  // As with symbols, the Unicode entry has been removed even when this returns false.
  if (OXEL_CHECK_FAILED(iter2 == groups_by_name_map_.cend())) return false;
  groups_by_name_map_.erase(iter2);
  return true;
}

// Replaces the whole list and marks the held groups again; groups added later are marked by
// AddOrUpdate. Walking one map is enough, because both hold the same objects. Holders of a group
// found earlier see the new mark too.
void Mt5GroupCollection::SetGroupPatterns(std::vector<std::string> patterns) {
  group_patterns_ = std::move(patterns);
  for (const auto& iter : groups_by_name_map_) {
    if (OXEL_CHECK_FAILED(!iter.second)) continue;
    Mark(*iter.second.object);
  }
}

std::vector<std::shared_ptr<IMt5Group>> Mt5GroupCollection::GetAll() const { return AllOf(groups_by_name_map_); }

size_t Mt5GroupCollection::Count() const { return groups_by_name_map_.size(); }

std::shared_ptr<IMt5Group> Mt5GroupCollectionThreadSafe::GetByName(std::string_view name) const {
  std::shared_lock lock(mutex_);
  return Mt5GroupCollection::GetByName(name);
}

std::shared_ptr<IMt5Group> Mt5GroupCollectionThreadSafe::GetByUnicodeName(std::u16string_view name) const {
  std::shared_lock lock(mutex_);
  return Mt5GroupCollection::GetByUnicodeName(name);
}

bool Mt5GroupCollectionThreadSafe::AddOrUpdate(std::shared_ptr<IMt5Group> mt5_group) {
  std::unique_lock lock(mutex_);
  return Mt5GroupCollection::AddOrUpdate(std::move(mt5_group));
}

bool Mt5GroupCollectionThreadSafe::Delete(std::u16string_view unicode_name) {
  std::unique_lock lock(mutex_);
  return Mt5GroupCollection::Delete(unicode_name);
}

void Mt5GroupCollectionThreadSafe::SetGroupPatterns(std::vector<std::string> patterns) {
  // Exclusive although no entry is added or removed: the pattern list and the marks of the groups
  // are written.
  std::unique_lock lock(mutex_);
  Mt5GroupCollection::SetGroupPatterns(std::move(patterns));
}

std::vector<std::shared_ptr<IMt5Group>> Mt5GroupCollectionThreadSafe::GetAll() const {
  std::shared_lock lock(mutex_);
  return Mt5GroupCollection::GetAll();
}

size_t Mt5GroupCollectionThreadSafe::Count() const {
  std::shared_lock lock(mutex_);
  return Mt5GroupCollection::Count();
}

// ---------------------------------------------------------------------------------------------------
// Users

std::shared_ptr<IMt5User> Mt5UserCollection::Get(uint64_t login) const { return Lookup(mt5_users_, login); }

// Login 0 is refused as no login. Validity is not required, unlike for symbols and groups: an
// invalid user with a login is stored and counted, but Get gives nothing for it and logs a line.
bool Mt5UserCollection::AddOrUpdate(std::shared_ptr<IMt5User> mt5_user) {
  if (OXEL_CHECK_FAILED(!mt5_user || !mt5_user->GetLogin())) return false;
  // Read before the move below, since the order in which the arguments of one call are evaluated
  // is not fixed.
  const uint64_t login = mt5_user->GetLogin();
  mt5_users_.insert_or_assign(login, MakeEntry(std::move(mt5_user)));
  return true;
}

// Works for an invalid user too, as only the login is looked up. An unknown login is logged and
// gives false.
bool Mt5UserCollection::Delete(uint64_t login) {
  const auto iter = mt5_users_.find(login);
  if (OXEL_CHECK_FAILED(iter == mt5_users_.cend())) return false;
  mt5_users_.erase(iter);
  return true;
}

size_t Mt5UserCollection::Count() const { return mt5_users_.size(); }

// The returned pointer keeps the user alive after the lock is released, even if another thread
// deletes that login at once.
std::shared_ptr<IMt5User> Mt5UserCollectionThreadSafe::Get(uint64_t login) const {
  std::shared_lock lock(mutex_);
  return Mt5UserCollection::Get(login);
}

bool Mt5UserCollectionThreadSafe::AddOrUpdate(std::shared_ptr<IMt5User> mt5_user) {
  std::unique_lock lock(mutex_);
  return Mt5UserCollection::AddOrUpdate(std::move(mt5_user));
}

bool Mt5UserCollectionThreadSafe::Delete(uint64_t login) {
  std::unique_lock lock(mutex_);
  return Mt5UserCollection::Delete(login);
}

size_t Mt5UserCollectionThreadSafe::Count() const {
  std::shared_lock lock(mutex_);
  return Mt5UserCollection::Count();
}

}  // namespace oxel::mt5
