#include "oxel/execution/pending_execution_manager.h"

#include <algorithm>
#include <cinttypes>
#include <cstring>
#include <limits>
#include <string_view>
#include <utility>
#include <vector>

#include "oxel/core/logger.h"
#include "oxel/core/text_out.h"
#include "oxel/core/time.h"
#include "oxel/core/timestamped_id.h"
#include "oxel/ecn_model/book_manager.h"
#include "oxel/ecn_model/compare.h"
#include "oxel/ecn_model/ecn_helpers.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/engines/ecn_protocol.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/engines/symbol_data.h"
#include "oxel/execution/api_data_transformer.h"
#include "oxel/execution/currency_converter.h"
#include "oxel/execution/mt_trade_context_collection.h"
#include "oxel/execution/order_quantities.h"
#include "oxel/gateway_config/configuration.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/platform/utf.h"
#include "oxel/transport/path_stages.h"

namespace oxel::mt5 {

using ecn::LessOrEqual;
using metatrader::kUnitMultiplier;

namespace {

constexpr int64_t kTicksPerSecond = core::kTicksPerSecond;
constexpr int64_t kNeverTicks = 3650LL * 24 * 3600 * kTicksPerSecond;
constexpr size_t kApiDataSize = sizeof(int64_t) * ecn::kApiDataCount;
// Cancels a withdrawal sends before it gives the order up: one at first, one at each time-out the
// engine lets pass without ending the order.
constexpr uint32_t kMaxWithdrawalCancels = 3;

bool IsMarketType(Mt5OrderType type) { return type == Mt5OrderType::kBuy || type == Mt5OrderType::kSell; }
bool IsStopLimitType(Mt5OrderType type) {
  return type == Mt5OrderType::kBuyStopLimit || type == Mt5OrderType::kSellStopLimit;
}
// The side an order was sent with, which its change and cancel messages repeat: a triggered stop-limit
// order rests on the engine as well, and a buy stop limit rests as a buy.
ecn::OrderSide DealSideOf(Mt5OrderType type) {
  return static_cast<uint32_t>(type) % 2 == 0 ? ecn::OrderSide::kBuy : ecn::OrderSide::kSell;
}
const char* SideText(ecn::OrderSide side) {
  switch (side) {
    case ecn::OrderSide::kBuy: return "BUY";
    case ecn::OrderSide::kSell: return "SELL";
  }
  return "<invalid order side>";
}
bool ClosesAgainstPosition(const PendingExecution& pending_execution) {
  return pending_execution.trade_context_id != 0 && pending_execution.position_type.has_value() &&
         DealSideOf(pending_execution.order_type) != static_cast<ecn::OrderSide>(*pending_execution.position_type);
}
std::u16string ToUtf16(const std::string& text) { return platform::Utf8ToUtf16(text); }

// What the client price of an order in flight is made from, for a report at these prices.
ClientPriceInput ClientPriceInputOf(const PendingExecution& p, const ecn::ExecutionReportMessage& report,
                                    int64_t limit_price, int64_t gateway_price, uint64_t quantity) {
  ClientPriceInput input;
  input.login = p.mt5_login;
  input.group_name = p.mt5_group;
  input.limit_price = limit_price;
  input.gateway_price = gateway_price;
  input.request_bid = p.request_bid;
  input.request_ask = p.request_ask;
  input.side = report.side;
  input.quantity = quantity;
  input.disable_price_band_markup = p.disable_price_band_markup;
  input.requested_price = ecn::Price(p.ecn_price, p.ecn_price_digits);
  input.is_market_report = report.order_type == ecn::OrderType::kMarket;
  input.is_abook = p.abook_quantity > 0;
  return input;
}

// The execution report's line. Its text is written by the log's thread from a copy of the report:
// writing it took the worker about 0.4 us before the MT5 execution. A report whose text would log a
// line of its own while it is written (see Helpers::WritesQuietly) is written here, as before.
struct ReportLineFields {
  ecn::ExecutionReportMessage report;
  uint64_t decimal_places;
};
constexpr std::string_view kReportLinePrefix = "execution report: ";

size_t WriteReportLine(const void* fields, size_t size, char* text, size_t room) {
  ReportLineFields copy{};
  std::memcpy(static_cast<void*>(&copy), fields, std::min(size, sizeof(copy)));
  if (room <= kReportLinePrefix.size()) return 0;
  std::memcpy(text, kReportLinePrefix.data(), kReportLinePrefix.size());
  char* const report_text = text + kReportLinePrefix.size();
  ecn::Helpers::ToString(copy.report, report_text, room - kReportLinePrefix.size(), copy.decimal_places);
  return kReportLinePrefix.size() + std::strlen(report_text);
}

void LogExecutionReport(const ecn::ExecutionReportMessage& report, uint64_t decimal_places) {
  if (ecn::Helpers::WritesQuietly(report, decimal_places)) {
    const ReportLineFields fields{report, decimal_places};
    log::LogDeferred(log::Severity::kInfo, {&WriteReportLine, &fields, sizeof(fields)});
    return;
  }
  char text[1024];
  ecn::Helpers::ToString(report, text, sizeof(text), decimal_places);
  log::Log(log::Severity::kInfo, "execution report: %s", text);
}

// The line of an order sent to its engine, written by the log's thread from a copy of its numbers:
// formatting it took the worker about a microsecond after every send, ahead of its next command. The
// text is printf's: "%.8f" of each quantity / 1e8, "%.16s" of the engine symbol.
struct SendLineFields {
  uint64_t login;
  uint64_t total_quantity;
  uint64_t abook_quantity;
  uint64_t min_quantity;
  uint64_t trade_request_id;
  int64_t price_ticks;
  uint64_t price_digits;
  bool has_limit_price;
  ecn::OrderSide side;
  char symbol[ecn::Symbol::kMaxLength + 1];
};

size_t WriteSendLine(const void* fields, size_t size, char* text, size_t room) {
  SendLineFields f{};
  std::memcpy(static_cast<void*>(&f), fields, std::min(size, sizeof(f)));
  f.symbol[ecn::Symbol::kMaxLength] = '\0';
  const auto units = [](uint64_t quantity) { return string::Fixed(static_cast<double>(quantity) / 1e8, 8); };
  string::TextOut out(text, room);
  out << '\'' << f.login << "': send " << (f.has_limit_price ? "limit" : "market") << " order to "
      << SideText(f.side) << ' ' << units(f.total_quantity);
  if (f.has_limit_price) {
    char price_text[64];
    ecn::Price(f.price_ticks, f.price_digits).ToString(price_text, sizeof(price_text));
    out << " at " << price_text;
  }
  out << " in " << f.symbol << " (A-Book " << units(f.abook_quantity) << ", min quantity " << units(f.min_quantity)
      << ", trade request id " << f.trade_request_id << ')';
  return out.size();
}

// The order in flight `p` as it leaves, at `price` when it has a limit.
void LogSentOrder(const PendingExecution& p, ecn::OrderSide side, bool has_limit_price, const ecn::Price& price) {
  SendLineFields fields{};
  fields.login = p.mt5_login;
  fields.total_quantity = p.total_quantity;
  fields.abook_quantity = p.abook_quantity;
  fields.min_quantity = p.remaining_min_quantity;
  fields.trade_request_id = p.trade_request_id;
  fields.price_ticks = price.GetTicks();
  fields.price_digits = price.GetDigits();
  fields.has_limit_price = has_limit_price;
  fields.side = side;
  std::memcpy(fields.symbol, p.ecn_symbol.GetName(), ::strnlen(p.ecn_symbol.GetName(), ecn::Symbol::kMaxLength));
  log::LogDeferred(log::Severity::kInfo, {&WriteSendLine, &fields, sizeof(fields)});
}

}  // namespace

// One order in flight with what the manager keeps beside the record: the engine it waits on and the
// MT5 request that waits for the engine's answer.
//
// At most one MT5 request waits per order (its id is the record's `mt5_request_id`), and it is
// answered exactly once: by the engine report that settles it, by the report that ends the order
// another way, when a reconnect decides it, or as rejected when its time-out passes.
struct PendingExecutionManager::InFlight {
  std::shared_ptr<PendingExecution> pending_execution;
  std::shared_ptr<metatrader::IMatchingEngine> matching_engine;
  // The engine's pending-execution count holds one for this order.
  bool awaiting = false;
  // What the request in `mt5_request_id` asked for; kNone while no request waits.
  WaitingRequest waiting = WaitingRequest::kNone;
  // When the waiting request is answered as rejected if the engine stays silent; 0 while none waits.
  int64_t request_expiry = 0;
  // The engine acknowledged the order ("New", or a fill without one).
  bool acknowledged = false;
  // This order made its trade context (no position existed before it).
  bool created_trade_context = false;
  // The engine no longer serves the order's symbol: the order is cancelled there, and the engine's
  // count holds one for it until it ends (filled, cancelled, or gone with the engine's session).
  bool withdrawing = false;
  // When the withdrawal's cancel goes out again if the engine stays silent; 0 while none is out.
  int64_t withdrawal_expiry = 0;
  // The withdrawal's cancels sent so far.
  uint32_t withdrawal_cancels = 0;
  // A placement: the order rests on its engine until it ends, with no time-out of its own.
  bool rests = false;
};

PendingExecutionManager::PendingExecutionManager(
    std::shared_ptr<IMt5Confirm> mt5_confirm, std::shared_ptr<IMt5Execution> mt5_execution,
    std::shared_ptr<metatrader::IPlacedPendingOrderCollection> placed_pending_order_collection,
    std::shared_ptr<ApiDataTransformerCollection> api_data_transformer,
    std::shared_ptr<metatrader::IConfiguration> configuration, std::shared_ptr<IMt5SymbolCollection> mt5_symbol_collection,
    std::shared_ptr<ecn::ICurrencyConverter> currency_converter,
    std::shared_ptr<metatrader::IMtTradeContextCollection> mt5_trade_context_collection, Clock clock)
    : mt5_confirm_(std::move(mt5_confirm)),
      mt5_execution_(std::move(mt5_execution)),
      api_data_transformer_(std::move(api_data_transformer)),
      placed_pending_order_collection_(std::move(placed_pending_order_collection)),
      configuration_(std::move(configuration)),
      mt5_symbol_collection_(std::move(mt5_symbol_collection)),
      currency_converter_(std::move(currency_converter)),
      mt5_trade_context_collection_(std::move(mt5_trade_context_collection)),
      clock_(clock ? std::move(clock) : Clock(core::NowTicks)) {
  retired_.reserve(kMaxRetired);
  if (OXEL_CHECK_FAILED(!mt5_confirm_ || !mt5_confirm_ ->IsValid())) return;
  if (OXEL_CHECK_FAILED(!mt5_execution_ || !mt5_execution_->IsValid())) return;
  if (OXEL_CHECK_FAILED(!api_data_transformer_ || !api_data_transformer_->IsValid())) return;
  if (OXEL_CHECK_FAILED(!placed_pending_order_collection_ || !placed_pending_order_collection_->IsValid())) return;
  if (OXEL_CHECK_FAILED(!mt5_symbol_collection_)) return;
  if (OXEL_CHECK_FAILED(!currency_converter_)) return;
  if (OXEL_CHECK_FAILED(!mt5_trade_context_collection_)) return;
}

PendingExecutionManager::~PendingExecutionManager() {
  for (auto& [id, in_flight] : pending_executions_) SetAwaiting(*in_flight, false);
}

std::shared_ptr<const PendingExecution> PendingExecutionManager::Find(uint64_t trade_request_id) const {
  const auto iter = pending_executions_.find(trade_request_id);
  return iter == pending_executions_.end() ? nullptr : iter->second->pending_execution;
}

PendingExecutionManager::InFlight* PendingExecutionManager::FindByOrder(uint64_t mt5_order_id) const {
  const auto iter = originator_order_ids_.find(mt5_order_id);
  if (OXEL_CHECK_FAILED(iter == originator_order_ids_.cend())) return nullptr;
  const auto pending_execution_iter = pending_executions_.find(iter->second);
  if (OXEL_CHECK_FAILED(pending_execution_iter == pending_executions_.cend() ||
                        !pending_execution_iter->second->pending_execution)) {
    return nullptr;
  }
  return pending_execution_iter->second.get();
}

PendingExecutionManager::InFlightPtr PendingExecutionManager::NewInFlight() {
  // The report that ended an order may still hold its record while it finishes: such a record waits
  // for a later order.
  for (auto it = retired_.rbegin(); it != retired_.rend(); ++it) {
    InFlightPtr& candidate = *it;
    if (candidate.use_count() != 1 || candidate->pending_execution.use_count() != 1) continue;
    InFlightPtr in_flight = std::move(candidate);
    retired_.erase(std::next(it).base());
    std::shared_ptr<PendingExecution> pending_execution = std::move(in_flight->pending_execution);
    // Copied from an empty record, the texts keep their room.
    static const PendingExecution kEmpty;
    *pending_execution = kEmpty;
    *in_flight = InFlight{};
    in_flight->pending_execution = std::move(pending_execution);
    return in_flight;
  }
  auto in_flight = std::make_shared<InFlight>();
  in_flight->pending_execution = std::make_shared<PendingExecution>();
  return in_flight;
}

void PendingExecutionManager::Retire(InFlightPtr in_flight) {
  if (!in_flight || !in_flight->pending_execution || retired_.size() == kMaxRetired) return;
  in_flight->matching_engine.reset();
  retired_.push_back(std::move(in_flight));
}

void PendingExecutionManager::SetAwaiting(InFlight& in_flight, bool awaiting) {
  if (in_flight.awaiting == awaiting || !in_flight.matching_engine) return;
  in_flight.awaiting = awaiting;
  if (awaiting) {
    in_flight.matching_engine->StartPendingExecution();
  } else {
    in_flight.matching_engine->StopPendingExecution();
  }
}

bool PendingExecutionManager::IsPending(uint64_t mt5_order_id) {
  const auto iter = originator_order_ids_.find(mt5_order_id);
  if (iter == originator_order_ids_.cend()) return false;
  const auto pending_execution_iter = pending_executions_.find(iter->second);
  if (OXEL_CHECK_FAILED(pending_execution_iter == pending_executions_.cend() || !pending_execution_iter->second)) {
    return false;
  }
  return IsMarketType(pending_execution_iter->second->pending_execution->order_type);
}

uint64_t PendingExecutionManager::GetTimeout(const ecn::Symbol& symbol) const {
  if (OXEL_CHECK_FAILED(symbol.IsEmpty())) return kDefaultPendingExecutionTimeout;
  if (OXEL_CHECK_FAILED(!configuration_)) return kDefaultPendingExecutionTimeout;
  // The version is read before the lookup, so a value kept under it is never older than it.
  const uint64_t version = configuration_->GetVersion();
  if (version != 0 && version == kept_timeouts_.version) {
    const auto kept = kept_timeouts_.seconds.find(symbol);
    if (kept != kept_timeouts_.seconds.end()) return kept->second;
  }
  // Read once per symbol and version: the key is made once.
  static const std::string key = "PendingExecutionTimeout";
  const ecn::ParameterValue value = configuration_->GetParameter(symbol.GetName(), key, ecn::ParameterValue(""));
  const uint64_t seconds = value.IsInteger() && value.AsInteger() > 0 ? static_cast<uint64_t>(value.AsInteger())
                                                                      : kDefaultPendingExecutionTimeout;
  if (version != 0) {
    if (version != kept_timeouts_.version) {
      kept_timeouts_.seconds.clear();
      kept_timeouts_.version = version;
    }
    kept_timeouts_.seconds.emplace(symbol, seconds);
  }
  return seconds;
}

bool PendingExecutionManager::Confirm(uint32_t mt5_request_id, Mt5RequestResult result, double price) {
  if (!mt5_confirm_ || !mt5_confirm_->Clear() || !mt5_confirm_->SetID(mt5_request_id) ||
      (price > 0.0 && !mt5_confirm_->SetPrice(price)) || !mt5_confirm_->SetErrorCode(result) || !mt5_confirm_->Send()) {
    OXEL_LOG_ERROR("cannot send mt5 confirm");
    return false;
  }
  return true;
}

void PendingExecutionManager::RejectUnsent(const Mt5Order& mt5_order, const ecn::Symbol& ecn_symbol,
                                           uint64_t matching_engine_id) {
  if (mt5_order.mt5_request_id != 0) {
    Confirm(mt5_order.mt5_request_id, Mt5RequestResult::kRejected);
    return;
  }
  PendingExecution rejected;
  rejected.order_type = mt5_order.order_type;
  rejected.mt5_order_id = mt5_order.mt5_order_id;
  rejected.mt5_login = mt5_order.mt5_login;
  rejected.ecn_symbol = ecn_symbol;
  rejected.matching_engine_id = matching_engine_id;
  rejected.mt5_order_volume_ext = mt5_order.mt5_order_volume_ext ? mt5_order.mt5_order_volume_ext : mt5_order.mt5_volume_ext;
  rejected.mt5_contract_size = mt5_order.mt5_symbol ? mt5_order.mt5_symbol->ContractSize() : 0.0;
  if (!SendMt5Execution(Mt5OrderStatus::kReject, 0, 0, 0.0, rejected, 0, 0, 0.0, 0, mt5_order.mt5_volume_ext)) {
    OXEL_LOG_ERROR("SendMt5Execution() failed");
  }
}

void PendingExecutionManager::SendOrder(const Mt5Order& mt5_order, const ecn::Price& limit_price,
                                        metatrader::IMatchingEngine& matching_engine,
                                        metatrader::IPriceStream& price_stream,
                                        metatrader::IOrderParameterCollection& order_parameters,
                                        ecn::IBookManager& book_manager, uint32_t time_in_force,
                                        uint64_t expiration_milliseconds, const ecn::Price& override_price) {
  SendOrderAndAnswer(mt5_order, limit_price, matching_engine, price_stream, order_parameters, book_manager,
                     static_cast<ecn::ExpirationType>(time_in_force), expiration_milliseconds, override_price);
}

bool PendingExecutionManager::SendOrderAndAnswer(const Mt5Order& mt5_order, const ecn::Price& limit_price,
                                                 metatrader::IMatchingEngine& matching_engine,
                                                 metatrader::IPriceStream& price_stream,
                                                 const metatrader::IOrderParameterCollection& order_parameters,
                                                 const ecn::IBookManager& book_manager,
                                                 ecn::ExpirationType time_in_force, uint64_t expiration_milliseconds,
                                                 const ecn::Price& override_price) {
  const ecn::Symbol& ecn_symbol = price_stream.GetSymbol();
  const auto refuse = [&] {
    RejectUnsent(mt5_order, ecn_symbol, matching_engine.GetTargetId());
    return false;
  };
  if (OXEL_CHECK_FAILED(!api_data_transformer_)) return refuse();
  if (OXEL_CHECK_FAILED(!mt5_trade_context_collection_)) return refuse();
  if (OXEL_CHECK_FAILED(mt5_order.mt5_volume_ext <= 0)) return refuse();
  if (OXEL_CHECK_FAILED(!mt5_order.mt5_login)) return refuse();
  if (static_cast<uint32_t>(mt5_order.order_type) > static_cast<uint32_t>(Mt5OrderType::kSellStopLimit)) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                "mt5_order.order_type != Mt5OrderType::kSell && mt5_order.order_type != "
                                "Mt5OrderType::kSellStop && mt5_order.order_type != Mt5OrderType::kSellLimit && "
                                "mt5_order.order_type != Mt5OrderType::kSellStopLimit");
    return refuse();
  }
  if (OXEL_CHECK_FAILED(!mt5_order.mt5_symbol || !mt5_order.mt5_group)) return refuse();
  const ecn::OrderSide side = DealSideOf(mt5_order.order_type);
  const double contract_size = mt5_order.mt5_symbol->ContractSize();
  const std::string& group_name = mt5_order.mt5_group->GetName();

  // The trade context: the position's, or one carried over from the login's previous position.
  const uint64_t trade_context_id = mt5_order.mt5_position_id ? mt5_order.mt5_position_id : mt5_order.mt5_order_id;
  metatrader::Mt5TradeContext trade_context;
  bool has_trade_context = mt5_trade_context_collection_->Get(trade_context_id, trade_context);
  if (!has_trade_context) {
    const auto carried = carried_trade_contexts_.find(mt5_order.mt5_login);
    metatrader::Mt5TradeContext carried_context;
    if (carried != carried_trade_contexts_.end() &&
        mt5_trade_context_collection_->Get(carried->second, carried_context)) {
      trade_context = metatrader::Mt5TradeContext{};
      trade_context.id = trade_context_id;
      trade_context.multiplier = carried_context.multiplier;
      trade_context.abook_quantity = carried_context.abook_quantity;
      mt5_trade_context_collection_->Add(trade_context);
      mt5_trade_context_collection_->Remove(carried->second);
      carried_trade_contexts_.erase(carried);
      has_trade_context = true;
    }
  }

  const uint64_t total_quantity = CalculateTotalOrderQuantity(mt5_order, has_trade_context ? &trade_context : nullptr,
                                                              order_parameters, currency_converter_.get());
  if (OXEL_CHECK_FAILED(!total_quantity)) return refuse();
  const uint64_t min_quantity = mt5_order.fill_type == 0 ? total_quantity : 0;
  const std::optional<int32_t> hedging_multiplier = book_manager.GetHedgingMultiplier(
      mt5_order.mt5_login, 0, ecn_symbol, mt5_order.mt5_volume_ext, group_name);

  const uint64_t trade_request_id =
      mt5_order.trade_request_id ? mt5_order.trade_request_id : core::NewTimestampedId();
  if (pending_executions_.contains(trade_request_id)) {
    OXEL_LOG_ERROR("'%llu': trade request id %llu is still in flight", static_cast<unsigned long long>(mt5_order.mt5_login),
                   static_cast<unsigned long long>(trade_request_id));
    return refuse();
  }

  InFlightPtr in_flight = NewInFlight();
  PendingExecution& p = *in_flight->pending_execution;
  p.closes_whole_position =
      (mt5_order.request_flags & kMt5OrderFlagClose) != 0 && mt5_order.mt5_volume_ext == mt5_order.mt5_position_volume_ext;
  const bool use_recorded_abook =
      (mt5_order.request_flags & kMt5OrderFlagClose) != 0 ||
      (mt5_order.mt5_position_id != 0 && mt5_order.position_type.has_value() &&
       static_cast<ecn::OrderSide>(*mt5_order.position_type) != side && *mt5_order.position_type <= 1);

  const uint64_t abook_quantity =
      mt5_order.requested_abook_volume_ext.has_value()
          ? RoundToQuantity(static_cast<double>(*mt5_order.requested_abook_volume_ext) * contract_size)
          : CalculateABookQuantity(total_quantity, hedging_multiplier.value_or(0), order_parameters, contract_size,
                                   mt5_order.mt5_symbol->GetEcnSymbol(),
                                   VolumeExtToOrderQuantity(mt5_order.mt5_position_volume_ext, contract_size),
                                   use_recorded_abook, mt5_order.mt5_volume_ext == mt5_order.mt5_position_volume_ext,
                                   has_trade_context ? trade_context.abook_quantity : 0);

  const bool has_limit_price = limit_price.GetTicks() != 0;
  const bool disable_price_band_markup = has_limit_price && order_parameters.GetDisablePriceBandMarkupForLimitOrders();
  const ecn::Price ecn_price = CalculateEcnPrice(mt5_order.mt5_login, group_name, side, limit_price, price_stream,
                                                 total_quantity, disable_price_band_markup);

  const int64_t now = clock_();
  // Read once for the order's expiry and its request's: both come from the same setting.
  const int64_t timeout_ticks = static_cast<int64_t>(GetTimeout(ecn_symbol)) * kTicksPerSecond;
  // Only a placement rests on the engine until it ends. An order MT5 learns about by executions (a
  // market order, or an activation of a pending, stop-loss or take-profit order, whatever its type)
  // is rejected when the engine leaves it unanswered for the time-out.
  const bool answered_by_executions = IsMarketType(mt5_order.order_type) || mt5_order.mt5_request_id == 0;
  p.mt5_request_id = mt5_order.mt5_request_id;
  p.order_type = mt5_order.order_type;
  p.mt5_volume_ext = mt5_order.mt5_volume_ext;
  p.mt5_order_id = mt5_order.mt5_order_id;
  p.trade_context_id = trade_context_id;
  p.mt5_login = mt5_order.mt5_login;
  p.remaining_volume_ext = mt5_order.mt5_volume_ext;
  p.ecn_price = ecn_price.GetTicks();
  p.override_price = override_price.GetTicks();
  p.ecn_price_digits = has_limit_price ? limit_price.GetDigits() : 0;
  p.ecn_symbol = ecn_symbol;
  p.mt5_symbol = mt5_order.mt5_symbol->GetUnicodeName();
  p.mt5_symbol_path = mt5_order.mt5_symbol->GetUnicodePath();
  p.expiry = now + (answered_by_executions ? timeout_ticks : kNeverTicks);
  p.remaining_quantity = total_quantity;
  p.remaining_abook_quantity = abook_quantity;
  p.remaining_min_quantity = min_quantity;
  p.abook_quantity = abook_quantity;
  p.total_quantity = total_quantity;
  p.mt5_contract_size = contract_size;
  p.matching_engine_id = matching_engine.GetTargetId();
  p.markup = side == ecn::OrderSide::kBuy ? price_stream.GetAskMarkup() : price_stream.GetBidMarkup();
  p.mt5_order_trigger_mode = mt5_order.trigger_mode;
  p.trade_request_id = trade_request_id;
  p.mt5_order_volume_ext = mt5_order.mt5_order_volume_ext;
  p.mt5_group = group_name;
  p.disable_price_band_markup = disable_price_band_markup;
  p.request_bid = mt5_order.request_bid;
  p.request_ask = mt5_order.request_ask;
  p.position_type = mt5_order.position_type;

  std::array<int64_t, ecn::kApiDataCount> api_data = mt5_order.api_data;
  api_data_transformer_->Transform(api_data.data(), kApiDataSize, p, mt5_order);

  const uint64_t virtual_liquidity_pool =
      (configuration_ ? configuration_->GetVirtualLiquidityPool(group_name.c_str(), mt5_order.mt5_login) : std::nullopt)
          .value_or(price_stream.GetVirtualLiquidityPool());

  // A resting limit order is stored before it leaves: a process that dies once the engine has it must
  // find it at its next start, to place it again and to know its fills, and a dropped link must not
  // lose it either. One the engine never got is taken out again. What rests is a placement: a buy or
  // sell limit, or a triggered stop limit that rests as one.
  const bool stores_resting_order =
      order_parameters.GetShouldSendLimitOrderToMatchingEngine() && !answered_by_executions;
  bool stored_before_send = false;
  if (stores_resting_order && !OXEL_CHECK_FAILED(!placed_pending_order_collection_)) {
    metatrader::PlacedPendingOrder stored;
    stored.originator_order_id = trade_request_id;
    stored.client_id = mt5_order.mt5_login;
    stored.price = ecn_price.GetTicks();
    stored.target_id = matching_engine.GetTargetId();
    stored.total_quantity = total_quantity;
    stored.abook_quantity = abook_quantity;
    stored.min_quantity = min_quantity;
    stored.ecn_symbol = ecn_symbol;
    const std::string& mapped = mt5_order.mt5_symbol->GetEcnSymbol();
    std::memcpy(stored.mt5_ecn_symbol, mapped.data(), std::min(mapped.size(), ecn::Symbol::kMaxLength));
    stored.stream_id = matching_engine.GetStreamId();
    stored.mt5_order_id = mt5_order.mt5_order_id;
    stored.contract_size = contract_size;
    stored.side = side;
    stored.time_in_force = ecn::ExpirationType::kGtc;
    stored.virtual_liquidity_pool = virtual_liquidity_pool;
    stored_before_send = placed_pending_order_collection_->Add(stored);
    if (!stored_before_send) OXEL_LOG_ERROR("Add() failed");
  }

  const bool sent = matching_engine.SendOrder(
      total_quantity, abook_quantity, min_quantity, ecn_symbol, ecn_price, trade_request_id, side,
      price_stream.GetStreamId(), static_cast<int64_t>(mt5_order.mt5_login), time_in_force, expiration_milliseconds,
      api_data.data(), kApiDataSize, virtual_liquidity_pool,
      metatrader::OrderReference{mt5_order.external_originator[0], mt5_order.external_originator[1]});

  if (mt5_order.mt5_request_id == 0) {
    if (!SendMt5Execution(sent ? Mt5OrderStatus::kNewRequest : Mt5OrderStatus::kReject, abook_quantity,
                          total_quantity, 0.0, p, 0, 0, 0.0, 0, sent ? 0 : p.mt5_volume_ext)) {
      OXEL_LOG_ERROR("SendMt5Execution() failed");
    }
  } else if (!sent) {
    // The request waiting for its confirmation is told at once.
    Confirm(mt5_order.mt5_request_id, Mt5RequestResult::kRejected);
  }

  if (!sent) {
    OXEL_LOG_ERROR("SendOrder() failed");
    if (stored_before_send && !placed_pending_order_collection_->Remove(trade_request_id)) {
      OXEL_LOG_ERROR("Remove() failed");
    }
    Retire(std::move(in_flight));
    return false;
  }

  in_flight->matching_engine = matching_engine.weak_from_this().lock();
  in_flight->rests = !answered_by_executions;
  if (mt5_order.mt5_request_id != 0) {
    in_flight->waiting = WaitingRequest::kPlacement;
    in_flight->request_expiry = now + timeout_ticks;
  }
  if (!has_trade_context) {
    const uint64_t order_quantity = VolumeExtToOrderQuantity(mt5_order.mt5_volume_ext, contract_size);
    metatrader::Mt5TradeContext new_context;
    new_context.id = trade_context_id;
    const double multiplier = order_quantity == 0 ? 0.0
                                                  : std::round(static_cast<double>(total_quantity) /
                                                               static_cast<double>(order_quantity) * kUnitMultiplier);
    new_context.multiplier =
        static_cast<uint32_t>(std::clamp(multiplier, 0.0, static_cast<double>(std::numeric_limits<uint32_t>::max())));
    new_context.abook_quantity = 0;
    mt5_trade_context_collection_->Add(new_context);
    in_flight->created_trade_context = true;
  }
  SetAwaiting(*in_flight, true);
  pending_executions_[trade_request_id] = std::move(in_flight);

  LogSentOrder(p, side, has_limit_price, ecn_price);

  return true;
}

