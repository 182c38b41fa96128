#pragma once

#include <cstdint>

namespace oxel::datetime {

// A calendar date and time of day in UTC (proleptic Gregorian calendar).
struct UtcTime {
  int64_t year = 1970;
  uint32_t month = 1;  // 1 to 12
  uint32_t day = 1;    // 1 to 31
  uint32_t hour = 0;   // 0 to 23
  uint32_t minute = 0;
  uint32_t second = 0;
  uint32_t millisecond = 0;
};

// A point in time: milliseconds since 1970-01-01 00:00:00 UTC. Valid when not negative; a
// default-made DateTime is invalid. A plain value, safe to copy between threads.
class DateTime {
 public:
  constexpr DateTime() = default;
  constexpr explicit DateTime(int64_t milliseconds) : milliseconds_(milliseconds) {}

  // The system clock now.
  static DateTime Now();
  // The point of a UTC calendar time. Invalid when a field is out of its range (31 April, hour 24, ...)
  // or the year lies outside kMinYear..kMaxYear.
  static constexpr int64_t kMinYear = 1970;
  static constexpr int64_t kMaxYear = 999999;
  static DateTime FromUtc(const UtcTime& time);

  constexpr bool IsValid() const { return milliseconds_ >= 0; }
  constexpr int64_t milliseconds() const { return milliseconds_; }
  // The UTC calendar time of a valid point; the epoch for an invalid one.
  UtcTime ToUtc() const;

  friend constexpr bool operator==(DateTime, DateTime) = default;

 private:
  int64_t milliseconds_ = -1;
};

}  // namespace oxel::datetime
