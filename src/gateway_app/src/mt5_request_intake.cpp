#include "mt5_request_intake.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>

#include "oxel/core/logger.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/mt5_model/mt5_request_reader.h"
#include "oxel/transport/path_stages.h"

namespace oxel::mt5 {
namespace {

// Made once: both are read for every request, and neither name fits a string's own buffer.
const std::string& ReturnFillPolicyAsIOC() {
  static const std::string name = "ReturnFillPolicyAsIOC";
  return name;
}
const std::string& RequestABookVolumeExtApiDataLocation() {
  static const std::string name = "RequestABookVolumeExtApiDataLocation";
  return name;
}

// The two parameters every request reads, as of one version of the configuration.
struct IntakeParameters {
  uint64_t version = 0;
  bool return_fill_policy_as_ioc = false;
  std::optional<ApiDataLocation> abook_volume_location;
};

// Looking the two up cost a request about half a microsecond on the dealer thread, for values that
// change only when the configuration does: each dealer thread keeps them until the version moves.
// The version is read before the lookups, so values kept under it are never older than it.
const IntakeParameters& LookUpIntakeParameters(const metatrader::IConfiguration& configuration) {
  thread_local IntakeParameters kept;
  const uint64_t version = configuration.GetVersion();
  if (version != 0 && version == kept.version) return kept;
  const ecn::ParameterValue as_ioc = configuration.GetParameter(ReturnFillPolicyAsIOC(), ecn::ParameterValue(false));
  kept.return_fill_policy_as_ioc = as_ioc.IsBoolean() && as_ioc.AsBoolean();
  const ecn::ParameterValue location =
      configuration.GetParameter(RequestABookVolumeExtApiDataLocation(), ecn::ParameterValue());
  kept.abook_volume_location =
      location.IsString() ? Convert::ToApiDataLocation(location.AsString()) : std::optional<ApiDataLocation>();
  kept.version = version;
  return kept;
}

struct ActionRow {
  uint32_t action;
  const char* description;
  Mt5RequestOperation operation;
};

constexpr ActionRow kActions[] = {
    {mt5api::kActionPrice, "price request", nullptr},
    {mt5api::kActionRequest, "request for placing a market order in the request execution mode", nullptr},
    {mt5api::kActionInstant, "trade operation in the instant execution mode", nullptr},
    {mt5api::kActionMarket, "trade operation in the market execution mode", &IMt5Gateway::MarketOrder},
    {mt5api::kActionExchange, "trade operation in the exchange execution mode", &IMt5Gateway::MarketOrder},
    {mt5api::kActionPendingPlace, "request to place a pending order", &IMt5Gateway::PlacePendingOrder},
    {mt5api::kActionSLTP, "request to modify the stop loss and take profit levels of a position",
     &IMt5Gateway::ModifySLTP},
    {mt5api::kActionPendingModify, "request to modify a pending order", &IMt5Gateway::ModifyPendingOrder},
    {mt5api::kActionPendingDelete, "request to delete a pending order", &IMt5Gateway::DeletePendingOrder},
    {mt5api::kActionTransfer, "request to transfer funds between accounts", nullptr},
    {mt5api::kActionCloseBy, "'close by' request", &IMt5Gateway::CloseBy},
    {mt5api::kActionActivate, "activation of an order", &IMt5Gateway::ActivatePendingOrder},
    {mt5api::kActionActivateSL, "stop loss has triggered", &IMt5Gateway::ActivateStopLoss},
    {mt5api::kActionActivateTP, "take profit has triggered", &IMt5Gateway::ActivateTakeProfit},
    {mt5api::kActionActivateStopLimit, "stop limit has triggered", &IMt5Gateway::ActivateStopLimit},
    {mt5api::kActionStopoutOrder, "removal of an order when reaching the stop out level", &IMt5Gateway::StopoutOrder},
    {mt5api::kActionStopoutPosition, "closure of a position when reaching the stop out level",
     &IMt5Gateway::StopoutPosition},
    {mt5api::kActionExpirationOrder, "cancelling an expired order", &IMt5Gateway::OrderExpiration},
    {mt5api::kActionDealerPosExecute, "trade operation by a dealer", &IMt5Gateway::DealerPositionExecute},
    {mt5api::kActionDealerOrderPending, "placing of a pending order by a dealer",
     &IMt5Gateway::DealerPlacePendingOrder},
    {mt5api::kActionDealerPosModify, "position modification by a dealer", &IMt5Gateway::DealerModifySLTP},
    {mt5api::kActionDealerOrderModify, "order modification by a dealer", &IMt5Gateway::DealerModifyPendingOrder},
    {mt5api::kActionDealerOrderRemove, "pending order deletion by a dealer", &IMt5Gateway::DealerDeletePendingOrder},
    {mt5api::kActionDealerOrderActivate, "order activation by a dealer", &IMt5Gateway::DealerActivatePendingOrder},
    {mt5api::kActionDealerBalance, "balance operation by a dealer", nullptr},
    {mt5api::kActionDealerOrderSLTP, "activation of a stop limit order by a dealer",
     &IMt5Gateway::DealerActivateStopLimit},
    {mt5api::kActionDealerCloseBy, "'close by' operation performed by a dealer", &IMt5Gateway::DealerCloseBy},
};

const ActionRow* FindRow(uint32_t action) {
  for (const ActionRow& row : kActions) {
    if (row.action == action) return &row;
  }
  return nullptr;
}

// The request's line. Its text is written by the log's thread from a copy of the fields it reads,
// which costs the dealer thread a fraction of the text; a request whose fields are not copied (see
// RequestTextFields::Capture) has its text written here.
size_t WriteRequestFields(const void* fields, size_t size, char* text, size_t room) {
  RequestTextFields copy;
  std::memcpy(static_cast<void*>(&copy), fields, std::min(size, sizeof(copy)));
  return Convert::ToString(copy, text, room);
}

void LogRequest(const mt5api::IMTRequest& request) {
  RequestTextFields fields;
  if (fields.Capture(request)) {
    log::LogDeferred(log::Severity::kInfo, {&WriteRequestFields, &fields, fields.size()});
    return;
  }
  char text[Convert::kRequestTextSize];
  if (Convert::ToString(request, text, sizeof(text)) != 0) log::Log(log::Severity::kInfo, "%s", text);
}

}  // namespace

const char* RequestActionDescription(uint32_t action) {
  const ActionRow* row = FindRow(action);
  return row ? row->description : "unknown request action";
}

Mt5RequestOperation FindMt5RequestOperation(uint32_t action) {
  const ActionRow* row = FindRow(action);
  return row ? row->operation : nullptr;
}

Mt5Request CreateMt5Request(const mt5api::IMTRequest& request, const mt5api::IMTOrder* order,
                            const mt5api::IMTPosition* position, const RequestIntakeSettings& settings) {
  Mt5RequestApiDataSettings api_data;
  api_data.app_id = settings.app_id;
  api_data.locations = settings.api_data_locations;
  if (settings.configuration) {
    const IntakeParameters& parameters = LookUpIntakeParameters(*settings.configuration);
    api_data.return_fill_policy_as_ioc = parameters.return_fill_policy_as_ioc;
    api_data.abook_volume_location = parameters.abook_volume_location;
  }
  return ReadMt5Request(request, order, position, api_data);
}

bool RejectMt5Request(mt5api::IMTGatewayAPI* api, uint32_t request_id) {
  const std::shared_ptr<IMt5Confirm> confirm = CreateMt5Confirm(api);
  if (!confirm || !confirm->IsValid()) return false;
  return confirm->Clear() && confirm->SetID(request_id) && confirm->SetErrorCode(Mt5RequestResult::kRejected) &&
         confirm->Send();
}

}  // namespace oxel::mt5

