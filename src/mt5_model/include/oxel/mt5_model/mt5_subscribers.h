#pragma once

// The sinks through which MT5 reports changes of its groups, symbols and users. Each subscriber first
// hands every current object of its kind to the gateway (IMt5ChangeListener), then subscribes, and
// from then on turns every change into a call on the gateway with a freshly built object, or with
// the name or login of what was deleted. Dropping a subscriber unsubscribes it.
//
// Thread safety: Subscribe runs on its caller's thread; the callbacks run on MT5 API threads. The
// subscribers keep no state but their two pointers.

#include <functional>
#include <memory>

#include "oxel/mt5_model/mt5_change_listener.h"
#include "oxel/mt5_model/mt5_gateway_config.h"
#include "oxel/mt5api/gateway_api.h"

namespace oxel::mt5 {

// The longest ECN symbol name a symbol change may carry.
inline constexpr size_t kMaxEcnSymbolLength = 15;

class IMt5GroupSubscriber : public mt5api::IMTConGroupSink {
 public:
  virtual ~IMt5GroupSubscriber() = default;
  // Loads every group, then subscribes; true when both succeeded.
  virtual bool Subscribe() = 0;
};

class IMt5SymbolSubscriber : public mt5api::IMTConSymbolSink {
 public:
  virtual ~IMt5SymbolSubscriber() = default;
  // Loads every symbol the settings map to an ECN symbol, then subscribes; true when both succeeded.
  virtual bool Subscribe(std::shared_ptr<const IMt5GatewayConfig> mt5_gateway_config) = 0;
};

class IMt5UserSubscriber : public mt5api::IMTUserSink {
 public:
  virtual ~IMt5UserSubscriber() = default;
  // Loads every user, then subscribes; true when both succeeded.
  virtual bool Subscribe() = 0;
};

namespace detail {
// What the three subscribers share: the gateway they report to, the API they read from, and the
// steps around the initial load.
class Mt5SubscriberBase {
 protected:
  Mt5SubscriberBase(std::shared_ptr<IMt5ChangeListener> mt5_gateway, mt5api::IMTGatewayAPI* api);
  ~Mt5SubscriberBase() = default;

  // The gateway is present and valid; logs when not.
  bool GatewayReady() const;
  // After a successful load, the subscription; each failure logged under its call's name.
  bool LoadedAndSubscribed(bool loaded, const char* load, const std::function<mt5api::MTAPIRES()>& subscribe,
                           const char* call) const;
  // Logs a failed unsubscription.
  static void Unsubscribed(mt5api::MTAPIRES result, const char* call);

  std::shared_ptr<IMt5ChangeListener> mt5_gateway_;
  mt5api::IMTGatewayAPI* mt_gateway_api_;
};
}  // namespace detail

class Mt5GroupSubscriber final : public IMt5GroupSubscriber, private detail::Mt5SubscriberBase {
 public:
  // `api` is not owned and must outlive the subscriber.
  Mt5GroupSubscriber(std::shared_ptr<IMt5ChangeListener> mt5_gateway, mt5api::IMTGatewayAPI* api);
  ~Mt5GroupSubscriber() override;
  Mt5GroupSubscriber(const Mt5GroupSubscriber&) = delete;
  Mt5GroupSubscriber& operator=(const Mt5GroupSubscriber&) = delete;

  void OnGroupAdd(const mt5api::IMTConGroup* mt5_group) override;
  void OnGroupUpdate(const mt5api::IMTConGroup* mt5_group) override;
  void OnGroupDelete(const mt5api::IMTConGroup* mt5_group) override;
  bool Subscribe() override;

 private:
  bool InitGroups();
};

class Mt5SymbolSubscriber final : public IMt5SymbolSubscriber, private detail::Mt5SubscriberBase {
 public:
  Mt5SymbolSubscriber(std::shared_ptr<IMt5ChangeListener> mt5_gateway, mt5api::IMTGatewayAPI* api);
  ~Mt5SymbolSubscriber() override;
  Mt5SymbolSubscriber(const Mt5SymbolSubscriber&) = delete;
  Mt5SymbolSubscriber& operator=(const Mt5SymbolSubscriber&) = delete;

  void OnSymbolAdd(const mt5api::IMTConSymbol* mt_con_symbol) override;
  void OnSymbolUpdate(const mt5api::IMTConSymbol* updated_symbol) override;
  void OnSymbolDelete(const mt5api::IMTConSymbol* mt_con_symbol) override;
  bool Subscribe(std::shared_ptr<const IMt5GatewayConfig> mt5_gateway_config) override;

 private:
  bool InitSymbols(const IMt5GatewayConfig& mt5_gateway_config);
  void HandleSymbol(const mt5api::IMTConSymbol& mt_con_symbol);
  std::string EcnSymbolName(const mt5api::IMTConSymbol& mt_con_symbol) const;
};

class Mt5UserSubscriber final : public IMt5UserSubscriber, private detail::Mt5SubscriberBase {
 public:
  Mt5UserSubscriber(std::shared_ptr<IMt5ChangeListener> mt5_gateway, mt5api::IMTGatewayAPI* api);
  ~Mt5UserSubscriber() override;
  Mt5UserSubscriber(const Mt5UserSubscriber&) = delete;
  Mt5UserSubscriber& operator=(const Mt5UserSubscriber&) = delete;

  void OnUserAdd(const mt5api::IMTUser* mt5_user) override;
  void OnUserUpdate(const mt5api::IMTUser* mt5_user) override;
  void OnUserDelete(const mt5api::IMTUser* mt5_user) override;
  bool Subscribe() override;

 private:
  bool InitUsers();
};

}  // namespace oxel::mt5