bool PendingExecutionManager::UpdateOrder(uint32_t mt5_request_id, uint64_t mt5_order_id, uint64_t login,
                                          metatrader::IMatchingEngine& matching_engine,
                                          metatrader::IPriceStream& price_stream, const ecn::Price& new_price) {
  if (OXEL_CHECK_FAILED(!placed_pending_order_collection_)) return false;
  InFlight* in_flight = FindByOrder(mt5_order_id);
  if (in_flight == nullptr) return false;
  if (RefuseWhileAnotherWaits(*in_flight, mt5_request_id)) return true;
  PendingExecution& p = *in_flight->pending_execution;
  const ecn::OrderSide side = DealSideOf(p.order_type);
  const ecn::Price new_ecn_price = CalculateEcnPrice(login, p.mt5_group, side, new_price, price_stream,
                                                     p.remaining_quantity, p.disable_price_band_markup);
  // The stored order holds the engine price; an unchanged engine price needs no message. An order
  // whose stored record is missing is still moved on the engine: its old price could still fill.
  metatrader::PlacedPendingOrder stored;
  if (placed_pending_order_collection_->Get(p.trade_request_id, stored) && stored.price == new_ecn_price.GetTicks()) {
    Confirm(mt5_request_id, Mt5RequestResult::kDone);
    return true;
  }
  p.mt5_request_id = mt5_request_id;
  const ecn::UpdateOrderMessage message = ecn::MakeUpdateOrderMessage(
      p.trade_request_id, login, p.ecn_symbol, new_ecn_price.GetTicks(), p.remaining_quantity,
      p.remaining_abook_quantity, p.remaining_min_quantity, side);
  AwaitAnswer(*in_flight, WaitingRequest::kModification, matching_engine.UpdateOrder(message));
  return true;
}

