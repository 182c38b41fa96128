#pragma once

// The base of the events that carry one MT5 dealer request to the worker that owns its symbol. The
// common road: find the symbol's market state through the shared symbol-name collection, its chosen
// engine (connected and open for trading) with its price stream and order parameters, the client's
// group and the MT5 symbol, fetch the client prices, then run the kind's own step. A kind answers
// done, sent, or a rejection; every rejection produces one information line and one dealer
// confirmation with its return code, so that each request gets exactly one answer.
//
// A kind that hands an order to order execution checks everything order execution would refuse (the
// volume, the login, the order type) before it tells MT5 that the order is placed: a request that
// order execution drops would otherwise stay unanswered.
//
// Thread safety: Process runs on the worker that owns the context; the event touches MT5 only through
// the worker's confirmation sender and the API wrapper's last prices.

#include <cinttypes>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <type_traits>
#include <utility>

#include "oxel/core/logger.h"
#include "oxel/ecn_model/ecn_enums.h"
#include "oxel/ecn_model/price.h"
#include "oxel/ecn_model/symbol.h"
#include "oxel/engines/matching_engine.h"
#include "oxel/engines/order_parameter_collection.h"
#include "oxel/engines/price_stream.h"
#include "oxel/engines/symbol_data.h"
#include "oxel/gateway_config/mt_symbol_name_collection.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_model/mt5_answers.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5_model/mt5_gateway_api.h"
#include "oxel/mt5_model/mt5_group.h"
#include "oxel/mt5_model/mt5_order.h"
#include "oxel/mt5_model/mt5_request.h"
#include "oxel/mt5_model/mt5_symbol.h"
#include "oxel/publish_port/mt5_request_checks.h"
#include "oxel/publish_port/mt_event_engine_records.h"
#include "oxel/publish_port/order_execution.h"
#include "oxel/publish_port/ring_buffer_event.h"
#include "oxel/publish_port/utf8_name.h"
#include "oxel/transport/path_stages.h"

namespace oxel::mt5 {

// How a kind's rejection line reads: its format and which request fields it names, in order.
struct RejectionLine {
  enum class Fields {
    kOrder,            // login, order, type, volume, symbol, price, stop loss, take profit
    kDealerOrder,      // login, dealer, then as kOrder
    kStopLimit,        // as kOrder with the trigger price after "at" and the order price as limit price
    kDealerStopLimit,  // login, dealer, then as kStopLimit
    kCloseBy,          // login, position, position by, symbol
    kDealerCloseBy,    // login, dealer, then as kCloseBy
  };
  const char* format;
  Fields fields;
};

using TriggerMode = Mt5Order::Mt5OrderTriggerMode;

// What the common road found for a request.
struct Mt5RequestTarget {
  metatrader::IPriceStream& price_stream;
  metatrader::IOrderParameterCollection& order_parameters;
  metatrader::IMatchingEngine& matching_engine;
  std::optional<Mt5Prices> prices;
  IMt5Group& mt5_group;
  IMt5Symbol& mt5_symbol;
};

template <typename Context>
class MtEventMt5RequestBase : public ecn::IRingBufferEvent<Context> {
 public:
  MtEventMt5RequestBase(Mt5Request&& request, const IMt5GatewayApi* mt5_gateway_api)
      : mt5_gateway_api_(mt5_gateway_api), mt5_request(std::move(request)) {}
  ~MtEventMt5RequestBase() override = default;
  MtEventMt5RequestBase(const MtEventMt5RequestBase&) = delete;
  MtEventMt5RequestBase& operator=(const MtEventMt5RequestBase&) = delete;

  void Process(Context& context, bool /*last*/) override {
    metatrader::MarkPathStage(metatrader::PathStage::kRequestRun);
    std::optional<Mt5Prices> prices;
    const Mt5RequestResult result = Run(context, prices);
    if (result != Mt5RequestResult::kDone && result != Mt5RequestResult::kSent) {
      const Mt5Prices shown = prices.value_or(Mt5Prices{});
      LogRejection(RequestResultToString(result), shown.bid, shown.ask);
      ConfirmRequest(result, context.mt5_confirm);
    }
    metatrader::MarkPathStage(metatrader::PathStage::kRequestDone);
  }

