/*
 * Supplies spec builders with ready defaults and a listener that takes the gateway's place in the
 * tests. RecordingGateway turns a reported change into one short line of text and then applies it
 * to a collection, so a test can compare both the order of calls and the state they leave behind.
 * Name mapping is answered from the config the gateway was built with. The call list has its own
 * lock, which is not held while the collections are changed.
 */
#pragma once

// What the MT5 model's tests share: a started stand-in MT5 server per test, builders of the
// stand-in's objects, and a gateway that keeps every change the subscribers hand it.

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_model/mt5_change_listener.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5_model/mt5_gateway_config.h"
#include "oxel/mt5_server/control.h"
#include "oxel/support/owned.h"
#include "oxel/support/stand_in.h"

namespace oxel::mt5::testing {

using mt5server::Control;

using ::oxel::testing::Owned;

using ::oxel::testing::SymbolSpec;

inline constexpr int64_t kMonday20240101 = 1704067200;  // 2024-01-01 00:00 UTC

inline mt5server::GroupSpec GroupSpec(const std::u16string& name, std::vector<mt5server::GroupSymbolSpec> symbols = {}) {
  mt5server::GroupSpec spec;
  spec.name = name;
  spec.currency = u"USD";
  spec.symbols = std::move(symbols);
  return spec;
}

inline mt5server::UserSpec UserSpec(uint64_t login, const std::u16string& group = u"real\\standard") {
  mt5server::UserSpec spec;
  spec.login = login;
  spec.group = group;
  spec.color = 0x00FF00;
  return spec;
}

class StandInTest : public ::oxel::testing::StartedStandInTest {};

// The gateway's side of the change subscribers: keeps what they report in thread-safe collections
// and writes each call down, in order.
class RecordingGateway final : public IMt5ChangeListener {
 public:
  // Without a config both mapping queries answer empty, which is enough for tests of groups and
  // users. With valid set to false only IsValid() changes: recording still works, so a call that
  // slips through shows up in Calls().
  explicit RecordingGateway(std::shared_ptr<const IMt5GatewayConfig> config = nullptr, bool valid = true)
      : config_(std::move(config)), valid_(valid) {}

  bool IsValid() const override { return valid_; }
  void OnMt5GroupAddedOrUpdated(std::shared_ptr<IMt5Group> mt5_group) override {
    // The line has to be written first, because the move below leaves mt5_group null.
    Add("group " + mt5_group->GetName() + (mt5_group->IsValid() ? "" : " (invalid)"));
    groups.AddOrUpdate(std::move(mt5_group));
  }
  void OnMt5GroupDeleted(const std::u16string& name) override {
    Add("group- " + Convert::FromUnicodeString(name));
    groups.Delete(name);
  }
  void OnMt5SymbolAddedOrUpdated(std::shared_ptr<IMt5Symbol> mt5_symbol) override {
    Add("symbol " + mt5_symbol->GetName() + " <- " + mt5_symbol->GetEcnSymbol());
    symbols.AddOrUpdate(std::move(mt5_symbol));
  }
  void OnMt5SymbolDeleted(const std::u16string& name, const std::string& ecn_name) override {
    Add("symbol- " + Convert::FromUnicodeString(name) + " <- " + ecn_name);
    symbols.Delete(name);
  }
  void OnMt5UserAddedOrUpdated(std::shared_ptr<IMt5User> mt5_user) override {
    Add("user " + std::to_string(mt5_user->GetLogin()));
    // Runs after the line is written and with mutex_ released, so the hook may itself use Calls()
    // or ClearCalls() without deadlocking.
    if (on_user) on_user(*mt5_user);
    users.AddOrUpdate(std::move(mt5_user));
  }
  void OnMt5UserDeleted(uint64_t login) override {
    Add("user- " + std::to_string(login));
    users.Delete(login);
  }
  std::string GetEcnSymbolName(const std::u16string& name) const override {
    return config_ ? config_->GetEcnSymbolName(Convert::FromUnicodeString(name)) : std::string();
  }
  std::vector<std::string> GetMt5SymbolsMappedToSource(const std::string& ecn_name) const override {
    // The set is copied in its sorted order, so EURUSD.ecn comes before EURUSD.pro. A null result
    // becomes an empty list.
    const std::set<std::string>* names = config_ ? config_->GetMt5SymbolsMappedToSource(ecn_name) : nullptr;
    return names ? std::vector<std::string>(names->begin(), names->end()) : std::vector<std::string>();
  }

  std::vector<std::string> Calls() const {
    // Returns a copy made under the lock, so later calls cannot change a list that a test is
    // comparing.
    std::lock_guard lock(mutex_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mutex_);
    calls_.clear();
  }

  // Called with every user passed on, before it is stored; set before subscribing.
  std::function<void(const IMt5User&)> on_user;
  Mt5SymbolCollectionThreadSafe symbols;
  Mt5GroupCollectionThreadSafe groups;
  Mt5UserCollectionThreadSafe users;

 private:
  void Add(std::string call) {
    std::lock_guard lock(mutex_);
    calls_.push_back(std::move(call));
  }

  std::shared_ptr<const IMt5GatewayConfig> config_;
  bool valid_;
  mutable std::mutex mutex_;
  std::vector<std::string> calls_;
};

}  // namespace oxel::mt5::testing