bool PendingExecutionManager::RefuseWhileAnotherWaits(InFlight& in_flight, uint32_t mt5_request_id) {
  if (in_flight.waiting == WaitingRequest::kNone) return false;
  // The waiting request keeps its answer; this one is told to try again.
  Confirm(mt5_request_id, Mt5RequestResult::kExecutionInProgress);
  return true;
}

void PendingExecutionManager::AwaitAnswer(InFlight& in_flight, WaitingRequest request, bool sent) {
  PendingExecution& p = *in_flight.pending_execution;
  in_flight.waiting = request;
  if (sent) {
    in_flight.request_expiry = clock_() + static_cast<int64_t>(GetTimeout(p.ecn_symbol)) * kTicksPerSecond;
    SetAwaiting(in_flight, true);
    return;
  }
  OXEL_LOG_ERROR("Send() failed");
  AnswerWaitingRequest(in_flight, Mt5RequestResult::kRejected);
}

void PendingExecutionManager::AnswerWaitingRequest(InFlight& in_flight, Mt5RequestResult result, double price) {
  if (in_flight.waiting == WaitingRequest::kNone) return;
  PendingExecution& p = *in_flight.pending_execution;
  Confirm(p.mt5_request_id, result, price);
  p.mt5_request_id = 0;
  in_flight.waiting = WaitingRequest::kNone;
  in_flight.request_expiry = 0;
  // A market order holds the engine's count until it ends; a resting order only while a request waits
  // or while it is withdrawn.
  if (!IsMarketType(p.order_type) && !in_flight.withdrawing) SetAwaiting(in_flight, false);
}