  const Mt5Request& GetRequest() const { return mt5_request; }

 protected:
  // The kind's own step; the result is done, sent or a rejection.
  virtual Mt5RequestResult ProcessInternal(Context& context, Mt5RequestTarget& target) = 0;
  virtual Mt5RequestResult ProcessWithoutMatchingEngine(Context& /*context*/) { return Mt5RequestResult::kNotConnected; }
  // What the kind does to a limit order that rests on the engine.
  enum class HeldOrderStep { kNone, kChange, kDelete };
  virtual HeldOrderStep StepOnHeldOrder() const { return HeldOrderStep::kNone; }
  virtual const RejectionLine& Rejection() const = 0;

  void LogRejection(const char* reason, double bid, double ask) const {
    const RejectionLine& line = Rejection();
    const Mt5Request& r = mt5_request;
    const std::string symbol = Convert::FromUnicodeString(r.symbol);
    const auto type_value = static_cast<uint32_t>(r.order_type);
    const char* type = type_value <= static_cast<uint32_t>(Mt5OrderType::kCloseBy) ? Convert::OrderTypeToString(type_value) : "";
    const double volume = static_cast<double>(r.volume_ext) / 100000000.0;
    const auto login = static_cast<unsigned long long>(r.login);
    const auto dealer = static_cast<unsigned long long>(r.dealer);
    const auto order = static_cast<unsigned long long>(r.order);
    using Fields = RejectionLine::Fields;
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    switch (line.fields) {
      case Fields::kOrder:
        log::Log(log::Severity::kInfo, line.format, login, order, type, volume, symbol.c_str(), r.order_price,
                 r.stop_loss, r.take_profit, reason, bid, ask);
        break;
      case Fields::kDealerOrder:
        log::Log(log::Severity::kInfo, line.format, login, dealer, order, type, volume, symbol.c_str(), r.order_price,
                 r.stop_loss, r.take_profit, reason, bid, ask);
        break;
      case Fields::kStopLimit:
        log::Log(log::Severity::kInfo, line.format, login, order, type, volume, symbol.c_str(), r.trigger_price,
                 r.order_price, r.stop_loss, r.take_profit, reason, bid, ask);
        break;
      case Fields::kDealerStopLimit:
        log::Log(log::Severity::kInfo, line.format, login, dealer, order, type, volume, symbol.c_str(),
                 r.trigger_price, r.order_price, r.stop_loss, r.take_profit, reason, bid, ask);
        break;
      case Fields::kCloseBy:
        log::Log(log::Severity::kInfo, line.format, login, static_cast<unsigned long long>(r.position_id),
                 static_cast<unsigned long long>(r.position_by_id), symbol.c_str(), reason, bid, ask);
        break;
      case Fields::kDealerCloseBy:
        log::Log(log::Severity::kInfo, line.format, login, dealer, static_cast<unsigned long long>(r.position_id),
                 static_cast<unsigned long long>(r.position_by_id), symbol.c_str(), reason, bid, ask);
        break;
    }
#pragma GCC diagnostic pop
  }

  // Answers the request with `result`, and with a price and volume when `volume` is not 0.
  bool ConfirmRequest(Mt5RequestResult result, IMt5Confirm& confirm, double price = 0.0, uint64_t volume = 0) const {
    const bool sent = confirm.Clear() && confirm.SetID(mt5_request.request_id) &&
                      (volume == 0 || (confirm.SetPrice(price) && confirm.SetVolumeExt(volume))) &&
                      confirm.SetErrorCode(result) && confirm.Send();
    if (!sent) OXEL_LOG_ERROR("cannot send mt5 confirm");
    return sent;
  }

  // Tells MT5 the order is placed (10008) before it goes to the engine; kInternalError on failure.
  Mt5RequestResult SendPlacedConfirmation(Context& context) const {
    return ConfirmRequest(Mt5RequestResult::kSent, context.mt5_confirm) ? Mt5RequestResult::kSent
                                                                      : Mt5RequestResult::kInternalError;
  }

  // Answers done (10009); kInternalError when the confirmation fails.
  Mt5RequestResult ConfirmDone(Context& context) const {
    return ConfirmRequest(Mt5RequestResult::kDone, context.mt5_confirm) ? Mt5RequestResult::kDone
                                                                     : Mt5RequestResult::kInternalError;
  }

