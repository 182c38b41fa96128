/*
 * Keeps a price as a whole number of ticks plus a count of decimal places, so 1.25 with 2 digits
 * is 125 ticks. The constructors refuse bad input, the tick operators set the ticks to 0 when a
 * result leaves the valid range, and Normalize moves a price to another number of digits. Failures
 * are logged and answered with a neutral value instead of an exception.
 */
#include "oxel/ecn_model/price.h"

#include <execinfo.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "oxel/core/logger.h"

namespace oxel::ecn {
namespace {

constexpr int64_t kMaxTicks = std::numeric_limits<int64_t>::max();
// 2^63, the first double whose tick count no longer fits int64.
constexpr double kTicksBound = 9223372036854775808.0;
constexpr int kMaxStackFrames = 64;

// The calling thread's stack without this function and its caller: "#<index> <frame> " for every
// frame from the third on.
[[gnu::noinline]] std::string CaptureCallStack() {
  void* frames[kMaxStackFrames];
  const int count = ::backtrace(frames, kMaxStackFrames);
  char** descriptions = ::backtrace_symbols(frames, count);
  std::string text;
  // Frames 0 and 1 are this function and its caller; noinline keeps that count right.
  for (int i = 2; i < count; ++i) {
    char address[32];
    // backtrace_symbols returns null when it runs out of memory; the bare addresses are printed
    // then.
    const char* description = descriptions != nullptr ? descriptions[i] : address;
    if (descriptions == nullptr) std::snprintf(address, sizeof(address), "%p", frames[i]);
    text += '#';
    text += std::to_string(i);
    text += ' ';
    text += description;
    text += ' ';
  }
  // The descriptions share one allocation with their array, so a single free releases them all,
  // and null is allowed.
  std::free(descriptions);
  return text;
}

}  // namespace

Price::Price(int64_t price, uint64_t digits) {
  // Zero ticks pass this check; a negative count leaves the members at their defaults.
  if (OXEL_CHECK_FAILED(price < 0)) return;
  if (digits >= std::size(kPowersofTen)) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "digits >= _countof(kPowersofTen)");
    return;
  }
  price_ = price;
  digits_ = digits;
}

Price::Price(double value, uint64_t digits) : digits_(digits) {
  if (OXEL_CHECK_FAILED(LessOrEqual(value, 0.0))) return;
  if (digits >= std::size(kPowersofTen)) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "digits >= _countof(kPowersofTen)");
    return;
  }
  // Rounds to the nearest tick, as the cast below cuts off the fraction. The excess over 0.5 makes
  // up for products that land just under a half: 1.005 * 100 comes out as 100.49999999999999 and
  // still gives 101 ticks, where a plain 0.5 would give 100.
  const double ticks = value * kPowersofTen[digits] + 0.5000000000001;
  // Converting a double beyond int64 (or NaN) to an integer is undefined; refuse it instead.
  if (OXEL_CHECK_FAILED(!(ticks < kTicksBound))) return;
  price_ = static_cast<int64_t>(ticks);
}

Price& Price::operator+=(int32_t ticks) {
  if (OXEL_CHECK_FAILED(!IsValid())) return *this;
  // Compares against the room left instead of adding first, because signed overflow is undefined.
  // Negative ticks cannot overflow a positive count.
  if (OXEL_CHECK_FAILED(ticks > 0 && price_ > kMaxTicks - ticks)) {
    price_ = 0;
    return *this;
  }
  price_ += ticks;
  // A sum of zero or less is no price: 5 ticks plus -7 would be -2 and is stored as 0.
  if (OXEL_CHECK_FAILED(price_ <= 0)) price_ = 0;
  return *this;
}

Price& Price::operator-=(int32_t ticks) {
  if (OXEL_CHECK_FAILED(!IsValid())) return *this;
  // Taking away negative ticks is an addition, so it needs the upper bound here.
  if (OXEL_CHECK_FAILED(ticks < 0 && price_ > kMaxTicks + ticks)) {
    price_ = 0;
    return *this;
  }
  price_ -= ticks;
  if (OXEL_CHECK_FAILED(price_ <= 0)) price_ = 0;
  return *this;
}

