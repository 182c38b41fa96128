/*
 * Applies market data records for one symbol to a buy book and a sell book, and derives from them
 * the bid, ask and depth quoted at `mt_decimal_places_`. Init or Reset makes the books,
 * OnMarketDataUpdate changes them, and Recalculate then turns their best prices into the cached
 * bid and ask. BeginMtPriceLevels builds the depth only when it is asked for, and ToMtLevel fits
 * each level to the cached prices. A record that cannot be applied empties both books and stops
 * quoting until a fresh snapshot or Reset. Execution price bands are stored apart and do not
 * affect the quotes.
 */
#include "oxel/engines/price_stream.h"

#include <cinttypes>
#include <algorithm>
#include <cmath>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "oxel/core/logger.h"
#include "oxel/core/string_utils.h"
#include "oxel/ecn_model/dom.h"
#include "oxel/ecn_model/ecn_helpers.h"
#include "oxel/ecn_model/single_threaded_order_factory.h"
#include "oxel/gateway_config/symbol_parameter_names.h"

namespace oxel::metatrader {
namespace {

constexpr size_t kUpdateTextSize = 1024;

// Zero is excluded as well as negatives, because Recalculate and ToMtLevel write 0 to mark a price
// whose arithmetic overflowed.
bool IsTickCount(int64_t ticks) { return ticks > 0; }

// Sums that leave int64 are no prices; checked before they are made.
bool AddOverflows(int64_t lhs, int64_t rhs, int64_t& result) { return __builtin_add_overflow(lhs, rhs, &result); }
// Returns true on overflow, and `result` then holds the wrapped value, so callers overwrite it.
// The operands are passed by value, so `result` may be the same variable as `lhs`.
bool SubOverflows(int64_t lhs, int64_t rhs, int64_t& result) { return __builtin_sub_overflow(lhs, rhs, &result); }

// Accepts integers from kFirst to kLast inclusive, which lets the setters cast the value to
// MarkupMode afterwards. The type is checked first because the range checks read the value as an
// integer.
bool ValidateMarkupMode(const ecn::ParameterValue& parameter_value) {
  if (OXEL_CHECK_FAILED(!parameter_value.IsInteger())) return false;
  if (OXEL_CHECK_FAILED(parameter_value.AsInteger() < static_cast<int64_t>(dom::IDOMBuilder::MarkupMode::kFirst))) {
    return false;
  }
  if (OXEL_CHECK_FAILED(parameter_value.AsInteger() > static_cast<int64_t>(dom::IDOMBuilder::MarkupMode::kLast))) {
    return false;
  }
  return true;
}

}  // namespace

// The operations check the factory and the builder through local names `order_factory_` and
// `dom_builder_`, which are the names their check lines carry.
struct PriceStream::Impl {
  // The factory outlives the books: books hand their orders back to it when they go.
  std::shared_ptr<ecn::IOrderFactory> order_factory = std::make_shared<ecn::SingleThreadedOrderFactory>();
  // Both books are null until Init or Reset succeeds, and both are null again if MakeBooks fails,
  // so readers test them before use.
  std::shared_ptr<dom::DOM> bids;
  std::shared_ptr<dom::DOM> asks;
  std::shared_ptr<dom::IDOMBuilder> dom_builder = std::make_shared<dom::DOMBuilder>();
  std::vector<dom::QuoteEntry> bid_levels;
  std::vector<dom::QuoteEntry> ask_levels;
  // False means the books or price bands changed after the level lists were filled, and
  // BeginMtPriceLevels must rebuild them. It starts true because there are no books to build from.
  bool levels_built = true;

  // The best prices HasTopOfBookChanged saw last. An invalid price means nothing is remembered, so
  // the next best price on that side counts as a change.
  ecn::Price last_top_bid;
  ecn::Price last_top_ask;
  // The final quote with markups, bands and spread limits applied. Recalculate sets both sides or
  // clears both, so a one-sided quote does not arise.
  ecn::Price cached_bid;
  ecn::Price cached_ask;
  // The window set by the maximum spread: the bid may not fall below the first price, nor the ask
  // rise above the second. An invalid price means no limit on that side.
  ecn::Price lowest_bid;
  ecn::Price highest_ask;

  // Same contents per side, kept apart so each side reads its own.
  std::map<std::string, dom::PriceBands> bid_execution_price_bands;
  // The key is the group mask text as configured, and GetExecutionPriceBandMarkup walks the map in
  // key order.
  std::map<std::string, dom::PriceBands> ask_execution_price_bands;