void PendingExecutionManager::AcknowledgePlacement(InFlight& in_flight,
                                                   const ecn::ExecutionReportMessage& execution_report,
                                                   int64_t engine_price, const metatrader::IPriceStream& price_stream,
                                                   const metatrader::IOrderParameterCollection& order_parameters,
                                                   bool stores_limit_orders) {
  PendingExecution& p = *in_flight.pending_execution;
  in_flight.acknowledged = true;
  const ClientPriceInput input =
      ClientPriceInputOf(p, execution_report, engine_price, engine_price, p.remaining_quantity + p.filled_quantity);
  const ecn::Price client_price = CalculateClientPrice(input, price_stream, order_parameters);
  AnswerWaitingRequest(in_flight, Mt5RequestResult::kDone, client_price.IsValid() ? client_price.AsDouble() : 0.0);
  if (stores_limit_orders &&
      (!placed_pending_order_collection_ ||
       !placed_pending_order_collection_->SetOrderId(p.trade_request_id, execution_report.order_id))) {
    OXEL_LOG_ERROR("SetOrderId() failed");
  }
  originator_order_ids_[p.mt5_order_id] = p.trade_request_id;
}

bool PendingExecutionManager::CancelOrder(uint32_t mt5_request_id, uint64_t mt5_order_id, uint64_t login,
                                          metatrader::IMatchingEngine& matching_engine) {
  InFlight* in_flight = FindByOrder(mt5_order_id);
  if (in_flight == nullptr) return false;
  if (RefuseWhileAnotherWaits(*in_flight, mt5_request_id)) return true;
  PendingExecution& p = *in_flight->pending_execution;
  p.mt5_request_id = mt5_request_id;
  const ecn::CancelOrderMessage message =
      ecn::MakeCancelOrderMessage(p.trade_request_id, login, p.ecn_symbol, DealSideOf(p.order_type));
  AwaitAnswer(*in_flight, WaitingRequest::kCancel, matching_engine.CancelOrder(message));
  return true;
}

bool PendingExecutionManager::SendMt5Execution(Mt5OrderStatus status, uint64_t abook_quantity, uint64_t total_quantity,
                                               double gateway_price, const PendingExecution& pending_execution,
                                               uint64_t originator_order_id, uint64_t execution_id, double deal_price,
                                               uint64_t deal_volume, uint64_t remaining_volume) {
  if (OXEL_CHECK_FAILED(!mt5_execution_)) return false;
  IMt5Execution& e = *mt5_execution_;
  const PendingExecution& p = pending_execution;
  // A name past the string's own few characters would take the heap on every execution otherwise.
  platform::Utf8ToUtf16(p.ecn_symbol.GetName(), execution_symbol_);
  bool ok = e.Clear() && e.Order(p.mt5_order_id) && e.Login(p.mt5_login) && e.OrderVolumeExt(p.mt5_order_volume_ext) &&
            e.Symbol(execution_symbol_) && e.OrderStatus(status) && e.Markup(p.markup);
  if (ok && status == Mt5OrderStatus::kNew) ok = e.OriginatorOrderId(originator_order_id);
  if (ok && status == Mt5OrderStatus::kModify) ok = e.OrderPrice(deal_price);
  if (ok && (status == Mt5OrderStatus::kFill || status == Mt5OrderStatus::kReject)) {
    const uint64_t abook_volume_ext =
        abook_quantity == 0 || LessOrEqual(p.mt5_contract_size, 0.0)
            ? 0
            : RoundToQuantity(static_cast<double>(abook_quantity) / p.mt5_contract_size);
    ok = e.DealPrice(deal_price) && e.DealSide(DealSideOf(p.order_type)) && e.ABookVolumeExt(abook_volume_ext) &&
         e.ABookQuantity(abook_quantity) && e.TotalQuantity(total_quantity) &&
         e.MatchingEngineId(p.matching_engine_id) && e.ExecutionId(execution_id) &&
         e.DealRemainingVolumeExt(remaining_volume) && e.DealVolumeExt(deal_volume) &&
         (originator_order_id == 0 || e.OriginatorOrderId(originator_order_id)) &&
         (execution_id == 0 || e.PriceGateway(gateway_price));
  }
  if (ok) {
    metatrader::MarkPathStage(metatrader::PathStage::kExecutionToMt5);
    ok = e.Send();
  }
  if (!ok) OXEL_LOG_ERROR("cannot send mt5 execution [order status = %s]", OrderStatusToString(status));
  return ok;
}