  // The request concerns a limit order that rests on the matching engine.
  bool IsHeldOnEngine(const Mt5RequestTarget& target) const {
    return (mt5_request.order_type == Mt5OrderType::kBuyLimit || mt5_request.order_type == Mt5OrderType::kSellLimit) &&
           target.order_parameters.GetShouldSendLimitOrderToMatchingEngine();
  }

  // What order execution refuses without an answer of its own: checked before any placed
  // confirmation, so that the request is refused here instead.
  Mt5RequestResult CheckOrderRecord() const {
    const Mt5Request& mt5_request_ = mt5_request;
    if (OXEL_CHECK_FAILED(mt5_request_.volume_ext == 0)) return Mt5RequestResult::kInternalError;
    if (OXEL_CHECK_FAILED(mt5_request_.login == 0)) return Mt5RequestResult::kInternalError;
    if (OXEL_CHECK_FAILED(mt5_request_.order_type > Mt5OrderType::kSellStopLimit)) return Mt5RequestResult::kInternalError;
    return Mt5RequestResult::kDone;
  }

  // An order that order execution answers by confirmation (a non-zero request id) gets no answer from
  // it when the engine is not logged on: such a request is refused here while the link is down.
  static Mt5RequestResult CheckLoggedOn(const metatrader::IMatchingEngine& engine) {
    return engine.IsLoggedOn() ? Mt5RequestResult::kDone : Mt5RequestResult::kNotConnected;
  }

  // Cancels the limit order the request concerns on the engine: sent, or refused. While the link is
  // down the request is refused here. Once order execution takes the cancellation it answers the
  // request itself (a message the engine link drops on the way out included); when it does not know
  // the order it has answered nothing, so the request is refused here.
  Mt5RequestResult CancelHeldOrder(Context& context, const Mt5RequestTarget& target) const {
    if (CheckLoggedOn(target.matching_engine) != Mt5RequestResult::kDone) return Mt5RequestResult::kNotConnected;
    if (context.pending_execution_manager.CancelOrder(mt5_request.request_id, mt5_request.order, mt5_request.login,
                                                      target.matching_engine)) {
      return Mt5RequestResult::kSent;
    }
    OXEL_LOG_ERROR("CancelOrder() failed");
    return Mt5RequestResult::kInternalError;
  }

  // Moves the limit order the request concerns on the engine to the request's price: sent, or refused.
  Mt5RequestResult UpdateHeldOrder(Context& context, const Mt5RequestTarget& target) const {
    const EnginePrice new_price = EnginePriceOf(mt5_request.order_price, target, EnginePriceRounding::kExact);
    if (new_price.result != Mt5RequestResult::kDone) return new_price.result;
    if (context.pending_execution_manager.UpdateOrder(mt5_request.request_id, mt5_request.order, mt5_request.login,
                                                      target.matching_engine, target.price_stream, new_price.price)) {
      return Mt5RequestResult::kSent;
    }
    OXEL_LOG_ERROR("UpdateOrder() failed");
    return Mt5RequestResult::kInternalError;
  }

  // The execution of the order in flight: a market execution that the request must wait for.
  bool IsPending(Context& context) const { return context.pending_execution_manager.IsPending(mt5_request.order); }

  // `mt5_price`, a price of the request at the MT5 symbol's places, as the symbol's engine takes it:
  // every price a request sends to an engine is made here.
  static EnginePrice EnginePriceOf(double mt5_price, const Mt5RequestTarget& target, EnginePriceRounding rounding) {
    return ToEnginePrice(mt5_price, static_cast<uint64_t>(target.mt5_symbol.GetDecimalPlaces()),
                         target.price_stream.GetEcnDecimalPlaces(), rounding);
  }

  // The book is crossed while negative-spread protection is on.
  static bool IsCrossed(const Mt5RequestTarget& target) {
    if (!target.order_parameters.GetEnableNegativeSpreadProtection()) return false;
    const auto [bid, ask] = target.price_stream.GetTopOfBook();
    return bid.IsValid() && ask.IsValid() && bid.GetTicks() > ask.GetTicks();
  }

