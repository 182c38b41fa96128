/*
 * Checks Mt5Symbol, which copies a server symbol on construction and answers from that copy.
 * Make() builds one from a spec and releases the server's object, so a later answer cannot depend
 * on it. The tests cover the conversion of quantities to volumes, the flag and session checks, and
 * what happens when the copy or a session object cannot be obtained. Refusals give zero or false
 * plus a log line, and injected failures are used up by one call, so where they are armed matters.
 */
#include "oxel/mt5_model/mt5_symbol.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

#include "mt5_model_test_support.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using oxel::testing::ScopedLogCapture;
using mt5server::Control;
using testing::Owned;

using testing::kMonday20240101;
constexpr int64_t kDay = 86400;

// Gives the time of a minute within a day: At(kMonday20240101, 540) adds 32400 seconds and is
// Monday 09:00.
int64_t At(int64_t day_start, int64_t minute) { return day_start + minute * 60; }

class Mt5SymbolTest : public testing::StandInTest {
 protected:
  std::unique_ptr<Mt5Symbol> Make(const mt5server::SymbolSpec& spec) {
    Owned<mt5api::IMTConSymbol> object(Control().NewSymbol(spec));
    return std::make_unique<Mt5Symbol>(object.get(), api_);
  }
};

TEST_F(Mt5SymbolTest, KeepsItsOwnCopyOfNamesPathAndSettings) {
  auto spec = testing::SymbolSpec(u"EURUSD.pro", u"Forex\\Majors\\EURUSD");
  spec.digits = 3;
  spec.point = 0.001;
  spec.stops_level = 7;
  spec.freeze_level = 4;
  spec.volume_step_ext = 1000000;
  spec.contract_size = 1000.0;
  auto symbol = Make(spec);  // the stand-in's object is already released here
  ASSERT_TRUE(symbol->IsValid());
  EXPECT_EQ(symbol->GetName(), "EURUSD.pro");
  EXPECT_EQ(symbol->GetUnicodeName(), u"EURUSD.pro");
  EXPECT_EQ(symbol->GetPath(), "Forex\\Majors\\EURUSD");
  EXPECT_EQ(symbol->GetUnicodePath(), u"Forex\\Majors\\EURUSD");
  // The ECN name is not part of the server's symbol: it starts empty and is set separately.
  EXPECT_EQ(symbol->GetEcnSymbol(), "");
  symbol->SetEcnSymbol("EURUSD");
  EXPECT_EQ(symbol->GetEcnSymbol(), "EURUSD");
  EXPECT_EQ(symbol->GetDecimalPlaces(), 3);
  EXPECT_DOUBLE_EQ(symbol->Point(), 0.001);
  EXPECT_EQ(symbol->StopsLevel(), 7);
  EXPECT_EQ(symbol->FreezeLevel(), 4);
  EXPECT_EQ(symbol->VolumeStep(), 1000000u);
  EXPECT_DOUBLE_EQ(symbol->ContractSize(), 1000.0);
}

