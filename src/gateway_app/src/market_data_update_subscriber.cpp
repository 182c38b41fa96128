#include "oxel/gateway_app/market_data_update_subscriber.h"

#include <cstring>
#include <functional>
#include <map>
#include <string>
#include <unordered_map>

#include "oxel/core/logger.h"
#include "oxel/ecn_model/price.h"
#include "oxel/ecn_model/symbol.h"
#include "oxel/engines/price_stream.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_model/mt5_collections.h"
#include "oxel/mt5api/gateway_api.h"
#include "oxel/platform/countof.h"
#include "oxel/transport/path_stages.h"

namespace oxel::mt5 {

namespace {

using mt5api::MTBookDiff;
using mt5api::MTBookItem;

// One side of a book: tick count (at the MT5 symbol's decimal places) to ECN quantity, in the side's
// order: bids from the highest price down, asks from the lowest up.
template <typename Order>
using Levels = std::map<int64_t, uint64_t, Order>;
using BidLevels = Levels<std::greater<int64_t>>;
using AskLevels = Levels<std::less<int64_t>>;

struct LastLevels {
  BidLevels bids;
  AskLevels asks;
  // The places the stored ticks count in; levels stored under other places are sent again in full.
  uint64_t decimal_places = 0;
};

struct SymbolHash {
  size_t operator()(const ecn::Symbol& symbol) const { return symbol.Hash(); }
};

class MarketDataUpdateSubscriber final : public metatrader::IMarketDataUpdateSubscriber {
 public:
  MarketDataUpdateSubscriber(mt5api::IMTGatewayAPI* api, std::shared_ptr<IMt5SymbolCollection> mt5_symbol_collection)
      : api_(api), mt5_symbol_collection_(std::move(mt5_symbol_collection)) {
    std::memset(&book_diff_, 0, sizeof(book_diff_));
    (void)OXEL_CHECK_FAILED(!mt5_symbol_collection_);
  }

  void OnMarketDataSnapshot(metatrader::IPriceStream& price_stream) override {
    if (!mt5_symbol_collection_) return;
    const ecn::Symbol& symbol = price_stream.GetSymbol();
    const auto mt5_symbol = mt5_symbol_collection_->GetByName(symbol.GetName());
    if (!mt5_symbol) return;
    LastLevels& last = last_levels_[symbol];
    const std::u16string& unicode_symbol_name = mt5_symbol->GetUnicodeName();
    if (OXEL_CHECK_FAILED(unicode_symbol_name.empty() ||
                          unicode_symbol_name.length() >= _countof(book_diff_.symbol))) {
      return;
    }
    StartBatch(unicode_symbol_name);

    const uint64_t decimal_places = static_cast<uint64_t>(std::max<int32_t>(mt5_symbol->GetDecimalPlaces(), 0));
    BidLevels bids;
    AskLevels asks;
    ReadLevels(price_stream, decimal_places, bids, asks);
    if (last.decimal_places != decimal_places) {
      // Ticks of other places cannot be compared: take the old levels off first.
      if (!Process(BidLevels{}, last.bids, MTBookItem::kBookBuy, last.decimal_places, *mt5_symbol) ||
          !Process(AskLevels{}, last.asks, MTBookItem::kBookSell, last.decimal_places, *mt5_symbol)) {
        OXEL_LOG_ERROR("Prepare()");
        return;
      }
      last.decimal_places = decimal_places;
    }
    if (!Process(bids, last.bids, MTBookItem::kBookBuy, decimal_places, *mt5_symbol)) {
      OXEL_LOG_ERROR("Prepare()");
      return;
    }
    if (!Process(asks, last.asks, MTBookItem::kBookSell, decimal_places, *mt5_symbol)) {
      OXEL_LOG_ERROR("Prepare()");
      return;
    }
    SendBookDiffs();
  }

  void ClearPrices(const std::string& symbol_name) override {
    ClearAllPrices(Convert::ToUnicodeString(symbol_name.c_str()));
  }

 private:
  void StartBatch(std::u16string_view name) {
    std::memset(book_diff_.symbol, 0, sizeof(book_diff_.symbol));
    std::memcpy(book_diff_.symbol, name.data(), name.size() * sizeof(char16_t));
    book_diff_.items_total = 0;
    std::memset(book_diff_.items, 0, sizeof(book_diff_.items));
    std::memset(book_diff_.reserved, 0, sizeof(book_diff_.reserved));
  }

  // The stream's levels at the MT5 places (rounded down); levels that land on one price add up.
  static void ReadLevels(metatrader::IPriceStream& price_stream, uint64_t decimal_places, BidLevels& bids,
                         AskLevels& asks) {
    auto [bid, ask] = price_stream.BeginMtPriceLevels();
    const auto [bid_end, ask_end] = price_stream.EndMtPriceLevels();
    for (; !(bid == bid_end); ++bid) {
      const metatrader::MtPriceLevel level = *bid;
      const ecn::Price price = ecn::Normalize(level.price, decimal_places, false);
      if (price.IsValid()) bids[price.GetTicks()] += level.quantity;
    }
    for (; !(ask == ask_end); ++ask) {
      const metatrader::MtPriceLevel level = *ask;
      const ecn::Price price = ecn::Normalize(level.price, decimal_places, false);
      if (price.IsValid()) asks[price.GetTicks()] += level.quantity;
    }
  }

