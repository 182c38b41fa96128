// TEMPORARY stand-ins for the central gateway and the market-data subscriber, whose real definitions
// are built beside this library at the same time. They let this library link and run alone: the
// gateway they make is not valid (so a start refuses it), and the subscriber sends nothing. Delete
// this file when the real definitions are merged.

#include "oxel/mt5/market_data_update_subscriber.h"
#include "oxel/mt5/mt5_gateway.h"

namespace oxel::mt5 {
namespace {

// Holds no state and starts no threads, so its methods can be called from several threads at once
// and in any order, and none of them has an effect that a later call could see.
class UnbuiltMt5Gateway final : public IMt5Gateway {
 public:
  // The factory's callers test this rather than a null pointer, so the constant false is what
  // keeps the empty methods below out of service.
  bool IsValid() const override { return false; }
  void OnMt5GroupAddedOrUpdated(std::shared_ptr<IMt5Group>) override {}
  void OnMt5GroupDeleted(const std::u16string&) override {}
  void OnMt5SymbolAddedOrUpdated(std::shared_ptr<IMt5Symbol>) override {}
  void OnMt5SymbolDeleted(const std::u16string&, const std::string&) override {}
  void OnMt5UserAddedOrUpdated(std::shared_ptr<IMt5User>) override {}
  void OnMt5UserDeleted(uint64_t) override {}
  // Both symbol lookups come back empty whatever was added before, so no name maps in either
  // direction.
  std::string GetEcnSymbolName(const std::u16string&) const override { return {}; }
  std::vector<std::string> GetMt5SymbolsMappedToSource(const std::string&) const override { return {}; }
  void OnConfigChanged(std::shared_ptr<IMt5GatewayConfig>) override {}
  void OnStarted() override {}
  // Returns at once, as there is no link to close and no worker to drain.
  void OnStopped() override {}
  void OnSymbolAdded(const char16_t*, const std::string&) override {}
  void OnSymbolDeleted(const char16_t*) override {}
  // From here on each request is taken by value and destroyed on return; the method itself sends
  // no confirmation or rejection.
  void PlacePendingOrder(Mt5Request) override {}
  void DeletePendingOrder(Mt5Request) override {}
  void OrderExpiration(Mt5Request) override {}
  void ActivatePendingOrder(Mt5Request) override {}
  void ActivateStopLimit(Mt5Request) override {}
  void ActivateStopLoss(Mt5Request) override {}
  void ActivateTakeProfit(Mt5Request) override {}
  void StopoutOrder(Mt5Request) override {}
  void StopoutPosition(Mt5Request) override {}
  void MarketOrder(Mt5Request) override {}
  void CloseBy(Mt5Request) override {}
  void ModifySLTP(Mt5Request) override {}
  void ModifyPendingOrder(Mt5Request) override {}
  void DealerCloseBy(Mt5Request) override {}
  void DealerPlacePendingOrder(Mt5Request) override {}
  void DealerDeletePendingOrder(Mt5Request) override {}
  void DealerActivateStopLimit(Mt5Request) override {}
  void DealerActivatePendingOrder(Mt5Request) override {}
  void DealerModifySLTP(Mt5Request) override {}
  void DealerModifyPendingOrder(Mt5Request) override {}
  void DealerPositionExecute(Mt5Request) override {}
};

// Remembers no levels per symbol, which leaves ClearPrices nothing to forget.
class SilentMarketDataUpdateSubscriber final : public metatrader::IMarketDataUpdateSubscriber {
 public:
  // The stream is not read, so whatever it offers is left unconsumed.
  void OnMarketDataSnapshot(metatrader::IPriceStream&) override {}
  void ClearPrices(const std::string&) override {}
};

}  // namespace

// No argument is used: the shared pointers passed by value are let go when the call ends, and the
// gateway keeps none of them alive.
std::shared_ptr<IMt5Gateway> CreateMt5Gateway(std::shared_ptr<IMt5GatewayApi>, std::shared_ptr<log::ILoggerManager>,
                                              std::shared_ptr<metatrader::IConfiguration>,
                                              const std::shared_ptr<ecn::ITransportClientFactory>&,
                                              const std::vector<std::shared_ptr<Mt5PublishPortContext>>&,
                                              const std::set<ecn::Symbol>&) {
  return std::make_shared<UnbuiltMt5Gateway>();
}

// The API pointer is neither stored nor dereferenced, so the result puts no demand on its
// lifetime. Each call makes a separate object.
std::shared_ptr<metatrader::IMarketDataUpdateSubscriber> CreateMarketDataUpdateSubscriber(
    mt5api::IMTGatewayAPI*, std::shared_ptr<IMt5SymbolCollection>) {
  return std::make_shared<SilentMarketDataUpdateSubscriber>();
}

}  // namespace oxel::mt5
