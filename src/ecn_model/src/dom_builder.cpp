/*
 * Turns a bid book and an ask book into lists of quote entries, best price first, and reports how
 * those lists changed since the last successful report. Each side is built in one of two ways:
 * without price bands each book level becomes an entry, with bands the book's quantity is poured
 * into entries of fixed size priced at their average. Markups widen the quote and rounding goes
 * away from the other side. The incremental path builds a full snapshot first, then walks it
 * against the stored previous entries position by position, and stores the new ones once every
 * callback has accepted.
 */
#include "oxel/ecn_model/dom_builder.h"

#include <algorithm>
#include <limits>

#include "oxel/core/logger.h"
#include "oxel/core/timestamped_id.h"

namespace oxel::dom {
namespace {

// Entries reserved when no limit is set.
constexpr uint64_t kDefaultReservedEntries = 512;
// A level limit taken from the settings reserves no more than this; the lists still grow as needed.
constexpr uint64_t kMaxReservedEntries = 4096;

// Markups combine in 64 bits and are applied as 32-bit tick counts; beyond that range they saturate,
// which makes any price invalid all the same.
int32_t ToMarkup(int64_t markup) {
  // For example, 3000000000 becomes 2147483647; a plain cast would wrap it to a negative markup
  // and move the price the wrong way.
  return static_cast<int32_t>(std::clamp<int64_t>(markup, std::numeric_limits<int32_t>::min(),
                                                  std::numeric_limits<int32_t>::max()));
}

// `price` plus `markup` ticks at `decimal_places`: bids rounded down, asks up.
ecn::Price EntryPrice(const ecn::Price& price, int32_t markup, uint64_t decimal_places, bool is_bid) {
  // The common case, a level already at the snapshot's places and no markup, needs no call.
  if (markup == 0 && price.IsValid() && price.GetDigits() == decimal_places) return price;
  // The markup goes on before the rounding, so the result of a bid never ends above its marked-up
  // price and that of an ask never below it.
  ecn::Price marked_up = price;
  if (markup != 0) marked_up += markup;
  return ecn::Normalize(marked_up, decimal_places, !is_bid);
}

// Combines the two limits of a side; zero means unlimited and comes out when there is neither a
// maximum nor a band. With three bands, a maximum of 10 gives 3, a maximum of 2 gives 2 and a
// maximum of 0 gives 3.
uint64_t LevelLimit(uint64_t max_levels, const PriceBands& price_bands) {
  if (max_levels == 0) return price_bands.size();
  return !price_bands.empty() && price_bands.size() < max_levels ? price_bands.size() : max_levels;
}

}  // namespace

// Starts an entry without quantity or price. Either Add fills it and GetPrice derives the price,
// or BuildLevels writes the price straight into it.
QuoteEntry::QuoteEntry(uint64_t id, int32_t markup, uint64_t target_decimal_places, bool is_bid)
    : id_(id), target_decimal_places_(target_decimal_places), markup_(markup), is_bid_(is_bid) {}

// The level's own digits are passed on next to the finished price, because rounding to the target
// places loses them.
QuoteEntry::QuoteEntry(uint64_t id, const ecn::Price& level_price, uint64_t quantity, int32_t markup,
                       uint64_t target_decimal_places, bool is_bid)
    : QuoteEntry(id, EntryPrice(level_price, markup, target_decimal_places, is_bid), level_price.GetDigits(),
                 quantity, markup, target_decimal_places, is_bid) {}

// Takes a finished price: with price_computed_ set, GetPrice hands it back and does not look at
// the sum.
QuoteEntry::QuoteEntry(uint64_t id, const ecn::Price& price, uint64_t level_decimal_places, uint64_t quantity,
                       int32_t markup, uint64_t target_decimal_places, bool is_bid)
    : id_(id),
      quantity_(quantity),
      price_(price),
      price_computed_(true),
      decimal_places_(level_decimal_places),
      target_decimal_places_(target_decimal_places),
      markup_(markup),
      is_bid_(is_bid) {}

// Adds quantity at a price to the running average. Both checks come before any change, so a
// refused call leaves the entry as it was. All additions must come before GetPrice has computed a
// price, since that price is kept and not derived again.
bool QuoteEntry::Add(uint64_t quantity, const ecn::Price& price) {
  if (OXEL_CHECK_FAILED(!price.IsValid())) return false;
  if (OXEL_CHECK_FAILED(!quantity)) return false;
  if (quantity_ == 0) {
    // The first addition fixes the scale. Ticks at different digits stand for different amounts,
    // so later prices must share it to be summed.
    decimal_places_ = price.GetDigits();
  } else if (OXEL_CHECK_FAILED(decimal_places_ != price.GetDigits())) {
    return false;
  }
  // Ticks times quantity can exceed 64 bits, hence the wide sum. Quantity 3 at 100 ticks and 1 at
  // 101 ticks make 401.
  sum_ += absl::int128(price.GetTicks()) * absl::int128(quantity);
  quantity_ += quantity;
  return true;
}

// Derives the average on first use and remembers it. An entry still without quantity returns an
// empty price and remembers nothing, so it can be filled afterwards.
ecn::Price QuoteEntry::GetPrice() const {
  if (price_computed_) return price_;
  if (quantity_ == 0) return ecn::Price();
  const absl::int128 quantity(quantity_);
  // A sum of 401 over quantity 4 gives 100 with remainder 1: a bid stays at 100, an ask goes to
  // 101.
  absl::int128 average = sum_ / quantity;
  // The average is rounded down for bids and up for asks.
  if (!is_bid_ && sum_ % quantity != 0) ++average;
  // The average is still at the level's digits here; the markup and the target places come last,
  // rounding in the same direction once more.
  price_ = EntryPrice(ecn::Price(static_cast<int64_t>(average), decimal_places_), markup_, target_decimal_places_,
                      is_bid_);
  price_computed_ = true;
  return price_;
}

DOMBuilder::DOMBuilder() : entry_id_(core::NewTimestampedId()) {}

void DOMBuilder::SetMaxLevels(uint64_t max_levels) {
  max_levels_ = max_levels;
  UpdateLevelLimits();
}

void DOMBuilder::SetPriceBands(const PriceBands& bid_price_bands, const PriceBands& ask_price_bands) {
  bid_price_bands_ = bid_price_bands;
  ask_price_bands_ = ask_price_bands;
  UpdateLevelLimits();
}

// Each limit depends on both the maximum and the bands, so both setters come through here and may
// be called in either order.
void DOMBuilder::UpdateLevelLimits() {
  bid_level_limit_ = LevelLimit(max_levels_, bid_price_bands_);
  ask_level_limit_ = LevelLimit(max_levels_, ask_price_bands_);
}

void DOMBuilder::BuildSnapshot(const DOM& bids, const DOM& asks, std::vector<QuoteEntry>& bid_entries,
                               std::vector<QuoteEntry>& ask_entries, uint64_t decimal_places) {
  // A positive markup lowers bids and raises asks, so the bid side is negated here and BuildSide
  // simply adds. Widening comes before the sign change to leave room for it.
  BuildSide(bids, bid_entries, true, bid_level_limit_, -static_cast<int64_t>(bid_markup_), bid_price_bands_,
            decimal_places);
  BuildSide(asks, ask_entries, false, ask_level_limit_, ask_markup_, ask_price_bands_, decimal_places);
}

void DOMBuilder::BuildSide(const DOM& book, std::vector<QuoteEntry>& entries, bool is_bid, uint64_t level_limit,
                           int64_t side_markup, const PriceBands& price_bands, uint64_t decimal_places) {
  // Entries from an earlier snapshot are dropped even when the book is empty, so the caller's list
  // never mixes two snapshots.
  entries.clear();
  entries.reserve(level_limit == 0 ? kDefaultReservedEntries : std::min(level_limit, kMaxReservedEntries));
  if (price_bands.empty()) {
    // Without bands the side markup is final and can be narrowed now; with bands it stays 64 bits
    // wide until the band's own markup is added.
    BuildLevels(book, entries, is_bid, level_limit, ToMarkup(side_markup), decimal_places);
  } else {
    BuildBands(book, entries, is_bid, level_limit, side_markup, price_bands, decimal_places);
  }
}

// Makes one entry per distinct output price. The book runs best first and rounding keeps that
// order, so equal prices are neighbours and comparing with the last entry is enough. Asks at
// 1.2341 and 1.2343, rounded up to three places, both become 1.235 and share one entry.
void DOMBuilder::BuildLevels(const DOM& book, std::vector<QuoteEntry>& entries, bool is_bid, uint64_t level_limit,
                             int32_t markup, uint64_t decimal_places) {
  PriceLevel level = book.GetTopOfBook();
  if (level.IsEnd()) return;
  ecn::Price level_price = level.GetPrice();
  ecn::Price entry_price = EntryPrice(level_price, markup, decimal_places, is_bid);
  uint64_t count = 0;
  // The price of the last entry, as its GetPrice would give it: every entry made here carries its
  // price from the start.
  ecn::Price last_entry_price;
  while (!level.IsEnd() && (level_limit == 0 || count < level_limit)) {
    // An id is drawn for each level, also for one that merges into the last entry, so the ids in
    // the list can have gaps.
    const uint64_t id = NextEntryId();
    const uint64_t quantity = level.GetAggregatedQuantity();
    if (!entries.empty() && last_entry_price == entry_price) {
      entries.back().quantity_ += quantity;
    } else {
      // Built in place: a temporary entry copied into the list costs more than the rest of the level.
      QuoteEntry& entry = entries.emplace_back(id, markup, decimal_places, is_bid);
      entry.quantity_ = quantity;
      entry.price_ = entry_price;
      entry.price_computed_ = true;
      entry.decimal_places_ = level_price.GetDigits();
      last_entry_price = entry_price;
    }
    ++level;
    // Levels that fall onto one price count once against the limit.
    if (!level.IsEnd()) {
      level_price = level.GetPrice();
      entry_price = EntryPrice(level_price, markup, decimal_places, is_bid);
    }
    // Counting waits until the next level has a different price. With a limit of 1 and two levels
    // that round to one price, the second is still added before the loop ends.
    if (level.IsEnd() || entry_price != last_entry_price) ++count;
  }
}

// Pours levels into bands in order, splitting a level where a band fills up. Bands of 100 and 200
// over levels of 150 at 10 ticks and 100 at 11 give the first band 100 at 10, and the second 50 at
// 10 plus 100 at 11. The last band reached may stay partly filled. The bands must not be empty.
void DOMBuilder::BuildBands(const DOM& book, std::vector<QuoteEntry>& entries, bool is_bid, uint64_t level_limit,
                            int64_t side_markup, const PriceBands& price_bands, uint64_t decimal_places) {
  // One entry per band at most: the limit never exceeds the band count.
  const uint64_t limit = std::min<uint64_t>(level_limit == 0 ? price_bands.size() : level_limit, price_bands.size());
  // The side markup arrives already signed, so the band's markup follows that sign: with 2 for the
  // side and 3 for the band, bids move by -5 and asks by 5.
  const auto new_band_entry = [&](size_t band) {
    const int64_t band_markup = price_bands[band].markup;
    entries.push_back(QuoteEntry(NextEntryId(),
                                 ToMarkup(is_bid ? side_markup - band_markup : side_markup + band_markup),
                                 decimal_places, is_bid));
  };
  bool full = false;
  for (PriceLevel level = book.GetTopOfBook(); !level.IsEnd() && !full; ++level) {
    const ecn::Price price = level.GetPrice();
    uint64_t rest = level.GetAggregatedQuantity();
    // The first entry waits for a first level, so an empty book gives an empty list.
    if (entries.empty()) new_band_entry(0);
    while (rest > 0) {
      QuoteEntry& entry = entries.back();
      // While pouring, entry n belongs to band n. The sort below ends that match, so it has to
      // come after the loop.
      const uint64_t band_quantity = price_bands[entries.size() - 1].quantity;
      // Fullness is noticed when more quantity arrives, so a book that ends exactly at a band's
      // edge opens no further entry.
      if (entry.GetQuantity() >= band_quantity) {
        // The band is full: the next one starts, unless the limit is reached, after which the rest of
        // the book adds nothing.
        if (entries.size() >= limit) {
          full = true;
          break;
        }
        new_band_entry(entries.size());
        continue;
      }
      const uint64_t poured = std::min(rest, band_quantity - entry.GetQuantity());
      // A refused addition leaves `rest` unchanged; leaving the loop skips the level instead of
      // retrying it forever.
      if (!entry.Add(poured, price)) break;
      rest -= poured;
    }
  }
  // Band prices are averages, and band markups differ: order the entries by price, best first. The
  // lists are short; an insertion sort keeps equal prices in band order and allocates nothing.
  for (QuoteEntry& entry : entries) entry.GetPrice();
  // Comparing bare ticks works because the prices were all brought to the same decimal places.
  const auto better = [is_bid](const QuoteEntry& lhs, const QuoteEntry& rhs) {
    return is_bid ? lhs.GetPrice().GetTicks() > rhs.GetPrice().GetTicks()
                  : lhs.GetPrice().GetTicks() < rhs.GetPrice().GetTicks();
  };
  for (size_t i = 1; i < entries.size(); ++i) {
    for (size_t j = i; j > 0 && better(entries[j], entries[j - 1]); --j) std::swap(entries[j], entries[j - 1]);
  }
}

// Reports every position that holds an entry now or held one before: first the count, then for
// each position the optional announcement, the bid and the ask. A callback that returns false ends
// the run with the previous entries untouched, so the next call compares against the same state
// again.
bool DOMBuilder::BuildIncrementalSnapshot(const DOM& bids, const DOM& asks,
                                          const BandCountCallback* on_band_count_callback,
                                          const BeforeBandUpdateCallback* on_before_band_update_callback,
                                          const BandUpdateCallback& on_band_update_callback,
                                          uint64_t decimal_places) {
  if (OXEL_CHECK_FAILED(!on_band_update_callback)) return false;
  std::vector<QuoteEntry> new_bid_entries;
  std::vector<QuoteEntry> new_ask_entries;
  BuildSnapshot(bids, asks, new_bid_entries, new_ask_entries, decimal_places);

  const uint64_t level_limit = std::max(bid_level_limit_, ask_level_limit_);
  const uint64_t previous_count = std::max(previous_bid_entries_.size(), previous_ask_entries_.size());
  uint64_t new_count = std::max(new_bid_entries.size(), new_ask_entries.size());
  if (level_limit != 0) new_count = std::min(new_count, level_limit);
  // With 5 entries before, 3 now and no limit in the way, the count is 5: the last two positions
  // are reported as gone.
  const size_t no_quote_entries = static_cast<size_t>(std::max(previous_count, new_count));
  if (on_band_count_callback && *on_band_count_callback) {
    if (OXEL_CHECK_FAILED(!(*on_band_count_callback)(no_quote_entries))) return false;
  }

  std::vector<QuoteEntry> next_bid_entries;
  std::vector<QuoteEntry> next_ask_entries;
  // The index is a place in price order, which for banded sides need not be the number of the
  // configured band.
  for (uint64_t band_index = 0;
       (band_index < new_bid_entries.size() || band_index < new_ask_entries.size() || band_index < previous_count) &&
       (level_limit == 0 || band_index < level_limit);
       ++band_index) {
    if (on_before_band_update_callback && *on_before_band_update_callback) {
      if (OXEL_CHECK_FAILED(!(*on_before_band_update_callback)(static_cast<size_t>(band_index)))) return false;
    }
    {
      // Null tells the callback that the position is new. The pointer leads into the stored list,
      // which is replaced after the loop.
      const QuoteEntry* old_quote_entry =
          band_index < previous_bid_entries_.size() ? &previous_bid_entries_[band_index] : nullptr;
      const bool has_new_entry = band_index < new_bid_entries.size();
      if (has_new_entry || old_quote_entry) {
        // Without a new entry these stay as they are: quantity zero and an empty price mean the
        // position is gone.
        uint64_t new_quantity = 0;
        ecn::Price new_price;
        if (has_new_entry) {
          const QuoteEntry& new_entry = new_bid_entries[band_index];
          new_quantity = new_entry.GetQuantity();
          new_price = new_entry.GetPrice();
          next_bid_entries.push_back(new_entry);
          // A band keeps the id it was first reported with.
          if (old_quote_entry) next_bid_entries.back().id_ = old_quote_entry->id_;
        }
        if (OXEL_CHECK_FAILED(!on_band_update_callback(static_cast<size_t>(band_index), ecn::OrderSide::kBuy,
                                                       old_quote_entry, new_quantity, new_price))) {
          return false;
        }
      }
    }
    {
      const QuoteEntry* old_quote_entry =
          band_index < previous_ask_entries_.size() ? &previous_ask_entries_[band_index] : nullptr;
      const bool has_new_entry = band_index < new_ask_entries.size();
      if (has_new_entry || old_quote_entry) {
        uint64_t new_quantity = 0;
        ecn::Price new_price;
        if (has_new_entry) {
          const QuoteEntry& new_entry = new_ask_entries[band_index];
          new_quantity = new_entry.GetQuantity();
          new_price = new_entry.GetPrice();
          next_ask_entries.push_back(new_entry);
          if (old_quote_entry) next_ask_entries.back().id_ = old_quote_entry->id_;
        }
        if (OXEL_CHECK_FAILED(!on_band_update_callback(static_cast<size_t>(band_index), ecn::OrderSide::kSell,
                                                       old_quote_entry, new_quantity, new_price))) {
          return false;
        }
      }
    }
  }
  previous_bid_entries_ = std::move(next_bid_entries);
  previous_ask_entries_ = std::move(next_ask_entries);
  return true;
}

int32_t DOMBuilder::CalculatePriceBandMarkup(bool is_bid, uint64_t quantity) const {
  return CalculatePriceBandMarkup(is_bid, quantity, markup_mode_);
}

int32_t DOMBuilder::CalculatePriceBandMarkup(bool is_bid, uint64_t quantity, MarkupMode markup_mode) const {
  return CalculatePriceBandMarkup(is_bid ? bid_price_bands_ : ask_price_bands_, quantity, markup_mode);
}

// Finds the markup for an order of `quantity` that uses up the bands in turn; whatever exceeds
// them all takes the last band's markup.
int32_t DOMBuilder::CalculatePriceBandMarkup(const PriceBands& price_bands, uint64_t quantity,
                                             MarkupMode markup_mode) {
  if (price_bands.empty()) return 0;
  // The average divides by the quantity.
  if (OXEL_CHECK_FAILED(!quantity)) return 0;
  switch (markup_mode) {
    // Bands of 100 at markup 2 and 200 at markup 5 with quantity 140 give (100 * 2 + 40 * 5) /
    // 140, about 2.86, returned as 3.
    case MarkupMode::kAverage: {
      absl::int128 sum = 0;
      uint64_t rest = quantity;
      for (const PriceBand& band : price_bands) {
        const uint64_t taken = band.quantity < rest ? band.quantity : rest;
        sum += absl::int128(taken) * band.markup;
        rest -= taken;
        if (rest == 0) break;
      }
      sum += absl::int128(rest) * price_bands.back().markup;
      const absl::int128 divisor(quantity);
      absl::int128 average = sum / divisor;
      // Division drops the fraction towards zero, which already rounds a negative average up; a
      // positive one needs the extra step.
      if (sum % divisor != 0 && sum > 0) ++average;
      return static_cast<int32_t>(average);
    }
    case MarkupMode::kMarginalBand: {
      uint64_t rest = quantity;
      for (const PriceBand& band : price_bands) {
        // A quantity that ends exactly at a band's edge stays in that band: with the first band at
        // 100, quantity 100 takes its markup and 101 the next one's.
        if (band.quantity < rest) {
          rest -= band.quantity;
          continue;
        }
        return band.markup;
      }
      return price_bands.back().markup;
    }
  }
  OXEL_LOG_ERROR("unsupported markup calculation mode: %d", static_cast<int>(markup_mode));
  return 0;
}

}  // namespace oxel::dom