void PendingExecutionManager::LogError(const char* error_message, const ecn::ExecutionReportMessage& execution_report,
                                       uint64_t decimal_places) const {
  if (OXEL_CHECK_FAILED(!error_message)) return;
  char text[1024];
  ecn::Helpers::ToString(execution_report, text, sizeof(text), decimal_places);
  log::Log(log::Severity::kError, "%s: %s", error_message, text);
}

void PendingExecutionManager::EraseOrderLink(const PendingExecution& pending_execution) {
  if (originator_order_ids_.erase(pending_execution.mt5_order_id) != 1) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                "originator_order_ids_.erase(pending_execution->mt5_order_id) != 1");
  }
}

void PendingExecutionManager::Erase(uint64_t trade_request_id) {
  const auto iter = pending_executions_.find(trade_request_id);
  if (iter == pending_executions_.end()) return;
  SetAwaiting(*iter->second, false);
  Retire(std::move(iter->second));
  pending_executions_.erase(iter);
}

// The order ended: its link, its stored resting order and, when it never filled, the trade context it
// made for itself go with it.
void PendingExecutionManager::Complete(InFlight& in_flight, bool remove_stored_order) {
  const std::shared_ptr<PendingExecution> keep = in_flight.pending_execution;
  const PendingExecution& p = *keep;
  if (in_flight.acknowledged || originator_order_ids_.contains(p.mt5_order_id)) EraseOrderLink(p);
  if (remove_stored_order && placed_pending_order_collection_) {
    metatrader::PlacedPendingOrder stored;
    if (placed_pending_order_collection_->Get(p.trade_request_id, stored) &&
        !placed_pending_order_collection_->Remove(p.trade_request_id)) {
      OXEL_LOG_ERROR("Remove() failed");
    }
  }
  if (in_flight.created_trade_context && p.filled_quantity == 0 && mt5_trade_context_collection_) {
    mt5_trade_context_collection_->Remove(p.trade_context_id);
  }
  Erase(p.trade_request_id);
}

void PendingExecutionManager::OnExecutionReport(const ecn::ExecutionReportMessage& execution_report,
                                                SymbolDataMap& symbols, metatrader::IMatchingEngine& matching_engine,
                                                IMt5GroupCollection& groups, IMt5SymbolCollection& mt5_symbols) {
  const auto symbol_iter = symbols.find(execution_report.symbol);
  OnExecutionReport(execution_report, symbol_iter == symbols.end() ? nullptr : &symbol_iter->second, matching_engine,
                    groups, mt5_symbols);
}

void PendingExecutionManager::OnExecutionReport(const ecn::ExecutionReportMessage& execution_report,
                                                const metatrader::SymbolData* symbol_data,
                                                const metatrader::IMatchingEngine& matching_engine,
                                                const IMt5GroupCollection& groups, const IMt5SymbolCollection& symbols) {
  if (symbol_data == nullptr) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "symbol_iter == symbol_collection.end()");
    return;
  }
  // An engine taken off the symbol (by the stop, or by a change of the symbols it serves) still answers
  // the orders it holds: its reports are read against the record the symbol keeps for it meanwhile.
  const auto engine_data = symbol_data->FindReporting(matching_engine);
  if (!engine_data) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                "matching_engine_iter == symbol_iter->second.matching_engines.cend() || "
                                "!matching_engine_iter->second");
    // A fill is never dropped without a line that says what it was (its prices in engine ticks).
    if (execution_report.result == ecn::ExecutionResult::kFilled ||
        execution_report.result == ecn::ExecutionResult::kPartiallyFilled || execution_report.abook_quantity != 0) {
      LogError("unknown execution report", execution_report, 0);
    }
    return;
  }
  const auto& price_stream = engine_data->price_stream;
  if (OXEL_CHECK_FAILED(!price_stream)) return;
  const auto& order_parameter_collection = engine_data->order_parameters;
  if (OXEL_CHECK_FAILED(!order_parameter_collection)) return;
  const uint64_t decimal_places = price_stream->GetEcnDecimalPlaces();

  LogExecutionReport(execution_report, decimal_places);

  const uint64_t originator_order_id = execution_report.originator_order_id;
  const auto iter = pending_executions_.find(originator_order_id);
  if (iter == pending_executions_.end()) {
    // A fill is never dropped without a line, whatever its A-book part: one that comes after the
    // gateway gave its order up (refused at the time-out, its cancel lost to the fill) is a position
    // on the engine that MT5 was told does not exist, and the operator must reconcile it.
    const bool fill = execution_report.result == ecn::ExecutionResult::kFilled ||
                      execution_report.result == ecn::ExecutionResult::kPartiallyFilled;
    if (execution_report.abook_quantity != 0 || fill) {
      LogError("unknown execution report", execution_report, decimal_places);
    }
    return;
  }
  const InFlightPtr in_flight = iter->second;
  const std::shared_ptr<PendingExecution> pending_execution = in_flight->pending_execution;
  if (OXEL_CHECK_FAILED(!pending_execution)) return;
  PendingExecution& p = *pending_execution;
  const bool stores_limit_orders = order_parameter_collection->GetShouldSendLimitOrderToMatchingEngine();
  const bool rests = stores_limit_orders && !IsMarketType(p.order_type);
  const auto log_invalid_result = [&] {
    char message[64];
    std::snprintf(message, sizeof(message), "invalid execution result %u",
                  static_cast<uint32_t>(execution_report.result));
    LogError(message, execution_report, decimal_places);
  };

  Mt5OrderStatus status = Mt5OrderStatus::kReject;
  const ecn::ExecutionResult result = execution_report.result;
  switch (result) {
    case ecn::ExecutionResult::kNew: {
      if (in_flight->waiting == WaitingRequest::kPlacement) {
        AcknowledgePlacement(*in_flight, execution_report, execution_report.limit_price, *price_stream,
                             *order_parameter_collection, stores_limit_orders);
        return;
      }
      // An order MT5 learns about by executions, or one placed again after its engine reconnected: a
      // change or cancel waiting meanwhile is not what this report answers.
      in_flight->acknowledged = true;
      if (!IsMarketType(p.order_type) && in_flight->waiting == WaitingRequest::kNone && !in_flight->withdrawing) {
        SetAwaiting(*in_flight, false);
      }
      if (!SendMt5Execution(Mt5OrderStatus::kNew, execution_report.abook_quantity, execution_report.total_quantity,
                            0.0, p, originator_order_id, 0, 0.0, 0, 0)) {
        LogError("cannot send TE_ORDER_NEW execution", execution_report, decimal_places);
      }
      originator_order_ids_[p.mt5_order_id] = originator_order_id;
      return;
    }
    case ecn::ExecutionResult::kFilled:
    case ecn::ExecutionResult::kPartiallyFilled:
      // An engine may fill a limit order at once without a "New" first: MT5 must know the order is
      // placed before its first fill arrives. The placement is confirmed at the price it was sent at.
      if (in_flight->waiting == WaitingRequest::kPlacement) {
        AcknowledgePlacement(*in_flight, execution_report, p.ecn_price, *price_stream, *order_parameter_collection,
                             stores_limit_orders);
      }
      if (stores_limit_orders && (!placed_pending_order_collection_ || !placed_pending_order_collection_->Fill(execution_report))) {
        OXEL_LOG_ERROR("Fill() failed");
      }
      status = Mt5OrderStatus::kFill;
      break;
    case ecn::ExecutionResult::kUpdated:
    case ecn::ExecutionResult::kReplaced: {
      // "Replaced" says what "Updated" says: the order rests on at the report's price.
      if (execution_report.limit_price > 0) p.ecn_price = execution_report.limit_price;
      if (stores_limit_orders) {
        ecn::ExecutionReportMessage update = execution_report;
        update.result = ecn::ExecutionResult::kUpdated;
        if (!placed_pending_order_collection_ || !placed_pending_order_collection_->Modify(update)) {
          OXEL_LOG_ERROR("Modify() failed");
        }
      }
      if (in_flight->waiting == WaitingRequest::kModification) {
        AnswerWaitingRequest(*in_flight, Mt5RequestResult::kDone);
        return;
      }
      // A resting order moved with no change waiting for it (one refused at its time-out that the
      // engine made after all): MT5 is told the price the engine holds.
      if (execution_report.limit_price > 0 && !IsMarketType(p.order_type)) {
        const ClientPriceInput input =
            ClientPriceInputOf(p, execution_report, execution_report.limit_price, execution_report.limit_price,
                               p.remaining_quantity + p.filled_quantity);
        const ecn::Price client_price = CalculateClientPrice(input, *price_stream, *order_parameter_collection);
        if (!client_price.IsValid() ||
            !SendMt5Execution(Mt5OrderStatus::kModify, 0, 0, 0.0, p, 0, 0, client_price.AsDouble(), 0, 0)) {
          LogError("cannot send mt5 execution for execution report", execution_report, decimal_places);
        }
      }
      return;
    }
    case ecn::ExecutionResult::kUpdateRejected:
      if (in_flight->waiting == WaitingRequest::kModification) {
        AnswerWaitingRequest(*in_flight, Mt5RequestResult::kRejected);
      }
      return;
    case ecn::ExecutionResult::kCancelRejected:
      // The order still rests on the engine, and so in MT5: only the cancel request is refused. A
      // withdrawal goes on: its cancel goes out again at its time-out, up to its last.
      if (in_flight->waiting == WaitingRequest::kCancel) AnswerWaitingRequest(*in_flight, Mt5RequestResult::kRejected);
      if (in_flight->withdrawing) {
        log::Log(log::Severity::kWarning, "'%llu': the matching engine refused to withdraw #%llu in %.16s",
                 static_cast<unsigned long long>(p.mt5_login), static_cast<unsigned long long>(p.mt5_order_id),
                 p.ecn_symbol.GetName());
      }
      return;
    case ecn::ExecutionResult::kCancelled:
      if (EndAsAnswered(*in_flight)) return;
      // An order nobody asked to cancel (or an immediate-or-cancel one) ended unfilled on the engine:
      // MT5 is told it is rejected.
      status = Mt5OrderStatus::kReject;
      break;
    case ecn::ExecutionResult::kRejected:
    case ecn::ExecutionResult::kExpired:
      if (EndAsAnswered(*in_flight)) return;
      switch (p.mt5_order_trigger_mode) {
        case Mt5Order::Mt5OrderTriggerMode::kNone:
          status = IsStopLimitType(p.order_type) ? Mt5OrderStatus::kActivationReset : Mt5OrderStatus::kReject;
          break;
        case Mt5Order::Mt5OrderTriggerMode::kPendingOrder: status = Mt5OrderStatus::kActivationReset; break;
        case Mt5Order::Mt5OrderTriggerMode::kStopLoss:
        case Mt5Order::Mt5OrderTriggerMode::kTakeProfit: status = Mt5OrderStatus::kCancel; break;
        default:
          log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                      "pending_execution->mt5_order_trigger_mode != "
                                      "Mt5Order::Mt5OrderTriggerMode::kStopLoss && "
                                      "pending_execution->mt5_order_trigger_mode != "
                                      "Mt5Order::Mt5OrderTriggerMode::kTakeProfit");
          status = Mt5OrderStatus::kReject;
      }
      break;
    case ecn::ExecutionResult::kCancelPending:
      // An interim state: the order lives on, the cancel waits on, and the final report follows.
      log_invalid_result();
      return;
    default:
      log_invalid_result();
      if (EndAsAnswered(*in_flight)) return;
      status = Mt5OrderStatus::kReject;
  }

  // A fill must reach MT5 even when the group or symbol is gone: the volume step then falls back to
  // the symbol's, or to none.
  const auto mt5_group = groups.GetByName(p.mt5_group);
  OXEL_CHECK_FAILED(!mt5_group);
  const auto mt5_symbol = symbols.GetByUnicodeName(p.mt5_symbol);
  OXEL_CHECK_FAILED(!mt5_symbol);
  uint64_t volume_step = mt5_group ? mt5_group->VolumeStep(p.mt5_symbol_path) : 0;
  if (volume_step == 0 && mt5_symbol) volume_step = mt5_symbol->VolumeStep();

  ProcessExecutionReport(status, *in_flight, execution_report, *price_stream, *order_parameter_collection, volume_step);

  // A fill leaves the order open while quantity remains; any other status ends it.
  if (status == Mt5OrderStatus::kFill && p.remaining_quantity != 0) return;
  if (p.closes_whole_position && status == Mt5OrderStatus::kFill && mt5_trade_context_collection_) {
    mt5_trade_context_collection_->Remove(p.trade_context_id);
  }
  if (p.unallocated_quantity != 0) {
    // Written as the warning has always read: "#% llu" printed the id with no space, as "#%llu" does.
    log::Log(log::Severity::kWarning,
             "For #%llu remaining unalocated filled qty: %.8f most likely less than volume step, please check for "
             "unhedged exposure.",
             static_cast<unsigned long long>(p.mt5_order_id), p.unallocated_quantity / 1e8);
  }
  // A change or cancel still waiting lost its race with the end of the order (filled, rejected,
  // expired), which MT5 has just been told: the request is refused.
  AnswerWaitingRequest(*in_flight, Mt5RequestResult::kRejected);
  Complete(*in_flight, rests);
}

