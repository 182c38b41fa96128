// Long random sequences of adds, updates and deletes against the bid and ask books, checked after
// every step against a plain model (a std::map of levels) and against snapshots computed from it.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <memory>
#include <random>
#include <unordered_map>
#include <vector>

#include "oxel/ecn_model/dom.h"
#include "oxel/ecn_model/dom_builder.h"
#include "oxel/ecn_model/single_threaded_order_factory.h"

namespace oxel::dom {
namespace {

using ecn::OrderSide;
using ecn::Price;

constexpr uint64_t kBookDecimalPlaces = 3;
constexpr int kSteps = 3000;
constexpr size_t kTargetOrderCount = 250;

// ---- The model ----

struct ModelLevel {
  uint64_t quantity = 0;
  std::vector<uint64_t> order_ids;  // oldest first
};

struct ModelOrder {
  int64_t ticks;
  uint64_t quantity;
};

class ModelBook {
 public:
  explicit ModelBook(bool is_bid) : is_bid_(is_bid) {}

  bool Contains(uint64_t id) const { return orders_.count(id) != 0; }
  size_t Size() const { return orders_.size(); }

  void Add(uint64_t id, int64_t ticks, uint64_t quantity) {
    orders_[id] = {ticks, quantity};
    ModelLevel& level = levels_[ticks];
    level.quantity += quantity;
    level.order_ids.push_back(id);
  }

  void Remove(uint64_t id) {
    const ModelOrder order = orders_.at(id);
    ModelLevel& level = levels_.at(order.ticks);
    level.quantity -= order.quantity;
    level.order_ids.erase(std::find(level.order_ids.begin(), level.order_ids.end(), id));
    if (level.order_ids.empty()) levels_.erase(order.ticks);
    orders_.erase(id);
  }

  // Levels from the best: highest bid, lowest ask.
  std::vector<std::pair<int64_t, const ModelLevel*>> Levels() const {
    std::vector<std::pair<int64_t, const ModelLevel*>> levels;
    for (const auto& [ticks, level] : levels_) levels.emplace_back(ticks, &level);
    if (is_bid_) std::reverse(levels.begin(), levels.end());
    return levels;
  }

  uint64_t AnyId(std::mt19937_64& random) const {
    auto it = orders_.begin();
    std::advance(it, static_cast<long>(random() % orders_.size()));
    return it->first;
  }

