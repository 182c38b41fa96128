/*
 * Checks how ReadMt5Request turns a server request, with an optional order and position, into an
 * Mt5Request record. The reading tests start from MarketBuy(), change the few fields they are
 * about and pass the spec through Read(), which builds the server objects, reads them and lets
 * them go before the test looks at the record. Control() is shared state, so these tests reset it
 * first.
 */
#include "oxel/mt5_model/mt5_request.h"

#include <gtest/gtest.h>

#include "mt5_model_test_support.h"
#include "oxel/mt5_model/mt5_request_reader.h"

namespace oxel::mt5 {
namespace {

using mt5server::ApiDataValue;
using mt5server::Control;
using testing::Owned;

// In the cases below, values 1 and 2 count as the reference pair under this application id and are
// ignored under 17.
constexpr uint16_t kAppId = 2943;

// The six prices all differ, so a reader that swaps two of them fails the comparisons. The order
// price of 1.1 is also what the API data test expects when no usable price is supplied.
mt5server::RequestSpec MarketBuy() {
  mt5server::RequestSpec spec;
  spec.id = 77;
  spec.action = mt5api::kActionMarket;
  spec.login = 1001;
  spec.group = u"real\\standard";
  spec.symbol = u"EURUSD";
  spec.type = mt5api::kOrderBuy;
  spec.volume_ext = 150000000;
  spec.price_order = 1.1;
  spec.price_trigger = 1.2;
  spec.price_sl = 1.0;
  spec.price_tp = 1.3;
  spec.price_bid = 1.09;
  spec.price_ask = 1.11;
  spec.type_time = mt5api::kTimeSpecified;
  spec.time_expiration = 1704067200;
  spec.position_by = 5;
  spec.dealer = 9;
  spec.flags = 0x34;
  return spec;
}

Mt5Request Read(const mt5server::RequestSpec& spec, const Mt5RequestApiDataSettings& settings = {},
                const std::optional<mt5server::OrderSpec>& order = std::nullopt,
                const std::optional<mt5server::PositionSpec>& position = std::nullopt) {
  Owned<mt5api::IMTRequest> request(Control().NewRequest(spec));
  // An absent order or position reaches the reader as a null pointer. The owned objects last until
  // the record has been returned, so the record must not point into them.
  Owned<mt5api::IMTOrder> order_object(order ? Control().NewOrder(*order) : nullptr);
  Owned<mt5api::IMTPosition> position_object(position ? Control().NewPosition(*position) : nullptr);
  return ReadMt5Request(*request.get(), order_object.get(), position_object.get(), settings);
}

TEST(Mt5RequestRecord, ADefaultRecordIsEmpty) {
  const Mt5Request record;
  EXPECT_TRUE(record.symbol.empty() && record.mt5_symbol.empty() && record.group.empty());
  EXPECT_EQ(record.request_id, 0u);
  EXPECT_EQ(record.volume_ext, 0u);
  EXPECT_FALSE(record.price_from_api_data);
  EXPECT_EQ(record.api_data, (std::array<uint64_t, kMt5RequestApiDataCount>{}));
  // The optional fields start without a value, which keeps "not given" apart from a real 0.
  EXPECT_FALSE(record.abook_volume_ext.has_value());
  EXPECT_FALSE(record.position_type.has_value());

  Mt5Request moved_from;
  moved_from.symbol = u"EURUSD";
  moved_from.login = 5;
  const Mt5Request moved(std::move(moved_from));
  EXPECT_EQ(moved.symbol, u"EURUSD");
  EXPECT_EQ(moved.login, 5u);
}

TEST(Mt5RequestRecord, CopiesTheRequestAndOwnsItsTexts) {
  Control().Reset();
  const Mt5Request record = Read(MarketBuy());  // the request object is gone here
  EXPECT_EQ(record.request_id, 77u);
  EXPECT_EQ(record.order_type, Mt5OrderType::kBuy);
  EXPECT_EQ(record.login, 1001u);
  EXPECT_EQ(record.symbol, u"EURUSD");
  // The spec sets no alias, so the server-side name is the same as the symbol.
  EXPECT_EQ(record.mt5_symbol, u"EURUSD");
  EXPECT_EQ(record.group, u"real\\standard");
  EXPECT_EQ(record.order_price, 1.1);
  EXPECT_EQ(record.trigger_price, 1.2);
  EXPECT_EQ(record.stop_loss, 1.0);
  EXPECT_EQ(record.take_profit, 1.3);
  EXPECT_EQ(record.request_bid, 1.09);
  EXPECT_EQ(record.request_ask, 1.11);
  EXPECT_EQ(record.volume_ext, 150000000u);
  EXPECT_EQ(record.expiration_type, 2u);
  // The server's seconds become milliseconds: 1704067200 * 1000.
  EXPECT_EQ(record.expiration_time_ms, 1704067200000);
  EXPECT_EQ(record.position_by_id, 5u);
  EXPECT_EQ(record.dealer, 9u);
  EXPECT_EQ(record.flags, 0x34u);
  // No order and no position object.
  EXPECT_EQ(record.position_id, 0u);
  EXPECT_EQ(record.position_volume_ext, 0u);
  // Without an order object the order volume falls back to the request's own 150000000, while the
  // position volume stays 0.
  EXPECT_EQ(record.order_volume_ext, record.volume_ext);
  EXPECT_FALSE(record.position_type.has_value());
  EXPECT_FALSE(record.price_from_api_data);
}

TEST(Mt5RequestRecord, OrderAndPositionObjectsFillTheirFields) {
  Control().Reset();
  auto spec = MarketBuy();
  spec.symbol_alias = u"EURUSD.srv";
  // The order supplies position id 66 and volume 300000000, which replaces the request's
  // 150000000. The position type still has no value, as only a position object can give it here.
  const Mt5Request with_order = Read(spec, {}, mt5server::OrderSpec{55, 66, 300000000});
  EXPECT_EQ(with_order.mt5_symbol, u"EURUSD.srv");
  EXPECT_EQ(with_order.position_id, 66u);
  EXPECT_EQ(with_order.order_volume_ext, 300000000u);
  EXPECT_FALSE(with_order.position_type.has_value());

  const Mt5Request with_both = Read(spec, {}, mt5server::OrderSpec{55, 66, 300000000},
                                    mt5server::PositionSpec{88, 400000000, mt5api::kPositionSell});
  // The position object wins over the order: the id is 88, not the order's 66.
  EXPECT_EQ(with_both.position_id, 88u);
  EXPECT_EQ(with_both.position_volume_ext, 400000000u);
  EXPECT_EQ(with_both.position_type, 1u);
}

TEST(Mt5RequestRecord, ReturnFillTypeArrivesAsFokUnlessConfiguredAsIoc) {
  Control().Reset();
  struct Case {
    uint32_t fill;
    bool as_ioc;
    Mt5FillType expected;
  };
  // Only fill 2 depends on the setting. Fill 0 stays FOK even with as_ioc set, and fill 1 is IOC
  // without it.
  for (const Case c : {Case{2, false, Mt5FillType::kFOK}, Case{2, true, Mt5FillType::kIOC},
                       Case{0, true, Mt5FillType::kFOK}, Case{1, false, Mt5FillType::kIOC}}) {
    auto spec = MarketBuy();
    spec.type_fill = c.fill;
    Mt5RequestApiDataSettings settings;
    settings.return_fill_policy_as_ioc = c.as_ioc;
    EXPECT_EQ(Read(spec, settings).order_fill_type, c.expected) << c.fill << " " << c.as_ioc;
  }
}

TEST(Mt5RequestRecord, ApiDataGivesPriceIdsReferencesAndLocatedValues) {
  Control().Reset();
  struct Case {
    const char* name;
    std::vector<ApiDataValue> api_data;
    std::array<uint64_t, 2> reference_pair;
    uint64_t trade_request_id;
    std::optional<double> price;
  };
  // The references are taken as a pair or not at all: with 11 in the first and 0 in the second,
  // both stay 0. Value 10 gives the trade request id, and value 8 gives the price only when it is
  // stored as a double, so an integer 3 there is passed over.
  const Case cases[] = {
      {"nothing", {}, {0, 0}, 0, std::nullopt},
      {"both references",
       {{kAppId, 1, uint64_t{11}}, {kAppId, 2, int64_t{22}}, {kAppId, 10, uint64_t{99}}},
       {11, 22},
       99,
       std::nullopt},
      {"first reference only", {{kAppId, 1, uint64_t{11}}, {kAppId, 2, uint64_t{0}}}, {0, 0}, 0, std::nullopt},
      {"another application's values", {{17, 1, uint64_t{11}}, {17, 2, uint64_t{22}}}, {0, 0}, 0, std::nullopt},
      {"price as a double", {{kAppId, 8, 1.2345}}, {0, 0}, 0, 1.2345},
      {"price of another kind is no price", {{kAppId, 8, uint64_t{3}}}, {0, 0}, 0, std::nullopt},
  };
  for (const auto& c : cases) {
    auto spec = MarketBuy();
    spec.api_data = c.api_data;
    const Mt5Request record = Read(spec);
    EXPECT_EQ(record.reference_pair, c.reference_pair) << c.name;
    EXPECT_EQ(record.trade_request_id, c.trade_request_id) << c.name;
    EXPECT_EQ(record.price_from_api_data, c.price.has_value()) << c.name;
    // Without a price from the API data the record keeps the request's 1.1.
    EXPECT_EQ(record.order_price, c.price.value_or(1.1)) << c.name;
  }

  auto spec = MarketBuy();
  spec.api_data = {{100, 3, uint64_t{7}}, {200, 15, int64_t{8}}, {300, 1, int64_t{-1}}, {400, 4, uint64_t{500}}};
  Mt5RequestApiDataSettings settings;
  // The index in locations is the slot in the record's api_data, so the value found at 200/15
  // lands in slot 3. Slots without a location stay 0.
  settings.locations[0] = ApiDataLocation{100, 3};
  settings.locations[3] = ApiDataLocation{200, 15};
  settings.locations[7] = ApiDataLocation{300, 1};
  settings.abook_volume_location = ApiDataLocation{400, 4};
  const Mt5Request record = Read(spec, settings);
  // A negative value keeps its bits: the engine order reads the slot as signed.
  EXPECT_EQ(record.api_data,
            (std::array<uint64_t, kMt5RequestApiDataCount>{7, 0, 0, 8, 0, 0, 0, static_cast<uint64_t>(int64_t{-1})}));
  EXPECT_EQ(record.abook_volume_ext, 500u);
  // Nothing is stored at 400/5, so the volume has no value at all rather than 0.
  settings.abook_volume_location = ApiDataLocation{400, 5};
  EXPECT_FALSE(Read(spec, settings).abook_volume_ext.has_value());
}

}  // namespace
}  // namespace oxel::mt5