void PendingExecutionManager::ProcessExecutionReport(Mt5OrderStatus status, InFlight& in_flight,
                                                     const ecn::ExecutionReportMessage& execution_report,
                                                     const metatrader::IPriceStream& price_stream,
                                                     const metatrader::IOrderParameterCollection& order_parameters,
                                                     uint64_t volume_step) {
  PendingExecution& p = *in_flight.pending_execution;
  if (LessOrEqual(p.mt5_contract_size, 0.0)) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__,
                                "LessOrEqual(pending_execution.mt5_contract_size, 0.0)");
    return;
  }
  const uint64_t report_quantity = execution_report.total_quantity;
  const uint64_t a = execution_report.abook_quantity;
  uint64_t e = report_quantity;
  if (report_quantity != p.total_quantity && p.abook_quantity != 0) {
    const uint64_t b = p.total_quantity > p.abook_quantity ? p.total_quantity - p.abook_quantity : 0;
    e = a != 0 ? RoundToQuantity(static_cast<double>(a) + static_cast<double>(b) * static_cast<double>(a) /
                                                            static_cast<double>(p.abook_quantity))
               : b;
  }

  metatrader::Mt5TradeContext trade_context;
  const bool has_trade_context =
      mt5_trade_context_collection_ && mt5_trade_context_collection_->Get(p.trade_context_id, trade_context);
  const double multiplier = has_trade_context && trade_context.multiplier != 0
                                ? trade_context.multiplier / static_cast<double>(kUnitMultiplier)
                                : 1.0;
  const uint64_t c = RoundToQuantity(static_cast<double>(e) / multiplier);

  uint64_t allocated = c;
  const uint64_t s = RoundToQuantity(static_cast<double>(volume_step) * p.mt5_contract_size);
  if (s != 0) {
    allocated = c - c % s;
    const uint64_t cut = c - allocated;
    if (cut != 0) {
      log::Log(log::Severity::kWarning, "'%llu': filled quantity was rounded by %.8f for #%llu in %.16s",
               static_cast<unsigned long long>(p.mt5_login), cut / 1e8, static_cast<unsigned long long>(p.mt5_order_id),
               p.ecn_symbol.GetName());
    }
    p.unallocated_quantity += cut;
    if (p.unallocated_quantity >= s) {
      allocated += s;
      p.unallocated_quantity -= s;
    }
  }

  if (mt5_trade_context_collection_ && status == Mt5OrderStatus::kFill) {
    if (has_trade_context) {
      if (p.closes_whole_position || ClosesAgainstPosition(p)) {
        if (trade_context.abook_quantity < a) {
          trade_context.abook_quantity = a - trade_context.abook_quantity;
          carried_trade_contexts_[p.mt5_login] = p.trade_context_id;
        } else {
          trade_context.abook_quantity -= a;
        }
      } else {
        trade_context.abook_quantity += a;
      }
      mt5_trade_context_collection_->Update(trade_context);
    } else {
      metatrader::Mt5TradeContext new_context;
      new_context.id = p.trade_context_id;
      new_context.multiplier = kUnitMultiplier;
      new_context.abook_quantity = a;
      mt5_trade_context_collection_->Add(new_context);
    }
  }

  if (p.remaining_abook_quantity != 0 && a == 0 && status == Mt5OrderStatus::kFill) return;

  uint64_t deal_volume = OrderQuantityToVolumeExt(allocated, p.mt5_contract_size);
  if (deal_volume > p.remaining_volume_ext) {
    log::Log(log::Severity::kWarning,
             "'%llu' order: #%lld status ='%s' spread betting multiplier : % .5f, deal volume : % .2f > remaining deal "
             "volume : % .2f. Changing it to remaining.",
             static_cast<unsigned long long>(p.mt5_login), static_cast<long long>(p.mt5_order_id),
             OrderStatusToString(status), multiplier, deal_volume / 1e8, p.remaining_volume_ext / 1e8);
    deal_volume = p.remaining_volume_ext;
  }
  p.remaining_volume_ext -= deal_volume;
  const uint64_t executed = std::min(e, p.remaining_quantity);
  p.remaining_quantity -= executed;
  p.remaining_abook_quantity -= std::min(a, p.remaining_abook_quantity);
  p.remaining_min_quantity -= std::min(allocated, p.remaining_min_quantity);

  const uint64_t digits = price_stream.GetEcnDecimalPlaces();
  ecn::Price client_price;
  if (status == Mt5OrderStatus::kFill) {
    // A market fill may carry its price as the gateway price only; a fill without any price cannot be
    // priced for the client.
    const int64_t fill_price = execution_report.limit_price > 0 ? execution_report.limit_price
                                                                : std::max<int64_t>(execution_report.gateway_price, 0);
    if (fill_price <= 0) {
      log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "execution_report.limit_price <= 0");
      return;
    }
    p.filled_quantity += allocated;
    p.filled_abook_quantity += a;
    const ClientPriceInput input =
        ClientPriceInputOf(p, execution_report, fill_price, std::max<int64_t>(execution_report.gateway_price, 0),
                           p.remaining_quantity + allocated);
    client_price = CalculateClientPrice(input, price_stream, order_parameters);
    if (p.override_price != 0) client_price = ecn::Price(p.override_price, digits);
    if (execution_report.gateway_price != 0) p.gateway_price = execution_report.gateway_price;
  }
  const double gateway_price = status == Mt5OrderStatus::kFill && execution_report.gateway_price > 0
                                   ? ecn::Price(static_cast<int64_t>(execution_report.gateway_price), digits).AsDouble()
                                   : 0.0;
  if (!SendMt5Execution(status, a, executed, gateway_price, p, execution_report.originator_order_id,
                        execution_report.execution_id, client_price.IsValid() ? client_price.AsDouble() : 0.0,
                        deal_volume, p.remaining_volume_ext)) {
    LogError("cannot send mt5 execution for execution report", execution_report, digits);
  }
}

