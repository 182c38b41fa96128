#pragma once

// The MT5 symbols, groups and users the gateway knows, by name or login.
//
// Every worker keeps one plain collection of each kind and changes it only on its own thread; the
// central gateway object keeps thread-safe ones that several threads read while MT5 changes arrive.
// Lookups hand out shared ownership, so an object looked up stays alive even when a change removes
// or replaces it a moment later on another thread. A lookup allocates nothing.
//
// Thread safety: the plain collections are used by one thread at a time; the ...ThreadSafe ones may be
// used by any number of threads at once (lookups share a reader lock, changes take it alone).

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "absl/container/flat_hash_map.h"
#include "absl/hash/hash.h"
#include "absl/strings/string_view.h"

#include "oxel/core/read_mostly_shared_mutex.h"
#include "oxel/mt5_model/mt5_group.h"
#include "oxel/mt5_model/mt5_symbol.h"
#include "oxel/mt5_model/mt5_user.h"

namespace oxel::mt5 {

class IMt5SymbolCollection {
 public:
  virtual ~IMt5SymbolCollection() = default;

  // The symbol, or empty; an entry that is not valid is refused with a line.
  virtual std::shared_ptr<IMt5Symbol> GetByName(std::string_view name) const = 0;
  virtual std::shared_ptr<IMt5Symbol> GetByUnicodeName(std::u16string_view name) const = 0;
  // Puts a valid symbol under both its names, replacing what was there; false (with a line) when the
  // symbol is refused.
  virtual bool AddOrUpdate(std::shared_ptr<IMt5Symbol> mt5_symbol) = 0;
  // False (with a line) when there is nothing to remove.
  virtual bool Delete(std::u16string_view unicode_name) = 0;
  virtual std::vector<std::shared_ptr<IMt5Symbol>> GetAll() const = 0;
  virtual size_t Count() const = 0;
};

class IMt5GroupCollection {
 public:
  virtual ~IMt5GroupCollection() = default;

  virtual std::shared_ptr<IMt5Group> GetByName(std::string_view name) const = 0;
  virtual std::shared_ptr<IMt5Group> GetByUnicodeName(std::u16string_view name) const = 0;
  // Marks the group against the current patterns, then stores it as symbols are stored.
  virtual bool AddOrUpdate(std::shared_ptr<IMt5Group> mt5_group) = 0;
  virtual bool Delete(std::u16string_view unicode_name) = 0;
  // Replaces the gateway's group masks and marks every group against them ('*' and '?' wildcards,
  // case-sensitive, the first matching mask decides).
  virtual void SetGroupPatterns(std::vector<std::string> patterns) = 0;
  virtual std::vector<std::shared_ptr<IMt5Group>> GetAll() const = 0;
  virtual size_t Count() const = 0;
};

class IMt5UserCollection {
 public:
  virtual ~IMt5UserCollection() = default;

  virtual std::shared_ptr<IMt5User> Get(uint64_t login) const = 0;
  // Refuses only an empty pointer and login 0; a user invalid for another reason is stored.
  virtual bool AddOrUpdate(std::shared_ptr<IMt5User> mt5_user) = 0;
  virtual bool Delete(uint64_t login) = 0;
  virtual size_t Count() const = 0;
};

namespace detail {
// An entry of a collection: the object and whether it was valid when stored (objects never change
// validity), so a lookup answers without touching the object.
template <typename T>
struct Entry {
  explicit operator bool() const { return object != nullptr; }
  T* operator->() const { return object.get(); }

