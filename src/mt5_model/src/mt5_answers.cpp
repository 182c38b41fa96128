/*
 * Wraps the two answers a dealer gives MT5, the confirmation of a request and the execution of an
 * order, so that callers set fields through checked calls and get true or false. Each wrapper
 * holds one API object for reuse: clear it, set its fields, send it. A setter that fails leaves
 * the fields set before it in place, so the caller decides whether Send still follows. An
 * execution receives its gateway id only inside Send. The functions at the end turn results,
 * statuses and order types into MT5 codes or texts.
 */
#include "oxel/mt5_model/mt5_answers.h"

#include <iterator>

#include "oxel/core/logger.h"
#include "oxel/ecn_model/compare.h"
#include "oxel/mt5_common/convert.h"

namespace oxel::mt5 {

namespace {

// Prices above 1e-9 are prices; 0 and the noise of a computation around it are not.
using ecn::LessOrEqual;

// The decimal UTF-16 text of an id, as MT5's external ids and accounts carry it; made on the stack,
// since every execution carries one.
class DecimalText {
 public:
  // Writes the digits backwards from the end of the array, because the lowest digit comes out
  // first. For 305 it puts 5, then 0, then 3 in front of the terminator, and first_ ends up on the
  // 3.
  explicit DecimalText(uint64_t value) {
    char16_t* first = std::end(text_) - 1;
    *first = u'\0';
    // The body runs once before the test, so 0 becomes the text "0" and not an empty string.
    do {
      *--first = static_cast<char16_t>(u'0' + value % 10);
      value /= 10;
    } while (value != 0);
    first_ = first;
  }
  // The pointer leads into this object's own array and is good only while the object lives. A
  // temporary passed straight into an API call lasts until that call returns; a pointer kept
  // longer would dangle.
  const char16_t* c_str() const { return first_; }

 private:
  char16_t text_[21];  // 20 digits of the largest value and the zero
  // Points into text_ of the same object, so a memberwise copy would still point at the source's
  // array.
  const char16_t* first_;
};

// True for MT_RET_OK; any other result of the API call `call` is logged.
bool Succeeded(mt5api::MTAPIRES result, const char* call) {
  if (result == mt5api::MT_RET_OK) return true;
  OXEL_LOG_ERROR("%s() failed with error %u", call, result);
  return false;
}

// Deletes an answer object the way the API wants it back.
template <typename T>
struct Releaser {
  void operator()(T* object) const {
    if (object) object->Release();
  }
};

// Owns one confirmation object for its whole life. A null API or a failed creation leaves it
// empty, and Send and the setters then return false. Holding a confirmation implies a non-null
// API, which is why Send uses the API pointer without testing it.
class Mt5Confirm final : public IMt5Confirm {
 public:
  explicit Mt5Confirm(mt5api::IMTGatewayAPI* api)
      : mt5_gateway_api_(api), mt5_confirm_(api ? api->DealerConfirmCreate() : nullptr) {
    OXEL_CHECK_FAILED(!mt5_confirm_);
  }

  bool IsValid() const override { return mt5_confirm_ != nullptr; }

  bool Send() override {
    if (OXEL_CHECK_FAILED(!mt5_confirm_)) return false;
    return Succeeded(mt5_gateway_api_->DealerAnswerAsync(mt5_confirm_.get()), "DealerAnswerAsync");
  }

  bool Clear() override {
    if (OXEL_CHECK_FAILED(!mt5_confirm_)) return false;
    mt5_confirm_->Clear();
    return true;
  }

  bool SetID(uint32_t id) override {
    if (OXEL_CHECK_FAILED(!mt5_confirm_)) return false;
    // Zero counts as no id and is refused; an id set earlier stays in the object.
    if (OXEL_CHECK_FAILED(!id)) return false;
    return Succeeded(mt5_confirm_->ID(id), "ID");
  }

  bool SetErrorCode(Mt5RequestResult result) override {
    if (OXEL_CHECK_FAILED(!mt5_confirm_)) return false;
    // A result outside the table of ToMt5Retcode goes out as the general error code.
    return Succeeded(mt5_confirm_->Retcode(ToMt5Retcode(result)), "Retcode");
  }

  // Zero is let through, unlike in SetPrice, so a confirmation may state an empty volume.
  bool SetVolumeExt(uint64_t volume_ext) override {
    if (OXEL_CHECK_FAILED(!mt5_confirm_)) return false;
    return Succeeded(mt5_confirm_->VolumeExt(volume_ext), "VolumeExt");
  }

