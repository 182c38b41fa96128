/*
 * Converts between UTC calendar fields and a count of milliseconds since 1970-01-01. Both
 * directions split the value into whole days and the milliseconds within the day, and two helpers
 * translate the day number to and from a Gregorian date, counting years from March 1st so that the
 * leap day comes last. Fields out of range give a default DateTime, and an invalid DateTime gives
 * default fields.
 */
#include "oxel/core/datetime.h"

#include "oxel/core/time.h"

namespace oxel::datetime {
namespace {

constexpr int64_t kMillisecondsPerDay = 86'400'000;

bool IsLeapYear(int64_t year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

uint32_t DaysInMonth(int64_t year, uint32_t month) {
  static constexpr uint32_t kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && IsLeapYear(year) ? 29 : kDays[month - 1];
}

// Days since 1970-01-01 of a Gregorian date, and back; eras of 400 years repeat exactly, so both
// work on whole eras and the day within one.
int64_t DaysFromCivil(int64_t year, uint32_t month, uint32_t day) {
  // January and February count as months 10 and 11 of the year before. For 1970-01-01 that gives
  // year 1969, era 4, year_of_era 369 and day_of_year 306; day_of_era is then 135080, and 4 *
  // 146097 + 135080 - 719468 is 0.
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t month_from_march = month > 2 ? month - 3 : month + 9;
  const int64_t day_of_year = (153 * month_from_march + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146097 + day_of_era - 719468;
}

void CivilFromDays(int64_t days, UtcTime& time) {
  days += 719468;
  // Subtracting 146096 makes the division round down for negative days, which keeps day_of_era
  // from going negative.
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const int64_t day_of_era = days - era * 146097;
  const int64_t year_of_era = (day_of_era - day_of_era / 1460 + day_of_era / 36524 - day_of_era / 146096) / 365;
  const int64_t day_of_year = day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;
  time.day = static_cast<uint32_t>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  time.month = static_cast<uint32_t>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  time.year = year_of_era + era * 400 + (time.month <= 2 ? 1 : 0);
}

}  // namespace

DateTime DateTime::Now() { return DateTime(core::NowTicks() / core::kTicksPerMillisecond); }

DateTime DateTime::FromUtc(const UtcTime& time) {
  // The month is checked before the day because DaysInMonth indexes its table with month - 1.
  if (time.year < kMinYear || time.year > kMaxYear || time.month < 1 || time.month > 12 || time.day < 1 ||
      time.day > DaysInMonth(time.year, time.month) || time.hour > 23 || time.minute > 59 || time.second > 59 ||
      time.millisecond > 999) {
    return DateTime();
  }
  const int64_t milliseconds_of_day =
      ((static_cast<int64_t>(time.hour) * 60 + time.minute) * 60 + time.second) * 1000 + time.millisecond;
  return DateTime(DaysFromCivil(time.year, time.month, time.day) * kMillisecondsPerDay + milliseconds_of_day);
}

UtcTime DateTime::ToUtc() const {
  UtcTime time;
  if (!IsValid()) return time;
  CivilFromDays(milliseconds_ / kMillisecondsPerDay, time);
  // Units are peeled off from the smallest up: a rest of 3,661,001 gives 1 ms, 1 s, 1 min and 1 h.
  int64_t rest = milliseconds_ % kMillisecondsPerDay;
  time.millisecond = static_cast<uint32_t>(rest % 1000);
  rest /= 1000;
  time.second = static_cast<uint32_t>(rest % 60);
  rest /= 60;
  time.minute = static_cast<uint32_t>(rest % 60);
  time.hour = static_cast<uint32_t>(rest / 60);
  return time;
}

}  // namespace oxel::datetime