TEST_F(Mt5SymbolTest, ConvertsQuantitiesToVolumesCuttingTowardZero) {
  struct Case {
    const char* name;
    uint32_t calc_mode;
    double contract_size;
    uint64_t quantity;
    uint64_t volume;
    uint64_t volume_ext;
  };
  // The largest quantity shows that the conversion does not first multiply in 64 bits, which would
  // wrap around.
  const uint64_t max = std::numeric_limits<uint64_t>::max();
  // Quantities carry 8 decimals, volumes 4 and extended volumes 8. For 1.5 contracts,
  // 15000000000000 is 150000 units; divided by a contract of 100000 that is 1.5 lots, giving 15000
  // and 150000000. One unit is 0.00001 lots, which is below the smallest volume and becomes 0, yet
  // is 1000 in the extended form. The quantity 9007199254740993 is 2^53 + 1, which a double cannot
  // hold, so going through one would lose the final digit.
  const Case cases[] = {
      // Forex quantities count units like every other mode's: an order of 1.5 lots is 150000 units.
      {"1.5 contracts, forex", mt5api::kCalcForex, 100000.0, 15000000000000, 15000, 150000000},
      {"one unit of a forex contract", mt5api::kCalcForex, 100000.0, 100000000, 0, 1000},
      {"forex remainder below a volume unit is cut", mt5api::kCalcForex, 100000.0, 199990000000, 199, 1999900},
      {"largest forex quantity does not overflow", mt5api::kCalcForex, 100000.0, max, max / 100000 / 10000,
       max / 100000},
      {"a quantity past a double's precision keeps its low digits", mt5api::kCalcCfd, 1.0, 9007199254740993,
       900719925474, 9007199254740993},
      {"a contract size with a fraction", mt5api::kCalcCfd, 2.5, 100000000, 4000, 40000000},
      {"100000 units of a 100000 contract", mt5api::kCalcCfd, 100000.0, 10000000000000, 10000, 100000000},
      {"one unit of a contract of 3", mt5api::kCalcCfd, 3.0, 100000000, 3333, 33333333},
      {"futures half a unit of contract 1", mt5api::kCalcFutures, 1.0, 50000000, 5000, 50000000},
      {"zero quantity", mt5api::kCalcCfd, 100.0, 0, 0, 0},
  };
  for (const auto& c : cases) {
    auto spec = testing::SymbolSpec(u"X");
    spec.calc_mode = c.calc_mode;
    spec.contract_size = c.contract_size;
    auto symbol = Make(spec);
    EXPECT_EQ(symbol->QuantityToVolume(c.quantity), c.volume) << c.name;
    EXPECT_EQ(symbol->QuantityToVolumeExt(c.quantity), c.volume_ext) << c.name;
  }
}

TEST_F(Mt5SymbolTest, ContractSizeOfZeroConvertsToNothingWithACheckLine) {
  ScopedLogCapture log;
  for (const uint32_t calc_mode : {mt5api::kCalcForex, mt5api::kCalcCfd}) {
    // The comparison with zero has a tolerance, so 1e-10 is refused just like 0.0 and -5.0.
    for (const double contract_size : {0.0, 1e-10, -5.0}) {
      auto spec = testing::SymbolSpec(u"X");
      spec.calc_mode = calc_mode;
      spec.contract_size = contract_size;
      auto symbol = Make(spec);
      log->Clear();
      EXPECT_EQ(symbol->QuantityToVolume(10000000000000), 0u) << calc_mode << " " << contract_size;
      EXPECT_EQ(symbol->QuantityToVolumeExt(10000000000000), 0u) << calc_mode << " " << contract_size;
      // Both conversions make the check themselves, hence two lines for the two calls.
      EXPECT_EQ(log->Count("checks failed ['LessOrEqual(mt5_symbol_->ContractSize(), 0.0)']"), 2u)
          << calc_mode << " " << contract_size;
    }
  }
}

TEST_F(Mt5SymbolTest, FillAndExpirationTypesFollowTheFlags) {
  ScopedLogCapture log;
  struct Case {
    uint32_t fill_flags;
    bool fok;
    bool ioc;
  };
  // Bit 1 stands for FOK and bit 2 for IOC, so 3 allows both. Return and an unknown value such as
  // 7 are refused whatever the flags say.
  for (const Case c : {Case{0, false, false}, Case{1, true, false}, Case{2, false, true}, Case{3, true, true}}) {
    auto spec = testing::SymbolSpec(u"X");
    spec.fill_flags = c.fill_flags;
    auto symbol = Make(spec);
    EXPECT_EQ(symbol->IsFillTypeSupported(Mt5FillType::kFOK), c.fok) << c.fill_flags;
    EXPECT_EQ(symbol->IsFillTypeSupported(Mt5FillType::kIOC), c.ioc) << c.fill_flags;
    EXPECT_FALSE(symbol->IsFillTypeSupported(Mt5FillType::kReturn)) << c.fill_flags;
    EXPECT_FALSE(symbol->IsFillTypeSupported(static_cast<Mt5FillType>(7))) << c.fill_flags;
  }

  auto spec = testing::SymbolSpec(u"X");
  // The type is the position of its bit: 0b0101 has bits 0 and 2 set, so types 0 and 2 are
  // supported and 1 and 3 are not.
  spec.expiration_flags = 0b0101;
  auto symbol = Make(spec);
  const bool expected[] = {true, false, true, false};
  for (uint32_t type = 0; type < 4; ++type) EXPECT_EQ(symbol->IsOrderExpirationSupported(type), expected[type]) << type;
  // Types 0 to 3 are known and answered silently even when unsupported. Only 4, which lies outside
  // them, is logged.
  EXPECT_TRUE(log->Lines().empty());
  EXPECT_FALSE(symbol->IsOrderExpirationSupported(4));
  EXPECT_TRUE(log->Contains("unsupported order expiration: 4"));
}

