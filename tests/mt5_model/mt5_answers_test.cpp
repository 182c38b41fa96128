#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/mt5_server/control.h"
#include "oxel/support/capturing_logger.h"

namespace oxel::mt5 {
namespace {

using mt5server::Control;
using oxel::testing::ScopedLogCapture;

// Answers go to the stand-in MT5 server, which records what arrives.
class Mt5AnswersTest : public ::testing::Test {
 protected:
  // A failed ASSERT here makes GoogleTest skip the test body but still run TearDown(), which is
  // why TearDown() checks api_ before releasing it.
  void SetUp() override {
    Control().Reset();
    mt5api::MTGatewayInfo info{};
    info.version = 322;
    ASSERT_EQ(MTGatewayCreate(&info, &api_), mt5api::MT_RET_OK);
  }
  void TearDown() override {
    // The answers were created from api_, so they go first. Released the other way round, their
    // destructors could run against an interface that is already gone.
    confirm_.reset();
    execution_.reset();
    if (api_) api_->Release();
    Control().Reset();
  }

  // Raw pointer owned by the fixture: null until MTGatewayCreate() succeeds, and released once in
  // TearDown().
  mt5api::IMTGatewayAPI* api_ = nullptr;
  std::shared_ptr<IMt5Confirm> confirm_;
  std::shared_ptr<IMt5Execution> execution_;
};

// (application id, value id, value as text) of a recorded API-data value.
using ApiDataEntry = std::tuple<uint16_t, uint8_t, std::string>;
// Flattens the recorded values into comparable tuples and keeps their order, so comparing with an
// expected list checks the order too. The letter in front of the text preserves the numeric type:
// a signed -3 becomes "i-3" and an unsigned 7 becomes "u7", so a value sent with the wrong
// signedness does not match.
std::vector<ApiDataEntry> ApiDataOf(const mt5server::ExecutionRecord& record) {
  std::vector<ApiDataEntry> entries;
  for (const auto& value : record.api_data) {
    const std::string text = std::visit(
        [](auto v) {
          // The lambda takes v by value, so decltype(v) is the bare type; with a const reference
          // parameter neither comparison would hold and integers would fall through to "d". What
          // is neither 64-bit integer type ends there, for example 1.5 as "d1.500000".
          if constexpr (std::is_same_v<decltype(v), int64_t>) return "i" + std::to_string(v);
          if constexpr (std::is_same_v<decltype(v), uint64_t>) return "u" + std::to_string(v);
          return "d" + std::to_string(v);
        },
        value.value);
    entries.emplace_back(value.app_id, value.id, text);
  }
  return entries;
}

TEST_F(Mt5AnswersTest, AConfirmationCarriesWhatWasSet) {
  confirm_ = CreateMt5Confirm(api_);
  ASSERT_TRUE(confirm_->IsValid());
  ASSERT_TRUE(confirm_->Clear());
  ASSERT_TRUE(confirm_->SetID(77));
  ASSERT_TRUE(confirm_->SetErrorCode(Mt5RequestResult::kDone));
  ASSERT_TRUE(confirm_->SetVolumeExt(150'000'000));
  ASSERT_TRUE(confirm_->SetPrice(1.10123));
  // The gateway price differs from the price by only 0.00003, yet far more than EXPECT_DOUBLE_EQ
  // tolerates, so swapping the two fields would be noticed.
  ASSERT_TRUE(confirm_->PriceGateway(1.10120));
  ASSERT_TRUE(confirm_->Send());

  const auto confirms = Control().Confirms();
  // Fatal on purpose: with no record, indexing confirms[0] below would be out of bounds.
  ASSERT_EQ(confirms.size(), 1u);
  EXPECT_EQ(confirms[0].id, 77u);
  EXPECT_EQ(confirms[0].retcode, 10009u);
  EXPECT_EQ(confirms[0].volume_ext, 150'000'000u);
  EXPECT_DOUBLE_EQ(confirms[0].price, 1.10123);
  EXPECT_DOUBLE_EQ(confirms[0].price_gateway, 1.10120);
}

TEST_F(Mt5AnswersTest, EveryResultBecomesItsReturnCode) {
  // Pairs of result and expected return code. The mapping is not reversible: 2, 5, 13, 16 and 99
  // share 10011, 3 and 6 share 10021, and 14 and 15 share 10015. The value 99 lies outside the run
  // from 0 to 16 and still has to produce a code.
  const std::pair<uint32_t, uint32_t> cases[] = {
      {0, 10009},  {1, 10008},  {2, 10011},  {3, 10021},  {4, 10018},  {5, 10011},  {6, 10021}, {7, 10016},
      {8, 10028},  {9, 10029},  {10, 10030}, {11, 10022}, {12, 10006}, {13, 10011}, {14, 10015}, {15, 10015}, {16, 10011},
      {99, 10011},
  };
  confirm_ = CreateMt5Confirm(api_);
  for (const auto& [result, retcode] : cases) {
    // Each pair is checked on the conversion function alone and then again through a confirmation
    // that is really sent, so a setter that bypassed the mapping would fail.
    EXPECT_EQ(ToMt5Retcode(static_cast<Mt5RequestResult>(result)), retcode) << result;
    confirm_->Clear();
    // An id of 0 is refused, so the first case, result 0, needs the offset and uses id 1.
    confirm_->SetID(result + 1);
    ASSERT_TRUE(confirm_->SetErrorCode(static_cast<Mt5RequestResult>(result)));
    ASSERT_TRUE(confirm_->Send());
    EXPECT_EQ(Control().Confirms().back().retcode, retcode) << result;
  }
  EXPECT_STREQ(RequestResultToString(Mt5RequestResult::kNotConnected), "not connected to matching engine");
  EXPECT_STREQ(RequestResultToString(Mt5RequestResult::kNegativeSpread), "negative spread detected");
  EXPECT_STREQ(RequestResultToString(Mt5RequestResult::kInvalidPrice), "invalid price");
}

// The order of calls is the proof. The failures are armed first and the bad arguments come next;
// if one of those got through, it would use up the failure, and the first valid call after it
// would succeed where false is expected.
TEST_F(Mt5AnswersTest, RefusedArgumentsNeverReachTheServer) {
  confirm_ = CreateMt5Confirm(api_);
  // The next "Price" and "ID" calls that reach the stand-in fail: a refused argument must not be one.
  Control().InjectFailure("Price", mt5api::MT_RET_ERR_PARAMS, 1);
  // The last argument is the number of calls that fail. With 1, the first valid SetPrice(1.1)
  // below fails and the identical second one succeeds.
  Control().InjectFailure("ID", mt5api::MT_RET_ERR_PARAMS, 1);
  ScopedLogCapture log;
  EXPECT_FALSE(confirm_->SetPrice(0.0));
  // 1e-10 is greater than zero but is refused as well, so the comparison works with a tolerance.
  // Both price setters log the same text, hence the count of two.
  EXPECT_FALSE(confirm_->PriceGateway(1e-10));
  EXPECT_EQ(log->Count("checks failed ['LessOrEqual(price, 0.0)']"), 2u);
  EXPECT_FALSE(confirm_->SetID(0));
  EXPECT_TRUE(log->Contains("checks failed ['!id']"));

  EXPECT_FALSE(confirm_->SetPrice(1.1));
  EXPECT_TRUE(log->Contains("Price() failed with error 3"));
  EXPECT_FALSE(confirm_->SetID(5));
  EXPECT_TRUE(log->Contains("ID() failed with error 3"));
  EXPECT_TRUE(confirm_->SetPrice(1.1));

  Control().InjectFailure("DealerAnswerAsync", mt5api::MT_RET_ERR_NOTREADY, 1);
  EXPECT_FALSE(confirm_->Send());
  EXPECT_TRUE(log->Contains("DealerAnswerAsync() failed with error 10"));
  // The only Send() was made to fail, and a failed send must leave no record.
  EXPECT_TRUE(Control().Confirms().empty());
}

// When the API cannot create the underlying object, the factories still return a non-null wrapper.
// Callers can therefore use it without a null check, but have to look at IsValid() or at the
// result of each call.
TEST_F(Mt5AnswersTest, WithoutAnAnswerObjectEveryOperationFails) {
  Control().InjectFailure("DealerConfirmCreate", mt5api::MT_RET_ERROR, 1);
  Control().InjectFailure("DealerExecutionCreate", mt5api::MT_RET_ERROR, 1);
  ScopedLogCapture log;
  confirm_ = CreateMt5Confirm(api_);
  execution_ = CreateMt5Execution(api_, 12, false);
  EXPECT_FALSE(confirm_->IsValid());
  EXPECT_FALSE(execution_->IsValid());
  EXPECT_FALSE(confirm_->Clear());
  EXPECT_FALSE(confirm_->SetID(1));
  EXPECT_FALSE(confirm_->Send());
  // The expected number equals the four calls made on confirm_, just as the three further down
  // equals those on execution_. One capture covers both objects, and the member name in the text
  // keeps them apart.
  EXPECT_EQ(log->Count("checks failed ['!mt5_confirm_']"), 4u);
  EXPECT_FALSE(execution_->Login(1));
  EXPECT_FALSE(execution_->Send());
  EXPECT_EQ(log->Count("checks failed ['!mt5_execution_']"), 3u);
  // A null API pointer also yields an invalid wrapper instead of a crash. It comes last so that
  // anything it logs cannot disturb the counts above.
  EXPECT_FALSE(CreateMt5Confirm(nullptr)->IsValid());
}

// Shows where each setter's value ends up. Most fill a field of the record, some become API-data
// entries, and the originator order id and execution id do both: 31 arrives as the text "31" and
// as the entry "u31".
TEST_F(Mt5AnswersTest, AnExecutionCarriesItsFieldsAndApiData) {
  execution_ = CreateMt5Execution(api_, 4242, false);
  ASSERT_TRUE(execution_->IsValid());
  ASSERT_TRUE(execution_->Clear());
  ASSERT_TRUE(execution_->OrderStatus(Mt5OrderStatus::kFill));
  ASSERT_TRUE(execution_->Login(1001));
  ASSERT_TRUE(execution_->Order(555));
  ASSERT_TRUE(execution_->Symbol(u"EURUSD"));
  // Larger than the 32-bit maximum of 4294967295, so a narrowing anywhere on the way would change
  // both the external id and the API-data entry.
  ASSERT_TRUE(execution_->OriginatorOrderId(9'000'000'001));
  ASSERT_TRUE(execution_->ExecutionId(31));
  ASSERT_TRUE(execution_->OrderVolumeExt(200'000'000));
  ASSERT_TRUE(execution_->DealVolumeExt(150'000'000));
  ASSERT_TRUE(execution_->DealRemainingVolumeExt(50'000'000));
  ASSERT_TRUE(execution_->DealSide(ecn::OrderSide::kSell));
  ASSERT_TRUE(execution_->OrderPrice(1.1));
  ASSERT_TRUE(execution_->DealPrice(1.2));
  ASSERT_TRUE(execution_->PriceGateway(1.3));
  ASSERT_TRUE(execution_->DatetimeMsc(1'700'000'000'123));
  ASSERT_TRUE(execution_->TotalQuantity(15'000'000'000'000));
  ASSERT_TRUE(execution_->ABookQuantity(5'000'000'000'000));
  ASSERT_TRUE(execution_->ABookVolumeExt(50'000'000));
  ASSERT_TRUE(execution_->MatchingEngineId(7));
  ASSERT_TRUE(execution_->Markup(-3));
  ASSERT_TRUE(execution_->Send());

  const auto executions = Control().Executions();
  ASSERT_EQ(executions.size(), 1u);
  const auto& record = executions[0];
  EXPECT_EQ(record.action, 2u);
  EXPECT_EQ(record.login, 1001u);
  EXPECT_EQ(record.order, 555u);
  EXPECT_EQ(record.symbol, std::u16string(u"EURUSD"));
  EXPECT_EQ(record.order_external_id, std::u16string(u"9000000001"));
  EXPECT_EQ(record.deal_external_id, std::u16string(u"31"));
  EXPECT_EQ(record.order_volume_ext, 200'000'000u);
  EXPECT_EQ(record.deal_volume_ext, 150'000'000u);
  EXPECT_EQ(record.deal_volume_remaind_ext, 50'000'000u);
  EXPECT_EQ(record.deal_action, 1u);
  EXPECT_DOUBLE_EQ(record.order_price, 1.1);
  EXPECT_DOUBLE_EQ(record.deal_price, 1.2);
  EXPECT_DOUBLE_EQ(record.price_gateway, 1.3);
  EXPECT_EQ(record.datetime_msc, 1'700'000'000'123);
  // With the factory's last argument false, the gateway id 4242 travels as API-data value 6 and
  // the external account stays unset.
  EXPECT_FALSE(record.external_account.has_value());
  // Entries are expected by ascending value id, not in the order of the setter calls: the A-book
  // volume, set near the end, comes first with id 1. The application id 2943 applies because the
  // test sets none. The negative markup is the one signed entry.
  EXPECT_EQ(ApiDataOf(record), (std::vector<ApiDataEntry>{
                                   {2943, 1, "u50000000"},
                                   {2943, 2, "u9000000001"},
                                   {2943, 3, "u31"},
                                   {2943, 4, "u15000000000000"},
                                   {2943, 5, "u7"},
                                   {2943, 6, "u4242"},
                                   {2943, 7, "u5000000000000"},
                                   {2943, 9, "i-3"},
                               }));
}

// With the flag set, the gateway id becomes the external account, and the two ids travel only as
// external ids. The flag does not switch API data off altogether: values 1, 4, 5 and 9 are still
// sent, here under application id 100.
TEST_F(Mt5AnswersTest, WithoutApiDataTheIdsTravelAsExternalIds) {
  execution_ = CreateMt5Execution(api_, 4242, true);
  ASSERT_TRUE(execution_->SetApiDataAppId(100));
  ASSERT_TRUE(execution_->OrderStatus(Mt5OrderStatus::kFill));
  ASSERT_TRUE(execution_->OriginatorOrderId(88));
  ASSERT_TRUE(execution_->ExecutionId(31));
  // Accepted with true, although no entry with value id 7 appears in the record.
  ASSERT_TRUE(execution_->ABookQuantity(5));
  ASSERT_TRUE(execution_->TotalQuantity(10));
  ASSERT_TRUE(execution_->ABookVolumeExt(20));
  ASSERT_TRUE(execution_->MatchingEngineId(7));
  ASSERT_TRUE(execution_->Markup(4));
  ASSERT_TRUE(execution_->Send());

  // at() throws if nothing was recorded, which fails the test cleanly, and the copy does not
  // depend on how long the container returned by Executions() lives.
  const auto record = Control().Executions().at(0);
  EXPECT_EQ(record.external_account, std::u16string(u"4242"));
  EXPECT_EQ(record.order_external_id, std::u16string(u"88"));
  EXPECT_EQ(record.deal_external_id, std::u16string(u"31"));
  EXPECT_EQ(ApiDataOf(record), (std::vector<ApiDataEntry>{
                                   {100, 1, "u20"},
                                   {100, 4, "u10"},
                                   {100, 5, "u7"},
                                   {100, 9, "i4"},
                               }));
}

TEST_F(Mt5AnswersTest, AnActivationResetIsAModificationWithTheActivationCleared) {
  execution_ = CreateMt5Execution(api_, 1, false);
  ScopedLogCapture log;
  // This status needs an extra API call for the activation mode. If that call fails, OrderStatus()
  // as a whole has to report false; the retry then succeeds because only one failure was armed.
  Control().InjectFailure("OrderActivationMode", mt5api::MT_RET_ERR_PARAMS, 1);
  EXPECT_FALSE(execution_->OrderStatus(Mt5OrderStatus::kActivationReset));
  EXPECT_TRUE(log->Contains("OrderActivationMode() failed with error 3"));
  ASSERT_TRUE(execution_->OrderStatus(Mt5OrderStatus::kActivationReset));
  ASSERT_TRUE(execution_->Send());
  const auto record = Control().Executions().at(0);
  EXPECT_EQ(record.action, 5u);
  EXPECT_EQ(record.order_activation_mode, 0u);
  // This status can be sent but has no text of its own, so it prints as the placeholder.
  EXPECT_STREQ(OrderStatusToString(Mt5OrderStatus::kActivationReset), "<unknown order status>");
  EXPECT_STREQ(OrderStatusToString(Mt5OrderStatus::kCancelReject), "CancelReject");
  EXPECT_STREQ(OrderStatusToString(Mt5OrderStatus::kNewRequest), "NewRequest");
  EXPECT_STREQ(Mt5OrderTypeToString(3), "sell limit");
  EXPECT_STREQ(Mt5OrderTypeToString(8), "close by");
  // Unlike the order status text, an order type without a name gives a null pointer, so callers
  // must check it before printing.
  EXPECT_EQ(Mt5OrderTypeToString(9), nullptr);
}

TEST_F(Mt5AnswersTest, RefusesArgumentsThatCannotBeRight) {
  execution_ = CreateMt5Execution(api_, 1, false);
  // Pairs a setter call that has to be refused with the log text that names the failed check.
  struct Case {
    const char* check;
    std::function<bool(IMt5Execution&)> call;
  };
  const Case cases[] = {
      {"checks failed ['!order']", [](IMt5Execution& e) { return e.Order(0); }},
      {"checks failed ['!login']", [](IMt5Execution& e) { return e.Login(0); }},
      {"checks failed ['symbol.empty()']", [](IMt5Execution& e) { return e.Symbol(u""); }},
      {"checks failed ['!volume_ext']", [](IMt5Execution& e) { return e.OrderVolumeExt(0); }},
      {"checks failed ['!originator_order_id']", [](IMt5Execution& e) { return e.OriginatorOrderId(0); }},
      {"checks failed ['!matching_engine_id']", [](IMt5Execution& e) { return e.MatchingEngineId(0); }},
      {"checks failed ['order_side != ecn::OrderSide::kSell']",
       [](IMt5Execution& e) { return e.DealSide(static_cast<ecn::OrderSide>(2)); }},
      {"checks failed ['api_data_app_id < ApiData::kMinAppId || api_data_app_id > ApiData::kMaxAppId']",
       [](IMt5Execution& e) { return e.SetApiDataAppId(0); }},
      {"checks failed ['api_data_app_id < ApiData::kMinAppId || api_data_app_id > ApiData::kMaxAppId']",
       [](IMt5Execution& e) { return e.SetApiDataAppId(4096); }},
  };
  for (const auto& c : cases) {
    // A new capture for each case matters because the two application id cases, 0 and 4096, expect
    // the same text; the message of the first would otherwise satisfy the second.
    ScopedLogCapture log;
    EXPECT_FALSE(c.call(*execution_)) << c.check;
    EXPECT_TRUE(log->Contains(c.check)) << c.check;
  }
  ASSERT_TRUE(execution_->TotalQuantity(1));
  ASSERT_TRUE(execution_->Send());
  // TotalQuantity() supplies an API-data entry to inspect, since each entry carries the
  // application id in use.
  EXPECT_EQ(std::get<0>(ApiDataOf(Control().Executions().at(0)).at(0)), 2943) << "the refused ids kept the old one";
}

// Every execution names the gateway: a sender without a gateway id is refused and sends nothing.
TEST_F(Mt5AnswersTest, AnExecutionSenderWithoutAGatewayIdIsRefused) {
  // Both modes are tried because the gateway id takes a different route in each: as an API-data
  // value or as the external account.
  for (const bool do_not_use_api_data : {false, true}) {
    ScopedLogCapture log;
    execution_ = CreateMt5Execution(api_, 0, do_not_use_api_data);
    EXPECT_TRUE(log->Contains("checks failed ['!mt5_gateway_id_']"));
    // IsValid() stays true without a gateway id, and the setters work too. The refusal shows only
    // in the creation log and in Send(), so a caller has to check the result of Send().
    EXPECT_TRUE(execution_->IsValid());
    ASSERT_TRUE(execution_->Clear());
    ASSERT_TRUE(execution_->Order(7));
    ASSERT_TRUE(execution_->Login(1001));
    EXPECT_FALSE(execution_->Send());
    EXPECT_TRUE(Control().Executions().empty()) << do_not_use_api_data;
  }
}

TEST_F(Mt5AnswersTest, AFailedApiCallIsReportedAndTheSenderStillWorks) {
  ScopedLogCapture log;
  execution_ = CreateMt5Execution(api_, 1, false);
  ASSERT_TRUE(execution_->IsValid());
  Control().InjectFailure("ApiDataSet", mt5api::MT_RET_ERR_PARAMS, 1);
  EXPECT_FALSE(execution_->ApiDataSet(5, 6, 7));
  // The message gives the application and parameter ids but not the value, 7.
  EXPECT_TRUE(log->Contains("ApiDataSet() failed with error 3 [app_id = 5, parameter_id = 6]"));
  Control().InjectFailure("DealerExecuteAsync", mt5api::MT_RET_ERR_NOTREADY, 1);
  EXPECT_FALSE(execution_->Send());
  EXPECT_TRUE(log->Contains("DealerExecuteAsync() failed with error 10"));
  // The armed failure is used up, so the same object sends successfully without being cleared or
  // filled again.
  EXPECT_TRUE(execution_->Send());
}

}  // namespace
}  // namespace oxel::mt5
