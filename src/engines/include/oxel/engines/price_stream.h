#pragma once

// The priced order book of one symbol as one matching-engine stream publishes it: the engine's bid and
// ask books, the MT5 quote made from their top (markups, a percentage spread, price-band markups and
// minimum and maximum spreads applied), the MT5 depth levels, liquidity questions, and the execution
// price bands that order execution reads.
//
// Prices of the quote and of the levels are at the MT5 symbol's decimal places; a markup or spread is a
// signed number of MT5 points. "Unset" is a price of 0 ticks.
//
// Thread safety: none. One worker thread owns a stream and everything it hands out.

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "oxel/ecn_model/dom_builder.h"
#include "oxel/ecn_model/ecn_enums.h"
#include "oxel/ecn_model/ecn_messages.h"
#include "oxel/ecn_model/parameter_value.h"
#include "oxel/ecn_model/price.h"
#include "oxel/ecn_model/symbol.h"

namespace oxel::ecn {
// The stream id that names no one stream; a price stream never has it.
inline constexpr uint64_t kAllStreams = 0;
}  // namespace oxel::ecn

namespace oxel::metatrader {

// The trading-session state a stream quotes in.
inline constexpr int32_t kPriceStreamStateInitial = 1;
inline constexpr int32_t kPriceStreamStateReady = 2;

// The indexes of IPriceStream::GetLastPriceBandMarkups.
enum class LastMarkup : size_t {
  kPriceBandBid = 0,
  kPriceBandAsk = 1,
  kPercentageBid = 2,
  kPercentageAsk = 3,
  kMinSpreadBid = 4,
  kMinSpreadAsk = 5,
  kMaxSpreadBid = 6,
  kMaxSpreadAsk = 7,
};
using LastMarkups = std::array<int32_t, 8>;

// One MT5 depth level: its price (the side's markup applied, clamped to the quote and the spread
// bounds) and the engine quantity it holds.
struct MtPriceLevel {
  ecn::Price price;
  uint64_t quantity = 0;
};

class PriceStream;

// Walks one side's MT5 depth levels from the best price on. Valid until the stream changes.
class MtPriceLevelIterator {
 public:
  using iterator_category = std::forward_iterator_tag;
  using value_type = MtPriceLevel;
  using difference_type = std::ptrdiff_t;
  using pointer = const MtPriceLevel*;
  using reference = MtPriceLevel;

  MtPriceLevelIterator() = default;

  MtPriceLevel operator*() const;
  MtPriceLevelIterator& operator++() {
    ++entry_;
    return *this;
  }
  MtPriceLevelIterator operator++(int) {
    MtPriceLevelIterator previous = *this;
    ++entry_;
    return previous;
  }
  bool operator==(const MtPriceLevelIterator& other) const { return entry_ == other.entry_; }

 private:
  friend class PriceStream;
  MtPriceLevelIterator(const PriceStream* stream, const dom::QuoteEntry* entry, bool is_bid)
      : stream_(stream), entry_(entry), is_bid_(is_bid) {}

  const PriceStream* stream_ = nullptr;
  const dom::QuoteEntry* entry_ = nullptr;
  bool is_bid_ = true;
};

using MtPriceLevelIterators = std::pair<MtPriceLevelIterator, MtPriceLevelIterator>;  // bids, asks

class IPriceStream {
 public:
  virtual ~IPriceStream() = default;

  // kPriceStreamStateInitial or kPriceStreamStateReady; prices are quoted only when ready.
  virtual void SetState(int32_t state) = 0;
  virtual int32_t GetState() const = 0;
  virtual const ecn::Symbol& GetSymbol() const = 0;
  virtual uint64_t GetStreamId() const = 0;
  virtual uint64_t GetVirtualLiquidityPool() const = 0;
  virtual void SetVirtualLiquidityPool(uint64_t virtual_liquidity_pool) = 0;

  // Makes the books for prices of `ecn_decimal_places` (kept when they already have them). False, with
  // a check line, for more than ecn::Price::MaxDigits() places or books that cannot be made.
  virtual bool Init(uint64_t ecn_decimal_places) = 0;

  virtual uint64_t GetEcnDecimalPlaces() const = 0;
  virtual uint64_t GetMtDecimalPlaces() const = 0;
  // One MT5 point: 10^-(MT5 decimal places).
  virtual double GetPoint() const = 0;

  // Markups and spreads; every setter recalculates the quote.
  virtual int32_t GetBidMarkup() const = 0;
  virtual int32_t GetAskMarkup() const = 0;
  virtual void SetBidMarkup(int32_t bid_markup) = 0;
  virtual void SetAskMarkup(int32_t ask_markup) = 0;
  virtual int32_t GetMinSpread() const = 0;
  virtual void SetMinSpread(int32_t min_spread) = 0;
  // -1: no maximum spread.
  virtual int32_t GetMaxSpread() const = 0;
  // Also makes the next HasTopOfBookChanged report a change when the quote moved.
  virtual void SetMaxSpread(int32_t max_spread) = 0;