  // Adds the items that turn `last` into `levels` and makes `last` equal to it. The volume changes
  // are the differences of the converted quantities, so MT5's sums always equal the conversion of
  // the current quantity.
  template <typename Order>
  bool Process(const Levels<Order>& levels, Levels<Order>& last, uint32_t type, uint64_t decimal_places,
               const IMt5Symbol& mt5_symbol) {
    const Order before;
    auto next = levels.begin();
    auto old = last.begin();
    while (next != levels.end() || old != last.end()) {
      if (old != last.end() && (next == levels.end() || before(old->first, next->first))) {
        // Gone.
        if (!AddPriceUpdate(type, ToDouble(old->first, decimal_places), 0, 0)) return Failed();
        old = last.erase(old);
      } else if (next != levels.end() && (old == last.end() || before(next->first, old->first))) {
        // New.
        const int64_t volume = static_cast<int64_t>(mt5_symbol.QuantityToVolume(next->second));
        const int64_t volume_ext = static_cast<int64_t>(mt5_symbol.QuantityToVolumeExt(next->second));
        if ((volume != 0 || volume_ext != 0) &&
            !AddPriceUpdate(type, ToDouble(next->first, decimal_places), volume, volume_ext)) {
          return Failed();
        }
        last.emplace_hint(old, next->first, next->second);
        ++next;
      } else {
        // Same price.
        if (next->second != old->second) {
          const int64_t volume = static_cast<int64_t>(mt5_symbol.QuantityToVolume(next->second)) -
                                 static_cast<int64_t>(mt5_symbol.QuantityToVolume(old->second));
          const int64_t volume_ext = static_cast<int64_t>(mt5_symbol.QuantityToVolumeExt(next->second)) -
                                     static_cast<int64_t>(mt5_symbol.QuantityToVolumeExt(old->second));
          // Both 0 would read as "level gone"; MT5's level is already right then.
          if ((volume != 0 || volume_ext != 0) &&
              !AddPriceUpdate(type, ToDouble(next->first, decimal_places), volume, volume_ext)) {
            return Failed();
          }
          old->second = next->second;
        }
        ++next;
        ++old;
      }
    }
    return true;
  }

  static bool Failed() {
    OXEL_LOG_ERROR("AddPriceUpdate() failed");
    return false;
  }

  static double ToDouble(int64_t ticks, uint64_t decimal_places) {
    return ecn::Price(ticks, decimal_places).AsDouble();
  }

  bool AddPriceUpdate(uint32_t type, double price, int64_t volume, int64_t volume_ext) {
    MTBookItem& item = book_diff_.items[book_diff_.items_total];
    std::memset(&item, 0, sizeof(item));
    item.type = type;
    item.price = price;
    item.volume = volume;
    item.volume_ext = volume_ext;
    ++book_diff_.items_total;
    if (book_diff_.items_total == MTBookDiff::kMaxItems && !SendBookDiffs()) {
      OXEL_LOG_ERROR("SendBookDiffs() failed");
      return false;
    }
    return true;
  }

  bool SendBookDiffs() {
    if (book_diff_.items_total == 0) return true;
    if (OXEL_CHECK_FAILED(!api_)) return false;
    metatrader::MarkPathStage(metatrader::PathStage::kBookDiffToMt5);
    const mt5api::MTAPIRES rc = api_->SendBookDiffs(&book_diff_, 1);
    if (rc != mt5api::MT_RET_OK) {
      OXEL_LOG_ERROR("SendBookDiffs() failed with error %u", static_cast<unsigned>(rc));
      // MT5's book is unknown now: clear it and forget what was sent, so the next snapshot sends
      // the whole book again.
      ClearAllPrices(std::u16string(book_diff_.symbol));
      // The batch cannot go on: a later send would repeat these items.
      book_diff_.items_total = 0;
      return false;
    }
    book_diff_.items_total = 0;
    std::memset(book_diff_.items, 0, sizeof(book_diff_.items));
    return true;
  }

  void ClearAllPrices(const std::u16string& symbol_name) {
    // Snapshots keep a symbol's levels under the name the MT5 symbol and its stream share; the
    // mapped ECN name is forgotten too, so no stale levels outlive the clear.
    Forget(ecn::Symbol(Convert::FromUnicodeString(symbol_name).c_str()));
    if (mt5_symbol_collection_) {
      if (const auto mt5_symbol = mt5_symbol_collection_->GetByUnicodeName(symbol_name)) {
        Forget(ecn::Symbol(mt5_symbol->GetEcnSymbol().c_str()));
      }
    }
    MTBookDiff book;
    std::memset(&book, 0, sizeof(book));
    if (OXEL_CHECK_FAILED(symbol_name.empty() || symbol_name.length() >= _countof(book.symbol))) return;
    std::memcpy(book.symbol, symbol_name.data(), symbol_name.size() * sizeof(char16_t));
    book.items_total = 1;
    if (OXEL_CHECK_FAILED(!api_)) return;
    if (api_->SendBookDiffs(&book, 1) != mt5api::MT_RET_OK) OXEL_LOG_ERROR("SendBookDiffs() failed");
  }

  void Forget(const ecn::Symbol& symbol) {
    if (const auto found = last_levels_.find(symbol); found != last_levels_.end()) {
      found->second.bids.clear();
      found->second.asks.clear();
    }
  }

  mt5api::IMTGatewayAPI* const api_;
  const std::shared_ptr<IMt5SymbolCollection> mt5_symbol_collection_;
  std::unordered_map<ecn::Symbol, LastLevels, SymbolHash> last_levels_;
  MTBookDiff book_diff_;
};

}  // namespace

std::shared_ptr<metatrader::IMarketDataUpdateSubscriber> CreateMarketDataUpdateSubscriber(
    mt5api::IMTGatewayAPI* api, std::shared_ptr<IMt5SymbolCollection> mt5_symbol_collection) {
  return std::make_shared<MarketDataUpdateSubscriber>(api, std::move(mt5_symbol_collection));
}

}  // namespace oxel::mt5