  bool SetPrice(double price) override {
    if (OXEL_CHECK_FAILED(!mt5_confirm_)) return false;
    // The comparison has a tolerance of 1e-9: 0.0000000005 is refused like 0, while 0.00001
    // passes.
    if (OXEL_CHECK_FAILED(LessOrEqual(price, 0.0))) return false;
    return Succeeded(mt5_confirm_->Price(price), "Price");
  }

  bool PriceGateway(double price) override {
    if (OXEL_CHECK_FAILED(!mt5_confirm_)) return false;
    if (OXEL_CHECK_FAILED(LessOrEqual(price, 0.0))) return false;
    return Succeeded(mt5_confirm_->PriceGateway(price), "PriceGateway");
  }

 private:
  mt5api::IMTGatewayAPI* mt5_gateway_api_;
  std::unique_ptr<mt5api::IMTConfirm, Releaser<mt5api::IMTConfirm>> mt5_confirm_;
};

// Owns one execution object and the settings that outlast each use of it: gateway id, API-data
// application id and do_not_use_api_data. Clear empties the API object alone, so the settings hold
// for the next execution. The flag makes ABookQuantity do nothing and keeps the gateway, execution
// and originator order ids out of the API data; they then travel only in the external account and
// external id fields.
class Mt5Execution final : public IMt5Execution {
 public:
  Mt5Execution(mt5api::IMTGatewayAPI* api, uint64_t gateway_id, bool do_not_use_api_data)
      : mt5_gateway_api_(api),
        mt5_execution_(api ? api->DealerExecutionCreate() : nullptr),
        mt5_gateway_id_(gateway_id),
        do_not_use_api_data_(do_not_use_api_data) {
    OXEL_CHECK_FAILED(!mt5_execution_);
    OXEL_CHECK_FAILED(!mt5_gateway_id_);
  }

  // A sender without a gateway id stays usable, but an execution that names no gateway would be
  // booked to no one: Send refuses it.
  bool IsValid() const override { return mt5_execution_ != nullptr; }

  // Later writes through SetApiData and Markup use this id, while values already written stay
  // under the old one, so call it before those setters. An id outside kMinAppId to kMaxAppId
  // leaves the current one in place.
  bool SetApiDataAppId(uint16_t api_data_app_id) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    if (OXEL_CHECK_FAILED(api_data_app_id < ApiData::kMinAppId || api_data_app_id > ApiData::kMaxAppId)) return false;
    api_data_app_id_ = api_data_app_id;
    return true;
  }

  // Writes the gateway id anew on each call, so a Clear between two executions cannot lose it. If
  // that write fails, nothing is sent.
  bool Send() override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    if (OXEL_CHECK_FAILED(!mt5_gateway_id_)) return false;
    if (do_not_use_api_data_) {
      if (!Succeeded(mt5_execution_->ExternalAccount(DecimalText(mt5_gateway_id_).c_str()), "ExternalAccount")) {
        return false;
      }
    } else if (!SetApiData(ApiData::kGatewayId, mt5_gateway_id_)) {
      return false;
    }
    return Succeeded(mt5_gateway_api_->DealerExecuteAsync(mt5_execution_.get()), "DealerExecuteAsync");
  }