  // While the stream is not valid: the last record dropped closed its batch, so the next snapshot
  // record begins a whole book.
  bool at_batch_start = true;

  // Replaces both books with empty ones. New books are stored only when both exist, so a failure
  // leaves two null books and not a mismatched pair. The level lists are cleared too, since they
  // describe the old books.
  bool MakeBooks(uint64_t decimal_places) {
    bids.reset();
    asks.reset();
    std::shared_ptr<dom::DOM> bids_ = dom::DOM::Create(decimal_places, ecn::OrderSide::kBuy, order_factory->GetOrderDeleter());
    if (OXEL_CHECK_FAILED(!bids_)) return false;
    std::shared_ptr<dom::DOM> asks_ = dom::DOM::Create(decimal_places, ecn::OrderSide::kSell, order_factory->GetOrderDeleter());
    if (OXEL_CHECK_FAILED(!asks_)) return false;
    bids = std::move(bids_);
    asks = std::move(asks_);
    bid_levels.clear();
    ask_levels.clear();
    levels_built = false;
    return true;
  }
  void ClearCachedPrices() {
    cached_bid = ecn::Price();
    cached_ask = ecn::Price();
    lowest_bid = ecn::Price();
    highest_ask = ecn::Price();
  }
};

std::shared_ptr<PriceStream> PriceStream::CreateInternal(const ecn::Symbol& symbol, uint64_t stream_id,
                                                         uint64_t mt_decimal_places) {
  return std::make_shared<PriceStream>(symbol, stream_id, mt_decimal_places);
}

// `valid_` is set only after all three checks pass. The digits check must come before the
// power-of-ten lookup, which it keeps inside the table. With 5 decimal places `point_` becomes
// 0.00001.
PriceStream::PriceStream(const ecn::Symbol& symbol, uint64_t stream_id, uint64_t mt_decimal_places)
    : impl_(std::make_unique<Impl>()),
      symbol_(symbol),
      stream_id_(stream_id),
      mt_decimal_places_(mt_decimal_places) {
  if (OXEL_CHECK_FAILED(symbol_.IsEmpty())) return;
  if (OXEL_CHECK_FAILED(mt_decimal_places > ecn::Price::MaxDigits())) return;
  if (OXEL_CHECK_FAILED(stream_id_ == ecn::kAllStreams)) return;
  point_ = 1.0 / ecn::kPowersofTen[mt_decimal_places_];
  valid_ = true;
}

// Repeats the constructor's conditions without logging, so that Reset and snapshot recovery do not
// revive a stream that was built with bad arguments.
bool PriceStream::HasSoundArguments() const {
  return !symbol_.IsEmpty() && stream_id_ != ecn::kAllStreams && mt_decimal_places_ <= ecn::Price::MaxDigits();
}

PriceStream::~PriceStream() {
  // Books first: they hand their orders back to the factory.
  if (impl_) {
    impl_->bids.reset();
    impl_->asks.reset();
  }
}

// Must succeed before records arrive, because a record whose side has no book counts as a failed
// update. Calling it again with the same number of decimals keeps the books and their orders; a
// different number discards them, since book prices are held at that precision.
bool PriceStream::Init(uint64_t ecn_decimal_places) {
  if (OXEL_CHECK_FAILED(ecn_decimal_places > ecn::Price::MaxDigits())) return false;
  Impl& impl = *impl_;
  if (impl.bids && impl.asks && impl.bids->GetDecimalPlaces() == ecn_decimal_places &&
      impl.asks->GetDecimalPlaces() == ecn_decimal_places) {
    ready_ = true;
    return true;
  }
  if (!impl.MakeBooks(ecn_decimal_places)) return false;
  ecn_decimal_places_ = ecn_decimal_places;
  impl.ClearCachedPrices();
  ready_ = true;
  return true;
}

// Starts over with empty books at the precision last given to Init. The remembered best prices are
// cleared as well, so the first price after a reset is reported as a change.
void PriceStream::Reset() {
  Impl& impl = *impl_;
  const auto& order_factory_ = impl.order_factory;
  if (OXEL_CHECK_FAILED(!order_factory_)) return;
  impl.last_top_bid = ecn::Price();
  impl.last_top_ask = ecn::Price();
  impl.ClearCachedPrices();
  ready_ = true;
  impl.MakeBooks(ecn_decimal_places_);
  const dom::DOM* const bids_ = impl.bids.get();
  const dom::DOM* const asks_ = impl.asks.get();
  // The result of MakeBooks is judged here by the books themselves; without both of them the
  // stream stays invalid.
  if (OXEL_CHECK_FAILED(!bids_ || !asks_)) {
    valid_ = false;
    return;
  }
  // A stream whose arguments were sound is quotable again on fresh books.
  valid_ = HasSoundArguments();
  impl.at_batch_start = true;
}

namespace {

// Formats the record into a fixed stack buffer, printing prices at the decimals the caller passes.
void LogUpdateFailure(const char* message, const ecn::MarketDataUpdate& update, uint64_t decimal_places) {
  char text[kUpdateTextSize];
  ecn::Helpers::ToString(update, text, sizeof(text), decimal_places);
  OXEL_LOG_ERROR("%s [%s]", message, text);
}

}  // namespace

// A record either takes full effect or invalidates the stream; there is no partly applied state.
// `batch_continuation` is 0 on the record that closes a batch, and that is what makes the stream
// ready again.
void PriceStream::OnMarketDataUpdate(const ecn::MarketDataUpdate& update) {
  Impl& impl = *impl_;
  const uint32_t batch_continuation = update.batch_continuation;
  if (!valid_) {
    // Recovery: a snapshot that begins a batch carries the whole book again.
    const bool begins_snapshot =
        impl.at_batch_start && update.update_type == ecn::MarketDataUpdateType::kSnapshot && HasSoundArguments() &&
        impl.MakeBooks(ecn_decimal_places_);
    // Set after the test above, because it describes the record that follows. If a record fails
    // with continuation 1, the rest of its batch is dropped up to the record with 0, and only the
    // next snapshot record can restart the stream. Starting in mid-batch would give a book with
    // its first orders absent.
    impl.at_batch_start = batch_continuation == 0;
    if (!begins_snapshot) return;
    valid_ = true;
    impl.last_top_bid = ecn::Price();
    impl.last_top_ask = ecn::Price();
  }

  bool applied = false;
  // Run at once as a lambda so that each early return lands on the single failure path below with
  // `applied` still false. A record for another symbol ends there too.
  [&] {
    const ecn::MarketDataUpdate& market_data_update = update;
    if (OXEL_CHECK_FAILED(market_data_update.symbol != symbol_)) return;
    dom::DOM* const limit_order_book =
        update.side == ecn::OrderSide::kBuy ? impl.bids.get() : impl.asks.get();
    if (OXEL_CHECK_FAILED(!limit_order_book)) return;
    // Readiness drops while a batch is under way, since the books are then only partly up to date.
    ready_ = batch_continuation == 0;
    const uint64_t order_id = update.order_id;
    // An order taken from the factory or the book goes back to the factory when it cannot rest.
    const auto give_back = [&](ecn::IOrder* order, const char* message) {
      impl.order_factory->ReleaseOrder(order);
      LogUpdateFailure(message, update, ecn_decimal_places_);
    };
    // Puts an order into the book of the record's side. On failure the order is released, so
    // callers must not touch it afterwards.
    const auto rest = [&](ecn::IOrder* order) {
      if (limit_order_book->AddOrder(*order)) return true;
      give_back(order, "AddOrder() failed");
      return false;
    };
    switch (update.action) {
      case ecn::MarketDataUpdateAction::kAdd: {
        const auto& order_factory_ = impl.order_factory;
        if (OXEL_CHECK_FAILED(!order_factory_)) return;
        ecn::IOrder* const order = impl.order_factory->CreateLimitOrder(
            update.side, ecn::Price(static_cast<int64_t>(update.price), ecn_decimal_places_), update.quantity,
            update.abook_quantity, update.min_quantity, update.visible_quantity, ecn::ExpirationType::kGtc,
            update.sender_id, symbol_, update.sender_type, 0, update.client_id, 0);
        if (!order) {
          LogUpdateFailure("invalid market data update", update, ecn_decimal_places_);
          return;
        }
        // Later update and delete records find the order by this id, so it must be set before the
        // order enters the book.
        order->SetId(order_id);
        applied = rest(order);
        return;
      }
      case ecn::MarketDataUpdateAction::kUpdate: {
        ecn::IOrder* order = limit_order_book->FindOrder(order_id);
        if (OXEL_CHECK_FAILED(!order)) return;
        // The order leaves the book before its quantities and price change, and goes back in
        // through `rest`. Between the two steps no book holds it, so each failing branch has to
        // give it back to the factory.
        order = limit_order_book->RemoveAndGetOrder(order_id);
        if (!order) {
          LogUpdateFailure("RemoveAndGetOrder() failed", update, ecn_decimal_places_);
          return;
        }
        if (!order->UpdateQuantities(update.quantity, update.abook_quantity, update.min_quantity,
                                     update.visible_quantity)) {
          give_back(order, "SetQuantity() failed");
          return;
        }
        const ecn::Price price(static_cast<int64_t>(update.price), ecn_decimal_places_);
        if (!(order->GetLimitPrice() == price) && !order->SetLimitPrice(price)) {
          give_back(order, "SetLimitPrice() failed");
          return;
        }
        applied = rest(order);
        return;
      }
      case ecn::MarketDataUpdateAction::kDelete: {
        const ecn::IOrder* const order = limit_order_book->FindOrder(order_id);
        if (OXEL_CHECK_FAILED(!order) || !limit_order_book->RemoveOrder(order_id)) {
          LogUpdateFailure("RemoveOrder() failed", update, ecn_decimal_places_);
          return;
        }
        applied = true;
        return;
      }
      default:
        OXEL_LOG_ERROR("invalid market data update action: %d", static_cast<int>(update.action));
        return;
    }
  }();

  if (!applied) {
    // No frozen quote: the books no longer match the engine's, so nothing of them is quoted until a
    // snapshot or a reconnection brings the whole book again.
    valid_ = false;
    impl.at_batch_start = batch_continuation == 0;
    impl.MakeBooks(ecn_decimal_places_);
    impl.ClearCachedPrices();
    // Nothing is left to build from the emptied books, so the level lists stay empty and iteration
    // ends at once.
    impl.levels_built = true;
    return;
  }
  Recalculate();
  // Only marks the depth as stale; a burst of updates then costs one snapshot build, at the next
  // BeginMtPriceLevels.
  impl.levels_built = false;
}

// Gives an invalid price for a side that is empty, and for both sides when the stream is not valid
// or not ready. The flag passed to Normalize differs per side: false for bids, true for asks, the
// same as in HasTopOfBookChanged, so both methods compare like with like.
std::pair<ecn::Price, ecn::Price> PriceStream::GetTopOfBook() const {
  const Impl& impl = *impl_;
  if (!valid_ || !impl.bids || !impl.asks || state_ != kPriceStreamStateReady) return {};
  std::pair<ecn::Price, ecn::Price> top;
  const dom::PriceLevel best_bid = impl.bids->GetTopOfBook();
  if (!best_bid.IsEnd()) top.first = ecn::Normalize(best_bid.GetPrice(), mt_decimal_places_, false);
  const dom::PriceLevel best_ask = impl.asks->GetTopOfBook();
  if (!best_ask.IsEnd()) top.second = ecn::Normalize(best_ask.GetPrice(), mt_decimal_places_, true);
  return top;
}

// Compares at the quoted precision, so a move too small to show there is no change. Each call
// stores what it saw, so a second call with no update between returns false. An emptied side only
// clears its memory; the price that next appears there is the change.
bool PriceStream::HasTopOfBookChanged() {
  Impl& impl = *impl_;
  bool changed = false;
  auto check = [&](const std::shared_ptr<dom::DOM>& book, ecn::Price& last, bool round_up) {
    const dom::PriceLevel best = book ? book->GetTopOfBook() : dom::PriceLevel();
    if (best.IsEnd()) {
      last = ecn::Price();
      return;
    }
    const ecn::Price price = ecn::Normalize(best.GetPrice(), mt_decimal_places_, round_up);
    if (!last.IsValid() || !(last == price)) changed = true;
    last = price;
  };
  check(impl.bids, impl.last_top_bid, false);
  check(impl.asks, impl.last_top_ask, true);
  return changed;
}

std::pair<ecn::Price, ecn::Price> PriceStream::GetCachedMtPrices() const {
  if (state_ != kPriceStreamStateReady) return {};
  return {impl_->cached_bid, impl_->cached_ask};
}

// Adds up orders from the best price downwards and stops as soon as the sum suffices. Side 0 reads
// the bids, any other value the asks. Orders whose minimum exceeds the request are skipped because
// it could not fill them: for 50, orders of 20, 40 with minimum 60, and 30 add up to 20 + 30 and
// pass.
bool PriceStream::HasEnoughLiquidity(uint64_t quantity, uint32_t side) const {
  if (state_ != kPriceStreamStateReady) return false;
  const dom::DOM* const book = side == 0 ? impl_->bids.get() : impl_->asks.get();
  if (!book) return false;
  uint64_t total = 0;
  for (dom::PriceLevel level = book->GetTopOfBook(); !level.IsEnd(); ++level) {
    for (const ecn::IOrder& order : level.GetOrders()) {
      if (order.GetMinQuantity() > quantity) continue;
      total += order.GetTotalQuantity();
      if (total >= quantity) return true;
    }
  }
  return total >= quantity;
}

void PriceStream::SetBidMarkup(int32_t bid_markup) {
  bid_markup_ = bid_markup;
  Recalculate();
}

void PriceStream::SetAskMarkup(int32_t ask_markup) {
  ask_markup_ = ask_markup;
  Recalculate();
}

void PriceStream::SetMinSpread(int32_t min_spread) {
  min_spread_ = min_spread;
  Recalculate();
}

void PriceStream::SetMaxSpread(int32_t max_spread) {
  Impl& impl = *impl_;
  max_spread_ = max_spread;
  // -1 means no maximum spread. Recalculate leaves the window alone in that case, so the old
  // limits must be removed here or they would go on clamping.
  if (max_spread_ == -1) {
    impl.lowest_bid = ecn::Price();
    impl.highest_ask = ecn::Price();
  }
  const ecn::Price old_bid = impl.cached_bid;
  const ecn::Price old_ask = impl.cached_ask;
  Recalculate();
  // The books did not move but the quote did, so the remembered best prices are dropped to make
  // HasTopOfBookChanged report it.
  if (!(old_bid == impl.cached_bid) || !(old_ask == impl.cached_ask)) {
    impl.last_top_bid = ecn::Price();
    impl.last_top_ask = ecn::Price();
  }
}

void PriceStream::SetSpreadPercentage(double spread_percentage) {
  spread_percentage_ = spread_percentage;
  Recalculate();
}

bool PriceStream::SetPriceBandMarkupMode(const ecn::ParameterValue& value) {
  if (!ValidateMarkupMode(value)) return false;
  impl_->dom_builder->SetMarkupMode(static_cast<dom::IDOMBuilder::MarkupMode>(value.AsInteger()));
  return true;
}

// Only stores the mode. The cached quote does not depend on it, so nothing is recalculated.
bool PriceStream::SetExecutionPriceBandMarkupMode(const ecn::ParameterValue& value) {
  if (!ValidateMarkupMode(value)) return false;
  execution_price_band_markup_mode_ = static_cast<int32_t>(value.AsInteger());
  return true;
}

// Works in ticks at `mt_decimal_places_`, so markups and spreads count in the same unit. A
// percentage spread replaces the fixed markups and the spread limits, while price bands apply
// either way. If either side of the book is missing or a result is not positive, both cached
// prices are cleared.
void PriceStream::Recalculate() {
  Impl& impl = *impl_;
  const auto& dom_builder_ = impl.dom_builder;
  if (OXEL_CHECK_FAILED(!dom_builder_)) return;
  // Records how far each step moved its side, in ticks. Positive values move a price away from the
  // market, negative ones towards it.
  last_markups_ = {};
  const auto [top_bid, top_ask] = GetTopOfBook();
  if (!top_bid.IsValid() || !top_ask.IsValid()) {
    impl.ClearCachedPrices();
    return;
  }
  const int64_t book_bid = top_bid.GetTicks();
  const int64_t book_ask = top_ask.GetTicks();
  // Halves each price before adding, so the sum cannot overflow, then restores the lost
  // remainders: 101 and 104 give 50 + 52 + 0 = 102.
  const int64_t mid = book_bid / 2 + book_ask / 2 + (book_bid % 2 + book_ask % 2) / 2;
  int64_t bid = book_bid;
  int64_t ask = book_ask;
  const auto markup = [](LastMarkup which) { return static_cast<size_t>(which); };
  const auto to_markup = [](int64_t ticks) {
    return static_cast<int32_t>(std::clamp<int64_t>(ticks, std::numeric_limits<int32_t>::min(),
                                                    std::numeric_limits<int32_t>::max()));
  };
  const auto invalid = [&](bool is_bid, const ecn::Price& top, int32_t side_markup) {
    char price_text[64];
    top.ToString(price_text, sizeof(price_text));
    if (is_bid) {
      OXEL_LOG_ERROR("Invalid best MT bid for symbol %.16s: top of book price: %s, decimal places: %" PRIu64
                     ", markup: %d",
                     symbol_.GetName(), price_text, top.GetDigits(), side_markup);
    } else {
      OXEL_LOG_ERROR("Invalid best MT ask for symbol %.16s: top of book price: %s, decimal places: %" PRIu64
                     ", markup: %d",
                     symbol_.GetName(), price_text, top.GetDigits(), side_markup);
    }
    impl.ClearCachedPrices();
  };

  bool percentage_applied = false;
  if (spread_percentage_ && std::isfinite(*spread_percentage_)) {
    const double target_value = static_cast<double>(mid) * *spread_percentage_ / 100.0;
    // Keeps the rounded value within int64, whose limit is about 9.22e18; a larger target is
    // ignored and the fixed markups apply.
    if (std::fabs(target_value) < 9.0e18) {
      const int64_t target = std::llround(target_value);
      // The percentage normally only widens the spread. With 9990 and 10010 the middle is 10000,
      // and 0.5 percent gives a target of 50, which is at least 20, so the quote becomes 9975 and
      // 10025. The force flag also lets it narrow the spread.
      if (target >= book_ask - book_bid || force_percentage_spread_) {
        // The ask is built from the new bid, so an odd target keeps its full width despite the
        // halving.
        const int64_t new_bid = mid - target / 2;
        const int64_t new_ask = new_bid + target;
        last_markups_[markup(LastMarkup::kPercentageBid)] = to_markup(bid - new_bid);
        last_markups_[markup(LastMarkup::kPercentageAsk)] = to_markup(new_ask - ask);
        bid = new_bid;
        ask = new_ask;
        percentage_applied = true;
      }
    }
  }
  if (!percentage_applied) {
    if (SubOverflows(bid, bid_markup_, bid)) bid = 0;
    if (AddOverflows(ask, ask_markup_, ask)) ask = 0;
  }
  if (!IsTickCount(bid)) return invalid(true, top_bid, bid_markup_);
  if (!IsTickCount(ask)) return invalid(false, top_ask, ask_markup_);

  const dom::PriceBands& bid_bands = impl.dom_builder->GetBidPriceBands();
  if (!bid_bands.empty()) {
    // The quote uses the first band's markup; the deeper bands matter to the depth and to
    // quantity-based markups.
    bid -= bid_bands.front().markup;
    last_markups_[markup(LastMarkup::kPriceBandBid)] = bid_bands.front().markup;
  }
  const dom::PriceBands& ask_bands = impl.dom_builder->GetAskPriceBands();
  if (!ask_bands.empty()) {
    ask += ask_bands.front().markup;
    last_markups_[markup(LastMarkup::kPriceBandAsk)] = ask_bands.front().markup;
  }
  if (!IsTickCount(bid)) return invalid(true, top_bid, last_markups_[markup(LastMarkup::kPriceBandBid)]);
  if (!IsTickCount(ask)) return invalid(false, top_ask, last_markups_[markup(LastMarkup::kPriceBandAsk)]);

  if (!percentage_applied) {
    if (max_spread_ != -1) {
      // Raising the maximum to the minimum keeps the clamp below from undoing the minimum spread
      // when the two settings conflict.
      const int64_t max_spread = std::max(max_spread_, min_spread_);
      const int64_t half = max_spread / 2;
      int64_t lowest = 0;
      int64_t highest = 0;
      // With middle 10000 and maximum 15, the half is 7 and the window runs from 9993 to 10008.
      if (half < mid) {
        lowest = mid - half;
        highest = lowest + max_spread;
      } else {
        // Here the lower limit would be zero or less, so it is held at 1 and the upper one mirrors
        // it around the middle. A book of 3 and 6 has middle 4, and the window is 1 to 1 + 8 - 2 =
        // 7.
        lowest = 1;
        highest = lowest + ((book_bid + book_ask) & ~int64_t{1}) - 2;
      }
      impl.lowest_bid = ecn::Price(lowest, mt_decimal_places_);
      impl.highest_ask = IsTickCount(highest) ? ecn::Price(highest, mt_decimal_places_) : ecn::Price();
    }
    // A spread that is too narrow is rebuilt around the middle of the book, which discards any
    // uneven markups: middle 10000 and minimum 5 give 9998 and 10003.
    if (ask - bid < min_spread_) {
      const int64_t new_bid = mid - min_spread_ / 2;
      const int64_t new_ask = new_bid + min_spread_;
      last_markups_[markup(LastMarkup::kMinSpreadBid)] = to_markup(bid - new_bid);
      last_markups_[markup(LastMarkup::kMinSpreadAsk)] = to_markup(new_ask - ask);
      bid = new_bid;
      ask = new_ask;
    }
    if (impl.lowest_bid.IsValid() && bid < impl.lowest_bid.GetTicks()) {
      last_markups_[markup(LastMarkup::kMaxSpreadBid)] = to_markup(bid - impl.lowest_bid.GetTicks());
      bid = impl.lowest_bid.GetTicks();
    }
    if (impl.highest_ask.IsValid() && impl.highest_ask.GetTicks() < ask) {
      last_markups_[markup(LastMarkup::kMaxSpreadAsk)] = to_markup(impl.highest_ask.GetTicks() - ask);
      ask = impl.highest_ask.GetTicks();
    }
    if (!IsTickCount(bid)) return invalid(true, top_bid, bid_markup_);
    if (!IsTickCount(ask)) return invalid(false, top_ask, ask_markup_);
  }
  impl.cached_bid = ecn::Price(bid, mt_decimal_places_);
  impl.cached_ask = ecn::Price(ask, mt_decimal_places_);
}

// Call this before EndMtPriceLevels, since it may refill the lists and so change where they end.
// The iterators point into those lists and go stale when they are rebuilt or cleared. A side
// without a valid cached price starts at its end, so a loop over it does nothing.
MtPriceLevelIterators PriceStream::BeginMtPriceLevels() {
  Impl& impl = *impl_;
  if (!impl.levels_built && impl.bids && impl.asks) {
    impl.dom_builder->BuildSnapshot(*impl.bids, *impl.asks, impl.bid_levels, impl.ask_levels, mt_decimal_places_);
    impl.levels_built = true;
  }
  const bool ready = state_ == kPriceStreamStateReady;
  const bool bids_shown = ready && impl.cached_bid.IsValid();
  const bool asks_shown = ready && impl.cached_ask.IsValid();
  const dom::QuoteEntry* const bids = impl.bid_levels.data();
  const dom::QuoteEntry* const asks = impl.ask_levels.data();
  return {MtPriceLevelIterator(this, bids_shown ? bids : bids + impl.bid_levels.size(), true),
          MtPriceLevelIterator(this, asks_shown ? asks : asks + impl.ask_levels.size(), false)};
}

MtPriceLevelIterators PriceStream::EndMtPriceLevels() const {
  const Impl& impl = *impl_;
  return {MtPriceLevelIterator(this, impl.bid_levels.data() + impl.bid_levels.size(), true),
          MtPriceLevelIterator(this, impl.ask_levels.data() + impl.ask_levels.size(), false)};
}

// Applies the side's fixed markup, then holds the level between the cached price and the maximum
// spread limit, so depth is not shown better than the quote. A bid level of 10005 with markup 2
// becomes 10003, and 10001 if that is the cached bid. The quantity is unchanged.
MtPriceLevel PriceStream::ToMtLevel(const dom::QuoteEntry& entry, bool is_bid) const {
  const Impl& impl = *impl_;
  MtPriceLevel level{entry.GetPrice(), entry.GetQuantity()};
  int64_t ticks = level.price.GetTicks();
  if (is_bid) {
    if (SubOverflows(ticks, bid_markup_, ticks)) ticks = 0;
    if (impl.cached_bid.IsValid() && ticks > impl.cached_bid.GetTicks()) {
      ticks = impl.cached_bid.GetTicks();
    } else if (impl.lowest_bid.IsValid() && ticks < impl.lowest_bid.GetTicks()) {
      ticks = impl.lowest_bid.GetTicks();
    }
  } else {
    if (AddOverflows(ticks, ask_markup_, ticks)) ticks = 0;
    if (impl.cached_ask.IsValid() && ticks < impl.cached_ask.GetTicks()) {
      ticks = impl.cached_ask.GetTicks();
    } else if (impl.highest_ask.IsValid() && ticks > impl.highest_ask.GetTicks()) {
      ticks = impl.highest_ask.GetTicks();
    }
  }
  level.price = IsTickCount(ticks) ? ecn::Price(ticks, mt_decimal_places_) : ecn::Price();
  return level;
}

MtPriceLevel MtPriceLevelIterator::operator*() const { return stream_->ToMtLevel(*entry_, is_bid_); }

bool PriceStream::SetPriceBands(const ecn::ParameterValue& value) {
  Impl& impl = *impl_;
  const auto& dom_builder_ = impl.dom_builder;
  if (OXEL_CHECK_FAILED(!dom_builder_)) return false;
  // Parsed into a local first, so a value that does not parse leaves the current bands in force.
  dom::PriceBands price_bands;
  if (!SymbolParameterNames::ParsePriceBandsParam(value, price_bands)) {
    OXEL_LOG_ERROR("ParsePriceBandsParam() failed");
    return false;
  }
  impl.dom_builder->SetPriceBands(price_bands, price_bands);
  impl.levels_built = false;
  Recalculate();
  return true;
}

void PriceStream::ClearPriceBands() {
  Impl& impl = *impl_;
  const auto& dom_builder_ = impl.dom_builder;
  if (OXEL_CHECK_FAILED(!dom_builder_)) return;
  impl.dom_builder->SetPriceBands({}, {});
  impl.levels_built = false;
  Recalculate();
}

// Reads pieces of the form masks:bands separated by semicolons. A bad piece is logged and skipped
// while the others still count. If none is usable the method returns false and keeps the previous
// bands, because the new map is stored only at the end.
bool PriceStream::SetExecutionPriceBands(const ecn::ParameterValue& parameter_value) {
  Impl& impl = *impl_;
  const std::string value = string::StringUtils::Trim(parameter_value.IsString() ? parameter_value.AsString() : "");
  if (OXEL_CHECK_FAILED(value.empty())) return false;
  std::vector<std::string> pieces;
  if (!string::StringUtils::Split(value, pieces, ';') || pieces.empty()) {
    OXEL_LOG_ERROR("invalid parameter value: %s", value.c_str());
    return false;
  }
  std::map<std::string, dom::PriceBands> new_execution_price_bands;
  for (const std::string& piece : pieces) {
    std::vector<std::string> parts;
    if (!string::StringUtils::Split(piece, parts, ':') || parts.size() != 2) {
      OXEL_LOG_ERROR("invalid parameter token: '%s'", piece.c_str());
      continue;
    }
    const std::string group_masks = string::StringUtils::Trim(parts[0]);
    if (group_masks.empty()) {
      OXEL_LOG_ERROR("invalid parameter token: '%s' [empty group masks]", piece.c_str());
      continue;
    }
    dom::PriceBands price_bands;
    if (!SymbolParameterNames::ParsePriceBandsParam(ecn::ParameterValue(parts[1]), price_bands)) {
      OXEL_LOG_ERROR("ParsePriceBandsParam() failed");
      continue;
    }
    // When the same mask text appears twice, the first piece wins and the later one is dropped.
    if (OXEL_CHECK_FAILED(!new_execution_price_bands.emplace(group_masks, price_bands).second)) continue;
  }
  if (new_execution_price_bands.empty()) return false;
  impl.bid_execution_price_bands = new_execution_price_bands;
  impl.ask_execution_price_bands = std::move(new_execution_price_bands);
  return true;
}

void PriceStream::ClearExecutionPriceBands() {
  impl_->bid_execution_price_bands.clear();
  impl_->ask_execution_price_bands.clear();
}

int32_t PriceStream::CalculatePriceBandMarkup(bool is_bid, uint64_t quantity,
                                              dom::IDOMBuilder::MarkupMode markup_mode) const {
  const auto& dom_builder_ = impl_->dom_builder;
  if (OXEL_CHECK_FAILED(!dom_builder_)) return 0;
  return impl_->dom_builder->CalculatePriceBandMarkup(is_bid, quantity, markup_mode);
}

// Looks for a mask matching the login in all entries before it tries the group name, so an entry
// for one account beats a group entry wherever it stands. Without a match the markup is 0.
int32_t PriceStream::GetExecutionPriceBandMarkup(ecn::OrderSide side, uint64_t quantity, uint64_t mt_login,
                                                 const char* mt_group_name,
                                                 dom::IDOMBuilder::MarkupMode markup_mode) const {
  const auto& bands =
      side == ecn::OrderSide::kBuy ? impl_->bid_execution_price_bands : impl_->ask_execution_price_bands;
  if (bands.empty()) return 0;
  // The login is matched in quotes, so login 1001 is tested as '1001' and can be told apart from a
  // group name made of digits.
  std::string login_text(1, '\'');
  login_text.append(std::to_string(mt_login)).push_back('\'');
  const dom::PriceBands* found = nullptr;
  for (const auto& [group_masks, price_bands] : bands) {
    if (string::IsMatchAny(group_masks.c_str(), login_text.c_str())) {
      found = &price_bands;
      break;
    }
  }
  // A null group name skips this pass, leaving only the login match.
  if (!found && mt_group_name) {
    for (const auto& [group_masks, price_bands] : bands) {
      if (string::IsMatchAny(group_masks.c_str(), mt_group_name)) {
        found = &price_bands;
        break;
      }
    }
  }
  if (!found) return 0;
  return dom::DOMBuilder::CalculatePriceBandMarkup(*found, quantity, markup_mode);
}

}  // namespace oxel::metatrader