  std::shared_ptr<T> object;
  bool valid = false;
};
// Hashing and equality that let a map keyed by a UTF-16 string be searched with a view, without a
// copy (narrow string keys are searched by view out of the box).
struct Utf16Hash {
  using is_transparent = void;
  size_t operator()(std::u16string_view text) const {
    return absl::Hash<absl::string_view>{}(
        absl::string_view(reinterpret_cast<const char*>(text.data()), text.size() * sizeof(char16_t)));
  }
};
struct Utf16Equal {
  using is_transparent = void;
  bool operator()(std::u16string_view lhs, std::u16string_view rhs) const { return lhs == rhs; }
};
template <typename T>
using ByName = absl::flat_hash_map<std::string, Entry<T>>;
template <typename T>
using ByUnicodeName = absl::flat_hash_map<std::u16string, Entry<T>, Utf16Hash, Utf16Equal>;
}  // namespace detail

class Mt5SymbolCollection : public IMt5SymbolCollection {
 public:
  std::shared_ptr<IMt5Symbol> GetByName(std::string_view name) const override;
  std::shared_ptr<IMt5Symbol> GetByUnicodeName(std::u16string_view name) const override;
  bool AddOrUpdate(std::shared_ptr<IMt5Symbol> mt5_symbol) override;
  bool Delete(std::u16string_view unicode_name) override;
  std::vector<std::shared_ptr<IMt5Symbol>> GetAll() const override;
  size_t Count() const override;

 private:
  detail::ByName<IMt5Symbol> symbols_by_name_map_;
  detail::ByUnicodeName<IMt5Symbol> symbols_by_unicode_name_map_;
};

class Mt5SymbolCollectionThreadSafe final : public Mt5SymbolCollection {
 public:
  std::shared_ptr<IMt5Symbol> GetByName(std::string_view name) const override;
  std::shared_ptr<IMt5Symbol> GetByUnicodeName(std::u16string_view name) const override;
  bool AddOrUpdate(std::shared_ptr<IMt5Symbol> mt5_symbol) override;
  bool Delete(std::u16string_view unicode_name) override;
  std::vector<std::shared_ptr<IMt5Symbol>> GetAll() const override;
  size_t Count() const override;

 private:
  mutable threading::ReadMostlySharedMutex mutex_;
};

class Mt5GroupCollection : public IMt5GroupCollection {
 public:
  std::shared_ptr<IMt5Group> GetByName(std::string_view name) const override;
  std::shared_ptr<IMt5Group> GetByUnicodeName(std::u16string_view name) const override;
  bool AddOrUpdate(std::shared_ptr<IMt5Group> mt5_group) override;
  bool Delete(std::u16string_view unicode_name) override;
  void SetGroupPatterns(std::vector<std::string> patterns) override;
  std::vector<std::shared_ptr<IMt5Group>> GetAll() const override;
  size_t Count() const override;

 private:
  void Mark(IMt5Group& group) const;

  detail::ByName<IMt5Group> groups_by_name_map_;
  detail::ByUnicodeName<IMt5Group> groups_by_unicode_name_map_;
  std::vector<std::string> group_patterns_;
};

class Mt5GroupCollectionThreadSafe final : public Mt5GroupCollection {
 public:
  std::shared_ptr<IMt5Group> GetByName(std::string_view name) const override;
  std::shared_ptr<IMt5Group> GetByUnicodeName(std::u16string_view name) const override;
  bool AddOrUpdate(std::shared_ptr<IMt5Group> mt5_group) override;
  bool Delete(std::u16string_view unicode_name) override;
  void SetGroupPatterns(std::vector<std::string> patterns) override;
  std::vector<std::shared_ptr<IMt5Group>> GetAll() const override;
  size_t Count() const override;

 private:
  mutable threading::ReadMostlySharedMutex mutex_;
};

class Mt5UserCollection : public IMt5UserCollection {
 public:
  std::shared_ptr<IMt5User> Get(uint64_t login) const override;
  bool AddOrUpdate(std::shared_ptr<IMt5User> mt5_user) override;
  bool Delete(uint64_t login) override;
  size_t Count() const override;

 private:
  absl::flat_hash_map<uint64_t, detail::Entry<IMt5User>> mt5_users_;
};

class Mt5UserCollectionThreadSafe final : public Mt5UserCollection {
 public:
  std::shared_ptr<IMt5User> Get(uint64_t login) const override;
  bool AddOrUpdate(std::shared_ptr<IMt5User> mt5_user) override;
  bool Delete(uint64_t login) override;
  size_t Count() const override;

 private:
  mutable threading::ReadMostlySharedMutex mutex_;
};

}  // namespace oxel::mt5