// The dealer entries of the application's sink.

namespace oxel::mt5 {

using mt5api::MT_RET_OK;

void Mt5GatewayApp::DoOnDealerLock(mt5api::MTAPIRES retcode, const mt5api::IMTRequest* request,
                                   const mt5api::IMTOrder* order, const mt5api::IMTPosition* position) {
  metatrader::MarkPathStage(metatrader::PathStage::kRequestReceived);
  // Every request that can be answered is: one the gateway does not take is refused here.
  const auto reject = [this, request] {
    if (request && mt5_gateway_api_) RejectMt5Request(mt5_gateway_api_, request->ID());
  };
  if (OXEL_CHECK_FAILED(retcode != MT_RET_OK)) return reject();
  if (OXEL_CHECK_FAILED(!request)) return;
  if (OXEL_CHECK_FAILED(!mt5_gateway_api_)) return;

  std::shared_ptr<IMt5Gateway> mt5_gateway;
  std::shared_ptr<const RequestIntakeSettings> settings;
  {
    std::shared_lock lock(lock_);
    // Once a shutdown is asked for no request is taken: the gateway is about to be drained.
    if (!shutdown_requested_.load()) {
      mt5_gateway = mt5_gateway_;
      settings = intake_settings_;
    }
  }
  if (OXEL_CHECK_FAILED(!mt5_gateway)) return reject();

  LogRequest(*request);

  const uint32_t action = request->Action();
  const Mt5RequestOperation operation = FindMt5RequestOperation(action);
  if (!operation) {
    log::Log(log::Severity::kError, "'%llu': unsupported operation [%s]",
             static_cast<unsigned long long>(request->Login()), RequestActionDescription(action));
    return reject();
  }
  // Read in place: a copy of the settings would also copy their configuration's shared pointer, whose
  // count every dealer thread shares.
  static const RequestIntakeSettings kNoSettings;
  ((*mt5_gateway).*operation)(CreateMt5Request(*request, order, position, settings ? *settings : kNoSettings));
}

void Mt5GatewayApp::DoOnServerSymbolAdd(const char16_t* mt5_symbol_name) {
  if (OXEL_CHECK_FAILED(!mt5_symbol_name || !mt5_symbol_name[0])) return;
  std::shared_ptr<IMt5Gateway> mt5_gateway;
  {
    std::shared_lock lock(lock_);
    mt5_gateway = mt5_gateway_;
  }
  if (OXEL_CHECK_FAILED(!mt5_gateway)) return;
  const std::u16string name(mt5_symbol_name);
  mt5_gateway->OnSymbolAdded(mt5_symbol_name, mt5_gateway->GetEcnSymbolName(name));
}

void Mt5GatewayApp::DoOnServerSymbolDelete(const char16_t* mt5_symbol_name) {
  std::shared_ptr<IMt5Gateway> mt5_gateway;
  {
    std::shared_lock lock(lock_);
    mt5_gateway = mt5_gateway_;
  }
  if (OXEL_CHECK_FAILED(!mt5_gateway)) return;
  mt5_gateway->OnSymbolDeleted(mt5_symbol_name);
}

}  // namespace oxel::mt5