 private:
  bool is_bid_;
  std::map<int64_t, ModelLevel> levels_;
  std::unordered_map<uint64_t, ModelOrder> orders_;
};

// ---- Snapshots of the model, computed in plain integers ----

struct Quote {
  int64_t ticks;    // 0: no price
  uint64_t digits;  // compared only for a price
  uint64_t quantity;
  bool operator==(const Quote& other) const {
    return ticks == other.ticks && quantity == other.quantity && (ticks == 0 || digits == other.digits);
  }
};

std::ostream& operator<<(std::ostream& out, const Quote& quote) {
  return out << "{" << quote.ticks << "@" << quote.digits << " x " << quote.quantity << "}";
}

int64_t PowerOfTen(uint64_t exponent) {
  int64_t value = 1;
  while (exponent-- > 0) value *= 10;
  return value;
}

// `ticks` at the book's places plus `markup`, at `target` places: bids rounded down, asks up. A price
// taken below one tick by the markup has no places; one rounded down to nothing keeps the target's.
std::pair<int64_t, uint64_t> Rescale(int64_t ticks, int64_t markup, uint64_t target, bool is_bid) {
  const int64_t marked_up = ticks + markup;
  if (marked_up <= 0) return {0, 0};
  if (target >= kBookDecimalPlaces) return {marked_up * PowerOfTen(target - kBookDecimalPlaces), target};
  const int64_t divisor = PowerOfTen(kBookDecimalPlaces - target);
  int64_t quotient = marked_up / divisor;
  if (!is_bid && marked_up % divisor != 0) ++quotient;
  return {quotient, target};
}

struct SnapshotConfig {
  uint64_t max_levels;
  int32_t bid_markup;
  int32_t ask_markup;
  PriceBands bands;
  uint64_t target;
};

uint64_t LevelLimit(const SnapshotConfig& config) {
  const uint64_t bands = config.bands.size();
  if (config.max_levels == 0) return bands;
  return bands != 0 && bands < config.max_levels ? bands : config.max_levels;
}

// Without bands: levels grouped by their price at the target places, the first `limit` groups.
using ModelLevels = std::vector<std::pair<int64_t, const ModelLevel*>>;

std::vector<Quote> LevelQuotes(const ModelLevels& levels, bool is_bid, const SnapshotConfig& config) {
  const int64_t markup = is_bid ? -int64_t{config.bid_markup} : config.ask_markup;
  const uint64_t limit = LevelLimit(config);
  std::vector<Quote> quotes;
  for (const auto& [ticks, level] : levels) {
    const auto [price, digits] = Rescale(ticks, markup, config.target, is_bid);
    if (!quotes.empty() && quotes.back().ticks == price && quotes.back().digits == digits) {
      quotes.back().quantity += level->quantity;
      continue;
    }
    if (limit != 0 && quotes.size() == limit) break;
    quotes.push_back({price, digits, level->quantity});
  }
  return quotes;
}

// With bands: band b holds the book's quantity from the sum of the bands before it, up to its own
// size, for the first `limit` bands; it exists when the book reaches it. Its price is the
// volume-weighted average (down for bids, up for asks) plus the side's and the band's markups.
std::vector<Quote> BandQuotes(const ModelLevels& levels, bool is_bid, const SnapshotConfig& config) {
  const uint64_t limit = LevelLimit(config);
  std::vector<Quote> quotes;
  uint64_t band_start = 0;
  for (uint64_t band = 0; band < limit; ++band) {
    const uint64_t band_end = band_start + config.bands[band].quantity;
    __int128 sum = 0;
    uint64_t quantity = 0;
    uint64_t level_start = 0;
    for (const auto& [ticks, level] : levels) {
      const uint64_t level_end = level_start + level->quantity;
      const uint64_t overlap_start = std::max(level_start, band_start);
      const uint64_t overlap_end = std::min(level_end, band_end);
      if (overlap_end > overlap_start) {
        sum += static_cast<__int128>(ticks) * (overlap_end - overlap_start);
        quantity += overlap_end - overlap_start;
      }
      level_start = level_end;
    }
    if (quantity == 0) break;
    int64_t average = static_cast<int64_t>(sum / quantity);
    if (!is_bid && sum % quantity != 0) ++average;
    const int64_t band_markup = config.bands[band].markup;
    const int64_t markup = is_bid ? -int64_t{config.bid_markup} - band_markup : config.ask_markup + band_markup;
    const auto [price, digits] = Rescale(average, markup, config.target, is_bid);
    quotes.push_back({price, digits, quantity});
    band_start = band_end;
  }
  std::stable_sort(quotes.begin(), quotes.end(), [is_bid](const Quote& lhs, const Quote& rhs) {
    return is_bid ? lhs.ticks > rhs.ticks : lhs.ticks < rhs.ticks;
  });
  return quotes;
}

std::vector<Quote> ModelSnapshot(const ModelLevels& levels, bool is_bid, const SnapshotConfig& config) {
  return config.bands.empty() ? LevelQuotes(levels, is_bid, config) : BandQuotes(levels, is_bid, config);
}

std::vector<Quote> Quotes(const std::vector<QuoteEntry>& entries) {
  std::vector<Quote> quotes;
  for (const QuoteEntry& entry : entries) {
    quotes.push_back({entry.GetPrice().GetTicks(), entry.GetPrice().GetDigits(), entry.GetQuantity()});
  }
  return quotes;
}

const SnapshotConfig kConfigs[] = {
    {0, 0, 0, {}, kBookDecimalPlaces},
    {5, 7, -3, {}, 1},  // levels merge at one place
    {10, 0, 0, {}, 5},
    {0, 2, 1, {{50, 0}, {120, 2}, {300, -1}, {1000, 5}}, kBookDecimalPlaces},
    {2, 0, 4, {{50, 0}, {120, 2}, {300, -1}}, 5},
    {3, 40, 0, {{700, -60}, {700, 0}, {5000, 60}, {50, 0}, {50, 0}}, 2},
};

// ---- The run ----

class RandomBookRun {
 public:
  explicit RandomBookRun(uint64_t seed) : random_(seed) {
    for (const SnapshotConfig& config : kConfigs) {
      auto builder = std::make_unique<DOMBuilder>();
      builder->SetMaxLevels(config.max_levels);
      builder->SetBidMarkup(config.bid_markup);
      builder->SetAskMarkup(config.ask_markup);
      builder->SetPriceBands(config.bands, config.bands);
      builders_.push_back(std::move(builder));
    }
  }

