#pragma once

// What the publish port's tests share: a started stand-in MT5 server per test with builders of its
// objects, price streams fed from engine records, and the worker's collaborators that the request
// events talk to: a dealer-confirmation sender that answers through the stand-in (which records what
// MT5 receives), and a recording order execution that takes what the events hand on.

#include <gtest/gtest.h>

#include <ctime>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "oxel/ecn_model/ecn_messages.h"
#include "oxel/ecn_model/price.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_model/mt5_group.h"
#include "oxel/mt5_model/mt5_request.h"
#include "oxel/mt5_model/mt5_symbol.h"
#include "oxel/mt5_server/control.h"
#include "oxel/support/stand_in.h"
#include "publish_port_fakes.h"

namespace oxel::publish_port_testing {

using mt5server::Control;

using ::oxel::testing::SymbolSpec;

// A group whose one entry covers every symbol with `spread_diff` points and the symbols' fill types.
inline mt5server::GroupSpec GroupSpec(const std::u16string& name, int32_t spread_diff) {
  mt5server::GroupSpec spec;
  spec.name = name;
  spec.currency = u"USD";
  mt5server::GroupSymbolSpec all;
  all.path = u"*";
  all.spread_diff = spread_diff;
  spec.symbols.push_back(all);
  return spec;
}

// A tick of the last second.
inline mt5api::MTTickShort Tick(double bid, double ask) {
  mt5api::MTTickShort tick{};
  tick.datetime = static_cast<int64_t>(std::time(nullptr));
  tick.bid = bid;
  tick.ask = ask;
  return tick;
}

struct StandIn {
  static std::shared_ptr<mt5::IMt5Symbol> MakeSymbol(const mt5server::SymbolSpec& spec, mt5api::IMTGatewayAPI* api) {
    mt5api::IMTConSymbol* object = Control().NewSymbol(spec);
    auto symbol = std::make_shared<mt5::Mt5Symbol>(object, api);
    object->Release();
    symbol->SetEcnSymbol(mt5::Convert::FromUnicodeString(*spec.source));
    return symbol;
  }
  static std::shared_ptr<mt5::IMt5Group> MakeGroup(const mt5server::GroupSpec& spec, mt5api::IMTGatewayAPI* api) {
    mt5api::IMTConGroup* object = Control().NewGroup(spec);
    auto group = std::make_shared<mt5::Mt5Group>(object, api);
    object->Release();
    return group;
  }
  static std::shared_ptr<mt5::IMt5Group> MakeGroup(const std::u16string& name, mt5api::IMTGatewayAPI* api) {
    return MakeGroup(GroupSpec(name, 0), api);
  }
};

class StandInTest : public ::oxel::testing::StartedStandInTest {};

// A stream in the ready session state with books at `ecn_decimal_places`.
inline std::shared_ptr<metatrader::PriceStream> ReadyStream(const std::string& symbol, uint64_t ecn_decimal_places,
                                                            uint64_t mt_decimal_places) {
  auto stream = metatrader::PriceStream::CreateInternal(ecn::Symbol(symbol.c_str()), 1, mt_decimal_places);
  stream->SetState(metatrader::kPriceStreamStateReady);
  stream->Init(ecn_decimal_places);
  return stream;
}

// One bid and one ask order (engine ticks) in the stream's books.
inline void FeedTopOfBook(metatrader::IPriceStream& stream, int64_t bid, int64_t ask) {
  stream.OnMarketDataUpdate(BookRecord(stream.GetSymbol(), ecn::OrderSide::kBuy, 1, bid));
  stream.OnMarketDataUpdate(BookRecord(stream.GetSymbol(), ecn::OrderSide::kSell, 2, ask));
}

}  // namespace oxel::publish_port_testing
