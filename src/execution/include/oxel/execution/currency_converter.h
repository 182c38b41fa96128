#pragma once

// Conversion of amounts between currencies through the live prices of MT5 symbols. A symbol with base
// currency B and quote currency Q at price p converts B to Q by multiplying by p and Q to B by dividing
// by it; two currencies that no symbol links are joined on first demand by chaining two known
// conversions through a common currency, and the chain is kept for later calls.
//
// Thread safety: one converter serves the whole process. Every operation holds the converter's one
// mutex for its whole run (the workers push prices and convert at once, and a conversion may add a
// chain), and nothing inside it is handed out.

#include <memory>

#include "oxel/ecn_model/symbol.h"

namespace oxel::ecn {

class ICurrencyConverter {
 public:
  virtual ~ICurrencyConverter() = default;

  // Registers `symbol` as the price of `from` in `to` (three-letter codes). False, with a line, for an
  // empty symbol, a code that is not three characters long, or a symbol registered before. Conversions
  // that an earlier symbol already gives keep that symbol's price.
  virtual bool InitSymbol(const Symbol& symbol, const char* from, const char* to) = 0;
  // The latest price of a registered symbol; prices not above 1e-9 are refused with a check line, and
  // symbols never registered are ignored.
  virtual void OnPriceUpdate(const Symbol& symbol, double price) = 0;
  // `amount` of `from` in `to`. True when the result is above 1e-9; the result is also written when it
  // is not (a price not yet known gives 0). Equal currencies give the amount unchanged.
  virtual bool Convert(const char* from, const char* to, double amount, double& result) = 0;
};

}  // namespace oxel::ecn

namespace oxel::metatrader {
class IRateListener;
}  // namespace oxel::metatrader

namespace oxel::mt5 {

// A converter with empty tables. It is also the rate listener the symbols' market data feeds, so the
// same object may be handed to both seams.
std::shared_ptr<ecn::ICurrencyConverter> CreateCurrencyConverter();
// The rate listener face of a converter made by CreateCurrencyConverter (null for any other).
std::shared_ptr<metatrader::IRateListener> AsRateListener(const std::shared_ptr<ecn::ICurrencyConverter>& converter);

}  // namespace oxel::mt5
