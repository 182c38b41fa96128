#pragma once

// The MT5 group names known to the configuration API, each once, in the order they were first added.
// Kept in memory only. Thread safety: every operation may be called from any thread at any time.

#include <mutex>
#include <string>
#include <vector>

namespace oxel::metatrader {

class IMtGroupNameCollection {
 public:
  virtual ~IMtGroupNameCollection() = default;
  // Adds a name not yet held; true also when it is held already. False for an empty name.
  virtual bool AddOrUpdate(const std::string& name) = 0;
  // Removes the name; true also when it was not held. False for an empty name.
  virtual bool Delete(const std::string& name) = 0;
  // A copy of the names, in order.
  virtual std::vector<std::string> GetAll() const = 0;
};

class MtGroupNameCollection final : public IMtGroupNameCollection {
 public:
  bool AddOrUpdate(const std::string& name) override;
  bool Delete(const std::string& name) override;
  std::vector<std::string> GetAll() const override;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> names_;
};

}  // namespace oxel::metatrader
