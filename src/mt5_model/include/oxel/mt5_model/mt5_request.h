#pragma once

// One MT5 trade request as the gateway keeps it once the MT5 Gateway API has handed it over, and the
// order and fill types it names. The record owns its texts and points into no API object, so it may
// outlive the callback that filled it; it travels by move from the MT5 sink through the gateway and
// the delayed-request queue into the request event of the symbol's worker.

#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace oxel::mt5 {

enum class Mt5OrderType : uint32_t {
  kBuy = 0,
  kSell = 1,
  kBuyLimit = 2,
  kSellLimit = 3,
  kBuyStop = 4,
  kSellStop = 5,
  kBuyStopLimit = 6,
  kSellStopLimit = 7,
  kCloseBy = 8,
};

enum class Mt5FillType : uint32_t {
  kFOK = 0,
  kIOC = 1,
  // The return policy: no symbol or group supports it, and a record never holds it (it arrives as
  // kIOC or kFOK, by the parameter "ReturnFillPolicyAsIOC").
  kReturn = 2,
};

// Expiration types of a request: 0 GTC, 1 day, 2 until a time, 3 until a date.
enum class Mt5ExpirationType : uint32_t {
  kGTC = 0,
  kDay = 1,
  kSpecified = 2,
  kSpecifiedDay = 3,
};

// Bits of Mt5Request::flags.
inline constexpr uint64_t kMt5RequestFlagClose = 0x01;
inline constexpr uint64_t kMt5RequestFlagPriceChanged = 0x04;
inline constexpr uint64_t kMt5RequestFlagStopLossChanged = 0x10;
inline constexpr uint64_t kMt5RequestFlagTakeProfitChanged = 0x20;
inline constexpr uint64_t kMt5RequestFlagExpirationChanged = 0x40;

// How many API-data values a record carries (one per configured API-data location).
inline constexpr size_t kMt5RequestApiDataCount = 8;

// A text of a request record, held inside the record up to kInlineSize UTF-16 units, so that a record
// with the names of a symbol and a group goes from the dealer thread to its worker without touching
// the heap; a longer text is kept whole on the heap.
class Mt5RequestText {
 public:
  static constexpr size_t kInlineSize = 31;

  Mt5RequestText() = default;
  Mt5RequestText(std::u16string_view text) { Assign(text); }  // NOLINT: a text converts implicitly
  Mt5RequestText(const char16_t* text) : Mt5RequestText(std::u16string_view(text)) {}
  Mt5RequestText(const std::u16string& text) : Mt5RequestText(std::u16string_view(text)) {}
  Mt5RequestText& operator=(std::u16string_view text) {
    Assign(text);
    return *this;
  }
  Mt5RequestText& operator=(const char16_t* text) { return *this = std::u16string_view(text); }
  Mt5RequestText& operator=(const std::u16string& text) { return *this = std::u16string_view(text); }
  Mt5RequestText(const Mt5RequestText&) = default;
  Mt5RequestText& operator=(const Mt5RequestText&) = default;
  // A moved-from text is empty, as a moved-from string is.
  Mt5RequestText(Mt5RequestText&& other) noexcept { *this = std::move(other); }
  Mt5RequestText& operator=(Mt5RequestText&& other) noexcept {
    if (this == &other) return *this;
    std::memcpy(inline_, other.inline_, sizeof(inline_));
    size_ = other.size_;
    heap_ = std::move(other.heap_);
    other.heap_.clear();
    other.size_ = 0;
    other.inline_[0] = u'\0';
    return *this;
  }

  operator std::u16string_view() const { return view(); }  // NOLINT: reads as the text it holds
  std::u16string_view view() const { return heap_.empty() ? std::u16string_view(inline_, size_) : heap_; }
  // Zero-terminated.
  const char16_t* c_str() const { return heap_.empty() ? inline_ : heap_.c_str(); }
  size_t size() const { return view().size(); }
  bool empty() const { return view().empty(); }
  std::u16string str() const { return std::u16string(view()); }

  friend bool operator==(const Mt5RequestText& text, std::u16string_view other) { return text.view() == other; }

 private:
  void Assign(std::u16string_view text) {
    if (text.size() > kInlineSize) {
      heap_.assign(text);
      size_ = 0;
      inline_[0] = u'\0';
      return;
    }
    heap_.clear();
    text.copy(inline_, text.size());
    size_ = static_cast<uint32_t>(text.size());
    inline_[size_] = u'\0';
  }

  char16_t inline_[kInlineSize + 1] = {};
  uint32_t size_ = 0;
  std::u16string heap_;  // a text longer than kInlineSize; empty otherwise
};

struct Mt5Request {
  uint32_t request_id = 0;
  Mt5OrderType order_type = Mt5OrderType::kBuy;
  uint64_t login = 0;
  uint64_t order = 0;
  // The request's symbol: routes the request and names its matching-engine symbol.
  Mt5RequestText symbol;
  // The name under which the symbol object is looked up: the request's second symbol text when it
  // has one, else a copy of `symbol`.
  Mt5RequestText mt5_symbol;
  Mt5RequestText group;
  double order_price = 0.0;
  double trigger_price = 0.0;
  double stop_loss = 0.0;
  double take_profit = 0.0;
  // The market the client saw: the bound of a sell's client price (bid) and of a buy's (ask).
  double request_bid = 0.0;
  double request_ask = 0.0;
  uint64_t volume_ext = 0;  // 1e-8 contracts
  Mt5FillType order_fill_type = Mt5FillType::kFOK;
  uint32_t expiration_type = 0;  // Mt5ExpirationType values
  uint64_t position_id = 0;
  uint64_t position_by_id = 0;
  uint64_t dealer = 0;
  uint64_t flags = 0;
  int64_t expiration_time_ms = 0;
  bool price_from_api_data = false;
  // The values at the eight configured locations, as 64 bits: a signed value keeps its two's-complement
  // bits (the engine order reads them as signed); 0 where nothing is configured or stored.
  std::array<uint64_t, kMt5RequestApiDataCount> api_data{};
  uint64_t order_volume_ext = 0;
  uint64_t position_volume_ext = 0;
  uint64_t trade_request_id = 0;
  // Both values, or (0, 0).
  std::array<uint64_t, 2> reference_pair{};
  std::optional<uint64_t> abook_volume_ext;
  std::optional<uint32_t> position_type;  // 0 buy, 1 sell
};

}  // namespace oxel::mt5