void PendingExecutionManager::OnTimer(int64_t now) {
  std::vector<uint64_t> expired;
  std::vector<uint64_t> empty;
  for (auto& [id, in_flight] : pending_executions_) {
    if (!in_flight || !in_flight->pending_execution) {
      log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "!iter->second");
      empty.push_back(id);
      continue;
    }
    PendingExecution& p = *in_flight->pending_execution;
    if (p.expiry <= now || (in_flight->request_expiry != 0 && in_flight->request_expiry <= now) ||
        (in_flight->withdrawal_expiry != 0 && in_flight->withdrawal_expiry <= now)) {
      expired.push_back(id);
    }
  }
  for (const uint64_t id : empty) pending_executions_.erase(id);

  for (const uint64_t id : expired) {
    const InFlightPtr in_flight = pending_executions_[id];
    PendingExecution& p = *in_flight->pending_execution;
    if (in_flight->withdrawal_expiry != 0 && in_flight->withdrawal_expiry <= now) {
      if (in_flight->withdrawal_cancels >= kMaxWithdrawalCancels) {
        // The engine neither ends the order nor lets it go: it is ended here, and MT5 told, so that
        // neither MT5's order nor the engine's logout waits for ever; the engine may still hold it.
        log::Log(log::Severity::kError,
                 "'%llu': #%llu %.8f in %.16s is not withdrawn after %u attempts to cancel it - ended, the matching engine "
                 "may still hold it",
                 static_cast<unsigned long long>(p.mt5_login), static_cast<unsigned long long>(p.mt5_order_id),
                 p.remaining_volume_ext / 1e8, p.ecn_symbol.GetName(), in_flight->withdrawal_cancels);
        EndWithdrawn(*in_flight, false);
        continue;
      }
      log::Log(log::Severity::kWarning,
               "'%llu': the withdrawal of #%llu in %.16s has not ended on the matching engine - cancelling it again",
               static_cast<unsigned long long>(p.mt5_login), static_cast<unsigned long long>(p.mt5_order_id),
               p.ecn_symbol.GetName());
      if (!SendWithdrawal(*in_flight)) {
        EndWithdrawn(*in_flight);
        continue;
      }
    }
    if (p.expiry > now && (in_flight->request_expiry == 0 || in_flight->request_expiry > now)) continue;
    AnswerUnanswered(*in_flight, p.expiry <= now, "execution timeout");
  }

  // Both stores flush on the workers' timer; each flushes at most once a second however many call.
  if (placed_pending_order_collection_) placed_pending_order_collection_->OnTimer(now);
  if (mt5_trade_context_collection_) mt5_trade_context_collection_->OnTimer(now);
}

void PendingExecutionManager::AnswerOpenExecutions() {
  std::vector<uint64_t> open;
  for (const auto& [id, in_flight] : pending_executions_) {
    if (!in_flight || !in_flight->pending_execution) continue;
    if (in_flight->rests && in_flight->waiting == WaitingRequest::kNone && !in_flight->withdrawing) continue;
    open.push_back(id);
  }
  for (const uint64_t id : open) {
    const InFlightPtr in_flight = pending_executions_[id];
    // An order being withdrawn is no longer stored for the next start: it leaves its engine with the
    // engine's session, which the stop ends.
    if (in_flight->withdrawing) {
      EndWithdrawn(*in_flight);
      continue;
    }
    AnswerUnanswered(*in_flight, !in_flight->rests, "execution left open at the stop");
  }
}

void PendingExecutionManager::AnswerUnanswered(InFlight& in_flight, bool order_expired, const char* why) {
  PendingExecution& p = *in_flight.pending_execution;
  const char* type_text = Mt5OrderTypeToString(static_cast<uint32_t>(p.order_type));
  log::Log(log::Severity::kError, "'%llu': %s for #%llu %s %.*f (remaining %.*f) in %.16s",
           static_cast<unsigned long long>(p.mt5_login), why, static_cast<unsigned long long>(p.mt5_order_id),
           type_text ? type_text : "", 8, p.mt5_volume_ext / 1e8, 8, p.remaining_volume_ext / 1e8,
           p.ecn_symbol.GetName());
  if (in_flight.waiting == WaitingRequest::kPlacement) {
    AnswerWaitingRequest(in_flight, Mt5RequestResult::kRejected);
    // The engine never acknowledged the placement: it must not rest there unknown to MT5.
    if (in_flight.matching_engine) {
      in_flight.matching_engine->CancelOrder(
          ecn::MakeCancelOrderMessage(p.trade_request_id, p.mt5_login, p.ecn_symbol, DealSideOf(p.order_type)));
    }
    Complete(in_flight, true);
    return;
  }
  if (!order_expired) {
    // A change or cancel of a resting order went unanswered: the request is refused, the order rests.
    AnswerWaitingRequest(in_flight, Mt5RequestResult::kRejected);
    return;
  }
  // The order itself went unanswered. An activation of a pending order is reset, so that the order
  // stays pending in MT5 (the engine never executed it); anything else is rejected.
  RejectRest(in_flight, p.mt5_order_trigger_mode == Mt5Order::Mt5OrderTriggerMode::kPendingOrder
                            ? Mt5OrderStatus::kActivationReset
                            : Mt5OrderStatus::kReject);
}

bool PendingExecutionManager::EndAsAnswered(InFlight& in_flight) {
  if (in_flight.waiting == WaitingRequest::kPlacement) {
    AnswerWaitingRequest(in_flight, Mt5RequestResult::kRejected);
  } else if (in_flight.waiting == WaitingRequest::kCancel) {
    AnswerWaitingRequest(in_flight, Mt5RequestResult::kDone);
  } else {
    return false;
  }
  Complete(in_flight, true);
  return true;
}

void PendingExecutionManager::RejectRest(InFlight& in_flight, Mt5OrderStatus status) {
  const PendingExecution& p = *in_flight.pending_execution;
  if (!SendMt5Execution(status, 0, p.remaining_volume_ext, 0.0, p, 0, 0, 0.0, 0, p.remaining_volume_ext)) {
    OXEL_LOG_ERROR("SendMt5Execution() failed");
  }
  AnswerWaitingRequest(in_flight, Mt5RequestResult::kRejected);
  Complete(in_flight, true);
}

std::shared_ptr<PendingExecution> PendingExecutionManager::BuildPendingExecution(
    const metatrader::PlacedPendingOrder& stored, uint64_t decimal_places) const {
  auto pending_execution = std::make_shared<PendingExecution>();
  if (OXEL_CHECK_FAILED(!mt5_symbol_collection_)) return pending_execution;
  PendingExecution& p = *pending_execution;
  p.order_type = stored.side == ecn::OrderSide::kSell ? Mt5OrderType::kSellLimit : Mt5OrderType::kBuyLimit;
  p.mt5_login = stored.client_id;
  p.ecn_price = stored.price;
  p.ecn_price_digits = decimal_places;
  p.ecn_symbol = stored.ecn_symbol;
  p.matching_engine_id = stored.target_id;
  p.mt5_order_id = stored.mt5_order_id;
  p.remaining_quantity = stored.total_quantity;
  p.remaining_abook_quantity = stored.abook_quantity;
  p.remaining_min_quantity = stored.min_quantity;
  p.mt5_contract_size = stored.contract_size;
  p.expiry = clock_() + kNeverTicks;
  const std::string symbol_text(stored.mt5_ecn_symbol, ::strnlen(stored.mt5_ecn_symbol, sizeof(stored.mt5_ecn_symbol)));
  p.mt5_symbol = ToUtf16(symbol_text);
  const auto mt5_symbol = mt5_symbol_collection_->GetByName(symbol_text);
  p.mt5_symbol_path = mt5_symbol ? mt5_symbol->GetUnicodePath() : p.mt5_symbol;
  p.mt5_volume_ext = p.remaining_volume_ext = OrderQuantityToVolumeExt(stored.total_quantity, stored.contract_size);
  // The MT5 executions of a rebuilt order report what is left of it as the order volume.
  p.mt5_order_volume_ext = p.mt5_volume_ext;
  return pending_execution;
}