  bool Clear() override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    mt5_execution_->Clear();
    return true;
  }

  bool DatetimeMsc(int64_t datetime_msc) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    return Succeeded(mt5_execution_->DatetimeMsc(datetime_msc), "DatetimeMsc");
  }

  bool TotalQuantity(uint64_t total_quantity) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    return SetApiData(ApiData::kTotalQuantity, total_quantity);
  }

  bool ABookQuantity(uint64_t abook_quantity) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    // Reports success without writing, so a caller that stops at the first failed setter carries
    // on.
    if (do_not_use_api_data_) return true;
    return SetApiData(ApiData::kABookQuantity, abook_quantity);
  }

  bool ABookVolumeExt(uint64_t abook_volume_ext) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    return SetApiData(ApiData::kABookVolumeExt, abook_volume_ext);
  }

  bool MatchingEngineId(uint64_t matching_engine_id) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    if (OXEL_CHECK_FAILED(!matching_engine_id)) return false;
    return SetApiData(ApiData::kMatchingEngineId, matching_engine_id);
  }

  bool ExecutionId(uint64_t execution_id) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    // The API-data copy comes first, and a failure there leaves the external deal id unset. Id 0
    // is accepted and becomes the text "0".
    if (!do_not_use_api_data_ && !SetApiData(ApiData::kExecutionId, execution_id)) return false;
    return Succeeded(mt5_execution_->DealExternalID(DecimalText(execution_id).c_str()), "DealExternalID");
  }

  bool OrderStatus(Mt5OrderStatus order_status) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    // Statuses other than the reset reach the API as their plain enum numbers, so renumbering the
    // enum would change the action sent.
    auto action = static_cast<uint32_t>(order_status);
    // The reset is not an action of its own: it goes out as a modification with activation mode 0.
    // The mode is set first, so a failure there leaves the action untouched.
    if (order_status == Mt5OrderStatus::kActivationReset) {
      if (!Succeeded(mt5_execution_->OrderActivationMode(0), "OrderActivationMode")) return false;
      action = static_cast<uint32_t>(Mt5OrderStatus::kModify);
    }
    return Succeeded(mt5_execution_->Action(action), "Action");
  }

  bool Login(uint64_t login) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    if (OXEL_CHECK_FAILED(!login)) return false;
    return Succeeded(mt5_execution_->Login(login), "Login");
  }

  bool Order(uint64_t order) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    if (OXEL_CHECK_FAILED(!order)) return false;
    return Succeeded(mt5_execution_->Order(order), "Order");
  }

  bool Symbol(const std::u16string& symbol) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    if (OXEL_CHECK_FAILED(symbol.empty())) return false;
    return Succeeded(mt5_execution_->Symbol(symbol.c_str()), "Symbol");
  }

  bool OriginatorOrderId(uint64_t originator_order_id) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    if (OXEL_CHECK_FAILED(!originator_order_id)) return false;
    // Here the external id is written first, so it is already set when the API-data write after it
    // fails.
    if (!Succeeded(mt5_execution_->OrderExternalID(DecimalText(originator_order_id).c_str()), "OrderExternalID")) {
      return false;
    }
    return do_not_use_api_data_ || SetApiData(ApiData::kOriginatorOrderId, originator_order_id);
  }

  bool OrderVolumeExt(uint64_t volume_ext) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    // An order volume of 0 is refused, whereas the two deal volumes below accept it: a full fill,
    // for one, leaves 0 remaining.
    if (OXEL_CHECK_FAILED(!volume_ext)) return false;
    return Succeeded(mt5_execution_->OrderVolumeExt(volume_ext), "OrderVolumeExt");
  }

  bool DealVolumeExt(uint64_t volume_ext) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    return Succeeded(mt5_execution_->DealVolumeExt(volume_ext), "DealVolumeExt");
  }

  bool DealRemainingVolumeExt(uint64_t volume_ext) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    return Succeeded(mt5_execution_->DealVolumeRemaindExt(volume_ext), "DealVolumeRemaindExt");
  }

  bool DealSide(ecn::OrderSide order_side) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    // Stays a buy unless the side is kSell; a value that is neither is refused, not booked as one
    // of them.
    uint32_t deal_action = mt5api::kDealBuy;
    if (order_side != ecn::OrderSide::kBuy) {
      if (OXEL_CHECK_FAILED(order_side != ecn::OrderSide::kSell)) return false;
      deal_action = mt5api::kDealSell;
    }
    return Succeeded(mt5_execution_->DealAction(deal_action), "DealAction");
  }

  // The three price setters of an execution pass the price on as it is, 0 included, whereas those
  // of Mt5Confirm refuse it.
  bool OrderPrice(double price) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    return Succeeded(mt5_execution_->OrderPrice(price), "OrderPrice");
  }

  bool DealPrice(double price) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    return Succeeded(mt5_execution_->DealPrice(price), "DealPrice");
  }

  bool PriceGateway(double price) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    return Succeeded(mt5_execution_->PriceGateway(price), "PriceGateway");
  }

  bool Markup(int32_t markup) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    // The cast keeps the sign, so a markup of -5 is stored as -5. Going through SetApiData would
    // turn it into the unsigned 18446744073709551611.
    return Succeeded(mt5_execution_->ApiDataSet(api_data_app_id_, ApiData::kMarkup, static_cast<int64_t>(markup)),
                     "ApiDataSet");
  }

  // Writes under the caller's application id, not api_data_app_id_, and whatever
  // do_not_use_api_data says. A failure is logged with both ids, since the call name alone would
  // not tell which value was lost.
  bool ApiDataSet(uint16_t app_id, uint8_t parameter_id, uint64_t value) override {
    if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
    const mt5api::MTAPIRES result = mt5_execution_->ApiDataSet(app_id, parameter_id, value);
    if (result == mt5api::MT_RET_OK) return true;
    OXEL_LOG_ERROR("ApiDataSet() failed with error %u [app_id = %u, parameter_id = %u]", result, app_id, parameter_id);
    return false;
  }

 private:
  // Does not test mt5_execution_; callers must have done so.
  bool SetApiData(uint8_t parameter_id, uint64_t value) {
    return Succeeded(mt5_execution_->ApiDataSet(api_data_app_id_, parameter_id, value), "ApiDataSet");
  }

  mt5api::IMTGatewayAPI* mt5_gateway_api_;
  std::unique_ptr<mt5api::IMTExecution, Releaser<mt5api::IMTExecution>> mt5_execution_;
  uint16_t api_data_app_id_ = ApiData::kDefaultAppId;
  uint64_t mt5_gateway_id_;
  bool do_not_use_api_data_;
};

}  // namespace

