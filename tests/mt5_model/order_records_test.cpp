/*
 * Pins down two behaviours of the order records. The first test turns each numeric order type into
 * a side and reads the captured log for the complaint about a type without one. The second passes
 * one request through move construction and then move assignment, checking source and target after
 * each step.
 */
#include <gtest/gtest.h>

#include <utility>

#include "oxel/mt5_model/mt5_order.h"
#include "oxel/mt5_model/mt5_request.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

TEST(OrderRecords, TheOrderTypeGivesTheSide) {
  // Even types up to 7 buy and odd ones sell; 8 and above have no side.
  const std::pair<uint32_t, std::optional<ecn::OrderSide>> cases[] = {
      {0, ecn::OrderSide::kBuy},  {1, ecn::OrderSide::kSell}, {2, ecn::OrderSide::kBuy},  {3, ecn::OrderSide::kSell},
      {4, ecn::OrderSide::kBuy},  {5, ecn::OrderSide::kSell}, {6, ecn::OrderSide::kBuy},  {7, ecn::OrderSide::kSell},
      {8, std::nullopt},          {9, std::nullopt},          {0xFFFFFFFF, std::nullopt},
  };
  for (const auto& [type, side] : cases) {
    // A fresh capture for each case keeps the message logged for 8 from satisfying the check for
    // 9.
    oxel::testing::ScopedLogCapture log;
    EXPECT_EQ(OrderSideOf(static_cast<Mt5OrderType>(type)), side) << type;
    EXPECT_EQ(log->Contains("invalid order type"), !side.has_value()) << type;
  }
}

// A request travels by move from the MT5 callback to its worker: the source gives up its texts, and
// each text is freed once (the address sanitizer watches the destructors).
TEST(OrderRecords, AMovedRequestLeavesItsTextsBehindEmpty) {
  // Too long for a string's inline buffer, so its move hands over heap memory, while "real" is
  // short enough to be stored inline.
  const std::u16string long_group(200, u'g');
  for (const std::u16string& group : {std::u16string(u"real"), long_group}) {
    Mt5Request source;
    source.login = 1001;
    source.symbol = u"EURUSD.x";
    source.mt5_symbol = group + u"-symbol";
    source.group = group;
    source.abook_volume_ext = 5;

    Mt5Request moved(std::move(source));
    EXPECT_TRUE(source.symbol.empty() && source.mt5_symbol.empty() && source.group.empty());  // NOLINT
    EXPECT_EQ(moved.group, group);
    EXPECT_EQ(moved.login, 1001u);
    EXPECT_EQ(moved.abook_volume_ext, 5u);

    Mt5Request assigned;
    assigned.group = u"to be replaced";
    assigned = std::move(moved);
    EXPECT_TRUE(moved.symbol.empty() && moved.mt5_symbol.empty() && moved.group.empty());  // NOLINT
    EXPECT_EQ(assigned.symbol, u"EURUSD.x");
    EXPECT_EQ(assigned.mt5_symbol, group + u"-symbol");
  }
}

}  // namespace
}  // namespace oxel::mt5
