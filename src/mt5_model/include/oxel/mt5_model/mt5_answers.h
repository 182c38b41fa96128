#pragma once

// The answers the gateway sends MT5 for its trade requests: a dealer confirmation (IMt5Confirm,
// "DealerAnswerAsync") and a dealer execution (IMt5Execution, "DealerExecuteAsync"), each a reusable
// wrapper over one answer object of the MT5 Gateway API. A user starts with Clear, calls the setters
// and ends with Send; every operation returns false after logging its own failure, and a failed
// sequence is simply abandoned (the next user starts again with Clear).
//
// Thread safety: each wrapper belongs to one worker and is used only on its thread; its answer object
// is reused, so two sequences must never interleave. Wrappers of different workers may send at once.

#include <cstdint>
#include <memory>
#include <string>

#include "oxel/ecn_model/ecn_enums.h"
#include "oxel/mt5api/gateway_api.h"

namespace oxel::mt5 {

// The outcome of a request event; SetErrorCode turns it into the MT5 return code.
enum class Mt5RequestResult : uint32_t {
  kDone = 0,
  kSent = 1,                    // the order went to the engine; the answer follows
  kSymbolNotFound = 2,
  kNotConnected = 3,
  kSessionClosed = 4,
  kInternalError = 5,
  kNoPrices = 6,
  kInvalidStops = 7,
  kExecutionInProgress = 8,
  kFreezeLevel = 9,
  kInvalidFillType = 10,
  kInvalidOrderExpiration = 11,
  kRejected = 12,
  kInternalErrorOther = 13,
  kNegativeSpread = 14,
  kInvalidPrice = 15,           // the engine's decimal places cannot hold the request's price
};

// The MT5 return code of a result: 10009 done, 10008 sent, ..., 10011 for any value outside the table.
uint32_t ToMt5Retcode(Mt5RequestResult result);
// The reason a request event logs for a rejection ("symbol not found", ...); "" for done, sent and
// values outside the table.
const char* RequestResultToString(Mt5RequestResult result);

// The status an execution reports. 0 to 9 are MT5's execution actions and are sent as they are;
// kActivationReset is the gateway's own: it resets the order's activation and reports a modification.
enum class Mt5OrderStatus : uint32_t {
  kNewRequest = 0,
  kNew = 1,
  kFill = 2,
  kReject = 3,
  kModifyRequest = 4,
  kModify = 5,
  kModifyReject = 6,
  kCancelRequest = 7,
  kCancel = 8,
  kCancelReject = 9,
  kActivationReset = 10,
};

// "NewRequest" ... "CancelReject"; "<unknown order status>" for every other value, kActivationReset too.
const char* OrderStatusToString(Mt5OrderStatus status);
// "buy", "sell", "buy limit", ..., "close by" for the MT5 order types 0 to 8; null for any other.
const char* Mt5OrderTypeToString(uint32_t order_type);

// Where the execution writes its API data: the gateway's application id (1..4095) and these value ids.
struct ApiData {
  static constexpr uint16_t kMinAppId = 1;
  static constexpr uint16_t kMaxAppId = 4095;
  static constexpr uint16_t kDefaultAppId = 2943;

  static constexpr uint8_t kABookVolumeExt = 1;
  static constexpr uint8_t kOriginatorOrderId = 2;
  static constexpr uint8_t kExecutionId = 3;
  static constexpr uint8_t kTotalQuantity = 4;
  static constexpr uint8_t kMatchingEngineId = 5;
  static constexpr uint8_t kGatewayId = 6;
  static constexpr uint8_t kABookQuantity = 7;
  static constexpr uint8_t kMarkup = 9;
};

class IMt5Confirm {
 public:
  virtual ~IMt5Confirm() = default;

  // The answer object exists.
  virtual bool IsValid() const = 0;
  virtual bool Send() = 0;
  virtual bool Clear() = 0;
  // The MT5 request id; 0 is refused.
  virtual bool SetID(uint32_t id) = 0;
  virtual bool SetErrorCode(Mt5RequestResult result) = 0;
  virtual bool SetVolumeExt(uint64_t volume_ext) = 0;
  // Prices not above 1e-9 are refused.
  virtual bool SetPrice(double price) = 0;
  virtual bool PriceGateway(double price) = 0;
};

class IMt5Execution {
 public:
  virtual ~IMt5Execution() = default;

  // The answer object exists and the gateway id is not 0.
  virtual bool IsValid() const = 0;
  // The application id of the API data; outside 1..4095 it is refused and the old one kept.
  virtual bool SetApiDataAppId(uint16_t api_data_app_id) = 0;
  // Writes the gateway id (as API data, or as the external account without API data) and sends.
  virtual bool Send() = 0;
  virtual bool Clear() = 0;
  virtual bool DatetimeMsc(int64_t datetime_msc) = 0;
  virtual bool TotalQuantity(uint64_t total_quantity) = 0;
  virtual bool ABookQuantity(uint64_t abook_quantity) = 0;
  virtual bool ABookVolumeExt(uint64_t abook_volume_ext) = 0;
  virtual bool MatchingEngineId(uint64_t matching_engine_id) = 0;
  virtual bool ExecutionId(uint64_t execution_id) = 0;
  virtual bool OrderStatus(Mt5OrderStatus order_status) = 0;
  virtual bool Login(uint64_t login) = 0;
  virtual bool Order(uint64_t order) = 0;
  virtual bool Symbol(const std::u16string& symbol) = 0;
  virtual bool OriginatorOrderId(uint64_t originator_order_id) = 0;
  virtual bool OrderVolumeExt(uint64_t volume_ext) = 0;
  virtual bool DealVolumeExt(uint64_t volume_ext) = 0;
  virtual bool DealRemainingVolumeExt(uint64_t volume_ext) = 0;
  virtual bool DealSide(ecn::OrderSide order_side) = 0;
  virtual bool OrderPrice(double price) = 0;
  virtual bool DealPrice(double price) = 0;
  virtual bool PriceGateway(double price) = 0;
  virtual bool Markup(int32_t markup) = 0;
  virtual bool ApiDataSet(uint16_t app_id, uint8_t parameter_id, uint64_t value) = 0;
};

// A confirmation sender over `api` (not owned; it must outlive the sender). Without an API object, or
// when it makes no confirmation, the sender is not valid and every operation fails with its check line.
std::shared_ptr<IMt5Confirm> CreateMt5Confirm(mt5api::IMTGatewayAPI* api);
// An execution sender over `api` for the gateway `gateway_id` (its sender id). With
// `do_not_use_api_data` (the parameter "DoNotUseApiData") the ids that would go to API data travel as
// external ids instead, and the gateway id as the external account. Gateway id 0 is refused (logged):
// the sender is then not valid and sends nothing.
std::shared_ptr<IMt5Execution> CreateMt5Execution(mt5api::IMTGatewayAPI* api, uint64_t gateway_id,
                                                  bool do_not_use_api_data);

}  // namespace oxel::mt5
