// Wall-clock instants, formatted and parsed in UTC by our own code (RFC 3339).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qt::platform {

struct Time {
  int64_t sec = 0;   // seconds since the Unix epoch
  int32_t nsec = 0;  // 0..999999999

  int64_t unixMillis() const { return sec * 1000 + nsec / 1000000; }
  int64_t unixNanos() const { return sec * 1000000000 + nsec; }
  static Time fromUnixMillis(int64_t ms);
  friend bool operator==(const Time&, const Time&) = default;
  friend auto operator<=>(const Time&, const Time&) = default;
};

// The current wall-clock time.
Time now();
// Seconds (may be fractional) between two instants: b - a.
double secondsBetween(Time a, Time b);
Time addSeconds(Time t, double seconds);

// UTC RFC 3339: 2025-03-01T09:05:07Z, 2025-03-01T09:05:07.5Z, ...123456789Z (trailing zeros of
// the fraction dropped, no point when it is zero).
std::string formatRFC3339(Time t);
// RFC 3339 with an optional fraction (1 to 9 digits) and "Z"/"z" or a numeric offset +hh:mm.
std::optional<Time> parseRFC3339(std::string_view text);

}  // namespace qt::platform
