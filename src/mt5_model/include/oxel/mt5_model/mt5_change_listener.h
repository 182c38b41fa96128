#pragma once

// What the MT5 change subscribers tell the gateway: every group, symbol and user that MT5 adds,
// changes or deletes, and the two symbol-name questions they ask while doing so. The central gateway
// object implements it (its own interface derives from this one); this model only calls it.
//
// Thread safety: the subscribers call it on the thread that subscribes (the initial loads) and on
// MT5 API threads (the changes), possibly several at once; the implementation guards itself.

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "oxel/mt5_model/mt5_group.h"
#include "oxel/mt5_model/mt5_symbol.h"
#include "oxel/mt5_model/mt5_user.h"

namespace oxel::mt5 {

class IMt5ChangeListener {
 public:
  virtual ~IMt5ChangeListener() = default;

  virtual bool IsValid() const = 0;
  // A new object built from MT5's; groups and users are passed on even when not valid, so the
  // receiver decides (and logs) what it refuses.
  virtual void OnMt5GroupAddedOrUpdated(std::shared_ptr<IMt5Group> mt5_group) = 0;
  virtual void OnMt5GroupDeleted(const std::u16string& unicode_group_name) = 0;
  // A valid symbol with its ECN symbol set (at most 15 characters).
  virtual void OnMt5SymbolAddedOrUpdated(std::shared_ptr<IMt5Symbol> mt5_symbol) = 0;
  virtual void OnMt5SymbolDeleted(const std::u16string& unicode_symbol_name, const std::string& ecn_symbol_name) = 0;
  virtual void OnMt5UserAddedOrUpdated(std::shared_ptr<IMt5User> mt5_user) = 0;
  virtual void OnMt5UserDeleted(uint64_t login) = 0;
  // The ECN symbol that feeds an MT5 symbol under the current settings; empty when none does.
  virtual std::string GetEcnSymbolName(const std::u16string& unicode_symbol_name) const = 0;
  // The MT5 symbols fed from an ECN symbol under the current settings, in ascending order.
  virtual std::vector<std::string> GetMt5SymbolsMappedToSource(const std::string& ecn_symbol_name) const = 0;
};

}  // namespace oxel::mt5
