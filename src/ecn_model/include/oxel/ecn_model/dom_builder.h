#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "absl/numeric/int128.h"
#include "oxel/ecn_model/dom.h"
#include "oxel/ecn_model/ecn_enums.h"
#include "oxel/ecn_model/price.h"

namespace oxel::dom {

// One band of a price-band list: the quantity the band holds (a matching-engine quantity, never 0)
// and its markup in ticks of the book.
struct PriceBand {
  uint64_t quantity = 0;
  int32_t markup = 0;

  bool operator==(const PriceBand&) const = default;
};
using PriceBands = std::vector<PriceBand>;

// One entry of a depth snapshot: a price at the consumer's decimal places and a quantity. An entry
// made for a book level has its price at once; a band entry sums price x quantity over what is poured
// into it, and its price is the volume-weighted average (rounded down for bids, up for asks) plus the
// markup, rescaled to the target places (bids rounded down, asks up), computed once when first asked.
class QuoteEntry {
 public:
  // An empty band entry.
  QuoteEntry(uint64_t id, int32_t markup, uint64_t target_decimal_places, bool is_bid);
  // The entry of a book level: the level's price plus `markup` ticks, at the target places.
  QuoteEntry(uint64_t id, const ecn::Price& level_price, uint64_t quantity, int32_t markup,
             uint64_t target_decimal_places, bool is_bid);

  // Pours `quantity` at `price` into the entry. Refused, with a check line and the entry unchanged,
  // for an invalid price, a zero quantity, or a price with other decimal places than the first one.
  bool Add(uint64_t quantity, const ecn::Price& price);

  uint64_t GetId() const { return id_; }
  uint64_t GetQuantity() const { return quantity_; }
  // The entry's price at the target places; invalid while the entry holds nothing, or when the markup
  // takes it below one tick.
  ecn::Price GetPrice() const;
  int32_t GetMarkup() const { return markup_; }
  bool IsBid() const { return is_bid_; }

 private:
  friend class DOMBuilder;

  QuoteEntry(uint64_t id, const ecn::Price& price, uint64_t level_decimal_places, uint64_t quantity, int32_t markup,
             uint64_t target_decimal_places, bool is_bid);

  uint64_t id_;
  uint64_t quantity_ = 0;
  absl::int128 sum_ = 0;
  mutable ecn::Price price_;
  mutable bool price_computed_ = false;
  uint64_t decimal_places_ = 0;
  uint64_t target_decimal_places_;
  int32_t markup_;
  bool is_bid_;
};

// Turns the bid book and the ask book of one symbol into a depth snapshot: per side a list of entries
// from the best price on, with the side's markup applied, rescaled to the consumer's decimal places,
// levels that fall onto one price merged, at most a level limit of entries, and, with price bands,
// the book's quantity poured into bands of fixed size. Also gives the price-band markup of a quantity.
// Thread safety: none; a builder belongs to one price stream.
class IDOMBuilder {
 public:
  enum class MarkupMode : int32_t {
    kAverage = 0,
    kMarginalBand = 1,
    kFirst = kAverage,
    kLast = kMarginalBand,
  };

  // The number of bands about to be reported.
  using BandCountCallback = std::function<bool(size_t band_count)>;
  using BeforeBandUpdateCallback = std::function<bool(size_t band_index)>;
  // One side of one band: the previous entry of the band (null when there was none), the new quantity
  // and price (0 and an invalid price when the band is gone).
  using BandUpdateCallback = std::function<bool(size_t band_index, ecn::OrderSide side, const QuoteEntry* previous,
                                                uint64_t quantity, const ecn::Price& price)>;

  virtual ~IDOMBuilder() = default;

  // 0 means no limit.
  virtual void SetMaxLevels(uint64_t max_levels) = 0;
  virtual uint64_t GetMaxLevels() const = 0;
  virtual void SetMarkupMode(MarkupMode markup_mode) = 0;
  virtual MarkupMode GetMarkupMode() const = 0;
  // Markups in ticks of the book: subtracted from bids, added to asks.
  virtual void SetBidMarkup(int32_t bid_markup) = 0;
  virtual int32_t GetBidMarkup() const = 0;
  virtual void SetAskMarkup(int32_t ask_markup) = 0;
  virtual int32_t GetAskMarkup() const = 0;
  // Copies both lists; empty lists turn the bands off.
  virtual void SetPriceBands(const PriceBands& bid_price_bands, const PriceBands& ask_price_bands) = 0;
  virtual const PriceBands& GetBidPriceBands() const = 0;
  virtual const PriceBands& GetAskPriceBands() const = 0;