TEST_F(Mt5SymbolTest, TradeSessionsExcludeTheirBoundsAcrossMidnightAndTheWeekEnd) {
  ScopedLogCapture log;
  // Sessions are indexed by weekday with Sunday as 0, and their bounds are minutes since midnight,
  // so {540, 1020} is 09:00 to 17:00.
  auto spec = testing::SymbolSpec(u"X");
  spec.sessions[1] = {{540, 1020}};                // Monday 09:00-17:00
  spec.sessions[5] = {{0, 60}, {1320, 1440}};      // Friday 00:00-01:00 and from 22:00 to midnight
  spec.sessions[6] = {{0, 120}, {1380, 1440}};     // Saturday runs on from Friday, and again late
  spec.sessions[0] = {{0, 60}};                    // Sunday just after the week turns
  auto symbol = Make(spec);
  const int64_t monday = kMonday20240101;
  const int64_t friday = monday + 4 * kDay;
  const int64_t saturday = monday + 5 * kDay;
  const int64_t sunday = monday + 6 * kDay;
  struct Case {
    const char* name;
    int64_t time;
    bool open;
  };
  // Both bounds are outside the session and seconds are dropped first, so 09:00:59 is still minute
  // 540 and closed. Friday's session ends at 1440 and Saturday's begins at 0, which leaves
  // midnight itself closed although trading runs on both sides of it. 1970-01-01 was a Thursday,
  // so four days earlier is a Sunday, and -1 is the last second of a Wednesday; a plain remainder
  // of a negative time would give the wrong day or minute.
  const Case cases[] = {
      {"Monday 09:00 is the open bound", At(monday, 540), false},
      {"Monday 09:01", At(monday, 541), true},
      {"Monday 16:59", At(monday, 1019), true},
      {"Monday 17:00 is the close bound", At(monday, 1020), false},
      {"seconds inside the open minute count as that minute", At(monday, 540) + 59, false},
      {"Tuesday has no session", At(monday + kDay, 600), false},
      {"Friday 00:30 in the first session", At(friday, 30), true},
      {"Friday 12:00 between sessions", At(friday, 720), false},
      {"Friday 23:59 before midnight", At(friday, 1439), true},
      {"Saturday 00:00 is a bound of the next day's session", At(saturday, 0), false},
      {"Saturday 00:01 after midnight", At(saturday, 1), true},
      {"Saturday 23:59 at the week's end", At(saturday, 1439), true},
      {"Sunday 00:00 turns the week", At(sunday, 0), false},
      {"Sunday 00:30 on the next week's first day", At(sunday, 30), true},
      {"Sunday 01:00 closes", At(sunday, 60), false},
      {"a Sunday before 1970 is still a Sunday", At(-4 * kDay, 30), true},
      {"a Wednesday before 1970 has no session", -1, false},
  };
  for (const auto& c : cases) EXPECT_EQ(symbol->IsTradeSessionOpen(c.time), c.open) << c.name;
  EXPECT_TRUE(log->Lines().empty());
}