// The enum value is the index into the table, so a new result needs its entry at the same position
// here and in RequestResultToString. Value 9, for example, gives kTradeRetFrozen here and "freeze
// level" there. Several results share a code, so the mapping cannot be reversed.
uint32_t ToMt5Retcode(Mt5RequestResult result) {
  static constexpr uint32_t kRetcodes[] = {
      mt5api::kTradeRetDone,          mt5api::kTradeRetPlaced,        mt5api::kTradeRetError,
      mt5api::kTradeRetNoPrices,      mt5api::kTradeRetMarketClosed,  mt5api::kTradeRetError,
      mt5api::kTradeRetNoPrices,      mt5api::kTradeRetInvalidStops,  mt5api::kTradeRetLocked,
      mt5api::kTradeRetFrozen,        mt5api::kTradeRetInvalidFill,   mt5api::kTradeRetInvalidExpiration,
      mt5api::kTradeRetRejected,      mt5api::kTradeRetError,         mt5api::kTradeRetInvalidPrices,
      mt5api::kTradeRetInvalidPrices,
  };
  const auto index = static_cast<uint32_t>(result);
  return index < std::size(kRetcodes) ? kRetcodes[index] : mt5api::kTradeRetError;
}

// Gives static text that the caller must not free. The first two results, done and placed, have an
// empty reason, and so does a value past the table.
const char* RequestResultToString(Mt5RequestResult result) {
  static constexpr const char* kReasons[] = {
      "",           "",          "symbol not found", "not connected to matching engine", "trading session is closed",
      "internal error", "no prices available", "invalid stops", "execution in progress", "freeze level",
      "invalid fill type", "invalid order expiration", "rejected", "internal error", "negative spread detected",
      "invalid price",
  };
  const auto index = static_cast<uint32_t>(result);
  return index < std::size(kReasons) ? kReasons[index] : "";
}

const char* OrderStatusToString(Mt5OrderStatus status) {
  static constexpr const char* kNames[] = {"NewRequest", "New",    "Fill",          "Reject", "ModifyRequest",
                                           "Modify",     "ModifyReject", "CancelRequest", "Cancel", "CancelReject"};
  const auto index = static_cast<uint32_t>(status);
  // A status past the ten names still gives printable text, never null.
  return index < std::size(kNames) ? kNames[index] : "<unknown order status>";
}

// Types above kOrderCloseBy give null, so test the result before printing it.
const char* Mt5OrderTypeToString(uint32_t order_type) {
  return order_type <= mt5api::kOrderCloseBy ? Convert::OrderTypeToString(order_type) : nullptr;
}

// Never returns null: with a null API the caller gets an object whose IsValid is false.
std::shared_ptr<IMt5Confirm> CreateMt5Confirm(mt5api::IMTGatewayAPI* api) { return std::make_shared<Mt5Confirm>(api); }

// The gateway id and the flag are fixed here for the sender's life; the application id starts at
// its default and can be changed with SetApiDataAppId.
std::shared_ptr<IMt5Execution> CreateMt5Execution(mt5api::IMTGatewayAPI* api, uint64_t gateway_id,
                                                  bool do_not_use_api_data) {
  return std::make_shared<Mt5Execution>(api, gateway_id, do_not_use_api_data);
}

}  // namespace oxel::mt5