  void Step() {
    const bool is_bid = random_() % 2 == 0;
    DOM& book = is_bid ? *bids_ : *asks_;
    ModelBook& model = is_bid ? bid_model_ : ask_model_;
    const uint64_t roll = random_() % 100;
    // Adds outweigh removals while the book is small, and the other way round once it is large.
    const uint64_t add_share = model.Size() < kTargetOrderCount ? 55 : 35;
    if (model.Size() == 0 || roll < add_share) {
      AddOrder(book, model);
    } else if (roll < add_share + 30) {
      UpdateOrder(book, model);
    } else {
      DeleteOrder(book, model);
    }
  }

  void Check(int step) {
    SCOPED_TRACE(::testing::Message() << "step " << step);
    const ModelLevels bid_levels = bid_model_.Levels();
    const ModelLevels ask_levels = ask_model_.Levels();
    CheckBook(*bids_, bid_model_, bid_levels);
    CheckBook(*asks_, ask_model_, ask_levels);
    for (size_t i = 0; i < builders_.size(); ++i) {
      const SnapshotConfig& config = kConfigs[i];
      builders_[i]->BuildSnapshot(*bids_, *asks_, bid_entries_, ask_entries_, config.target);
      ASSERT_EQ(Quotes(bid_entries_), ModelSnapshot(bid_levels, true, config)) << "bids, configuration " << i;
      ASSERT_EQ(Quotes(ask_entries_), ModelSnapshot(ask_levels, false, config)) << "asks, configuration " << i;
    }
  }

  uint64_t Adds() const { return adds_; }
  uint64_t Refusals() const { return refusals_; }

 private:
  int64_t RandomTicks() {
    const uint64_t roll = random_() % 100;
    if (roll < 65) return 900 + static_cast<int64_t>(random_() % 2300);  // four ranges from the first
    if (roll < 80) return 2040 + static_cast<int64_t>(random_() % 16);    // crowded levels at a range edge
    if (roll < 90) return 1 + static_cast<int64_t>(random_() % 30);       // next to the lowest price
    return 5'000'000 + static_cast<int64_t>(random_() % 100);             // a far-away range
  }
  uint64_t RandomQuantity() { return 1 + random_() % 400; }

  ecn::IOrder* MakeOrder(OrderSide side, int64_t ticks, uint64_t quantity, uint64_t id) {
    ecn::IOrder* order = factory_.CreateLimitOrder(side, Price(ticks, kBookDecimalPlaces), quantity, quantity, 0, 0,
                                                   ecn::ExpirationType::kGtc, 1, ecn::Symbol("EURUSD"),
                                                   ecn::SenderType::kMaker, 0, 0, 0);
    EXPECT_NE(order, nullptr);
    if (order) order->SetId(id);
    return order;
  }

  void AddOrder(DOM& book, ModelBook& model) {
    const bool duplicate = model.Size() > 0 && random_() % 100 < 4;
    const uint64_t id = duplicate ? model.AnyId(random_) : ++last_id_;
    const int64_t ticks = RandomTicks();
    const uint64_t quantity = RandomQuantity();
    ecn::IOrder* order = MakeOrder(book.GetSide(), ticks, quantity, id);
    if (!order) return;
    const bool added = book.AddOrder(*order);
    EXPECT_EQ(added, !duplicate) << "id " << id;
    if (added) {
      model.Add(id, ticks, quantity);
      ++adds_;
    } else {
      factory_.ReleaseOrder(order);
      ++refusals_;
    }
  }