TEST_F(Mt5SymbolTest, RefusesWhatItCannotReadWithItsLine) {
  ScopedLogCapture log;
  struct Case {
    const char* name;
    const char* call;  // made to fail once, or null
    mt5server::Text symbol;
    mt5server::Text path;
    bool valid;
    const char* line;
  };
  // A missing name and an empty one are refused by different checks. For the path only a missing
  // one is refused, so an empty path still gives a valid symbol.
  const Case cases[] = {
      {"no object from the maker", "SymbolCreate", u"EURUSD", u"Forex", false, "checks failed ['!mt5_symbol_']"},
      {"copy refused", "Assign", u"EURUSD", u"Forex", false, "Assign() failed with error 3"},
      {"no name", nullptr, std::nullopt, u"Forex", false, "checks failed ['!unicode_symbol_name']"},
      {"empty name", nullptr, u"", u"Forex", false, "checks failed ['unicode_symbol_name_.empty()']"},
      {"no path", nullptr, u"EURUSD", std::nullopt, false, "checks failed ['!unicode_symbol_path']"},
      {"an empty path is a path", nullptr, u"EURUSD", u"", true, nullptr},
  };
  for (const auto& c : cases) {
    log->Clear();
    mt5server::SymbolSpec spec = testing::SymbolSpec(u"X");
    spec.name = c.symbol;
    spec.path = c.path;
    Owned<mt5api::IMTConSymbol> object(Control().NewSymbol(spec));
    // Armed after the source object exists and right before the constructor, so the failure falls
    // on the constructor's own call.
    if (c.call) Control().InjectFailure(c.call, mt5api::MT_RET_ERR_PARAMS, 1);
    Mt5Symbol symbol(object.get(), api_);
    EXPECT_EQ(symbol.IsValid(), c.valid) << c.name;
    // A null line means the case must leave the log empty.
    if (c.line) EXPECT_EQ(log->Count(c.line), 1u) << c.name;
    else EXPECT_TRUE(log->Lines().empty()) << c.name;
  }
}

TEST_F(Mt5SymbolTest, WithoutItsCopyEveryQuestionAnswersNothing) {
  Control().InjectFailure("SymbolCreate", mt5api::MT_RET_ERR_PARAMS, 1);
  auto symbol = Make(testing::SymbolSpec(u"EURUSD"));
  // The capture starts after construction, so the constructor's own line about the missing copy is
  // not counted.
  ScopedLogCapture log;
  EXPECT_EQ(symbol->GetDecimalPlaces(), 0);
  EXPECT_EQ(symbol->QuantityToVolume(100000000), 0u);
  EXPECT_EQ(symbol->QuantityToVolumeExt(100000000), 0u);
  EXPECT_EQ(symbol->VolumeStep(), 0u);
  EXPECT_EQ(symbol->ContractSize(), 0.0);
  EXPECT_FALSE(symbol->IsFillTypeSupported(Mt5FillType::kFOK));
  EXPECT_FALSE(symbol->IsOrderExpirationSupported(0));
  EXPECT_FALSE(symbol->IsTradeSessionOpen(kMonday20240101));
  // Eight questions were asked above and each logs the check once, so a new question here raises
  // this count.
  EXPECT_EQ(log->Count("checks failed ['!mt5_symbol_']"), 8u);
}

TEST_F(Mt5SymbolTest, SessionObjectFailuresCloseTheSession) {
  auto spec = testing::SymbolSpec(u"X");
  spec.sessions[1] = {{0, 1440}};
  auto symbol = Make(spec);
  const int64_t noon = At(kMonday20240101, 720);
  // Shows that the session is open to begin with, so the refusals below can only come from the
  // injected failures.
  ASSERT_TRUE(symbol->IsTradeSessionOpen(noon));

  ScopedLogCapture log;
  Control().InjectFailure("SymbolSessionCreate", mt5api::MT_RET_ERR_PARAMS, 1);
  EXPECT_FALSE(symbol->IsTradeSessionOpen(noon));
  EXPECT_TRUE(log->Contains("checks failed ['!symbol_session']"));
  Control().InjectFailure("SessionTradeNext", mt5api::MT_RET_ERROR, 1);
  EXPECT_FALSE(symbol->IsTradeSessionOpen(noon));
  EXPECT_TRUE(log->Contains("SessionTradeNext() failed with error 1"));
  // Both failures are used up and the same question is answered with true again, so a failed
  // lookup is not remembered by the symbol.
  EXPECT_TRUE(symbol->IsTradeSessionOpen(noon));
}

}  // namespace
}  // namespace oxel::mt5