  // Markup modes (0 average, 1 marginal band): false, with a check line, for another value.
  virtual bool SetPriceBandMarkupMode(const ecn::ParameterValue& value) = 0;
  virtual bool SetExecutionPriceBandMarkupMode(const ecn::ParameterValue& value) = 0;
  virtual int32_t GetExecutionPriceBandMarkupMode() const = 0;

  // Empty books, no quote, valid again (when the books can be made).
  virtual void Reset() = 0;
  // Applies one change of the engine's book and recalculates the quote. A change that cannot be
  // applied empties the books and the quote and leaves the stream not valid: it then waits for the
  // first snapshot record that begins a batch, rebuilds its books from it and is valid again (a Reset,
  // on the next connection of the engine, does the same).
  virtual void OnMarketDataUpdate(const ecn::MarketDataUpdate& update) = 0;
  // The books' best prices at the MT5 places (bids rounded down, asks up); unset unless valid and ready.
  virtual std::pair<ecn::Price, ecn::Price> GetTopOfBook() const = 0;
  // Whether either best price moved since the last call (an empty side counts as unchanged).
  virtual bool HasTopOfBookChanged() = 0;
  // The MT5 quote; unset unless ready.
  virtual std::pair<ecn::Price, ecn::Price> GetCachedMtPrices() const = 0;
  // Whether the book of `side` (0 bids, else asks) holds `quantity` in orders whose minimum quantity
  // does not exceed it; false unless ready.
  virtual bool HasEnoughLiquidity(uint64_t quantity, uint32_t side) const = 0;

  // The MT5 depth levels, bids first; a side is empty while its quote is unset or the stream is not
  // ready. Begin builds the levels when the books changed since the last build.
  virtual MtPriceLevelIterators BeginMtPriceLevels() = 0;
  virtual MtPriceLevelIterators EndMtPriceLevels() const = 0;

  // Price bands of the quote and the depth ("quantity[,markup]|..."): false for a text that does not
  // parse, which keeps the bands as they were.
  virtual bool SetPriceBands(const ecn::ParameterValue& value) = 0;
  virtual void ClearPriceBands() = 0;
  // Execution price bands per group mask list: "masks:bands;masks:bands". True when at least one
  // piece was accepted (the new pieces then replace the old ones); false keeps the old ones.
  virtual bool SetExecutionPriceBands(const ecn::ParameterValue& value) = 0;
  virtual void ClearExecutionPriceBands() = 0;

  // The price-band markup of an order of `quantity` on the bid (`is_bid`) or ask bands.
  virtual int32_t CalculatePriceBandMarkup(bool is_bid, uint64_t quantity,
                                           dom::IDOMBuilder::MarkupMode markup_mode) const = 0;
  // The execution price-band markup of an order of `quantity` for a login and group: the entry whose
  // masks match "'<login>'" first, else the first whose masks match the group, else 0.
  virtual int32_t GetExecutionPriceBandMarkup(ecn::OrderSide side, uint64_t quantity, uint64_t mt_login,
                                              const char* mt_group_name,
                                              dom::IDOMBuilder::MarkupMode markup_mode) const = 0;

  // A percentage of the mid price used as the spread when the market is narrower (or always, when
  // forced).
  virtual void SetSpreadPercentage(double spread_percentage) = 0;
  virtual void ClearSpreadPercentage() = 0;
  virtual void SetForcePercentageSpread(bool force) = 0;
  virtual bool GetForcePercentageSpread() const = 0;

  // The last update closed its batch.
  virtual bool IsReady() const = 0;
  virtual bool IsReadyAndEnabled() const = 0;
  virtual void SetEnabled(bool enabled) = 0;
  // The markups the last recalculation applied (LastMarkup gives the order).
  virtual const LastMarkups& GetLastPriceBandMarkups() const = 0;

  // False after construction failed or an update could not be applied.
  virtual bool IsValid() const = 0;
};

class PriceStream final : public IPriceStream {
 public:
  // A stream of `symbol` (not empty) on `stream_id` (not 0) for an MT5 symbol of `mt_decimal_places`
  // (at most 12); never empty, but not valid when an argument is refused.
  static std::shared_ptr<PriceStream> CreateInternal(const ecn::Symbol& symbol, uint64_t stream_id,
                                                     uint64_t mt_decimal_places);
  PriceStream(const ecn::Symbol& symbol, uint64_t stream_id, uint64_t mt_decimal_places);
  ~PriceStream() override;
  PriceStream(const PriceStream&) = delete;
  PriceStream& operator=(const PriceStream&) = delete;

