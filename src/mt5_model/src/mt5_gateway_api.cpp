/*
 * Answers questions about symbols, groups, time and prices by calling the gateway API and turning
 * the results into plain values or shared models. Each method first checks the API pointer and
 * gives an empty answer (null, 0, false or an empty list) without it. The lookups share one
 * pattern: the API creates a scratch object, a call fills it, the answer is built from it, and it
 * is released before the method returns.
 */
#include "oxel/mt5_model/mt5_gateway_api.h"

#include "oxel/core/logger.h"
#include "oxel/mt5_common/convert.h"

namespace oxel::mt5 {
namespace {

constexpr int64_t kSecondsPerHour = 3600;
// Past this time (3001-01-01) the server's clock is not trusted with an hour of the day.
constexpr int64_t kLastHourTime = 32535244798;
// GetLastPrice looks this far back for a tick.
constexpr int64_t kLastPriceWindow = 60;

// Rounds down where C++ division rounds toward zero: FloorDiv(-1, 3600) is -1, not 0. Times before
// 1970 thus fall into the right day. The divisor must be positive.
int64_t FloorDiv(int64_t value, int64_t divisor) {
  const int64_t quotient = value / divisor;
  return (value % divisor != 0 && value < 0) ? quotient - 1 : quotient;
}

}  // namespace

int32_t WeekDay(int64_t time) {
  // Day 0 of the Unix epoch was a Thursday, hence the 4, with Sunday as 0: day 3 gives 7 % 7 = 0.
  // Before 1970 the remainder can be negative: day -5 gives -1, which becomes 6, a Saturday.
  const int64_t weekday = (FloorDiv(time, kSecondsPerDay) + 4) % 7;
  return static_cast<int32_t>(weekday < 0 ? weekday + 7 : weekday);
}

std::shared_ptr<IMt5Symbol> Mt5GatewayApi::GetMt5Symbol(const std::u16string& symbol_name) const {
  if (OXEL_CHECK_FAILED(!mt_gateway_api_)) return nullptr;
  if (OXEL_CHECK_FAILED(symbol_name.empty())) return nullptr;
  mt5api::IMTConSymbol* mt_con_symbol = mt_gateway_api_->SymbolCreate();
  if (OXEL_CHECK_FAILED(!mt_con_symbol)) return nullptr;
  std::shared_ptr<IMt5Symbol> result;
  switch (const mt5api::MTAPIRES code = mt_gateway_api_->SymbolGet(symbol_name.c_str(), mt_con_symbol)) {
    case mt5api::MT_RET_OK: {
      auto mt5_symbol = std::make_shared<Mt5Symbol>(mt_con_symbol, mt_gateway_api_);
      if (!OXEL_CHECK_FAILED(!mt5_symbol->IsValid())) result = std::move(mt5_symbol);
      break;
    }
    // A symbol that is absent or a server that is not ready is an ordinary outcome and gives null
    // without a log line. The cases break instead of returning so that the scratch object is still
    // released.
    case mt5api::MT_RET_ERR_NOTREADY:
    case mt5api::MT_RET_ERR_NOTFOUND:
      break;
    default:
      OXEL_LOG_ERROR("SymbolGet() failed with error %u [%s]", code, Convert::FromUnicodeString(symbol_name).c_str());
      break;
  }
  mt_con_symbol->Release();
  return result;
}

void Mt5GatewayApi::SetConnectionStatus(bool connected) const {
  if (OXEL_CHECK_FAILED(!mt_gateway_api_)) return;
  mt_gateway_api_->GatewayConnectionStatus(connected);
}

int64_t Mt5GatewayApi::MtServerTime() const {
  if (OXEL_CHECK_FAILED(!mt_gateway_api_)) return 0;
  return mt_gateway_api_->TimeCurrent();
}

bool Mt5GatewayApi::IsWorkingHour(int64_t time) const {
  if (OXEL_CHECK_FAILED(!mt_gateway_api_)) return false;
  mt5api::IMTConTime* time_config = mt_gateway_api_->TimeCreate();
  if (OXEL_CHECK_FAILED(!time_config)) return false;
  bool working = false;
  if (const mt5api::MTAPIRES result = mt_gateway_api_->TimeGet(time_config); result != mt5api::MT_RET_OK) {
    if (result != mt5api::MT_RET_ERR_NOTREADY) OXEL_LOG_ERROR("TimeGet() failed with error %u", result);
  } else {
    const uint32_t weekday = static_cast<uint32_t>(WeekDay(time));
    // Stays non-negative for times before 1970 too: time -1 is the last second of its day, so its
    // hour is 23.
    const int64_t second_of_day = time - FloorDiv(time, kSecondsPerDay) * kSecondsPerDay;
    // Beyond the limit hour 0 is looked up, while the weekday still comes from the real time.
    const uint32_t hour = time > kLastHourTime ? 0 : static_cast<uint32_t>(second_of_day / kSecondsPerHour);
    uint32_t mode = 0;
    if (const mt5api::MTAPIRES table_result = time_config->TimeTableGet(weekday, hour, mode);
        table_result != mt5api::MT_RET_OK) {
      OXEL_LOG_ERROR("TimeTableGet() failed with error %u", table_result);
    } else {
      working = mode == mt5api::kTimeModeWork;
    }
  }
  time_config->Release();
  return working;
}

bool Mt5GatewayApi::GetLastPrice(const std::u16string& symbol_name, double& bid, double& ask) const {
  if (OXEL_CHECK_FAILED(!mt_gateway_api_)) return false;
  const int64_t now = mt_gateway_api_->TimeCurrent();
  mt5api::MTTickShort* ticks = nullptr;
  uint32_t count = 0;
  const mt5api::MTAPIRES result =
      mt_gateway_api_->TickHistory(symbol_name.c_str(), now - kLastPriceWindow, now, ticks, count);
  bool found = false;
  // The last tick of the window supplies both prices. When there is none, bid and ask keep the
  // caller's values.
  if (result == mt5api::MT_RET_OK && count > 0 && ticks) {
    bid = ticks[count - 1].bid;
    ask = ticks[count - 1].ask;
    found = true;
  }
  // The array belongs to the API's allocator, so it goes back through Free(), also after a failed
  // call.
  if (ticks) mt_gateway_api_->Free(ticks);
  return found;
}

std::vector<std::shared_ptr<IMt5Group>> Mt5GatewayApi::GetGroups() const {
  if (OXEL_CHECK_FAILED(!mt_gateway_api_)) return {};
  mt5api::IMTConGroup* mt5_group = mt_gateway_api_->GroupCreate();
  if (OXEL_CHECK_FAILED(!mt5_group)) return {};
  std::vector<std::shared_ptr<IMt5Group>> groups;
  groups.reserve(mt_gateway_api_->GroupTotal());
  for (uint32_t index = 0; index < mt_gateway_api_->GroupTotal(); ++index) {
    if (const mt5api::MTAPIRES result = mt_gateway_api_->GroupNext(index, mt5_group); result != mt5api::MT_RET_OK) {
      OXEL_LOG_ERROR("GroupNext() failed with error %u", result);
      mt5_group->Release();
      // One unreadable group discards the whole list, so a caller never gets a partial one.
      return {};
    }
    groups.push_back(std::make_shared<Mt5Group>(mt5_group, mt_gateway_api_));
    // Mt5Group made its own copy through Assign(), so the scratch object can be reused for the
    // next index.
    mt5_group->Clear();
  }
  mt5_group->Release();
  return groups;
}

}  // namespace oxel::mt5
