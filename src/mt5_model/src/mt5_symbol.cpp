#include "oxel/mt5_model/mt5_symbol.h"

#include <cmath>

#include "oxel/core/logger.h"
#include "oxel/ecn_model/compare.h"
#include "oxel/mt5_common/convert.h"
#include "oxel/mt5_model/mt5_gateway_api.h"

namespace oxel::mt5 {
namespace {

using ecn::LessOrEqual;

constexpr uint64_t kQuantityPerUnit = 100000000;  // matching-engine quantities count 1e-8 units
constexpr uint64_t kVolumePerContract = 10000;    // MT5 volumes count 1/10000 contract

// The minute of the day of a time in seconds since 1970.
uint32_t MinuteOfDay(int64_t time) {
  int64_t second_of_day = time % kSecondsPerDay;
  if (second_of_day < 0) second_of_day += kSecondsPerDay;
  return static_cast<uint32_t>(second_of_day / 60);
}

// A double cut toward zero to an unsigned 64-bit count; a value out of range (or not a number) gives 0
// rather than undefined behaviour.
uint64_t CutToCount(double value) {
  if (!(value >= 0.0) || value >= 18446744073709551616.0) return 0;
  return static_cast<uint64_t>(value);
}

}  // namespace

Mt5Symbol::Mt5Symbol(const mt5api::IMTConSymbol* symbol, mt5api::IMTGatewayAPI* api) : mt_gateway_api_(api) {
  if (OXEL_CHECK_FAILED(!mt_gateway_api_ || !symbol)) return;
  mt5_symbol_ = mt_gateway_api_->SymbolCreate();
  if (OXEL_CHECK_FAILED(!mt5_symbol_)) return;
  if (const mt5api::MTAPIRES result = mt5_symbol_->Assign(symbol); result != mt5api::MT_RET_OK) {
    OXEL_LOG_ERROR("Assign() failed with error %u", result);
    return;
  }
  const char16_t* unicode_symbol_name = mt5_symbol_->Symbol();
  if (OXEL_CHECK_FAILED(!unicode_symbol_name)) return;
  unicode_symbol_name_ = unicode_symbol_name;
  if (OXEL_CHECK_FAILED(unicode_symbol_name_.empty())) return;
  symbol_name_ = Convert::FromUnicodeString(unicode_symbol_name_);
  if (OXEL_CHECK_FAILED(symbol_name_.empty())) return;
  const char16_t* unicode_symbol_path = mt5_symbol_->Path();
  if (OXEL_CHECK_FAILED(!unicode_symbol_path)) return;
  unicode_symbol_path_ = unicode_symbol_path;
  symbol_path_ = Convert::FromUnicodeString(unicode_symbol_path_);
  valid_ = true;
}

Mt5Symbol::~Mt5Symbol() {
  if (mt5_symbol_) mt5_symbol_->Release();
}

int32_t Mt5Symbol::GetDecimalPlaces() const {
  if (OXEL_CHECK_FAILED(!mt5_symbol_)) return 0;
  return static_cast<int32_t>(mt5_symbol_->Digits());
}

uint64_t Mt5Symbol::QuantityToVolume(uint64_t quantity) const {
  // Cut from the extended volume, so that MT5's two volumes of one quantity always agree.
  return QuantityToVolumeExt(quantity) / (kQuantityPerUnit / kVolumePerContract);
}

uint64_t Mt5Symbol::QuantityToVolumeExt(uint64_t quantity) const {
  if (OXEL_CHECK_FAILED(!mt5_symbol_)) return 0;
  // Every calculation mode counts the quantity in units of the instrument, as orders are sized: a
  // contract is the contract size in units, so an order and a book level of the same size show the
  // same volume.
  if (OXEL_CHECK_FAILED(LessOrEqual(mt5_symbol_->ContractSize(), 0.0))) return 0;
  const double contract_size = mt5_symbol_->ContractSize();
  // A whole contract size divides as an integer: no quantity loses its low digits to a double.
  if (contract_size < 18446744073709551616.0 && contract_size == std::floor(contract_size)) {
    return quantity / static_cast<uint64_t>(contract_size);
  }
  return CutToCount(static_cast<double>(quantity) / contract_size);
}

int32_t Mt5Symbol::FreezeLevel() const {
  if (OXEL_CHECK_FAILED(!mt5_symbol_)) return 0;
  return mt5_symbol_->FreezeLevel();
}

int32_t Mt5Symbol::StopsLevel() const {
  if (OXEL_CHECK_FAILED(!mt5_symbol_)) return 0;
  return mt5_symbol_->StopsLevel();
}

uint64_t Mt5Symbol::VolumeStep() const {
  if (OXEL_CHECK_FAILED(!mt5_symbol_)) return 0;
  return mt5_symbol_->VolumeStepExt();
}

double Mt5Symbol::Point() const {
  if (OXEL_CHECK_FAILED(!mt5_symbol_)) return 0.0;
  return mt5_symbol_->Point();
}

double Mt5Symbol::ContractSize() const {
  if (OXEL_CHECK_FAILED(!mt5_symbol_)) return 0.0;
  return mt5_symbol_->ContractSize();
}

bool Mt5Symbol::IsFillTypeSupported(Mt5FillType fill_type) const {
  if (OXEL_CHECK_FAILED(!mt5_symbol_)) return false;
  const uint32_t flags = mt5_symbol_->FillFlags();
  switch (fill_type) {
    case Mt5FillType::kFOK: return (flags & mt5api::kFillFlagFOK) != 0;
    case Mt5FillType::kIOC: return (flags & mt5api::kFillFlagIOC) != 0;
    default: return false;
  }
}

bool Mt5Symbol::IsOrderExpirationSupported(uint32_t expiration_type) const {
  if (OXEL_CHECK_FAILED(!mt5_symbol_)) return false;
  if (expiration_type > static_cast<uint32_t>(Mt5ExpirationType::kSpecifiedDay)) {
    OXEL_LOG_ERROR("unsupported order expiration: %d", static_cast<int>(expiration_type));
    return false;
  }
  return (mt5_symbol_->ExpirFlags() & (1u << expiration_type)) != 0;
}

bool Mt5Symbol::IsTradeSessionOpen(int64_t time) const {
  if (OXEL_CHECK_FAILED(!mt5_symbol_)) return false;
  const uint32_t weekday = static_cast<uint32_t>(WeekDay(time));
  const uint32_t minute = MinuteOfDay(time);
  const uint32_t session_count = mt5_symbol_->SessionTradeTotal(weekday);
  if (session_count == 0) return false;
  mt5api::IMTConSymbolSession* symbol_session = mt_gateway_api_->SymbolSessionCreate();
  if (OXEL_CHECK_FAILED(!symbol_session)) return false;
  bool open = false;
  for (uint32_t index = 0; index < session_count; ++index) {
    if (const mt5api::MTAPIRES result = mt5_symbol_->SessionTradeNext(weekday, index, symbol_session);
        result != mt5api::MT_RET_OK) {
      OXEL_LOG_ERROR("SessionTradeNext() failed with error %u", result);
      break;
    }
    if (symbol_session->Open() < minute && minute < symbol_session->Close()) {
      open = true;
      break;
    }
    symbol_session->Clear();
  }
  symbol_session->Release();
  return open;
}

}  // namespace oxel::mt5