  // The order record of the request with the kind's request id, fill type and trigger mode.
  Mt5Order BuildOrder(const Mt5RequestTarget& target, uint32_t request_id, uint32_t fill_type, TriggerMode trigger_mode,
                   bool with_api_data) const {
    const Mt5Request& r = mt5_request;
    Mt5Order order{};
    order.mt5_request_id = request_id;
    order.mt5_order_id = r.order;
    order.order_type = r.order_type;
    order.fill_type = fill_type;
    order.mt5_volume_ext = r.volume_ext;
    order.mt5_position_volume_ext = r.position_volume_ext;
    order.mt5_symbol = &target.mt5_symbol;
    order.mt5_group = &target.mt5_group;
    order.mt5_login = r.login;
    order.request_bid = r.request_bid;
    order.request_ask = r.request_ask;
    order.trigger_mode = trigger_mode;
    if (with_api_data) {
      for (size_t i = 0; i < r.api_data.size() && i < order.api_data.size(); ++i) {
        order.api_data[i] = static_cast<int64_t>(r.api_data[i]);
      }
    }
    order.mt5_order_volume_ext = r.order_volume_ext;
    order.trade_request_id = r.trade_request_id;
    order.external_originator = {r.reference_pair[0], r.reference_pair[1]};
    order.mt5_position_id = r.position_id;
    order.request_flags = r.flags;
    order.requested_abook_volume_ext = r.abook_volume_ext;
    order.position_type = r.position_type;
    return order;
  }

  // Hands `order` to order execution, which answers MT5 from now on.
  void SendOrder(Context& context, const Mt5RequestTarget& target, const Mt5Order& order, const ecn::Price& ecn_price,
                 ecn::ExpirationType expiration_type, int64_t expiration_ms,
                 const ecn::Price& client_price = ecn::Price()) const {
    context.pending_execution_manager.SendOrder(order, ecn_price, target.matching_engine, target.price_stream,
                                                target.order_parameters, context.book_manager,
                                                static_cast<uint32_t>(expiration_type),
                                                static_cast<uint64_t>(expiration_ms), client_price);
  }

  // Sends the request as a limit order that rests on the engine at `mt5_price` (good till cancelled);
  // order execution answers the request when the engine does. Refused while the engine is not logged
  // on, which order execution could not answer, and for a price the engine's places cannot hold.
  Mt5RequestResult SendRestingOrder(Context& context, const Mt5RequestTarget& target, double mt5_price) const {
    if (const Mt5RequestResult result = CheckOrderRecord(); result != Mt5RequestResult::kDone) return result;
    if (const Mt5RequestResult result = CheckLoggedOn(target.matching_engine); result != Mt5RequestResult::kDone) {
      return result;
    }
    const EnginePrice price = EnginePriceOf(mt5_price, target, EnginePriceRounding::kExact);
    if (price.result != Mt5RequestResult::kDone) return price.result;
    const auto order = BuildOrder(target, mt5_request.request_id, static_cast<uint32_t>(mt5_request.order_fill_type),
                                  TriggerMode::kNone, false);
    SendOrder(context, target, order, price.price, ecn::ExpirationType::kGtc, 0);
    return Mt5RequestResult::kSent;
  }

  // Tells MT5 the order is placed (10008) and sends it, at `ecn_price` or as a market order without
  // one, for the symbol's order expiry; MT5 hears the rest through executions.
  Mt5RequestResult SendPlacedOrder(Context& context, const Mt5RequestTarget& target, bool fill_or_kill,
                                   TriggerMode trigger_mode, const ecn::Price& ecn_price) const {
    if (const Mt5RequestResult result = CheckOrderRecord(); result != Mt5RequestResult::kDone) return result;
    if (SendPlacedConfirmation(context) != Mt5RequestResult::kSent) return Mt5RequestResult::kInternalError;
    const auto order = BuildOrder(target, 0, FillType(fill_or_kill), trigger_mode, false);
    SendOrder(context, target, order, ecn_price, ecn::ExpirationType::kGoodForMilliseconds,
              target.order_parameters.GetOrderExpirationMilliseconds());
    return Mt5RequestResult::kSent;
  }