  // As a price stream applies an update: out of the book, new quantities and price, back in.
  void UpdateOrder(DOM& book, ModelBook& model) {
    if (random_() % 100 < 5) {
      EXPECT_EQ(book.RemoveAndGetOrder(UnknownId()), nullptr);
      ++refusals_;
      return;
    }
    const uint64_t id = model.AnyId(random_);
    ecn::IOrder* order = book.RemoveAndGetOrder(id);
    ASSERT_NE(order, nullptr) << "id " << id;
    model.Remove(id);
    const uint64_t quantity = RandomQuantity();
    ASSERT_TRUE(order->UpdateQuantities(quantity, quantity, 0, 0));
    int64_t ticks = order->GetPrice().GetTicks();
    if (random_() % 2 == 0) {
      ticks = RandomTicks();
      ASSERT_TRUE(order->SetLimitPrice(Price(ticks, kBookDecimalPlaces)));
    }
    ASSERT_TRUE(book.AddOrder(*order));
    model.Add(id, ticks, quantity);
  }

  void DeleteOrder(DOM& book, ModelBook& model) {
    if (random_() % 100 < 5) {
      EXPECT_FALSE(book.RemoveOrder(UnknownId()));
      ++refusals_;
      return;
    }
    const uint64_t id = model.AnyId(random_);
    ASSERT_TRUE(book.RemoveOrder(id)) << "id " << id;
    model.Remove(id);
  }

  uint64_t UnknownId() { return last_id_ + 1 + random_() % 1000; }

  void CheckBook(const DOM& book, const ModelBook& model, const ModelLevels& expected) {
    ASSERT_EQ(book.GetOrderCount(), model.Size());
    PriceLevel level = book.GetTopOfBook();
    if (expected.empty()) {
      ASSERT_TRUE(level.IsEnd());
      return;
    }
    ASSERT_FALSE(level.IsEnd());
    ASSERT_EQ(level.GetPrice(), Price(expected.front().first, kBookDecimalPlaces)) << "top of book";
    for (const auto& [ticks, model_level] : expected) {
      ASSERT_FALSE(level.IsEnd()) << "missing level " << ticks;
      ASSERT_EQ(level.GetPrice().GetTicks(), ticks);
      ASSERT_EQ(level.GetAggregatedQuantity(), model_level->quantity) << "at " << ticks;
      std::vector<uint64_t> ids;
      for (const ecn::IOrder& order : level.GetOrders()) ids.push_back(order.GetId());
      ASSERT_EQ(ids, model_level->order_ids) << "at " << ticks;
      ++level;
    }
    ASSERT_TRUE(level.IsEnd()) << "a level beyond the model's";
  }

  std::mt19937_64 random_;
  // Declared first: the books give their orders back to it when they go.
  ecn::SingleThreadedOrderFactory factory_;
  std::shared_ptr<DOM> bids_ = DOM::Create(kBookDecimalPlaces, OrderSide::kBuy, factory_.GetOrderDeleter());
  std::shared_ptr<DOM> asks_ = DOM::Create(kBookDecimalPlaces, OrderSide::kSell, factory_.GetOrderDeleter());
  ModelBook bid_model_{true};
  ModelBook ask_model_{false};
  std::vector<std::unique_ptr<DOMBuilder>> builders_;
  // Reused from snapshot to snapshot, as a price stream reuses its lists.
  std::vector<QuoteEntry> bid_entries_;
  std::vector<QuoteEntry> ask_entries_;
  uint64_t last_id_ = 1'000'000;
  uint64_t adds_ = 0;
  uint64_t refusals_ = 0;
};

class OrderBookRandomTest : public ::testing::TestWithParam<uint64_t> {};

TEST_P(OrderBookRandomTest, MatchesTheModelAfterEveryStep) {
  RandomBookRun run(GetParam());
  for (int step = 0; step < kSteps; ++step) {
    run.Step();
    run.Check(step);
    if (::testing::Test::HasFatalFailure() || ::testing::Test::HasNonfatalFailure()) return;
  }
  // The run did what it is for: many orders, and refusals along the way.
  EXPECT_GT(run.Adds(), static_cast<uint64_t>(kSteps) / 3);
  EXPECT_GT(run.Refusals(), 20u);
}

INSTANTIATE_TEST_SUITE_P(Seeds, OrderBookRandomTest, ::testing::Values(1u, 7u, 42u, 2024u));

}  // namespace
}  // namespace oxel::dom