// Subtracts bare tick counts, so both prices must have the same digits for the result to be a
// distance. A refused pair gives 0, just as equal prices do.
int64_t Price::operator-(const Price& rhs) const {
  if (OXEL_CHECK_FAILED(!IsValid() || !rhs.IsValid())) return 0;
  return price_ - rhs.price_;
}

void Price::ToString(char* buffer, size_t buffer_size) const {
  if (OXEL_CHECK_FAILED(!buffer)) return;
  if (!IsValid()) {
    // An equal size is refused as well, since the terminating zero needs a byte of its own.
    if (OXEL_CHECK_FAILED(buffer_size <= kInvalidPriceString.size())) {
      if (buffer_size > 0) buffer[0] = '\0';
      return;
    }
    std::memcpy(buffer, kInvalidPriceString.data(), kInvalidPriceString.size());
    buffer[kInvalidPriceString.size()] = '\0';
    return;
  }
  // Built from the end: fraction digits, point, integer part. 19 digits, a point, a leading zero and
  // the terminating zero fit in 22 bytes.
  char text[32];
  char* const end = text + sizeof(text);
  char* begin = end;
  *--begin = '\0';
  // With 2 digits, 5 ticks are written backwards as 5, 0, point, 0 and read 0.05.
  auto ticks = static_cast<uint64_t>(price_);
  for (uint64_t i = 0; i < digits_; ++i) {
    *--begin = static_cast<char>('0' + ticks % 10);
    ticks /= 10;
  }
  if (digits_ > 0) *--begin = '.';
  // Runs at least once, so that a price below one still gets its leading zero.
  do {
    *--begin = static_cast<char>('0' + ticks % 10);
    ticks /= 10;
  } while (ticks != 0);
  // The text's length with its terminating zero.
  const auto len = static_cast<size_t>(end - begin);
  // A text that does not fit is replaced by an empty one, since a cut-off price would read as a
  // different price.
  if (OXEL_CHECK_FAILED(len > buffer_size)) {
    if (buffer_size > 0) buffer[0] = '\0';
    return;
  }
  std::memcpy(buffer, begin, len);
}

double Price::AsDouble() const {
  if (!IsValid()) {
    // The call stack is logged because the 0.0 returned here does not tell which caller held the
    // invalid price.
    log::Log(log::Severity::kError, "!IsValid() %s", CaptureCallStack().c_str());
    return 0.0;
  }
  if (digits_ >= std::size(kPowersofTen)) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "digits_ >= _countof(kPowersofTen)");
    return 0.0;
  }
  return static_cast<double>(price_) / kPowersofTen[digits_];
}

Price Normalize(const Price& price, uint64_t digits, bool round_up) {
  if (OXEL_CHECK_FAILED(!price.IsValid())) return {};
  const uint64_t price_digits = price.GetDigits();
  if (digits == price_digits) return price;
  const uint64_t index = digits > price_digits ? digits - price_digits : price_digits - digits;
  if (index >= std::size(kPowerOf10)) {
    log::detail::LogCheckFailed(__FILE__, __LINE__, __PRETTY_FUNCTION__, "index >= _countof(kPowerOf10)");
    return {};
  }
  const int64_t ticks = price.GetTicks();
  if (digits > price_digits) {
    // More places must not wrap the tick count around.
    if (OXEL_CHECK_FAILED(ticks > kMaxTicks / kPowerOf10[index])) return {};
    return Price(ticks * kPowerOf10[index], digits);
  }
  // Fewer digits drop the remainder: 1259 ticks at 3 digits become 125 at 2, or 126 with round_up.
  // Without round_up, 9 ticks at 3 digits end as 0.
  int64_t quotient = ticks / kPowerOf10[index];
  if (round_up && ticks % kPowerOf10[index] != 0) ++quotient;
  return Price(quotient, digits);
}

}  // namespace oxel::ecn
