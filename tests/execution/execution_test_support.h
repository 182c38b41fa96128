#pragma once

// What the order-execution tests share: a gateway configuration over an empty document in a fresh
// folder, changed through its own operations.

#include <chrono>
#include <cstdint>
#include <fstream>
#include <memory>
#include <string>

#include "oxel/core/memory_resource.h"
#include "oxel/core/time.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/support/temp_dir.h"

namespace oxel::mt5::test_support {

// Generous: only to keep a broken build from hanging.
inline constexpr std::chrono::seconds kDeadline{20};
// MT5 extended volume of one lot, and engine quantity of one unit.
inline constexpr uint64_t kLot = 100'000'000;
inline constexpr uint64_t kUnit = 100'000'000;
// The account the tests trade for, and the tests' clock at the start.
inline constexpr uint64_t kLogin = 1001;
inline constexpr int64_t kStart = 1'000'000 * core::kTicksPerSecond;

class TestConfiguration {
 public:
  TestConfiguration() {
    const std::string path = dir_.File("gateway.cfg");
    std::ofstream(path) << "{}";
    configuration_ = std::make_shared<metatrader::Configuration>(
        path, std::make_shared<memory::SynchronizedMemoryResource>(),
        metatrader::ConfigurationSettings{"key phrase", "host.test", "phrase"});
  }

  metatrader::Configuration& operator*() const { return *configuration_; }
  metatrader::Configuration* operator->() const { return configuration_.get(); }
  const std::shared_ptr<metatrader::Configuration>& Get() const { return configuration_; }

 private:
  oxel::testing::TempDir dir_;
  std::shared_ptr<metatrader::Configuration> configuration_;
};

}  // namespace oxel::mt5::test_support

#include "oxel/mt5_model/mt5_group.h"
#include "oxel/mt5_model/mt5_order.h"
#include "oxel/mt5_model/mt5_symbol.h"
#include "oxel/mt5_server/control.h"

namespace oxel::mt5::test_support {

// An API object of the stand-in MT5 server, with the symbols and groups the tests trade, made as the
// gateway makes them.
class StandInApi {
 public:
  StandInApi() {
    mt5server::Control().Reset();
    mt5api::MTGatewayInfo info{};
    info.version = 322;
    MTGatewayCreate(&info, &api_);
  }
  ~StandInApi() {
    if (api_) api_->Release();
    mt5server::Control().Reset();
  }
  StandInApi(const StandInApi&) = delete;
  StandInApi& operator=(const StandInApi&) = delete;

  mt5api::IMTGatewayAPI* Api() const { return api_; }

  // EURUSD: 5 places, contract size 100,000, volume step 0.01 lot, mapped to the engine's EURUSD.
  std::shared_ptr<Mt5Symbol> Symbol(mt5server::SymbolSpec spec = DefaultSymbol(), const std::string& ecn_name = "EURUSD") {
    mt5api::IMTConSymbol* made = mt5server::Control().NewSymbol(spec);
    auto symbol = std::make_shared<Mt5Symbol>(made, api_);
    made->Release();
    symbol->SetEcnSymbol(ecn_name);
    return symbol;
  }
  std::shared_ptr<Mt5Group> Group(const std::u16string& name, const std::u16string& currency = u"USD") {
    mt5server::GroupSpec spec;
    spec.name = name;
    spec.currency = currency;
    mt5api::IMTConGroup* made = mt5server::Control().NewGroup(spec);
    auto group = std::make_shared<Mt5Group>(made, api_);
    made->Release();
    return group;
  }
  static mt5server::SymbolSpec DefaultSymbol() {
    mt5server::SymbolSpec spec;
    spec.name = u"EURUSD";
    spec.path = u"Forex\\EURUSD";
    spec.currency_base = u"EUR";
    spec.currency_profit = u"USD";
    spec.volume_step_ext = 1000000;
    return spec;
  }

 private:
  mt5api::IMTGatewayAPI* api_ = nullptr;
};

// An order of `login` as a request event hands it over: `volume_ext` of `symbol` for a client of `group`,
// immediate or cancel.
inline Mt5Order MakeOrder(uint64_t mt5_order_id, Mt5OrderType type, uint64_t volume_ext, const IMt5Symbol* symbol,
                          const IMt5Group* group, uint64_t login) {
  Mt5Order order;
  order.mt5_order_id = mt5_order_id;
  order.order_type = type;
  order.fill_type = 1;
  order.mt5_volume_ext = volume_ext;
  order.mt5_order_volume_ext = volume_ext;
  order.mt5_symbol = symbol;
  order.mt5_group = group;
  order.mt5_login = login;
  return order;
}

}  // namespace oxel::mt5::test_support