  void SetState(int32_t state) override { state_ = state; }
  int32_t GetState() const override { return state_; }
  const ecn::Symbol& GetSymbol() const override { return symbol_; }
  uint64_t GetStreamId() const override { return stream_id_; }
  uint64_t GetVirtualLiquidityPool() const override { return virtual_liquidity_pool_; }
  void SetVirtualLiquidityPool(uint64_t virtual_liquidity_pool) override {
    virtual_liquidity_pool_ = virtual_liquidity_pool;
  }
  bool Init(uint64_t ecn_decimal_places) override;
  uint64_t GetEcnDecimalPlaces() const override { return ecn_decimal_places_; }
  uint64_t GetMtDecimalPlaces() const override { return mt_decimal_places_; }
  double GetPoint() const override { return point_; }
  int32_t GetBidMarkup() const override { return bid_markup_; }
  int32_t GetAskMarkup() const override { return ask_markup_; }
  void SetBidMarkup(int32_t bid_markup) override;
  void SetAskMarkup(int32_t ask_markup) override;
  int32_t GetMinSpread() const override { return min_spread_; }
  void SetMinSpread(int32_t min_spread) override;
  int32_t GetMaxSpread() const override { return max_spread_; }
  void SetMaxSpread(int32_t max_spread) override;
  bool SetPriceBandMarkupMode(const ecn::ParameterValue& value) override;
  bool SetExecutionPriceBandMarkupMode(const ecn::ParameterValue& value) override;
  int32_t GetExecutionPriceBandMarkupMode() const override { return execution_price_band_markup_mode_; }
  void Reset() override;
  void OnMarketDataUpdate(const ecn::MarketDataUpdate& update) override;
  std::pair<ecn::Price, ecn::Price> GetTopOfBook() const override;
  bool HasTopOfBookChanged() override;
  std::pair<ecn::Price, ecn::Price> GetCachedMtPrices() const override;
  bool HasEnoughLiquidity(uint64_t quantity, uint32_t side) const override;
  MtPriceLevelIterators BeginMtPriceLevels() override;
  MtPriceLevelIterators EndMtPriceLevels() const override;
  bool SetPriceBands(const ecn::ParameterValue& value) override;
  void ClearPriceBands() override;
  bool SetExecutionPriceBands(const ecn::ParameterValue& value) override;
  void ClearExecutionPriceBands() override;
  int32_t CalculatePriceBandMarkup(bool is_bid, uint64_t quantity,
                                   dom::IDOMBuilder::MarkupMode markup_mode) const override;
  int32_t GetExecutionPriceBandMarkup(ecn::OrderSide side, uint64_t quantity, uint64_t mt_login,
                                      const char* mt_group_name,
                                      dom::IDOMBuilder::MarkupMode markup_mode) const override;
  void SetSpreadPercentage(double spread_percentage) override;
  void ClearSpreadPercentage() override { spread_percentage_.reset(); }
  void SetForcePercentageSpread(bool force) override { force_percentage_spread_ = force; }
  bool GetForcePercentageSpread() const override { return force_percentage_spread_; }
  bool IsReady() const override { return ready_; }
  bool IsReadyAndEnabled() const override { return ready_ && enabled_; }
  void SetEnabled(bool enabled) override { enabled_ = enabled; }
  const LastMarkups& GetLastPriceBandMarkups() const override { return last_markups_; }
  bool IsValid() const override { return valid_; }

 private:
  friend class MtPriceLevelIterator;
  struct Impl;

  // Makes the quote from the books' top and the markup and spread settings.
  void Recalculate();
  // The construction arguments were sound.
  bool HasSoundArguments() const;
  // The quote of one level price of a side, clamped as the depth shows it.
  MtPriceLevel ToMtLevel(const dom::QuoteEntry& entry, bool is_bid) const;

  std::unique_ptr<Impl> impl_;
  const ecn::Symbol symbol_;
  const uint64_t stream_id_;
  uint64_t ecn_decimal_places_ = 0;
  const uint64_t mt_decimal_places_;
  int32_t bid_markup_ = 0;
  int32_t ask_markup_ = 0;
  int32_t min_spread_ = 1;
  int32_t max_spread_ = -1;
  std::optional<double> spread_percentage_;
  bool force_percentage_spread_ = false;
  int32_t state_ = kPriceStreamStateInitial;
  double point_ = 1.0;
  uint64_t virtual_liquidity_pool_ = 0;
  bool ready_ = true;
  bool enabled_ = false;
  bool valid_ = false;
  int32_t execution_price_band_markup_mode_ = 0;
  LastMarkups last_markups_{};
};

}  // namespace oxel::metatrader