  // What a market order and a dealer's trade on a position both ask: a market type, a fill type the
  // group allows for the symbol and, when prices are known, stops that keep the level from the market.
  Mt5RequestResult CheckMarketOrder(const Mt5RequestTarget& target) const {
    const Mt5Request& r = mt5_request;
    if (OXEL_CHECK_FAILED(mt5_request.order_type != Mt5OrderType::kBuy && mt5_request.order_type != Mt5OrderType::kSell)) {
      return Mt5RequestResult::kInternalError;
    }
    if (!target.mt5_group.IsFillTypeSupported(r.order_fill_type, target.mt5_symbol)) {
      return Mt5RequestResult::kInvalidFillType;
    }
    if (target.prices) {
      const double current_price = r.order_type == Mt5OrderType::kBuy ? target.prices->ask : target.prices->bid;
      if (!CheckStopsLevel(r.order_type, r.order_price, r.stop_loss, r.take_profit, r.trigger_price, *target.prices,
                           current_price, target.mt5_symbol)) {
        return Mt5RequestResult::kInvalidStops;
      }
    }
    return Mt5RequestResult::kDone;
  }

  uint32_t FillType(bool fill_or_kill) const {
    return static_cast<uint32_t>(fill_or_kill ? Mt5FillType::kFOK : Mt5FillType::kIOC);
  }

  const IMt5GatewayApi* mt5_gateway_api_;
  Mt5Request mt5_request;

 private:
  // The common road; `prices` receives the client prices once they are fetched.
  Mt5RequestResult Run(Context& context, std::optional<Mt5Prices>& prices) {
    const Utf8Name mt5_symbol_name(mt5_request.symbol);
    const ecn::Symbol symbol = context.mt_symbol_name_collection.GetEcnSymbolName(mt5_symbol_name.c_str());
    const auto iter = symbol.IsEmpty() ? context.symbols.end() : context.symbols.find(symbol);
    if (iter == context.symbols.end()) return Mt5RequestResult::kSymbolNotFound;
    metatrader::SymbolData& symbol_data = metatrader::SymbolDataOf(iter->second);

    // An order being withdrawn from an engine that no longer serves the symbol is no longer the
    // symbol's engine's to change or cancel: order execution answers for it.
    if (const HeldOrderStep step = StepOnHeldOrder(); step != HeldOrderStep::kNone) {
      if (const std::optional<Mt5RequestResult> withdrawing = context.pending_execution_manager.OnWithdrawingOrderRequest(
              mt5_request.request_id, mt5_request.order, step == HeldOrderStep::kDelete)) {
        return *withdrawing;
      }
    }
    metatrader::SymbolData::MatchingEngineData* current = symbol_data.GetCurrent();
    if (current == nullptr) return ProcessWithoutMatchingEngine(context);
    if (!current->enabled) return Mt5RequestResult::kSessionClosed;
    const auto& price_stream = current->price_stream;
    const auto& order_parameter_collection = current->order_parameters;
    const auto& matching_engine = current->matching_engine;
    if (OXEL_CHECK_FAILED(!price_stream)) return Mt5RequestResult::kInternalError;
    if (OXEL_CHECK_FAILED(!order_parameter_collection)) return Mt5RequestResult::kInternalError;
    if (OXEL_CHECK_FAILED(!matching_engine)) return Mt5RequestResult::kInternalError;

    const std::shared_ptr<IMt5Group> mt5_group = context.mt5_group_collection.GetByUnicodeName(mt5_request.group);
    if (OXEL_CHECK_FAILED(!mt5_group)) return Mt5RequestResult::kInternalError;
    const std::shared_ptr<IMt5Symbol> mt5_symbol = context.mt5_symbol_collection.GetByUnicodeName(mt5_request.mt5_symbol);
    if (OXEL_CHECK_FAILED(!mt5_symbol)) return Mt5RequestResult::kInternalError;

    Mt5Prices fetched;
    if (GetPrices(*price_stream, *mt5_group, fetched, mt5_request.symbol, mt5_symbol->GetUnicodePath(),
                  mt5_gateway_api_)) {
      prices = fetched;
    }
    Mt5RequestTarget target{*price_stream, *order_parameter_collection, *matching_engine, prices, *mt5_group,
                            *mt5_symbol};
    return ProcessInternal(context, target);
  }
};

}  // namespace oxel::mt5