void PendingExecutionManager::OnMatchingEngineConnected(metatrader::IMatchingEngine& matching_engine,
                                                        const ecn::Symbol& symbol, uint64_t decimal_places) {
  if (OXEL_CHECK_FAILED(symbol.IsEmpty())) return;
  if (OXEL_CHECK_FAILED(!placed_pending_order_collection_)) return;
  std::vector<metatrader::PlacedPendingOrder> orders;
  const uint64_t target_id = matching_engine.GetTargetId();
  const uint64_t stream_id = matching_engine.GetStreamId();
  placed_pending_order_collection_->Traverse([&](const metatrader::PlacedPendingOrder& stored) {
    if (stored.target_id == target_id && stored.ecn_symbol == symbol && stored.stream_id == stream_id) {
      orders.push_back(stored);
    }
  });
  for (const auto& stored : orders) {
    const auto live_iter = pending_executions_.find(stored.originator_order_id);
    InFlight* live = live_iter != pending_executions_.end() && live_iter->second && live_iter->second->pending_execution
                         ? live_iter->second.get()
                         : nullptr;
    if (live != nullptr && live->waiting == WaitingRequest::kCancel) {
      // MT5 asked to delete the order and the dropped link took it off the engine: it is not placed
      // again, and the deletion is done.
      AnswerWaitingRequest(*live, Mt5RequestResult::kDone);
      Complete(*live, true);
      continue;
    }
    if (!matching_engine.SendOrder(stored.total_quantity, stored.abook_quantity, stored.min_quantity,
                                   stored.ecn_symbol, ecn::Price(stored.price, decimal_places),
                                   stored.originator_order_id, stored.side, stored.stream_id,
                                   static_cast<int64_t>(stored.client_id), stored.time_in_force, stored.expiration,
                                   nullptr, 0, stored.virtual_liquidity_pool,
                                   metatrader::OrderReference{stored.originator_pair[0], stored.originator_pair[1]})) {
      OXEL_LOG_ERROR("Send() failed");
    }
    // The live record, when there is one, keeps everything the store does not hold (group, volumes,
    // a placement still waiting for the engine's answer): only a missing one is rebuilt from the store.
    if (live != nullptr) {
      // The order rests again at the price the store holds, which a change still waiting never
      // reached: the change is refused and MT5 keeps that price too.
      if (live->waiting == WaitingRequest::kModification) {
        AnswerWaitingRequest(*live, Mt5RequestResult::kRejected);
      }
      originator_order_ids_[live->pending_execution->mt5_order_id] = stored.originator_order_id;
      continue;
    }
    auto pending_execution = BuildPendingExecution(stored, decimal_places);
    if (OXEL_CHECK_FAILED(!pending_execution)) continue;
    pending_execution->trade_request_id = stored.originator_order_id;
    auto in_flight = std::make_shared<InFlight>();
    in_flight->pending_execution = std::move(pending_execution);
    in_flight->matching_engine = matching_engine.weak_from_this().lock();
    in_flight->acknowledged = true;
    in_flight->rests = true;
    pending_executions_[stored.originator_order_id] = std::move(in_flight);
    originator_order_ids_[stored.mt5_order_id] = stored.originator_order_id;
  }
}

void PendingExecutionManager::OnMatchingEngineRemoved(metatrader::IMatchingEngine& matching_engine) {
  Withdraw(matching_engine, nullptr);
  if (OXEL_CHECK_FAILED(!placed_pending_order_collection_)) return;
  if (!placed_pending_order_collection_->Remove(matching_engine)) OXEL_LOG_ERROR("Remove() failed");
}

void PendingExecutionManager::OnMatchingEngineRemoved(metatrader::IMatchingEngine& matching_engine,
                                                      const ecn::Symbol& symbol) {
  Withdraw(matching_engine, &symbol);
  if (OXEL_CHECK_FAILED(!placed_pending_order_collection_)) return;
  if (!placed_pending_order_collection_->Remove(matching_engine, symbol)) OXEL_LOG_ERROR("Remove() failed");
}

// An order resting on an engine that no longer serves its symbol can neither be reached by MT5's
// requests (they go to the symbol's engine) nor stay unknown there: it is cancelled on its engine,
// whose reports the symbol keeps reading as long as the engine's count holds the order. Its fill,
// the cancel's answer, or the end of the engine's session ends it; MT5 hears of it then, once. A
// market order needs none of this: it holds the count until it ends anyway.
void PendingExecutionManager::Withdraw(metatrader::IMatchingEngine& matching_engine, const ecn::Symbol* symbol) {
  std::vector<InFlightPtr> withdrawn;
  for (const auto& [id, in_flight] : pending_executions_) {
    if (!in_flight || !in_flight->pending_execution || in_flight->matching_engine.get() != &matching_engine) continue;
    const PendingExecution& p = *in_flight->pending_execution;
    if (IsMarketType(p.order_type) || in_flight->withdrawing || (symbol != nullptr && p.ecn_symbol != *symbol)) {
      continue;
    }
    withdrawn.push_back(in_flight);
  }
  for (const InFlightPtr& in_flight : withdrawn) {
    const PendingExecution& p = *in_flight->pending_execution;
    log::Log(log::Severity::kWarning,
             "'%llu': #%llu in %.16s is withdrawn from its matching engine, which no longer serves the symbol",
             static_cast<unsigned long long>(p.mt5_login), static_cast<unsigned long long>(p.mt5_order_id),
             p.ecn_symbol.GetName());
    in_flight->withdrawing = true;
    SetAwaiting(*in_flight, true);
    if (!SendWithdrawal(*in_flight)) EndWithdrawn(*in_flight);
  }
}

bool PendingExecutionManager::SendWithdrawal(InFlight& in_flight) {
  const PendingExecution& p = *in_flight.pending_execution;
  metatrader::IMatchingEngine* const engine = in_flight.matching_engine.get();
  if (OXEL_CHECK_FAILED(!engine)) return false;
  in_flight.withdrawal_expiry = clock_() + static_cast<int64_t>(GetTimeout(p.ecn_symbol)) * kTicksPerSecond;
  ++in_flight.withdrawal_cancels;
  if (engine->CancelOrder(
          ecn::MakeCancelOrderMessage(p.trade_request_id, p.mt5_login, p.ecn_symbol, DealSideOf(p.order_type)))) {
    return true;
  }
  // Without a session the order is no longer on the engine; a send that failed on a live one is tried
  // again at the time-out.
  const metatrader::MatchingEngineState state = engine->GetState();
  if (state != metatrader::MatchingEngineState::kLoggedOn && state != metatrader::MatchingEngineState::kLogoutPending) {
    return false;
  }
  OXEL_LOG_ERROR("Send() failed");
  return true;
}

void PendingExecutionManager::EndWithdrawn(InFlight& in_flight, bool left_with_session) {
  PendingExecution& p = *in_flight.pending_execution;
  if (left_with_session) {
    log::Log(log::Severity::kWarning, "'%llu': #%llu in %.16s left its matching engine with the engine's session",
             static_cast<unsigned long long>(p.mt5_login), static_cast<unsigned long long>(p.mt5_order_id),
             p.ecn_symbol.GetName());
  }
  // As when the engine cancels the order: a deletion waiting for it is done, a placement waiting for
  // it is refused, and otherwise MT5 is told the order is rejected.
  if (!EndAsAnswered(in_flight)) RejectRest(in_flight, Mt5OrderStatus::kReject);
}

void PendingExecutionManager::OnMatchingEngineDisconnected(metatrader::IMatchingEngine& matching_engine) {
  std::vector<InFlightPtr> gone;
  for (const auto& [id, in_flight] : pending_executions_) {
    if (in_flight && in_flight->pending_execution && in_flight->withdrawing &&
        in_flight->matching_engine.get() == &matching_engine) {
      gone.push_back(in_flight);
    }
  }
  for (const InFlightPtr& in_flight : gone) EndWithdrawn(*in_flight);
}

std::optional<Mt5RequestResult> PendingExecutionManager::OnWithdrawingOrderRequest(uint32_t mt5_request_id,
                                                                                   uint64_t mt5_order_id,
                                                                                   bool deletes) {
  const auto link = originator_order_ids_.find(mt5_order_id);
  if (link == originator_order_ids_.end()) return std::nullopt;
  const auto iter = pending_executions_.find(link->second);
  // Only a resting order: an activation being withdrawn still ends as activations do.
  if (iter == pending_executions_.end() || !iter->second || !iter->second->pending_execution ||
      !iter->second->withdrawing || !iter->second->rests) {
    return std::nullopt;
  }
  InFlight& in_flight = *iter->second;
  // The engine is cancelling the order already: a change cannot reach it any more, and a deletion
  // waits for that cancel's answer instead of sending another.
  if (!deletes) return Mt5RequestResult::kRejected;
  if (in_flight.waiting != WaitingRequest::kNone) return Mt5RequestResult::kExecutionInProgress;
  PendingExecution& p = *in_flight.pending_execution;
  log::Log(log::Severity::kInfo, "'%llu': the deletion of #%llu waits for its withdrawal from the matching engine",
           static_cast<unsigned long long>(p.mt5_login), static_cast<unsigned long long>(mt5_order_id));
  p.mt5_request_id = mt5_request_id;
  in_flight.waiting = WaitingRequest::kCancel;
  in_flight.request_expiry = clock_() + static_cast<int64_t>(GetTimeout(p.ecn_symbol)) * kTicksPerSecond;
  return Mt5RequestResult::kSent;
}

}  // namespace oxel::mt5