  // Clears both lists (keeping their storage) and fills them from the books at `decimal_places`.
  virtual void BuildSnapshot(const DOM& bids, const DOM& asks, std::vector<QuoteEntry>& bid_entries,
                             std::vector<QuoteEntry>& ask_entries, uint64_t decimal_places) = 0;
  // Builds a snapshot and reports it band by band against the previous one (optional callbacks may be
  // null). Any callback returning false ends the report with false and keeps the previous snapshot.
  virtual bool BuildIncrementalSnapshot(const DOM& bids, const DOM& asks,
                                        const BandCountCallback* on_band_count_callback,
                                        const BeforeBandUpdateCallback* on_before_band_update_callback,
                                        const BandUpdateCallback& on_band_update_callback,
                                        uint64_t decimal_places) = 0;
  // The markup of an order of `quantity` (above 0) on the bid or ask bands, with the builder's mode or
  // with `markup_mode`.
  virtual int32_t CalculatePriceBandMarkup(bool is_bid, uint64_t quantity) const = 0;
  virtual int32_t CalculatePriceBandMarkup(bool is_bid, uint64_t quantity, MarkupMode markup_mode) const = 0;
};

class DOMBuilder final : public IDOMBuilder {
 public:
  // Entries start with no limit, no markups, the average mode and no bands.
  DOMBuilder();

  // The markup of `quantity` on `price_bands`: 0 without bands; kAverage: the quantity-weighted average
  // of the band markups (what lies beyond the last band at the last band's markup), rounded up;
  // kMarginalBand: the markup of the band in which the quantity ends. 0 with a check line for a zero
  // quantity, and with an error line for another mode.
  static int32_t CalculatePriceBandMarkup(const PriceBands& price_bands, uint64_t quantity, MarkupMode markup_mode);

  void SetMaxLevels(uint64_t max_levels) override;
  uint64_t GetMaxLevels() const override { return max_levels_; }
  void SetMarkupMode(MarkupMode markup_mode) override { markup_mode_ = markup_mode; }
  MarkupMode GetMarkupMode() const override { return markup_mode_; }
  void SetBidMarkup(int32_t bid_markup) override { bid_markup_ = bid_markup; }
  int32_t GetBidMarkup() const override { return bid_markup_; }
  void SetAskMarkup(int32_t ask_markup) override { ask_markup_ = ask_markup; }
  int32_t GetAskMarkup() const override { return ask_markup_; }
  void SetPriceBands(const PriceBands& bid_price_bands, const PriceBands& ask_price_bands) override;
  const PriceBands& GetBidPriceBands() const override { return bid_price_bands_; }
  const PriceBands& GetAskPriceBands() const override { return ask_price_bands_; }
  void BuildSnapshot(const DOM& bids, const DOM& asks, std::vector<QuoteEntry>& bid_entries,
                     std::vector<QuoteEntry>& ask_entries, uint64_t decimal_places) override;
  bool BuildIncrementalSnapshot(const DOM& bids, const DOM& asks, const BandCountCallback* on_band_count_callback,
                                const BeforeBandUpdateCallback* on_before_band_update_callback,
                                const BandUpdateCallback& on_band_update_callback,
                                uint64_t decimal_places) override;
  int32_t CalculatePriceBandMarkup(bool is_bid, uint64_t quantity) const override;
  int32_t CalculatePriceBandMarkup(bool is_bid, uint64_t quantity, MarkupMode markup_mode) const override;

 private:
  void UpdateLevelLimits();
  uint64_t NextEntryId() { return ++entry_id_; }
  void BuildSide(const DOM& book, std::vector<QuoteEntry>& entries, bool is_bid, uint64_t level_limit,
                 int64_t side_markup, const PriceBands& price_bands, uint64_t decimal_places);
  void BuildLevels(const DOM& book, std::vector<QuoteEntry>& entries, bool is_bid, uint64_t level_limit,
                   int32_t markup, uint64_t decimal_places);
  void BuildBands(const DOM& book, std::vector<QuoteEntry>& entries, bool is_bid, uint64_t level_limit,
                  int64_t side_markup, const PriceBands& price_bands, uint64_t decimal_places);

  uint64_t max_levels_ = 0;
  int32_t bid_markup_ = 0;
  int32_t ask_markup_ = 0;
  MarkupMode markup_mode_ = MarkupMode::kAverage;
  PriceBands bid_price_bands_;
  PriceBands ask_price_bands_;
  uint64_t entry_id_;
  uint64_t bid_level_limit_ = 0;
  uint64_t ask_level_limit_ = 0;
  std::vector<QuoteEntry> previous_bid_entries_;
  std::vector<QuoteEntry> previous_ask_entries_;
};

}  // namespace oxel::dom
